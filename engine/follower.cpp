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
      StopAt = e.AtNs;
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

bool TMidiClockLeader::Playing(int64_t nowNs, int64_t leadNs, int64_t cycleNs) const {
  if (!RunningFlag || !AnchoredFlag) return false;
  const double stall =
      std::max(4 * Slope, double(leadNs) + 4 * double(std::max<int64_t>(cycleNs, 0)));
  return double(nowNs - LastClock) <= stall;
}

std::optional<double> TMidiClockLeader::MomentOf(double sixteenths, int64_t leadNs,
                                                 int64_t cycleNs) const {
  if (Slope > 0) {
    const double horizon = (double(leadNs) + double(std::max<int64_t>(cycleNs, 0))) / Slope + 2;
    if (ClocksAhead(sixteenths) > horizon) return std::nullopt;
  }
  return TimeOf(sixteenths);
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
  LineFrame = CycleFrame;
  LinePos = position;
  HaveLine = true;
  Off = 0;
  Carried = false;
  if (!jump) return;
  ++EpochCount;
  AnchorAt = fromStart ? 0 : SixteenthFrom(position);
  AnchorStart = fromStart;
  AnchorNs = atNs;
}

void TTransportLeader::Remember(int64_t atNs, double position) {
  const int slot = (First + Count) % Window;
  HistNs[slot] = atNs;
  HistPos[slot] = position;
  ++SinceCut;
  if (Count < Window)
    ++Count;
  else
    First = (First + 1) % Window;
}

// Least squares through the positions kept, in ns from the newest; then, for the phase, the
// narrowest offset every position allows when the master truncates its position to its tick
// (as it does when it counts ticks from its frames), or the least-squares line where none does.
bool TTransportLeader::Fit(int64_t atNs, double* sixteenthNs, double* position) const {
  if (Count < OffCycles) return false;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int i = 0; i < Count; ++i) {
    const int at = (First + i) % Window;
    const double x = double(HistNs[at] - atNs);
    sx += x;
    sy += HistPos[at];
    sxx += x * x;
    sxy += x * HistPos[at];
  }
  const double n = Count;
  const double d = n * sxx - sx * sx;
  if (!(d > 0)) return false;
  const double rate = (n * sxy - sx * sy) / d;  // sixteenths per ns
  if (!(rate > 0) || !std::isfinite(rate)) return false;
  *sixteenthNs = 1 / rate;
  *position = (sy - rate * sx) / n;
  return true;
}

// A master that does not count from its frames at its tempo: the line follows its positions, at
// the tempo field's rate where they allow it, else the rate they advance at, its phase the middle
// of the offsets all of them allow as the master comes to its tick (cutting off, or rounding where
// it was seen to); the middle of the tick around the least-squares line where they allow none.
// A line carried on from the one before stays at `carried` (its place this cycle) as long as the
// positions allow it: a tick of 1/48 quarter is hundreds of frames, and the positions of a few
// cycles narrow it down only slowly.
void TTransportLeader::FollowPositions(int64_t atNs, double fieldSixteenth, double resolution,
                                       double carried) {
  double fitted = 0, at = 0;
  if (!Fit(FrameNs, &fitted, &at)) return;
  // A master seen to round its tick (its positions around the frames' rather than below them).
  const double shift = CutCount >= 8 && CutSum / double(CutCount) > -0.25 ? resolution / 2 : 0;
  // The offsets all positions allow at `sixteenth` ns a sixteenth; empty when lo > hi.
  auto allowed = [&](double sixteenth, double* lo, double* hi) {
    *lo = -1e300;
    *hi = 1e300;
    for (int i = 0; i < Count; ++i) {
      const int k = (First + i) % Window;
      const double x = double(HistNs[k] - FrameNs) / sixteenth;
      *lo = std::max(*lo, HistPos[k] - x - shift);
      *hi = std::min(*hi, HistPos[k] + resolution - x - shift);
    }
    return *lo <= *hi;
  };
  // The tempo field where the positions allow it, else the rate they advance at.
  double lo = 0, hi = 0;
  double sixteenth = fieldSixteenth;
  if (!allowed(sixteenth, &lo, &hi)) {
    Carried = false;
    sixteenth = fitted;
    if (!allowed(sixteenth, &lo, &hi)) lo = hi = at + resolution / 2 - shift;
  }
  // A carried line a position does not allow was not the master's.
  if (Carried && (carried < lo - Epsilon || carried > hi + Epsilon)) Carried = false;
  Sixteenth = sixteenth;
  LineNs = atNs;
  LineFrame = CycleFrame;
  LinePos = Carried ? carried : (lo + hi) / 2;
}

