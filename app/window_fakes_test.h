// Stand-ins for what the window tests keep out of the real window: the MIDI device, the timer
// (its ticks fired by hand) and the user who answers file dialogs and message boxes; and the real
// window on them with a scratch folder. Used by tests only; everything runs on the test's (the
// window's) thread.
#pragma once

#include <QFile>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Unit1.h"
#include "dialogs.h"
#include "midi_out.h"
#include "timer.h"

// Every call of the fakes that were given the log, in order ("open", "set", "kill", ...).
using TCallLog = std::vector<std::string>;

// A MIDI output that keeps every message, counts resets and closes, and can fail the open or act
// inside a reset.
class TFakeMidi : public IMidiOutApi {
 public:
  explicit TFakeMidi(TCallLog* log = nullptr) : Log(log) {}

  uint32_t OpenResult = MmSysErrNoError;  // what Open answers
  std::vector<uint32_t> Messages;         // in the order sent
  int Resets = 0;
  int Closes = 0;
  std::function<void()> OnReset;  // runs inside each reset, between a choice and the open
  int64_t Latency = 0;            // what OutputLatencyNs answers, ns

  uint32_t Open(THMidiOut* out) override {
    Note("open");
    if (OpenResult == MmSysErrNoError) *out = 7;
    return OpenResult;
  }
  uint32_t ShortMsg(THMidiOut, uint32_t msg) override {
    Messages.push_back(msg);
    return MmSysErrNoError;
  }
  uint32_t Reset(THMidiOut) override {
    ++Resets;
    if (OnReset) OnReset();
    return MmSysErrNoError;
  }
  uint32_t Close(THMidiOut) override {
    ++Closes;
    Note("close");
    return MmSysErrNoError;
  }
  int64_t OutputLatencyNs() override { return Latency; }

 private:
  void Note(const char* call) {
    if (Log) Log->push_back(call);
  }

  TCallLog* Log;  // not owned; null keeps no log
};

// One live timer at most, never firing by itself: Fire() runs its callback on the calling thread,
// as the timer thread would.
class TFakeTimer : public ITimerApi {
 public:
  explicit TFakeTimer(TCallLog* log = nullptr) : Log(log) {}

  uint32_t LiveId = 0;               // the live timer; 0 when none
  uint32_t LastDelay = 0;            // period of the timer last started (ms)
  std::function<void()> OnSetEvent;  // runs inside SetEvent, before it returns
  std::function<void()> OnKill;      // runs inside each kill, after the timer is gone

  uint32_t GetDevCaps(TTimeCaps* caps, uint32_t) override {
    *caps = {1, 1000000};
    return 0;
  }
  uint32_t BeginPeriod(uint32_t) override {
    Note("begin");
    return 0;
  }
  uint32_t EndPeriod(uint32_t) override {
    Note("end");
    return 0;
  }
  uint32_t SetEvent(uint32_t delayMs, uint32_t, TTimerCallback callback, uintptr_t user,
                    uint32_t) override {
    Note("set");
    if (OnSetEvent) OnSetEvent();
    LastDelay = delayMs;
    Callback = callback;
    User = user;
    LiveId = ++NextId;
    return LiveId;
  }
  uint32_t KillEvent(uint32_t id) override {
    Note("kill");
    if (id == LiveId) LiveId = 0;
    if (OnKill) OnKill();
    return 0;
  }
  void Sleep(uint32_t) override {}

  // One tick of the live timer; nothing once it is killed.
  void Fire() {
    if (LiveId != 0) Callback(LiveId, 0, User, 0, 0);
  }

 private:
  void Note(const char* call) {
    if (Log) Log->push_back(call);
  }

  TCallLog* Log;  // not owned; null keeps no log
  TTimerCallback Callback = nullptr;
  uintptr_t User = 0;
  uint32_t NextId = 0;
};

// The user: answers file dialogs and message boxes from queues and notes what was shown. Install()
// makes it the one the dialogs ask; the test clears the scripts again when it is done.
struct TScriptedUser {
  std::deque<std::optional<QString>> Names;  // file dialog answers; nullopt = Cancel
  std::deque<int> Buttons;                   // message box answers; Cancel once they run out
  std::function<void()> InDialog;            // runs while a file dialog is up
  std::function<void()> InBox;               // runs while a message box is up
  int Dialogs = 0;                           // file dialogs shown
  QStringList Filters;                       // Filter of each file dialog shown
  QStringList FileNames;                     // FileName each file dialog started at
  QStringList Texts;                         // text of each message box shown
  QStringList Captions;                      // caption of each message box shown
  std::vector<int> Flags;                    // flags of each message box shown

  // The scripts refer to this object, which must stay where it is while they are installed.
  void Install() {
    SetFileDialogScript([this](TFileDialog& d) -> std::optional<QString> {
      ++Dialogs;
      Filters << d.Filter;
      FileNames << d.FileName;
      if (InDialog) InDialog();
      if (Names.empty()) return std::nullopt;
      std::optional<QString> answer = Names.front();
      Names.pop_front();
      return answer;
    });
    SetMessageBoxScript([this](const QString& text, const QString& caption, int flags) {
      Texts << text;
      Captions << caption;
      Flags.push_back(flags);
      if (InBox) InBox();
      if (Buttons.empty()) return IdCancel;
      const int answer = Buttons.front();
      Buttons.pop_front();
      return answer;
    });
  }
};

// The whole content of the file at `path`; empty when it cannot be read.
inline std::vector<uint8_t> Bytes(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QByteArray a = f.readAll();
  return std::vector<uint8_t>(a.begin(), a.end());
}

// Writes `bytes` to a new file; false when the file system refuses them.
inline bool WriteBytes(const QString& path, const std::vector<uint8_t>& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
         f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) ==
             qint64(bytes.size()) &&
         f.flush();
}

// The real window on the fakes, with a scratch folder and the scripted user, made afresh for
// each test function: a test class derives from it and calls OpenWindow() from init() and
// CloseWindow() from cleanup().
class TWindowTest : public QObject {
 protected:
  TFakeMidi Midi;
  TFakeTimer Timer;  // kept from test to test; its ids go on counting
  std::unique_ptr<TMainForm> Form;
  std::unique_ptr<QTemporaryDir> Dir;  // the test's folder
  TScriptedUser User;

  // Path of `name` in the test's folder.
  QString Path(const QString& name) const { return Dir->filePath(name); }
  TGridItem& Current() { return *Form->Engine.Sessions[Form->CurrentSession()]; }

  // Marks a pixel of an empty cell in a colour the board never uses; a redraw paints it over.
  void MarkBoard() { Form->Image1->Bitmap.setPixel(5, 5, qRgb(1, 2, 3)); }
  bool BoardRedrawn() const { return Form->Image1->Bitmap.pixel(5, 5) != qRgb(1, 2, 3); }

  // A new folder, user, device and window; a folder that cannot be made fails the test.
  void OpenWindow() {
    Dir = std::make_unique<QTemporaryDir>();
    QVERIFY(Dir->isValid());
    User = TScriptedUser();
    User.Install();
    Midi = TFakeMidi();
    Timer.OnKill = nullptr;
    Form = std::make_unique<TMainForm>(Midi, Timer);
  }

  // Destroys the window, gives the dialogs back to the real user and removes the folder.
  void CloseWindow() {
    Form.reset();
    Midi.OnReset = nullptr;
    SetFileDialogScript({});
    SetMessageBoxScript({});
    Dir.reset();
  }
};
