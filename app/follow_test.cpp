// SPDX-License-Identifier: GPL-2.0-or-later
// The window following leaders on a JACK server of the test's own: jack_transport as timebase
// master, then jack_midi_clock into LUMIGRID:in, heard on LUMIGRID:out by a recorder. While a
// leader is there the slider is disabled at the followed period and the status bar names the
// leader and its tempo when no hint shows; Start plays column 0 on the leader's first sixteenth; a
// stopped leader ends every note and sends Stop; a recording takes the followed tempo; once the
// leaders have gone the window plays on its own at the slider's position again.

#include <jack/jack.h>
#include <jack/midiport.h>

#include <QApplication>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "app/Unit1.h"
#include "platform/jack/jack_port.h"
#include "platform/jack/leader_queue.h"
#include "platform/midi/midi_sink.h"
#include "platform/timer/periodic_timer.h"
#include "testsupport/jack_testing.h"
#include "testsupport/sync_peers.h"

namespace {

constexpr int WaitMs = 20000;

// The index of the first event at or after `from` that `match` picks, or -1.
template <class TMatch>
long FindEvent(const std::vector<TRecordedEvent>& events, size_t from, TMatch match) {
  for (size_t i = from; i < events.size(); ++i)
    if (match(events[i])) return long(i);
  return -1;
}

bool IsByte(const TRecordedEvent& e, uint8_t b) {
  return e.Length == 1 && e.Bytes[0] == b;
}

bool IsNoteOn(const TRecordedEvent& e) {
  return e.Length == 3 && (e.Bytes[0] & 0xF0) == 0x90 && e.Bytes[2] != 0;
}

// The note-ons `recorder` has heard since its event `from`.
long NotesFrom(const TJackRecorder& recorder, size_t from) {
  const std::vector<TRecordedEvent> events = recorder.Events();
  return std::count_if(events.begin() + long(from), events.end(), IsNoteOn);
}

// Counts the column messages the window receives, the playhead's moves. Window thread.
class TColumnCounter : public QObject {
 public:
  std::vector<uintptr_t> Columns;  // in the order they came

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Type(WmApp))
      if (auto* m = dynamic_cast<TMessage*>(e)) Columns.push_back(m->WParam);
    return false;
  }
};

// The window on the JACK port, on a server of the test's own, the port's input leading it.
struct TFollowingWindow {
  TJackServer Server;
  TLeaderQueue Leader;
  std::unique_ptr<IMidiOutApi> Midi = NewMidiOut({[this] { return OpenJackPort(&Leader); }});
  std::unique_ptr<TMainForm> Form =
      std::make_unique<TMainForm>(*Midi, SystemTimer(), MonotonicDeliveryClock(), &Leader);
};

// A client of the test's own that writes to LUMIGRID:in, every cycle, what its process callback is
// told: bytes no clock is made of, and on demand Start and a clock among them.
class TGarbageSource {
 public:
  std::atomic<bool> Clocks{false};  // also Start once and a clock every cycle

 private:
  // System exclusive, a note and running-status data, stray data, undefined statuses, an
  // unfinished position cut short by a status, and a system exclusive never ended; then, once
  // Clocks is set, Start once and a clock. JACK's process thread.
  void Write(void* buffer) {
    static const uint8_t junk[][6] = {
        {0xF0, 0x7E, 0x01, 0x02, 0xF7}, {0x90, 0x3C, 0x7F, 0x3E, 0x7F}, {0x00, 0x7F, 0x12},
        {0xF4, 0xF5, 0xF9, 0xFD},       {0xF2, 0x05, 0x91, 0x01},       {0xF0, 0x01, 0x02}};
    static const size_t sizes[] = {5, 5, 3, 4, 4, 3};
    for (size_t i = 0; i < 6; ++i) jack_midi_event_write(buffer, uint32_t(i), junk[i], sizes[i]);
    if (Clocks.load()) {
      if (!Started) {
        const uint8_t start[1] = {0xFA};
        jack_midi_event_write(buffer, 10, start, 1);
        Started = true;
      }
      const uint8_t clock[1] = {0xF8};
      jack_midi_event_write(buffer, 11, clock, 1);
    }
  }
  bool Started = false;  // the process thread's

 public:
  // Last, so that its callback finds the members above made.
  TJackMidiSource Source{"lumigrid-garbage",
                         [this](void* buffer, uint32_t, jack_client_t*) { Write(buffer); },
                         "LUMIGRID:in"};
};

}  // namespace

class FollowTest : public QObject {
  Q_OBJECT

 private slots:
  void FollowsTheTransportThenTheClockAndPlaysAloneOnceTheyHaveGone();
  void PlaysAloneWhenTheServerGoesAwayMidPlay();
  void GarbageOnTheInputLeadsNothingAndAClockAmongItLeads();
};

