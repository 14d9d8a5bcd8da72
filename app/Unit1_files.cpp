// SPDX-License-Identifier: GPL-2.0-or-later
// The window's file commands (New, Open, Save) and the live recording's start and stop.
// Everything here runs on the window thread.
//
// Every save goes through TSafeSave: the bytes go to a new file beside the file the chosen name
// leads to, which replaces it only once it is complete (a file with other hard links, another
// owner or an unwritable folder is instead overwritten in place once the new bytes are whole and
// their room is reserved). A save that fails therefore leaves an existing file as it was and no
// partial file, and it says so with the Retry/Cancel box.

#include <QFile>
#include <QFileInfo>
#include <cmath>
#include <functional>

#include "app/Unit1.h"
#include "platform/file/posix_file.h"
#include "platform/qt/dialogs.h"
#include "smf/framing.h"
#include "smf/pattern_export.h"
#include "smf/record_buffer.h"

namespace {

// Filters of the save dialog: for a session, and for a recording, which can only be MIDI.
const QString SessionSaveFilter =
    QStringLiteral("LUMIGRID File|*.LGR|MIDI File|*.mid|全てのファイル|*.*");
const QString RecordingSaveFilter = QStringLiteral("MIDI File|*.mid|全てのファイル|*.*");
// The program's one message: a save that could not be written.
const QString SaveErrorText = QStringLiteral("ファイル作成時にエラーが発生しました");

// What a screen reader is told when a file was written: its name without the folder.
QString Saved(const QString& path) {
  return QStringLiteral("%1 を保存しました").arg(QFileInfo(path).fileName());
}

// The name as the file system spells it.
std::string NativePath(const QString& name) {
  return QFile::encodeName(name).toStdString();
}

// Whether Save writes `path` as a Standard MIDI File: the text from the last "." of the whole
// path, "." included, contains ".MID" in any letter case. Only ASCII letters are folded, so
// that no other script's letter can stand in for one of "MID".
bool IsMidiName(const QString& path) {
  const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
  if (dot < 0) return false;
  QString ext = path.mid(dot);
  for (QChar& ch : ext)
    if (ch >= QLatin1Char('a') && ch <= QLatin1Char('z')) ch = QChar(ch.unicode() - 'a' + 'A');
  return ext.contains(QLatin1String(".MID"));
}

// The save loop: asks `dialog` for a name and writes it with `write` (false: the content could
// not be made whole) through a safe save, until a file is complete or the user cancels. A
// failure shows the Retry/Cancel box; Retry asks for a name again. True when a file was written.
// Each outcome is told to a screen reader through `announcer`.
bool SaveWithRetry(QWidget* window, TFileDialog& dialog, TAnnouncer& announcer,
                   const std::function<bool(TFile&)>& write) {
  for (;;) {
    if (!dialog.Execute(window)) return false;
    {
      // Gone before the message shows: the temporary file is removed, the name free again.
      TSafeSave file(NativePath(dialog.FileName));
      if (file.IsOpen() && write(file) && file.Commit()) {
        announcer.Announce(Saved(dialog.FileName));
        return true;
      }
    }
    announcer.Announce(SaveErrorText);
    if (MessageBox(window, SaveErrorText, QString(), MbRetryCancel) != IdRetry) return false;
  }
}

}  // namespace

void TMainForm::ActionFileNewExecute() {
  Engine.ResetMidiOut();
  Sessions.CurrentGrid().Clear();
  RedrawBoard(true);
  Announcer->Announce(
      QStringLiteral("新規: セッション %1 を空にしました").arg(CurrentSession() + 1));
}

void TMainForm::ActionFileOpenExecute() {
  if (!OpenDialog.Execute(this)) return;
  Engine.ResetMidiOut();
  TFile file = TFile::OpenForRead(NativePath(OpenDialog.FileName));
  if (!file.IsOpen()) return;
  Sessions.CurrentGrid().ReadFrom(file);
  file.Close();
  RedrawBoard(true);
  Announcer->Announce(
      QStringLiteral("%1 を開きました").arg(QFileInfo(OpenDialog.FileName).fileName()));
}

void TMainForm::ActionFileSaveExecute() {
  SaveDialog.Filter = SessionSaveFilter;
  SaveWithRetry(this, SaveDialog, *Announcer, [this](TFile& file) {
    if (IsMidiName(SaveDialog.FileName))
      WriteMidiFile(file);
    else
      Sessions.CurrentGrid().WriteTo(file);
    return true;
  });
}

void TMainForm::WriteMidiFile(TFile& file) {
  WriteGridAsMidi(file, Sessions.CurrentGrid(), TickPeriodOf(TrackBar->Position()));
}

// While a leader sets the tempo, the file takes the followed tempo as it stands now, to the
// microsecond: four followed ticks a quarter note.
void TMainForm::ActionRecordingExecute() {
  ToolButtonRecording->SetAction(ActionRecStop);
  const TSyncState sync = Sync != nullptr ? Sync->State() : TSyncState{};
  if (sync.Source != TLeaderSource::None && sync.PeriodNs > 0)
    Engine.StartRecording(
        NewRecordBufferOfUs(uint32_t(std::llround(double(sync.PeriodNs) * 4 / 1000))));
  else
    Engine.StartRecording(NewRecordBuffer(TickPeriodOf(TrackBar->Position())));
  Announcer->Announce(QStringLiteral("録音を開始しました"));
}

void TMainForm::ActionRecStopExecute() {
  // From here on no tick appends: the body ends after a whole tick.
  std::unique_ptr<TRecordBuffer> body = Engine.StopRecording();
  if (body != nullptr) {
    // An end of track that finds no memory leaves the body unfinished; such a body is never
    // written as if it were whole, and Retry tries to finish it again.
    bool closed = body->Append(EndOfTrack.data(), EndOfTrack.size());
    SaveDialog.Filter = RecordingSaveFilter;
    SaveWithRetry(this, SaveDialog, *Announcer, [&](TFile& file) {
      if (!closed) closed = body->Append(EndOfTrack.data(), EndOfTrack.size());
      return closed && WriteRecordingFile(file, *body);
    });
  }
  ToolButtonRecording->SetAction(ActionRecording);
  // Once the save dialog has gone: a reader presents the dialog as it opens, and would drop what
  // was said just before.
  Announcer->Announce(QStringLiteral("録音を停止しました"));
}
