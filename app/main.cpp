// Program entry: sets the process up for saving, names the application, creates the main
// window, runs the message loop until the window closes (by the user or a signal to end) and
// returns 0. An exception that escapes the start-up is shown in the application's error box;
// those of event handlers are shown by the application object itself.

#include <exception>
#include <memory>

#include "Unit1.h"
#include "application.h"
#include "dialogs.h"
#include "file.h"
#include "midi_out.h"
#include "termination.h"
#include "timer.h"

int main(int argc, char** argv) {
  // Before any thread: a size limit fails a save with the Retry box instead of ending the
  // program, and a save never lacks a descriptor.
  PrepareProcessForSaving();
  TApplication application(argc, argv);
  application.SetTitle(QStringLiteral("LUMIGRID"));
  // Desktops find the window's menu entry and icon by this name (on Wayland, the app ID).
  application.setDesktopFileName(QStringLiteral(LUMIGRID_APP_ID));
  // The program speaks Japanese, so the file dialogs and the boxes' buttons do too.
  UseQtTranslation(QStringLiteral("ja"));
  application.setWindowIcon(LumigridIcon());
  try {
    // The output outlives the window, whose teardown closes it.
    std::unique_ptr<IMidiOutApi> midi = NewSystemMidiOut();
    std::unique_ptr<TMainForm> form = std::make_unique<TMainForm>(*midi, SystemTimer());
    MainForm = form.get();
    MainForm->show();
    // A signal to end closes the window as the user would, so the sound fades out; a dialog
    // open at the time is cancelled first, since the window would otherwise wait for it.
    CloseOnTerminationSignals([] {
      CancelOpenDialogs();
      if (MainForm != nullptr) MainForm->close();
    });
    application.exec();
    form.reset();
    MainForm = nullptr;
  } catch (const std::exception& e) {
    application.ShowException(QString::fromLocal8Bit(e.what()));
  }
  return 0;
}