void FollowTest::FollowsTheTransportThenTheClockAndPlaysAloneOnceTheyHaveGone() {
  if (!PrivateJackRegistry().empty()) QSKIP(PrivateJackRegistry().c_str());
  TFollowingWindow rig;
  QVERIFY(rig.Server.Running());
  std::unique_ptr<TMainForm>& form = rig.Form;
  // Column 0, row 0 in colour 1: note 89 on channel 1, played on the first note tick of a start.
  form->Sessions[0].Set(0, 0, 1);
  form->show();
  QVERIFY(QTest::qWaitForWindowExposed(form.get()));
  const int slider = form->TrackBar->Position();
  QVERIFY(form->TrackBar->isEnabled());
  TJackRecorder recorder("LUMIGRID:out");
  QVERIFY(recorder.Connected());
  // With no leader the window plays on its own timer; its own clock looped back into its input
  // leads nothing.
  QTRY_VERIFY_WITH_TIMEOUT(FindEvent(recorder.Events(), 0, IsNoteOn) >= 0, WaitMs);
  {
    TTransportListener patchbay("lumigrid-patchbay");
    QVERIFY(patchbay.Connect("LUMIGRID:out", "LUMIGRID:in"));
    const size_t looped = recorder.Events().size();
    QTRY_VERIFY_WITH_TIMEOUT(NotesFrom(recorder, looped) >= 4, WaitMs);
    QVERIFY(form->TrackBar->isEnabled());
    QCOMPARE(form->StatusBar1->RestText(), QString());
    jack_disconnect(patchbay.Jack(), "LUMIGRID:out", "LUMIGRID:in");
  }

  // jack_transport takes the timebase over at 133 BPM, stopped: LUMIGRID stops with it.
  TPeerProcess transport({"jack_transport"});
  QVERIFY(transport.Running());
  transport.Say("tempo 133");
  transport.Say("locate 0");
  transport.Say("master");
  QTRY_VERIFY_WITH_TIMEOUT(!form->TrackBar->isEnabled(), WaitMs);
  QTRY_COMPARE_WITH_TIMEOUT(
      form->StatusBar1->RestText(),
      QStringLiteral("同期: JACKトランスポート 133.0 BPM（停止中: リーダーの再生待ち）"), WaitMs);
  // The position nearest the followed 112.8 ms; the slider cannot take the focus.
  QCOMPARE(form->TrackBar->Position(), 113 - 180);
  form->activateWindow();
  form->TrackBar->setFocus();
  QVERIFY(!form->TrackBar->hasFocus());
  QTRY_VERIFY_WITH_TIMEOUT(
      FindEvent(recorder.Events(), 0, [](auto& e) { return IsByte(e, MidiStop); }) >= 0, WaitMs);

  // Rolling from the top: Start, and column 0 on the same frame; the playhead goes from column 0
  // on. (A column of the timer's last ticks may still reach the window after the Stop was heard;
  // the timer had played a few columns only, so its columns hold no 0 but the first.)
  const long taken = FindEvent(recorder.Events(), 0, [](auto& e) { return IsByte(e, MidiStop); });
  TColumnCounter playhead;
  form->installEventFilter(&playhead);
  transport.Say("play");
  long start = -1;
  QTRY_VERIFY_WITH_TIMEOUT((start = FindEvent(recorder.Events(), size_t(taken),
                                              [](auto& e) { return IsByte(e, MidiStart); })) >= 0,
                           WaitMs);
  long note = -1;
  QTRY_VERIFY_WITH_TIMEOUT(
      (note = FindEvent(recorder.Events(), size_t(start),
                        [](auto& e) { return IsNoteOn(e) && e.Bytes[0] == 0x91; })) >= 0,
      WaitMs);
  QCOMPARE(recorder.Events()[size_t(note)].Frame, recorder.Events()[size_t(start)].Frame);
  QCOMPARE(recorder.Events()[size_t(note)].Bytes[1], uint8_t(89));
  auto fromTheTop = [&] {
    const auto zero = std::find(playhead.Columns.begin(), playhead.Columns.end(), 0u);
    return std::vector<uintptr_t>(zero, zero + std::min<long>(4, playhead.Columns.end() - zero));
  };
  QTRY_VERIFY_WITH_TIMEOUT(fromTheTop().size() == 4, WaitMs);
  QCOMPARE(fromTheTop(), (std::vector<uintptr_t>{0, 1, 2, 3}));
  form->removeEventFilter(&playhead);

  // A recording started now takes the followed tempo to the microsecond: 4 × 15000 / 133 ms.
  form->ActionRecordingExecute();
  {
    std::unique_ptr<TRecordBuffer> body = form->Engine.StopRecording();
    QVERIFY(body != nullptr);
    QVERIFY(body->Size() >= 37);
    const uint32_t us = uint32_t(body->Data()[34]) << 16 | uint32_t(body->Data()[35]) << 8 |
                        uint32_t(body->Data()[36]);
    QCOMPARE(us, 451128u);
    form->ToolButtonRecording->SetAction(form->ActionRecording);
  }

  // Stopped: every note ended, Stop, and no note until it rolls again.
  transport.Say("stop");
  long stop = -1;
  QTRY_VERIFY_WITH_TIMEOUT((stop = FindEvent(recorder.Events(), size_t(note),
                                             [](auto& e) { return IsByte(e, MidiStop); })) >= 0,
                           WaitMs);
  transport.Say("play");
  long resume = -1;
  QTRY_VERIFY_WITH_TIMEOUT(
      (resume = FindEvent(recorder.Events(), size_t(stop),
                          [](auto& e) { return IsByte(e, MidiContinue); })) >= 0,
      WaitMs);
  {
    const std::vector<TRecordedEvent> events = recorder.Events();
    QCOMPARE(FindEvent(std::vector<TRecordedEvent>(events.begin(), events.begin() + resume),
                       size_t(stop), IsNoteOn),
             -1L);
  }

  // jack_midi_clock from the transport into LUMIGRID:in: the clock leads; joined while rolling it
  // sends neither Start nor Continue, and LUMIGRID, waiting for one, says so.
  TPeerProcess clock({"jack_midi_clock", "LUMIGRID:in"});
  QVERIFY(clock.Running());
  QTRY_COMPARE_WITH_TIMEOUT(
      form->StatusBar1->RestText(),
      QStringLiteral("同期: MIDIクロック 133.0 BPM（停止中: リーダーの再生待ち）"), WaitMs);
  QVERIFY(!form->TrackBar->isEnabled());
  // Its connection goes: the transport leads again.
  clock.Stop();
  QTRY_COMPARE_WITH_TIMEOUT(form->StatusBar1->RestText(),
                            QStringLiteral("同期: JACKトランスポート 133.0 BPM"), WaitMs);

  // The master lets the timebase go: the window plays on its own at the slider's position.
  const size_t before = recorder.Events().size();
  transport.Say("release");
  QTRY_VERIFY_WITH_TIMEOUT(form->TrackBar->isEnabled(), WaitMs);
  QCOMPARE(form->TrackBar->Position(), slider);
  QCOMPARE(form->StatusBar1->RestText(), QString());
  QTRY_VERIFY_WITH_TIMEOUT(NotesFrom(recorder, before) > 4, WaitMs);
  transport.Stop();
  form.reset();
  recorder.Close();
}