bool TTransportLeader::Read(const TLeaderEvent& c, TReading* r) {
  if (!c.HaveFields) {
    r->Position = c.Position;
    r->Resolution = c.TickResolution;
    r->Bpm = c.Bpm;
    return std::isfinite(c.Position) && c.Position >= 0 && c.Bpm > 0 && c.Bpm <= 1000;
  }
  // Fields no master means: the position cannot be read this cycle. A master that rolls from
  // within the beat before bar 1, so that the bar falls inside its first rolling cycle, shows
  // that beat as the last of bar 0 (jackd) or as a negative tick of bar 1 (PipeWire): read so
  // while the transport stands there, and in the cycle it rolls from there.
  const double bpb = c.BeatsPerBar, tpb = c.TicksPerBeat, type = c.BeatType, bpm = c.BeatsPerMinute;
  const int32_t beats = int32_t(std::ceil(bpb));
  const bool beforeBar1 = (c.Bar == 0 && c.Beat == beats && c.Tick >= 0) ||
                          (c.Bar == 1 && c.Beat == 1 && c.Tick < 0 && c.Tick > -tpb);
  const bool preroll = beforeBar1 && !Rolling && (!c.Rolling || PrerollStood);
  PrerollStood = preroll && !c.Rolling;
  if (!(bpb >= 1 && bpb <= 256) || !(tpb >= 1 && tpb <= 1e7) || !(type >= 1 && type <= 256) ||
      !(bpm >= 1 && bpm <= 1000) || (!preroll && (c.Bar < 1 || c.Tick < 0)) || c.Bar > 10000000 ||
      c.Beat < 1 || c.Beat > beats || double(c.Tick) >= tpb)
    return false;
  const double perBeat = 16.0 / type;
  const double bars = double(c.Bar - 1) * bpb;
  const double normal = (bars + double(c.Beat - 1) + double(c.Tick) / tpb) * perBeat;
  const double whole = (bars + double(c.Tick) / tpb * bpb) * perBeat;
  // How the master counts, from how its fields advance over a few cycles: a tick over the whole
  // bar advances bpb times slower than the tempo says, with the beat at 1.
  Steady = Rolling && c.TransportFrame == NextFrame && c.FrameRate > 0 ? Steady + 1 : 0;
  const int slot = int(Steady % ReadSpan);
  if (c.Beat != 1 || bpb < 2) {
    BarTicks = false;
    BarVotes = 0;
  } else if (Steady > ReadSpan) {
    const double expected =
        double(ReadSpan) * double(c.CycleFrames) / (c.FrameRate * 15 / (bpm * 4 / type));
    const double slack = 1.5 * bpb * perBeat / tpb + 0.1 * expected;
    const bool wholeFits = std::abs(whole - LastBars[slot] - expected) <= slack;
    const bool normalFits = std::abs(normal - LastNormal[slot] - expected) <= slack;
    if (wholeFits && !normalFits) {
      if (++BarVotes >= OffCycles && !BarTicks) {
        BarTicks = true;
        Reread = true;
      }
    } else if (normalFits && !wholeFits) {
      BarVotes = 0;
      Reread = Reread || BarTicks;
      BarTicks = false;
    }
  }
  LastNormal[slot] = normal;
  LastBars[slot] = whole;
  r->Position = BarTicks ? whole : normal;
  r->Resolution = (BarTicks ? bpb : 1) * perBeat / tpb;
  r->Bpm = bpm * 4 / type;
  // How finely the master really counts, from its steps cycle by cycle: a step that goes one way
  // and back (40, 30, 40) is its tick. PipeWire hands Hydrogen's 192 ticks a bar on as 1920 ticks
  // a beat, ten times finer than Hydrogen counts.
  if (Reread) Coarse = 0;
  if (Steady >= 3 && Steady > ReadSpan) {
    const double s1 = Seen[1] - Seen[0], s2 = Seen[2] - Seen[1], s3 = r->Position - Seen[2];
    const double flip = std::abs(s2 - s1);
    if (std::abs(s3 - s1) < flip / 2 && flip < s1 / 2) Coarse = std::max(Coarse, flip);
  }
  Seen[0] = Seen[1];
  Seen[1] = Seen[2];
  Seen[2] = r->Position;
  r->Resolution = std::max(r->Resolution, Coarse * (1 - 1e-9));
  return true;
}

