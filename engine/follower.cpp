// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/follower.h"

#include <algorithm>
#include <cmath>

namespace {

// Slack for comparisons of positions and tempi computed in floating point.
constexpr double Epsilon = 1e-6;
// Clocks shorter or longer than these are no tempo: a burst of clocks in one message, or a
// clock that all but stopped (one a minute is still followed, folded).
constexpr double ShortestClockNs = 1e5;
constexpr double LongestClockNs = 6e10;

// The first whole sixteenth at or after `position`.
int64_t SixteenthFrom(double position) {
  return int64_t(std::ceil(position - Epsilon));
}

}  // namespace

double FoldFor(double bpm, double current) {
  if (!(bpm > 0) || !std::isfinite(bpm)) return 1;
  auto fits = [bpm](double fold) {
    const double folded = bpm / fold;
    return folded >= FollowMinBpm * (1 - 1e-9) && folded <= FollowMaxBpm * (1 + 1e-9);
  };
  if (current > 0 && fits(current)) return current;
  double fold = 1;
  while (bpm / fold > FollowMaxBpm * (1 + 1e-9)) fold *= 2;
  while (bpm / fold < FollowMinBpm * (1 - 1e-9)) fold /= 2;
  return fold;
}

// ---- MIDI clock ----

void TMidiClockLeader::SetConnections(int32_t connections) {
  Connected = connections > 0;
  if (Connected) return;
  // The last connection is gone: whatever comes next is a new leader's.
  Heard = false;
  RunningFlag = false;
  AnchoredFlag = false;
  PendingSet = false;
  StandClock = 0;
  StandLocated = false;
}

void TMidiClockLeader::Take(const TLeaderEvent& e) {
  switch (e.Kind) {
    case TLeaderEvent::TKind::Clock:
      Heard = true;
      AddClock(e.AtNs);
      if (RunningFlag && PendingSet) {
        // This clock stands at the position waiting for it.
        AnchorSeq = Seq - 1;
        AnchorClock = PendingClock;
        AnchorAt = SixteenthFrom(double(PendingClock) / 6);
        AnchorStart = PendingStart;
        AnchorKeeps = PendingKeeps;
        AnchoredFlag = true;
        PendingSet = false;
        ++EpochCount;
      }
      break;
    case TLeaderEvent::TKind::Start:
      Heard = true;
      RunningFlag = true;
      AnchoredFlag = false;
      PendingSet = true;
      PendingClock = 0;
      PendingStart = true;
      PendingKeeps = false;
      Restart();
      break;
    case TLeaderEvent::TKind::Continue:
      Heard = true;
      if (RunningFlag) break;  // already running: nothing to continue
      RunningFlag = true;
      AnchoredFlag = false;
      PendingSet = true;
      PendingClock = StandClock;
      PendingStart = false;
      PendingKeeps = !StandLocated;
      Restart();
      break;
    case TLeaderEvent::TKind::Stop:
      if (!RunningFlag) break;
      RunningFlag = false;
      // The position stands where the next clock would have been, for a Continue.
      StandClock = AnchoredFlag ? AnchorClock + (Seq - AnchorSeq) : PendingClock;
      StandLocated = false;
      AnchoredFlag = false;
      PendingSet = false;
      break;
    case TLeaderEvent::TKind::SongPosition:
      if (RunningFlag) {
        // A move while running: the next clock stands there.
        PendingSet = true;
        PendingClock = int64_t(e.Value) * 6;
        PendingStart = false;
        PendingKeeps = false;
      } else {
        StandClock = int64_t(e.Value) * 6;
        StandLocated = true;
      }
      break;
    case TLeaderEvent::TKind::Cycle:
      break;
  }
}

void TMidiClockLeader::Restart() {
  if (Slope > 0) HeldSlope = Slope;
  Count = 0;
  First = 0;
  SinceRestart = 0;
  OffCount = 0;
}

void TMidiClockLeader::AddClock(int64_t atNs) {
  if (HaveLine && Slope > 0) {
    const double r = double(atNs - BaseNs) - (Base + Slope * double(Seq - BaseSeq));
    const double limit = std::max(StepSigmas * std::sqrt(Scatter2), 0.1 * Slope);
    if (std::abs(r) > limit) {
      const int sign = r > 0 ? 1 : -1;
      OffCount = sign == OffSign ? OffCount + 1 : 1;
      OffSign = sign;
    } else {
      OffCount = 0;
      Scatter2 += (r * r - Scatter2) / 32;
    }
    if (OffCount >= StepClocks) {
      // The tempo has changed: the line begins again from the clocks that showed it.
      const int keep = StepClocks - 1;
      First = (First + Count - keep) % Window;
      Count = keep;
      SinceRestart = keep;
      HeldSlope = 0;
      OffCount = 0;
    }
  }
  const int slot = (First + Count) % Window;
  PointSeq[slot] = Seq;
  PointNs[slot] = atNs;
  if (Count < Window)
    ++Count;
  else
    First = (First + 1) % Window;
  ++SinceRestart;
  ++Seq;
  LastClock = atNs;
  Fit();
}

