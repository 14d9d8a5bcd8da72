// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Following a leader: MIDI clock on the clock input, or the JACK transport while another client
// is its timebase master. The follower turns what the leader says (TLeaderEvent, in the order it
// happened) into the ticks LUMIGRID plays: when each is due, its period, and where it stands.
// One tick is one sixteenth of the leader's (six clocks, or a sixteenth of the transport's bar
// and beat), folded by a power of two while the leader's tempo lies outside what a tick can
// follow. MIDI clock leads rather than the transport when both are there. Window-free and
// clock-free: every moment is passed in, ns on CLOCK_MONOTONIC. One thread.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "platform/jack/leader_event.h"
#include "platform/midi/midi_out.h"

// The tempo range a tick can follow, in quarter notes per minute: ticks of 280 to 80 ms.
inline constexpr double FollowMinBpm = 15000.0 / 280;
inline constexpr double FollowMaxBpm = 15000.0 / 80;

// The leader's sixteenths per tick for a leader at `bpm` (quarter notes per minute): a power of
// two, 1 when `bpm` lies in the range, 2 for a leader up to twice too fast, 0.5 for one up to
// twice too slow, and so on. `current` is the fold in use (0: none): it is kept while it still
// brings the tempo into the range, so a leader near a bound does not flip between two.
double FoldFor(double bpm, double current = 0);

// Who leads.
enum class TLeaderSource : uint8_t { None, MidiClock, JackTransport };

// What the follower asks of a leader, whichever it is: whether it is there and plays, its tempo,
// where it set its position last, and when it reaches a place. The follower's thread.
class ILeader {
 public:
  virtual ~ILeader() = default;
  // Which source this leader is.
  virtual TLeaderSource Source() const = 0;
  // Whether it leads.
  virtual bool Present() const = 0;
  // Whether it plays at `nowNs`, for ticks planned `leadNs` ahead, in process cycles of
  // `cycleNs`.
  virtual bool Playing(int64_t nowNs, int64_t leadNs, int64_t cycleNs) const = 0;
  // Its position cannot be read: its last good grid holds.
  virtual bool Held() const = 0;
  // Quarter notes per minute; 0 while unknown.
  virtual double Bpm() const = 0;
  // The length of one of its sixteenths, ns; 0 while unknown.
  virtual double SixteenthNs() const = 0;
  // Counts the positions set anew; the sixteenth at which it was last set, whether it was set
  // from the top, and whether it goes on from where LUMIGRID stands instead.
  virtual int64_t Epoch() const = 0;
  virtual int64_t AnchorSixteenth() const = 0;
  virtual bool AnchorFromStart() const = 0;
  virtual bool AnchorKeepsPlace() const = 0;
  // The moment it reaches `sixteenths`, for a tick planned `leadNs` ahead in process cycles of
  // `cycleNs`; nullopt while that cannot be told yet.
  virtual std::optional<double> MomentOf(double sixteenths, int64_t leadNs,
                                         int64_t cycleNs) const = 0;
  // The moment of the stop that stopped it, ns; 0 while it plays or when unknown.
  virtual int64_t StopNs() const = 0;
};

// The MIDI clock on the input: present from the first Start, Continue or Timing Clock after a
// connection until the last connection is gone; its tempo is a line fitted through the moments
// of the recent clocks, so a prediction of the next ones is as steady as the clocks allow.
class TMidiClockLeader final : public ILeader {
 public:
  // Clocks the line is fitted through at most: two bars.
  static constexpr int Window = 192;
  // After Start, Continue or a Song Position Pointer the clocks that follow may be out of phase
  // with those before (a leader that stopped and started again), so the line begins anew; for
  // this many clocks it keeps the slope it had, then it fits its slope again.
  static constexpr int SlopeHoldClocks = 24;
  // A clock this many times the usual scatter off the line (and at least a tenth of a clock)...
  static constexpr double StepSigmas = 4;
  // ...this many times in a row on the same side means the tempo has changed: the line begins
  // again from those clocks.
  static constexpr int StepClocks = 3;

