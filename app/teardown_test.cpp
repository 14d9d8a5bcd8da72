// SPDX-License-Identifier: GPL-2.0-or-later
// The window torn down at awkward moments while the real system timer ticks: during a
// recording, right after a speed change, a session switch or a burst of edits, with the tick's
// column messages still queued or still waiting for their notes to be heard. Once the timer is
// stopped no tick may reach the device or the window; the queued messages die with the window; the
// recording goes with it (the sanitizer build checks that nothing leaks).

#include <QtTest>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "app/Unit1.h"
#include "platform/timer/periodic_timer.h"

namespace {

using TClock = std::chrono::steady_clock;

// The real system timer, watched: it knows when the last of its timers was killed and counts
// callbacks that begin after that. Window thread, apart from the callbacks.
class TWatchedTimer : public ITimerApi {
 public:
  std::atomic<bool> Stopped{false};  // set once no timer is left; cleared by Arm()
  std::atomic<int> LateTicks{0};     // callbacks begun while Stopped
  std::atomic<int> Ticks{0};         // callbacks since Arm()
  TClock::time_point StoppedAt;      // when the last kill returned

  // Starts watching a new window's timers.
  void Arm() {
    Stopped = false;
    LateTicks = 0;
    Ticks = 0;
  }

  uint32_t GetDevCaps(TTimeCaps* caps, uint32_t size) override {
    return Real.GetDevCaps(caps, size);
  }
  uint32_t BeginPeriod(uint32_t ms) override { return Real.BeginPeriod(ms); }
  uint32_t EndPeriod(uint32_t ms) override { return Real.EndPeriod(ms); }
  uint32_t SetEvent(uint32_t delayMs, uint32_t resolutionMs, TTimerCallback callback,
                    uintptr_t user, uint32_t flags) override {
    // Kept for the whole run: the callback's context must outlive every timer.
    Targets.push_back({callback, user, this});
    const uint32_t id = Real.SetEvent(delayMs, resolutionMs, &TWatchedTimer::Trampoline,
                                      reinterpret_cast<uintptr_t>(&Targets.back()), flags);
    if (id != 0) Live.push_back(id);
    return id;
  }
  uint32_t SetEventAfter(uint32_t previous, uint32_t delayMs, uint32_t resolutionMs,
                         TTimerCallback callback, uintptr_t user, uint32_t flags) override {
    Targets.push_back({callback, user, this});
    const uint32_t id =
        Real.SetEventAfter(previous, delayMs, resolutionMs, &TWatchedTimer::Trampoline,
                           reinterpret_cast<uintptr_t>(&Targets.back()), flags);
    if (id != 0) Live.push_back(id);
    return id;
  }
  uint32_t KillEvent(uint32_t id) override {
    const uint32_t result = Real.KillEvent(id);
    std::erase(Live, id);
    if (Live.empty()) {
      StoppedAt = TClock::now();
      Stopped = true;
    }
    return result;
  }
  void Sleep(uint32_t ms) override { Real.Sleep(ms); }

 private:
  struct TTarget {
    TTimerCallback Callback;
    uintptr_t User;
    TWatchedTimer* Owner;
  };
  static void Trampoline(uint32_t id, uint32_t msg, uintptr_t user, int64_t a, int64_t b) {
    auto* target = reinterpret_cast<TTarget*>(user);
    ++target->Owner->Ticks;
    if (target->Owner->Stopped) ++target->Owner->LateTicks;
    target->Callback(id, msg, target->User, a, b);
  }

  ITimerApi& Real = SystemTimer();
  std::deque<TTarget> Targets;  // a deque keeps the addresses handed out
  std::vector<uint32_t> Live;
};

// A device for both threads: counts the calls, notes when each message was sent, and counts
// messages that come after the timer stopped or after the close.
class TCountingMidi : public IMidiOutApi {
 public:
  explicit TCountingMidi(TWatchedTimer& timer) : Timer(timer) {}

  std::atomic<int> Messages{0};
  std::atomic<int> Resets{0};
  std::atomic<int> AfterStop{0};   // messages while the timer counted as stopped
  std::atomic<int> AfterClose{0};  // messages or resets once closed
  std::atomic<bool> Closed{false};
  std::atomic<int64_t> Latency{0};  // what OutputLatencyNs answers, ns

  // Starts counting for a new window.
  void Arm() {
    Messages = 0;
    Resets = 0;
    AfterStop = 0;
    AfterClose = 0;
    Closed = false;
    std::lock_guard lock(Mutex);
    Times.clear();
  }
  // When each message was sent, in order.
  std::vector<TClock::time_point> SendTimes() {
    std::lock_guard lock(Mutex);
    return Times;
  }

  uint32_t Open(THMidiOut* out) override {
    *out = 1;
    return MmSysErrNoError;
  }
  uint32_t ShortMsg(THMidiOut, uint32_t, const TTickTime&) override {
    ++Messages;
    if (Timer.Stopped) ++AfterStop;
    if (Closed) ++AfterClose;
    std::lock_guard lock(Mutex);
    Times.push_back(TClock::now());
    return MmSysErrNoError;
  }
  uint32_t Reset(THMidiOut) override {
    ++Resets;
    if (Closed) ++AfterClose;
    return MmSysErrNoError;
  }
  uint32_t Close(THMidiOut) override {
    Closed = true;
    return MmSysErrNoError;
  }
  int64_t OutputLatencyNs() override { return Latency; }