// The server goes away while the window follows its transport: the leader goes with it, and the
// window plays on its own at once.
void FollowTest::PlaysAloneWhenTheServerGoesAwayMidPlay() {
  if (!PrivateJackRegistry().empty()) QSKIP(PrivateJackRegistry().c_str());
  if (UseRunningJackServer()) QSKIP("the server is the run's, not the test's to stop");
  TFollowingWindow rig;
  QVERIFY(rig.Server.Running());
  std::unique_ptr<TMainForm>& form = rig.Form;
  form->show();
  TPeerProcess transport({"jack_transport"});
  QVERIFY(transport.Running());
  transport.Say("tempo 90");
  transport.Say("master");
  transport.Say("play");
  QTRY_COMPARE_WITH_TIMEOUT(form->StatusBar1->RestText(),
                            QStringLiteral("同期: JACKトランスポート 90.0 BPM"), WaitMs);
  QTRY_VERIFY_WITH_TIMEOUT(form->Sync->State().Playing, WaitMs);
  rig.Server.Stop(true);
  QTRY_VERIFY_WITH_TIMEOUT(form->TrackBar->isEnabled(), WaitMs);
  QCOMPARE(form->StatusBar1->RestText(), QString());
  // The timer's ticks move the playhead again.
  TColumnCounter columns;
  form->installEventFilter(&columns);
  QTRY_VERIFY_WITH_TIMEOUT(columns.Columns.size() > 2, WaitMs);
  form->removeEventFilter(&columns);
  transport.Stop();
  form.reset();
}

// Bytes with no clock in them lead nothing, however odd; a clock among them leads.
void FollowTest::GarbageOnTheInputLeadsNothingAndAClockAmongItLeads() {
  if (!PrivateJackRegistry().empty()) QSKIP(PrivateJackRegistry().c_str());
  TFollowingWindow rig;
  QVERIFY(rig.Server.Running());
  std::unique_ptr<TMainForm>& form = rig.Form;
  form->show();
  TJackRecorder recorder("LUMIGRID:out");
  QVERIFY(recorder.Connected());
  TGarbageSource garbage;
  QVERIFY(garbage.Source.Good());
  const size_t from = recorder.Events().size();
  QTRY_VERIFY_WITH_TIMEOUT(NotesFrom(recorder, from) >= 4, WaitMs);
  QVERIFY(form->TrackBar->isEnabled());
  QCOMPARE(form->StatusBar1->RestText(), QString());
  // One clock a cycle: 24 clocks every 0.512 s, 117.2 BPM.
  garbage.Clocks = true;
  QTRY_COMPARE_WITH_TIMEOUT(form->StatusBar1->RestText(),
                            QStringLiteral("同期: MIDIクロック 117.2 BPM"), WaitMs);
  QVERIFY(!form->TrackBar->isEnabled());
  form.reset();
}

QTEST_MAIN(FollowTest)
#include "follow_test.moc"