  // Takes one clock message (Clock, Start, Continue, Stop, SongPosition).
  void Take(const TLeaderEvent& e);
  // The number of connections to the input, once a cycle. None: no longer a leader.
  void SetConnections(int32_t connections);

  TLeaderSource Source() const override { return TLeaderSource::MidiClock; }
  // Whether the clock leads: connected, and a Start, Continue or Timing Clock came since.
  bool Present() const override { return Connected && Heard; }
  // Started or continued and not stopped since, anchored (a clock has come since the last
  // Start, Continue or position, so that the position of every later clock is known), and the
  // clocks not paused for long (clocks that stop coming with no Stop: the leader has paused).
  bool Playing(int64_t nowNs, int64_t leadNs, int64_t cycleNs) const override;
  // A clock has no fields to misread.
  bool Held() const override { return false; }
  // Counts the positions set anew (by the first clock after Start, Continue or a Song Position
  // Pointer while running).
  int64_t Epoch() const override { return EpochCount; }
  // The sixteenth at which the position was last set anew, whether Start set it, and whether it
  // goes on from where LUMIGRID stands (a Continue with no position before it).
  int64_t AnchorSixteenth() const override { return AnchorAt; }
  bool AnchorFromStart() const override { return AnchorStart; }
  bool AnchorKeepsPlace() const override { return AnchorKeeps; }
  // Quarter notes per minute; 0 while unknown.
  double Bpm() const override { return Slope > 0 ? 60e9 / (24 * Slope) : 0; }
  // Six clocks on the fitted line.
  double SixteenthNs() const override { return 6 * Slope; }
  // The moment at which the leader reaches `sixteenths` from the top, if it can be told: the
  // tempo is known, or the moment is that of a clock already received. Only while anchored.
  std::optional<double> TimeOf(double sixteenths) const;
  // As TimeOf, but a clock is predicted no further than the lead, a cycle and two clocks past
  // the last one heard, so clocks that stop coming stop the ticks too.
  std::optional<double> MomentOf(double sixteenths, int64_t leadNs, int64_t cycleNs) const override;
  // Clocks between the last one received and the one at `sixteenths`. Only while anchored.
  double ClocksAhead(double sixteenths) const;
  // The moment of the Stop that stopped it, ns; 0 while running or with none.
  int64_t StopNs() const override { return RunningFlag ? 0 : StopAt; }

 private:
  // Adds the clock at `atNs` to the line, after looking whether it shows a tempo step.
  void AddClock(int64_t atNs);
  // Fits the line through the clocks kept.
  void Fit();
  // Forgets the clocks kept; the slope stays as the starting point for the next ones.
  void Restart();

  bool Connected = false;
  bool Heard = false;  // a Start, Continue or clock since the connection
  bool RunningFlag = false;
  bool AnchoredFlag = false;
  int64_t EpochCount = 0;
  int64_t AnchorAt = 0;
  bool AnchorStart = false;
  bool AnchorKeeps = false;
  // The position the next clock stands at once running: set by Start (0), a Song Position
  // Pointer (6 × its value) or kept by Stop for a Continue. In clocks.
  int64_t PendingClock = 0;
  bool PendingSet = false;    // a position waits for the next clock
  bool PendingStart = false;  // it was set by Start
  bool PendingKeeps = false;  // a Continue with no position: LUMIGRID goes on where it stands
  // While stopped: the position (in clocks) a Continue goes on from, and whether a Song Position
  // Pointer set it.
  int64_t StandClock = 0;
  bool StandLocated = false;
  // The clocks: Seq counts every clock received; the anchor clock AnchorSeq stands at
  // AnchorClock clocks from the top.
  int64_t Seq = 0;
  int64_t AnchorSeq = 0;
  int64_t AnchorClock = 0;
  int64_t LastClock = 0;
  int64_t StopAt = 0;
  // The clocks the line goes through: sequence number and moment, a ring of Window.
  int64_t PointSeq[Window] = {};
  int64_t PointNs[Window] = {};
  int Count = 0;         // points kept
  int First = 0;         // ring index of the oldest
  int SinceRestart = 0;  // points added since the line began anew
  // The line: the moment of clock Seq s is Base + Slope × (s − BaseSeq).
  double Slope = 0;  // ns per clock; 0 = unknown
  double Base = 0;   // ns, relative to BaseNs
  int64_t BaseNs = 0;
  int64_t BaseSeq = 0;
  bool HaveLine = false;
  double HeldSlope = 0;  // the slope kept while the line is new; 0 = none
  double Scatter2 = 0;   // the clocks' usual distance from the line, squared, averaged
  int OffCount = 0;      // clocks in a row far off the line on the side OffSign
  int OffSign = 0;
};

