// SPDX-License-Identifier: GPL-2.0-or-later
// Program entry: sets the process up for saving, names the application, creates the main
// window, runs the message loop until the window closes (by the user or a signal to end) and
// returns 0. An exception that escapes the start-up is shown in the application's error box;
// those of event handlers are shown by the application object itself.

#include <cstdio>
#include <exception>
#include <memory>

#include "app/Unit1.h"
#include "platform/audio/system_output.h"
#include "platform/file/posix_file.h"
#include "platform/memory/address_space.h"
#include "platform/qt/application.h"
#include "platform/qt/dialogs.h"
#include "platform/qt/termination.h"
#include "platform/timer/periodic_timer.h"

namespace {

// Address space the window needs from the start (Qt, its libraries and threads), and what it
// still takes once the output is open (the form, the timer's threads, Qt's D-Bus thread),
// measured with the built-in synthesizer off, with a quarter to spare.
constexpr int64_t WindowBytes = 64 << 20;
constexpr int64_t WindowRestBytes = 48 << 20;

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: a size limit fails a save with the Retry box instead of ending the
  // program, and a save never lacks a descriptor.
  PrepareProcessForSaving();
  FitMallocToAddressLimit();
  // Qt hangs or aborts when a thread of its own cannot start, so a memory limit too tight for
  // the window is told before Qt starts.
  if (!AddressSpaceHasRoom(WindowBytes)) {
    std::fprintf(stderr,
                 "lumigrid: out of memory: the window takes about %lld MB of address space more "
                 "than the limit leaves\n",
                 static_cast<long long>(WindowBytes >> 20));
    return 1;
  }
  TApplication application(argc, argv);
  application.SetTitle(QStringLiteral("LUMIGRID"));
  // Desktops find the window's menu entry and icon by this name (on Wayland, the app ID).
  application.setDesktopFileName(QStringLiteral(LUMIGRID_APP_ID));
  // The program speaks Japanese, so the file dialogs and the boxes' buttons do too.
  UseQtTranslation(QStringLiteral("ja"));
  application.setWindowIcon(LumigridIcon());
  // A signal to end closes the window as the user would, so the sound fades out; a dialog open
  // at the time (the error box of a failed start included) is cancelled first, since the window
  // would otherwise wait for it.
  CloseOnTerminationSignals([] {
    CancelOpenDialogs();
    if (MainForm != nullptr) MainForm->close();
  });
  try {
    // The window's room is held while the output takes what it needs, so that a tight memory
    // limit costs the built-in synthesizer rather than the window.
    TAddressSpaceHold windowRoom(WindowRestBytes);
    // The output outlives the window, whose teardown closes it; what the JACK port hears of a
    // leader outlives both.
    TLeaderQueue leader;
    std::unique_ptr<IMidiOutApi> midi = NewSystemMidiOut(0, &leader);
    windowRoom.Release();
    std::unique_ptr<TMainForm> form =
        std::make_unique<TMainForm>(*midi, SystemTimer(), MonotonicDeliveryClock(), &leader);
    MainForm = form.get();
    MainForm->show();
    application.exec();
    form.reset();
    MainForm = nullptr;
  } catch (const std::exception& e) {
    application.ShowException(QString::fromLocal8Bit(e.what()));
  }
  return 0;
}