// Least squares through the clocks kept, in ns relative to the oldest; while the line is new it
// keeps the slope it had and only finds its phase.
void TMidiClockLeader::Fit() {
  BaseNs = PointNs[First];
  BaseSeq = PointSeq[First];
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int i = 0; i < Count; ++i) {
    const int at = (First + i) % Window;
    const double x = double(PointSeq[at] - BaseSeq);
    const double y = double(PointNs[at] - BaseNs);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double n = Count;
  double slope = 0;
  if (HeldSlope > 0 && SinceRestart < SlopeHoldClocks) {
    slope = HeldSlope;
  } else if (Count >= 2 && n * sxx - sx * sx > 0) {
    slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  } else if (HeldSlope > 0) {
    slope = HeldSlope;
  }
  if (!(slope >= ShortestClockNs && slope <= LongestClockNs)) {
    Slope = 0;
    HaveLine = false;
    return;
  }
  if (Scatter2 == 0 || Slope == 0) Scatter2 = (0.05 * slope) * (0.05 * slope);
  Slope = slope;
  Base = (sy - slope * sx) / n;
  HaveLine = true;
}

double TMidiClockLeader::ClocksAhead(double sixteenths) const {
  const double seq = double(AnchorSeq) + (6 * sixteenths - double(AnchorClock));
  return seq - double(Seq - 1);
}

std::optional<double> TMidiClockLeader::TimeOf(double sixteenths) const {
  const double seq = double(AnchorSeq) + (6 * sixteenths - double(AnchorClock));
  if (HaveLine) return double(BaseNs) + Base + Slope * (seq - double(BaseSeq));
  // No tempo yet: only the moment of the clock last received is known.
  if (Count > 0 && std::abs(seq - double(Seq - 1)) < Epsilon) return double(LastClock);
  return std::nullopt;
}

// ---- JACK transport ----

void TTransportLeader::Anchor(int64_t atNs, double position, bool jump, bool fromStart) {
  LineNs = atNs;
  LinePos = position;
  if (!jump) return;
  ++EpochCount;
  AnchorAt = SixteenthFrom(position);
  AnchorStart = fromStart;
}

void TTransportLeader::Take(const TLeaderEvent& cycle) {
  if (!cycle.TransportLeads || !(cycle.Bpm > 0) || !(cycle.FrameRate > 0) ||
      !(cycle.NsPerFrame > 0)) {
    Leads = false;
    Rolling = false;
    return;
  }
  const bool wasLeading = Leads;
  const bool wasRolling = Rolling && wasLeading;
  Leads = true;
  Rolling = cycle.Rolling;
  const double sixteenthFrames = cycle.FrameRate * 15 / cycle.Bpm;
  const double sixteenth = sixteenthFrames * cycle.NsPerFrame;
  // Bar, beat and tick count whole ticks; where they agree with the frames at the master's
  // tempo (a master that counts from the frames), the frames tell the position more finely.
  // PipeWire shows such a master's bar, beat and tick a cycle late (worked out for the frame of
  // the cycle in which it wrote them, they are read in the next), and through a beat count in
  // floating point that may lose one tick more.
  const double fromFrames = double(cycle.TransportFrame) / sixteenthFrames;
  const double fromLastFrames =
      (double(cycle.TransportFrame) - double(cycle.CycleFrames)) / sixteenthFrames;
  const double resolution = 2 * cycle.TickResolution + Epsilon;
  const double position = std::abs(fromFrames - cycle.Position) <= resolution ||
                                  std::abs(fromLastFrames - cycle.Position) <= resolution
                              ? fromFrames
                              : cycle.Position;
  if (Rolling) {
    if (!wasRolling) {
      Sixteenth = sixteenth;
      Anchor(cycle.AtNs, position, true, position < Epsilon);
    } else if (cycle.TransportFrame != NextFrame) {
      Sixteenth = sixteenth;
      Anchor(cycle.AtNs, position, true, false);
    } else if (cycle.Bpm != Tempo) {
      // A new tempo: a master that counts from the frames moves its position with it.
      const double expected = LinePos + double(cycle.AtNs - LineNs) / Sixteenth;
      Sixteenth = sixteenth;
      Anchor(cycle.AtNs, position, std::abs(position - expected) > 0.25, false);
    }
  }
  Tempo = cycle.Bpm;
  Sixteenth = sixteenth;
  NextFrame = cycle.TransportFrame + (Rolling ? cycle.CycleFrames : 0);
}

// ---- the follower ----

void TFollower::Take(const TLeaderEvent& e) {
  if (e.Kind == TLeaderEvent::TKind::Cycle) {
    Transport.Take(e);
    Clock.SetConnections(e.Connections);
    CycleNs = e.CycleNs;
  } else {
    Clock.Take(e);
  }
}

void TFollower::LeaderGone() {
  TLeaderEvent none;
  Take(none);
}

TLeaderSource TFollower::Source() const {
  if (Clock.Present()) return TLeaderSource::MidiClock;
  if (Transport.Present()) return TLeaderSource::JackTransport;
  return TLeaderSource::None;
}