// The JACK transport while another client is its timebase master. Its grid is a line of the
// master's sixteenths against time, set where the transport starts rolling or jumps to another
// frame and checked against the bar, beat and tick of every cycle: a master that counts from its
// frames at its tempo is followed on its frames exactly; a position that stays off the line by
// more than the master's tick for a few cycles moves the line onto it (a first cycle that said
// something else, a master that moved its grid), and a position that advances at another rate
// than the published tempo gives the tempo (a tempo map the field does not show). How the master
// counts is worked out from its fields: a tick that runs over the whole bar while the beat stays
// put counts the bar. A cycle whose fields make no sense, or with none, is passed over: the line
// holds, and a master that stays unreadable is followed on its last good line while its transport
// rolls.
class TTransportLeader final : public ILeader {
 public:
  // Cycles in a row off the line before the line moves onto the master's position.
  static constexpr int OffCycles = 3;
  // Cycles without the master's bar, beat and tick before it counts as gone.
  static constexpr int GoneCycles = 3;
  // A master counting from its frames whose positions advance at a rate this part off its tempo
  // counts by a tempo map instead...
  static constexpr double FramesSlack = 0.03;
  // ...or this many of its ticks a cycle, where its ticks are finer than a tenth of a cycle: a
  // master that adds each cycle's ticks to a whole number loses up to one a cycle
  // (jack_transport), and PipeWire's round trip of the position through a floating beat count up
  // to one more.
  static constexpr double CycleTicksSlack = 2.5;
  // Cycles of positions kept to measure the rate they advance at.
  static constexpr int Window = 96;
  // Cycles a master's bar, beat and tick may come late against its frames (PipeWire) and still
  // count as worked out from them.
  static constexpr int LateCycles = 2;

  // Takes the transport of one process cycle.
  void Take(const TLeaderEvent& cycle);
  // The master's reports have ended (its server went): no master is left, at once.
  void Gone() {
    Leads = Rolling = false;
    Missing = GoneCycles;
    Unreadable = 0;
  }
  TLeaderSource Source() const override { return TLeaderSource::JackTransport; }
  // Another client is timebase master with valid bar, beat and tick.
  bool Present() const override { return Leads; }
  // Rolling.
  bool Playing(int64_t, int64_t, int64_t) const override { return Rolling; }
  // The master is there but its position cannot be read: the last good line holds.
  bool Held() const override { return Unreadable > 0; }
  // As TMidiClockLeader's: counts the anchors; the first sixteenth from the last anchor on and
  // whether the transport started there from the top.
  int64_t Epoch() const override { return EpochCount; }
  int64_t AnchorSixteenth() const override { return AnchorAt; }
  bool AnchorFromStart() const override { return AnchorStart; }
  // A transport always sets its position itself.
  bool AnchorKeepsPlace() const override { return false; }
  // Quarter notes per minute, as the position advances.
  double Bpm() const override {
    if (!(Sixteenth > 0)) return 0;
    return std::abs(Sixteenth / FieldSixteenth - 1) < 1e-9 ? FieldBpm : 15e9 / Sixteenth;
  }
  double SixteenthNs() const override { return Sixteenth; }
  // The first cycle in which the transport stood again, ns; 0 while rolling or with none.
  int64_t StopNs() const override { return Rolling ? 0 : StopAt; }
  // Whether the master's tick counts the whole bar.
  bool CountsBars() const { return BarTicks; }
  // The moment the transport reaches `sixteenths`, while rolling; never before the cycle of the
  // last anchor (a start from the top a fraction of a sixteenth past it plays column 0 there).
  double TimeOf(double sixteenths) const {
    return std::max(double(AnchorNs), double(LineNs) + (sixteenths - LinePos) * Sixteenth);
  }
  std::optional<double> MomentOf(double sixteenths, int64_t, int64_t) const override {
    return TimeOf(sixteenths);
  }