 private:
  TWatchedTimer& Timer;
  std::mutex Mutex;
  std::vector<TClock::time_point> Times;
};

// The awkward moments.
enum class TMoment { Recording, SpeedChange, SessionSwitch, EditBurst };

const char* NameOf(TMoment m) {
  switch (m) {
    case TMoment::Recording:
      return "recording";
    case TMoment::SpeedChange:
      return "speed change";
    case TMoment::SessionSwitch:
      return "session switch";
    case TMoment::EditBurst:
      return "edit burst";
  }
  return "";
}

}  // namespace

class TTeardownTest : public QObject {
  Q_OBJECT

  TWatchedTimer Timer;
  TCountingMidi Midi{Timer};
  const QObject* Dead = nullptr;  // the window last destroyed
  int ColumnsToDead = 0;          // column messages delivered to it after it died
  int Columns = 0;                // column messages delivered this round

 protected:
  // Counts the column messages as the event loop delivers them.
  bool eventFilter(QObject* receiver, QEvent* e) override {
    if (e->type() == QEvent::Type(WmApp)) {
      ++Columns;
      if (receiver == Dead) ++ColumnsToDead;
    }
    return false;
  }

 private slots:
  void initTestCase() { qApp->installEventFilter(this); }
  void cleanupTestCase() { qApp->removeEventFilter(this); }

  // Rounds of build, play a while, act, tear down, with random waits. The waits sometimes run
  // the event loop and sometimes only sleep, so that column messages pile up unread.
  void TeardownAtRandomMoments() {
    const uint32_t seed = std::random_device()();
    qInfo("seed %u", seed);
    std::mt19937 random(seed);
    auto chance = [&](int in) {
      return std::uniform_int_distribution<int>(0, in - 1)(random) == 0;
    };
    auto between = [&](int low, int high) {
      return std::uniform_int_distribution<int>(low, high)(random);
    };
    auto wait = [&](int ms) {
      if (chance(2))
        QTest::qWait(ms);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };

    int roundsWithQueuedColumns = 0;
    constexpr int Rounds = 32;
    for (int round = 0; round < Rounds; ++round) {
      const auto moment = TMoment(round % 4);
      const QByteArray where =
          QByteArray("round ") + QByteArray::number(round) + " (" + NameOf(moment) + ")";
      Timer.Arm();
      Midi.Arm();
      // Every second round the output delays what it plays, so that columns also wait to be
      // shown when the window goes.
      Midi.Latency = round % 2 == 1 ? 60000000 : 0;
      Columns = 0;
      auto form = std::make_unique<TMainForm>(Midi, Timer);
      form->TrackBar->SetPosition(-100);  // 80 ms ticks
      // The first round leaves the queue unread until columns are certainly waiting in it,
      // however slowly the machine runs.
      if (round == 0) {
        for (int i = 0; i < 3000 && Timer.Ticks < 4; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else {
        wait(between(0, 300));
      }

      switch (moment) {
        case TMoment::Recording:
          form->ActionRecordingExecute();
          wait(between(0, 250));
          QVERIFY2(form->Engine.RecordBuffer.load() != nullptr, where.constData());
          break;
        case TMoment::SpeedChange:
          form->TrackBar->SetPosition(between(SpeedMin, SpeedMax));
          if (chance(2)) form->TrackBar->SetPosition(SpeedMin);
          break;
        case TMoment::SessionSwitch: {
          const std::array<TImage*, 8> thumbs = {form->ImageS1, form->ImageS2, form->ImageS3,
                                                 form->ImageS4, form->ImageS5, form->ImageS6,
                                                 form->ImageS7, form->ImageS8};
          form->ActionCanvasChangedExecute(thumbs[between(0, 7)]);
          break;
        }
        case TMoment::EditBurst:
          for (int i = between(20, 200); i > 0; --i)
            form->Image1MouseUp(Qt::LeftButton, {}, between(0, 319), between(0, 319));
          break;
      }
      if (chance(3)) std::this_thread::sleep_for(std::chrono::milliseconds(between(0, 10)));

      Dead = form.get();
      ColumnsToDead = 0;
      form.reset();
      QVERIFY2(Timer.Stopped, where.constData());
      QVERIFY2(Midi.Closed, where.constData());
      const int ticks = Timer.Ticks;
      // Whatever the tick posted and the window never read is dropped with it.
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
      if (Columns < ticks / 2) ++roundsWithQueuedColumns;

      QCOMPARE(ColumnsToDead, 0);
      QVERIFY2(Timer.LateTicks == 0, where.constData());
      QVERIFY2(Midi.AfterStop == 0, where.constData());
      QVERIFY2(Midi.AfterClose == 0, where.constData());
      QCOMPARE(Timer.Ticks.load(), ticks);
      for (const TClock::time_point& t : Midi.SendTimes())
        QVERIFY2(t <= Timer.StoppedAt, where.constData());
    }
    Dead = nullptr;
    // A window died with column messages waiting in at least one round, certainly the first.
    QVERIFY(roundsWithQueuedColumns > 0);
  }
};

QTEST_MAIN(TTeardownTest)

#include "teardown_test.moc"