void TTransportLeader::Take(const TLeaderEvent& cycle) {
  const bool wasLeading = Leads;
  const bool usable = cycle.TransportLeads && cycle.FrameRate > 0 && cycle.NsPerFrame > 0 &&
                      std::isfinite(cycle.FrameRate) && std::isfinite(cycle.NsPerFrame);
  TReading r;
  if (!usable || !Read(cycle, &r)) {
    if (!cycle.TransportLeads || !usable) {
      // No master, or a cycle without its fields (a master relocating): gone after a few.
      Unreadable = 0;
      if (!Leads || ++Missing >= GoneCycles) {
        Leads = false;
        Rolling = false;
        Missing = GoneCycles;
        Steady = 0;
      }
    } else {
      // A master whose fields make no sense: its last good line holds while it rolls on; with
      // none, or once it stops or jumps, there is nothing to follow.
      ++Unreadable;
      Missing = 0;
      const bool jumped = cycle.TransportFrame != NextFrame;
      Leads = HaveLine;
      if (!cycle.Rolling || jumped || !wasLeading) Rolling = false;
      Steady = 0;
    }
    NextFrame = cycle.TransportFrame + (cycle.Rolling ? cycle.CycleFrames : 0);
    LastFrame = cycle.TransportFrame;
    return;
  }
  const bool wasRolling = Rolling && wasLeading && HaveLine;
  if (wasRolling && !cycle.Rolling) {
    StopAt = cycle.AtNs;
    StoodAt = cycle.TransportFrame;
  }
  // Rolling on from where it stopped, at the tempo field it stopped with: the master goes on on
  // the line it stopped on (its frames did not move meanwhile, and its position is still the
  // line's there; a master may count its bars anew without moving its frames, as lumigrid-link
  // does at each start of a Link session).
  const bool goesOn =
      !wasRolling && cycle.Rolling && wasLeading && HaveLine && Sixteenth > 0 &&
      cycle.TransportFrame == NextFrame && cycle.TransportFrame == StoodAt && r.Bpm == FieldBpm &&
      std::abs(LinePos +
               double(int32_t(cycle.TransportFrame - LineFrame)) * cycle.NsPerFrame / Sixteenth -
               r.Position) <= 0.5;
  if (!goesOn && (!wasRolling || cycle.TransportFrame != NextFrame))
    FrameBase = cycle.TransportFrame;
  CycleFrame = cycle.TransportFrame;
  FrameNs = int64_t(double(int32_t(cycle.TransportFrame - FrameBase)) * cycle.NsPerFrame);
  Missing = 0;
  Unreadable = 0;
  Leads = true;
  Rolling = cycle.Rolling;
  const double sixteenthFrames = cycle.FrameRate * 15 / r.Bpm;
  const double fieldSixteenth = sixteenthFrames * cycle.NsPerFrame;
  // Bar, beat and tick count whole ticks; where they agree with the frames at the master's
  // tempo (a master that counts from the frames), the frames tell the position more finely.
  // PipeWire shows such a master's bar, beat and tick a cycle or two late (worked out for the
  // frame of the cycle in which it wrote them, they are read in a later one, depending on where
  // the reader stands in its order of clients), and through a beat count in floating point that
  // may lose one tick more.
  const double fromFrames = double(cycle.TransportFrame) / sixteenthFrames;
  const double resolution = 2 * r.Resolution + Epsilon;
  FramesCount = false;
  for (int late = 0; late <= LateCycles && !FramesCount; ++late)
    FramesCount =
        std::abs(fromFrames - double(late * int64_t(cycle.CycleFrames)) / sixteenthFrames -
                 r.Position) <= resolution;
  const double position = FramesCount ? fromFrames : r.Position;
  if (Rolling && std::abs(fromFrames - r.Position) <= resolution && r.Resolution > 0) {
    // How the master comes to its tick from the frames: rounding or cutting off.
    CutSum += (r.Position - fromFrames) / r.Resolution;
    ++CutCount;
  }
  if (Rolling) {
    const bool jumped = cycle.TransportFrame != NextFrame;
    if (Reread && wasRolling && !jumped) {
      // The master's fields are read another way from now on: the line begins again here.
      Reread = false;
      OnFrames = FramesCount;
      Sixteenth = fieldSixteenth;
      Anchor(cycle.AtNs, position, false, false);
      ClearHistory();
    }
    Reread = false;
    // A position that stands still while the transport rolls on by more than two of the master's
    // ticks: the positions before it ran ahead of the master's grid (Ardour shows its first
    // cycles after a roll a few periods ahead, then holds its position until its frames catch
    // up). They tell no rate: the positions are kept from this one on.
    if (wasRolling && !jumped && Count > 0 && r.Position == HistPos[(First + Count - 1) % Window] &&
        double(cycle.CycleFrames) / sixteenthFrames >= 2 * r.Resolution)
      ClearHistory();
    const double onLine =
        LinePos + double(int32_t(cycle.TransportFrame - LineFrame)) * cycle.NsPerFrame / Sixteenth;
    if (goesOn) {
      Anchor(cycle.AtNs, FramesCount ? position : onLine, true, false);
      Carried = !FramesCount;
      ClearHistory();
      Remember(FrameNs, r.Position);
    } else if (!wasRolling || jumped) {
      Sixteenth = fieldSixteenth;
      OnFrames = FramesCount;
      // A roll from within bar 1's first sixteenth is a start from the top: column 0 plays for
      // the bar it starts (Ardour's first cycle may say 1|1|68 or more where its grid has 1|1|0).
      Anchor(cycle.AtNs, position, true, !wasRolling && position < 1);
      ClearHistory();
      Remember(FrameNs, r.Position);
    } else if (!FramesCount && r.Bpm != FieldBpm) {
      // A new tempo in a master that goes on from where it stands: the line goes on from its
      // place at the new tempo. The master has advanced to this cycle at the new tempo already
      // (it shows the position it will stand at, worked out when the last cycle began): the new
      // tempo runs from the last cycle's frame.
      OnFrames = false;
      const double turn =
          LinePos + double(int32_t(LastFrame - LineFrame)) * cycle.NsPerFrame / Sixteenth;
      Sixteenth = fieldSixteenth;
      Anchor(cycle.AtNs,
             turn + double(int32_t(cycle.TransportFrame - LastFrame)) * cycle.NsPerFrame /
                        fieldSixteenth,
             false, false);
      Carried = true;
      ClearHistory();
      Remember(FrameNs, r.Position);
    } else if (FramesCount && r.Bpm != FieldBpm) {
      OnFrames = true;
      // A new tempo: a master that counts from the frames moves its position with it.
      const double expected = LinePos + double(cycle.AtNs - LineNs) / Sixteenth;
      Sixteenth = fieldSixteenth;
      Anchor(cycle.AtNs, position, std::abs(position - expected) > 0.25, false);
      ClearHistory();
      Remember(FrameNs, r.Position);
    } else if (OnFrames) {
      // A master counting from its frames at its tempo is followed on its frames, whatever its
      // bar, beat and tick lose to rounding on the way (jack_transport adds each cycle's ticks
      // to a whole number, and PipeWire may show them a cycle late), until they advance at
      // another rate altogether (a tempo map). The line goes through this cycle's first frame
      // where the port's frame clock puts it now, so that a clock still settling when the line
      // began (under load) leaves no offset behind.
      Sixteenth = fieldSixteenth;
      Anchor(cycle.AtNs, fromFrames, false, false);
      Remember(FrameNs, r.Position);
      const double perCycle = double(cycle.CycleFrames) / sixteenthFrames;
      const bool fine = r.Resolution * 10 <= perCycle;
      const double slack =
          fine ? std::max(FramesSlack, CycleTicksSlack * r.Resolution / perCycle) : FramesSlack;
      if (fine && Count >= 2) {
        // Ticks this fine show a new rate in every cycle's advance, within a few cycles (a tempo
        // marker), where the rate over the positions kept would take many.
        const int last = (First + Count - 1) % Window, before = (First + Count - 2) % Window;
        const double expected = double(HistNs[last] - HistNs[before]) / fieldSixteenth;
        const double advance = HistPos[last] - HistPos[before];
        RateOff = std::abs(advance - expected) > slack * expected ? RateOff + 1 : 0;
      }
      double fitted = 0, at = 0;
      if (fine && RateOff >= OffCycles) {
        // The line follows the positions from the cycles that showed the new rate.
        const int keep = std::min(Count, OffCycles);
        First = (First + Count - keep) % Window;
        Count = SinceCut = keep;
        RateOff = 0;
        OnFrames = false;
        FollowPositions(cycle.AtNs, fieldSixteenth, r.Resolution, 0);
      } else if (Count >= 16 && Fit(FrameNs, &fitted, &at) &&
                 std::abs(fitted / fieldSixteenth - 1) > slack) {
        OnFrames = false;
        FollowPositions(cycle.AtNs, fieldSixteenth, r.Resolution, 0);
      }
    } else if (FramesCount) {
      // The positions have come onto the frames (after a first cycle that said otherwise); far
      // from where the line stood, that is a locate.
      OnFrames = true;
      Sixteenth = fieldSixteenth;
      Anchor(cycle.AtNs, position, std::abs(position - onLine) > 1, false);
      ClearHistory();
      Remember(FrameNs, r.Position);
    } else {
      Remember(FrameNs, r.Position);
      // On the transport's frames, which the master counts by, not on the moments of the cycles.
      const double predicted = LinePos + double(int32_t(cycle.TransportFrame - LineFrame)) *
                                             cycle.NsPerFrame / Sixteenth;
      const double diff = position - predicted;
      // On the line: within the master's tick, which it may round or cut off.
      const double q = r.Resolution;
      const bool on = diff >= -1.5 * q - Epsilon && diff <= q + Epsilon;
      Off = on ? 0 : Off + 1;
      if (Off >= OffCycles && std::abs(diff) > 1) {
        // The master has moved on its own: a locate.
        Sixteenth = fieldSixteenth;
        Anchor(cycle.AtNs, position, true, false);
        ClearHistory();
        Remember(FrameNs, r.Position);
      } else {
        if (Off >= OffCycles && SinceCut >= 8) {
          // The grid has moved, or its rate has changed: the line begins again from the cycles
          // that showed it (all since it last began, when that was only a few cycles ago).
          const int keep = std::min(Count, OffCycles);
          First = (First + Count - keep) % Window;
          Count = keep;
          SinceCut = keep;
          Carried = false;
        }
        if (Off >= OffCycles) Off = 0;
        FollowPositions(cycle.AtNs, fieldSixteenth, r.Resolution, predicted);
      }
    }
  }
  // Stopped, the tempo shown is the rate last followed, unless the field has changed since.
  if (!(Sixteenth > 0) || (!Rolling && (!HaveLine || r.Bpm != FieldBpm)))
    Sixteenth = fieldSixteenth;
  FieldBpm = r.Bpm;
  FieldSixteenth = fieldSixteenth;
  NextFrame = cycle.TransportFrame + (Rolling ? cycle.CycleFrames : 0);
  LastFrame = cycle.TransportFrame;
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
  Transport.Gone();
}

