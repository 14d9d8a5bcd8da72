// The window's file commands (New, Open, Save) and the live recording's start and stop.
// Everything here runs on the window thread.

#include <QFile>

#include "Unit1.h"
#include "dialogs.h"
#include "export.h"
#include "file.h"
#include "framing.h"
#include "record_buffer.h"

namespace {

// Filter of the save dialog for a session, and for a recording, which can only be MIDI.
const QString SessionSaveFilter = QStringLiteral("LUMIGRID File|*.LGR|MIDI File|*.mid|全てのファイル|*.*");
const QString RecordingSaveFilter = QStringLiteral("MIDI File|*.mid|全てのファイル|*.*");
// The one message of the program: a save that could not be written.
const QString SaveErrorText = QStringLiteral("ファイル作成時にエラーが発生しました");

// The name as the file system spells it.
std::string NativePath(const QString& name) { return QFile::encodeName(name).toStdString(); }

}  // namespace

void TMainForm::ActionFileNewExecute() {
  Engine.ResetMidiOut();
  Engine.Sessions[Engine.CurrentSession]->Clear();
  RedrawBoard(true);
}

void TMainForm::ActionFileOpenExecute() {
  if (!OpenDialog.Execute(this)) return;
  Engine.ResetMidiOut();
  TFile file = TFile::OpenForRead(NativePath(OpenDialog.FileName));
  if (!file.IsOpen()) return;
  Engine.Sessions[Engine.CurrentSession]->ReadFrom(file);
  file.Close();
  RedrawBoard(true);
}

void TMainForm::ActionFileSaveExecute() { SaveDialog.Filter = SessionSaveFilter; }

void TMainForm::WriteMidiFile(TFile& file) {
  ::WriteMidiFile(file, *Engine.Sessions[Engine.CurrentSession], TrackBar->value() + BasePeriod);
}

void TMainForm::ActionRecordingExecute() {
  ToolButtonRecording->SetAction(ActionRecStop);
  Engine.StartRecording(NewRecordBuffer(TrackBar->value() + BasePeriod));
}

void TMainForm::ActionRecStopExecute() {
  std::unique_ptr<TRecordBuffer> body = Engine.StopRecording();
  SaveDialog.Filter = RecordingSaveFilter;
  ToolButtonRecording->SetAction(ActionRecording);
}