 private:
  // What one cycle's fields say; false when they make no sense.
  struct TReading {
    double Position = 0;    // sixteenths from the top
    double Resolution = 0;  // sixteenths one of the master's ticks stands for
    double Bpm = 0;         // the tempo field, quarter notes per minute
  };
  bool Read(const TLeaderEvent& cycle, TReading* r);
  // Sets the line through (atNs, position) and, when `jump`, begins a new anchor.
  void Anchor(int64_t atNs, double position, bool jump, bool fromStart);
  // Forgets the positions kept for the rate.
  void ClearHistory() { Count = SinceCut = RateOff = 0; }
  void Remember(int64_t atNs, double position);
  // Sets the line from the positions kept, for a master that does not count from its frames.
  void FollowPositions(int64_t atNs, double fieldSixteenth, double resolution, double carried);
  // The line through the positions kept: slope (ns per sixteenth) and the position at `atNs`;
  // false while too few are kept.
  bool Fit(int64_t atNs, double* sixteenthNs, double* position) const;

  bool Leads = false;
  bool Rolling = false;
  int64_t StopAt = 0;
  uint32_t StoodAt = 0;  // the transport's frame where it last stopped rolling
  int Missing = 0;       // cycles in a row without the master's fields
  int Unreadable = 0;    // cycles in a row whose fields made no sense
  bool HaveLine = false;
  int64_t EpochCount = 0;
  int64_t AnchorAt = 0;
  bool AnchorStart = false;
  int64_t AnchorNs = 0;       // the moment of the cycle of the last anchor
  double FieldBpm = 0;        // the tempo field of the last good cycle
  double FieldSixteenth = 0;  // and the sixteenth it gives, ns
  double Sixteenth = 0;       // ns, as the line advances
  int64_t LineNs = 0;         // the line passes through (LineNs, LinePos)
  double LinePos = 0;         // sixteenths
  uint32_t LineFrame = 0;     // the transport's frame at LineNs
  // This cycle's transport frame, and its distance in ns from FrameBase, the frame at which the
  // transport last began to roll or jumped: the axis the positions are measured on.
  uint32_t CycleFrame = 0;
  uint32_t FrameBase = 0;
  int64_t FrameNs = 0;
  uint32_t NextFrame = 0;    // the transport frame the next cycle starts at if nothing jumps
  uint32_t LastFrame = 0;    // the transport frame of the last cycle read
  int Off = 0;               // cycles in a row off the line
  int RateOff = 0;           // cycles in a row that advanced at another rate than the frames
  bool FramesCount = false;  // the last position agreed with the frames at the tempo field
  bool OnFrames = false;     // this stretch is followed on the frames at the tempo field
  // The line goes on from the one before (a new tempo, a roll on from where it stopped), which
  // tells its phase more finely than the positions since: it holds while they allow it.
  bool Carried = false;
  // Where the master's tick lay against the frames' position, in ticks, summed over CutCount
  // cycles: about -0.5 a cycle for a master that cuts off, 0 for one that rounds.
  double CutSum = 0;
  int64_t CutCount = 0;
  // How the master counts: BarVotes cycles in a row in which only a tick over the whole bar
  // explains the advance.
  bool BarTicks = false;
  bool Reread = false;  // the way of reading has changed this cycle
  // The last cycle stood at a position just before bar 1, as a master that is about to roll
  // from there shows it.
  bool PrerollStood = false;
  double Seen[3] = {};  // the positions of the last three cycles read
  double Coarse = 0;    // the master's tick as its steps show it, sixteenths; 0 none seen
  int BarVotes = 0;
  static constexpr int ReadSpan = 8;  // cycles over which the advance is compared
  int64_t Steady = 0;                 // rolling cycles in a row with no jump, up to this one
  // The last ReadSpan cycles read both ways, by Steady.
  double LastNormal[ReadSpan] = {}, LastBars[ReadSpan] = {};
  // The master's own positions (its bar, beat and tick, never the frames' finer ones) since the
  // line was last set: moment and sixteenths, a ring of Window. Frames' positions among them would
  // put a step into the rate they advance at where the master's lag behind its frames, a cycle on
  // PipeWire after a tempo change or a continue, leaves the frames' slack.
  int64_t HistNs[Window] = {};
  double HistPos[Window] = {};
  int Count = 0;
  int First = 0;
  int SinceCut = 0;  // positions remembered since the history was last cut back
};