bool TFollower::Playing(int64_t nowNs, int64_t leadNs) const {
  switch (Source()) {
    case TLeaderSource::MidiClock: {
      if (!Clock.Running() || !Clock.Anchored()) return false;
      // Clocks that stop coming with no Stop: the leader has paused.
      const double stall =
          std::max(4 * Clock.ClockNs(), double(leadNs) + 4 * double(std::max<int64_t>(CycleNs, 0)));
      return double(nowNs - Clock.LastClockNs()) <= stall;
    }
    case TLeaderSource::JackTransport:
      return Transport.Running();
    case TLeaderSource::None:
      break;
  }
  return false;
}

double TFollower::LeaderBpm() const {
  switch (Source()) {
    case TLeaderSource::MidiClock:
      return Clock.Bpm();
    case TLeaderSource::JackTransport:
      return Transport.Bpm();
    case TLeaderSource::None:
      break;
  }
  return 0;
}

double TFollower::LeaderSixteenthNs() const {
  switch (Source()) {
    case TLeaderSource::MidiClock:
      return 6 * Clock.ClockNs();
    case TLeaderSource::JackTransport:
      return Transport.SixteenthNs();
    case TLeaderSource::None:
      break;
  }
  return 0;
}

int64_t TFollower::PeriodNs() const {
  const double sixteenth = LeaderSixteenthNs();
  if (!(sixteenth > 0)) return 0;
  const double fold = Fold > 0 && Followed == Source() ? Fold : FoldFor(LeaderBpm());
  return std::llround(fold * sixteenth);
}

std::optional<double> TFollower::LeaderTimeOf(double sixteenths) const {
  if (Source() == TLeaderSource::MidiClock) return Clock.TimeOf(sixteenths);
  return Transport.TimeOf(sixteenths);
}

std::optional<double> TFollower::MomentOf(int64_t index, int64_t leadNs) const {
  if (Fold == 0 && index != AnchorIndex) return std::nullopt;
  const double position = AnchorPos + double(index - AnchorIndex) * Fold;
  if (Source() == TLeaderSource::MidiClock) {
    // A clock is predicted no further than the lead, a cycle and two clocks past the last one
    // heard, so clocks that stop coming stop the ticks too.
    const double clock = Clock.ClockNs();
    if (clock > 0) {
      const double horizon = (double(leadNs) + double(std::max<int64_t>(CycleNs, 0))) / clock + 2;
      if (Clock.ClocksAhead(position) > horizon) return std::nullopt;
    }
  }
  return LeaderTimeOf(position);
}

std::optional<TTickPlan> TFollower::NextTick(int64_t nowNs, int64_t leadNs) {
  const TLeaderSource source = Source();
  if (!Playing(nowNs, leadNs)) return std::nullopt;
  const bool midi = source == TLeaderSource::MidiClock;
  const int64_t epoch = midi ? Clock.Epoch() : Transport.Epoch();
  const double bpm = LeaderBpm();
  if (source != Followed || epoch != FollowedEpoch) {
    // The leader has set its position anew: the next tick stands there.
    Followed = source;
    FollowedEpoch = epoch;
    const int64_t at = midi ? Clock.AnchorSixteenth() : Transport.AnchorSixteenth();
    const bool fromStart = midi ? Clock.AnchorFromStart() : Transport.AnchorFromStart();
    AnchorPos = double(at);
    Fold = bpm > 0 ? FoldFor(bpm) : 0;
    if (midi && Clock.AnchorKeepsPlace()) {
      AnchorIndex = NextIndex;
      NextCue = TTickCue::Locate;
    } else {
      AnchorIndex = at;
      NextIndex = at;
      NextCue = fromStart && at == 0 ? TTickCue::Start : TTickCue::Locate;
    }
  } else if (bpm > 0) {
    const double fold = FoldFor(bpm, Fold);
    if (Fold > 0 && fold != Fold) {
      // The tempo has left what the fold brings into range: the ticks go on from the next one
      // at the new fold.
      AnchorPos += double(NextIndex - AnchorIndex) * Fold;
      AnchorIndex = NextIndex;
    }
    Fold = fold;
  }
  std::optional<double> moment = MomentOf(NextIndex, leadNs);
  if (!moment) return std::nullopt;
  const int64_t period = PeriodNs();
  if (period > 0 && double(nowNs) - *moment > double(period)) {
    // Far behind the leader (the machine stalled): the ticks go on from where it is now.
    const int64_t skip = int64_t(std::ceil((double(nowNs) - *moment) / double(period)));
    NextIndex += skip;
    NextCue = TTickCue::Locate;
    moment = MomentOf(NextIndex, leadNs);
    if (!moment) return std::nullopt;
  }
  TTickPlan plan;
  plan.LeaderNs = std::llround(*moment);
  plan.PeriodNs = period;
  plan.Index = NextIndex;
  plan.Cue = NextCue;
  return plan;
}

void TFollower::Played(const TTickPlan& tick) {
  NextIndex = tick.Index + 1;
  NextCue = TTickCue::None;
}