const ILeader* TFollower::Leader() const {
  if (Clock.Present()) return &Clock;
  if (Transport.Present()) return &Transport;
  return nullptr;
}

TLeaderSource TFollower::Source() const {
  const ILeader* leader = Leader();
  return leader != nullptr ? leader->Source() : TLeaderSource::None;
}

bool TFollower::Playing(int64_t nowNs, int64_t leadNs) const {
  const ILeader* leader = Leader();
  return leader != nullptr && leader->Playing(nowNs, leadNs, CycleNs);
}

bool TFollower::Held() const {
  const ILeader* leader = Leader();
  return leader != nullptr && leader->Held();
}

double TFollower::LeaderBpm() const {
  const ILeader* leader = Leader();
  return leader != nullptr ? leader->Bpm() : 0;
}

int64_t TFollower::PeriodNs() const {
  const ILeader* leader = Leader();
  const double sixteenth = leader != nullptr ? leader->SixteenthNs() : 0;
  if (!(sixteenth > 0)) return 0;
  const double fold = Fold > 0 && Followed == leader->Source() ? Fold : FoldFor(leader->Bpm());
  return std::llround(fold * sixteenth);
}

std::optional<double> TFollower::MomentOf(const ILeader& leader, int64_t index,
                                          int64_t leadNs) const {
  if (Fold == 0 && index != AnchorIndex) return std::nullopt;
  return leader.MomentOf(AnchorPos + double(index - AnchorIndex) * Fold, leadNs, CycleNs);
}