// One tick planned: when the leader reaches it, its period, its place and what it tells the
// followers of LUMIGRID's own clock.
struct TTickPlan {
  int64_t LeaderNs = 0;  // the leader's moment of the tick, ns
  int64_t PeriodNs = 0;  // until the next tick at the followed tempo, ns
  int64_t Index = 0;     // ticks from the top
  TTickCue Cue = TTickCue::None;
};

class TFollower {
 public:
  // Takes one event of the leader, in the order they happened.
  void Take(const TLeaderEvent& e);
  // The server has gone away, and neither leader with it.
  void LeaderGone();
  // Who leads now.
  TLeaderSource Source() const;
  // Whether the leader plays at `nowNs`: started and not stopped; for MIDI clock also a clock
  // received since the start, and the clocks not paused for long.
  bool Playing(int64_t nowNs, int64_t leadNs) const;
  // The leader's tempo, quarter notes per minute; 0 while unknown.
  double LeaderBpm() const;
  // The leader's position cannot be read: its last good grid holds.
  bool Held() const;
  // The period of a tick at the followed tempo, ns; 0 while unknown.
  int64_t PeriodNs() const;
  // The next tick to play, planned `leadNs` ahead of the leader; nullopt while none can be (the
  // leader stopped, no tempo yet, the clock paused). A tick whose moment lies more than a period
  // in the past is moved on to the leader's present place, as a locate.
  std::optional<TTickPlan> NextTick(int64_t nowNs, int64_t leadNs);
  // The tick planned was played.
  void Played(const TTickPlan& tick);
  // Where LUMIGRID stands: the index of its next tick, when the follower takes over the ticks.
  void StandAt(int64_t index) { NextIndex = index; }
  // The leader's moment of its stop, ns; 0 unknown (its clocks just stopped coming).
  int64_t StopNs() const;
  // Playback stopped at the leader's moment `leaderNs`: the ticks played for a moment at or after
  // it did not sound, and playback stands at the first of them.
  void CutFrom(int64_t leaderNs);

 private:
  // The leader that leads: MIDI clock before the transport; null while neither does.
  const ILeader* Leader() const;
  // The leader's moment of the tick at `index`; nullopt when it cannot be told yet.
  std::optional<double> MomentOf(const ILeader& leader, int64_t index, int64_t leadNs) const;

  TMidiClockLeader Clock;
  TTransportLeader Transport;
  int64_t CycleNs = 0;  // the last process cycle's length
  // Where ticks stand against the leader: tick AnchorIndex at the leader's AnchorPos
  // sixteenths, Fold sixteenths a tick.
  TLeaderSource Followed = TLeaderSource::None;
  int64_t FollowedEpoch = -1;
  int64_t AnchorIndex = 0;
  double AnchorPos = 0;
  double Fold = 0;  // 0 = not chosen yet
  int64_t NextIndex = 0;
  TTickCue NextCue = TTickCue::None;
  // The last ticks played, a ring: a stop that comes after some of them takes them back.
  static constexpr int Recent = 8;
  TTickPlan RecentPlayed[Recent];
  int64_t PlayedCount = 0;
};