std::optional<TTickPlan> TFollower::NextTick(int64_t nowNs, int64_t leadNs) {
  const ILeader* leader = Leader();
  if (leader == nullptr || !leader->Playing(nowNs, leadNs, CycleNs)) return std::nullopt;
  const int64_t epoch = leader->Epoch();
  const double bpm = leader->Bpm();
  if (leader->Source() != Followed || epoch != FollowedEpoch) {
    // The leader has set its position anew: the next tick stands there.
    Followed = leader->Source();
    FollowedEpoch = epoch;
    const int64_t at = leader->AnchorSixteenth();
    const bool fromStart = leader->AnchorFromStart();
    AnchorPos = double(at);
    Fold = bpm > 0 ? FoldFor(bpm) : 0;
    if (leader->AnchorKeepsPlace()) {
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
  std::optional<double> moment = MomentOf(*leader, NextIndex, leadNs);
  if (!moment) return std::nullopt;
  const int64_t period = PeriodNs();
  if (period > 0 && double(nowNs) - *moment > double(period)) {
    // Far behind the leader (the machine stalled): the ticks go on from where it is now.
    const int64_t skip = int64_t(std::ceil((double(nowNs) - *moment) / double(period)));
    NextIndex += skip;
    NextCue = TTickCue::Locate;
    moment = MomentOf(*leader, NextIndex, leadNs);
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
  RecentPlayed[PlayedCount++ % Recent] = tick;
}

int64_t TFollower::StopNs() const {
  const ILeader* leader = Leader();
  return leader != nullptr ? leader->StopNs() : 0;
}

void TFollower::CutFrom(int64_t leaderNs) {
  for (int64_t i = std::max<int64_t>(0, PlayedCount - Recent); i < PlayedCount; ++i) {
    const TTickPlan& p = RecentPlayed[i % Recent];
    if (p.LeaderNs < leaderNs) continue;
    NextIndex = p.Index;
    NextCue = TTickCue::Locate;
    PlayedCount = i;
    return;
  }
}
