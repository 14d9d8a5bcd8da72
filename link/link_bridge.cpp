// SPDX-License-Identifier: GPL-2.0-or-later
#include "link/link_bridge.h"

#include <algorithm>
#include <cmath>

namespace {

// A beat this close before a bar counts as on it: the timeline's arithmetic in floating point.
constexpr double BeatEpsilon = 1e-6;

int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return a % b != 0 && (a < 0) != (b < 0) ? q - 1 : q;
}

}  // namespace

TFrameTimeFilter::TFrameTimeFilter(double rate) : NominalSlope(rate > 0 ? 1e6 / rate : 0) {}

void TFrameTimeFilter::Add(int64_t frame, double hostUs) {
  if (Count == 0) {
    OriginFrame = frame;
    OriginUs = hostUs;
  }
  Window[size_t(Next)] = {double(frame - OriginFrame), hostUs - OriginUs};
  Next = (Next + 1) % Points;
  Count = std::min(Count + 1, Points);
  Fit();
}

// Least squares about the window's means, which keeps the sums small and the fit exact enough in
// doubles however long the program runs.
void TFrameTimeFilter::Fit() {
  double meanX = 0, meanY = 0;
  for (int i = 0; i < Count; ++i) {
    meanX += Window[size_t(i)].Frame;
    meanY += Window[size_t(i)].HostUs;
  }
  meanX /= Count;
  meanY /= Count;
  double sxx = 0, sxy = 0;
  for (int i = 0; i < Count; ++i) {
    const double dx = Window[size_t(i)].Frame - meanX;
    sxx += dx * dx;
    sxy += dx * (Window[size_t(i)].HostUs - meanY);
  }
  Slope = sxx > 0 ? sxy / sxx : NominalSlope;
  Intercept = meanY - Slope * meanX;
}

double TFrameTimeFilter::HostAt(double frame) const {
  if (Count == 0) return 0;
  return OriginUs + Intercept + Slope * (frame - double(OriginFrame));
}

double TFrameTimeFilter::FrameAt(double hostUs) const {
  if (Count == 0 || Slope == 0) return 0;
  return double(OriginFrame) + (hostUs - OriginUs - Intercept) / Slope;
}

TLinkBbt LinkBbtOf(double beat, int32_t quantum, double beatsPerMinute) {
  const int64_t perBar = int64_t(quantum) * LinkTicksPerBeat;
  const int64_t ticks = std::llround(beat * LinkTicksPerBeat);
  const int64_t bar = FloorDiv(ticks, perBar);
  const int64_t inBar = ticks - bar * perBar;
  TLinkBbt b;
  b.Bar = int32_t(bar + 1);
  b.Beat = int32_t(inBar / LinkTicksPerBeat + 1);
  b.Tick = int32_t(inBar % LinkTicksPerBeat);
  b.BarStartTick = double(bar * perBar);
  b.BeatsPerBar = quantum;
  b.BeatsPerMinute = beatsPerMinute;
  return b;
}

TLinkBridge::TLinkBridge(int32_t quantum, double rate) : Beats(quantum), Filter(rate) {}

// The frame of the bar, from the line, gives the cycle to a frame's rounding; the beats where
// the cycles next to it are heard decide, as they will when those cycles come: the first cycle
// to roll is the one whose end (the next one's start) is heard past the bar.
double TLinkBridge::FirstRollingBeat(const TBridgeCycle& cycle, TLinkSession& session,
                                     double startBeat) const {
  const double quantum = Beats;
  const double frames = std::max<double>(cycle.Frames, 1);
  auto beatOf = [&](int64_t k) {
    const double frame = double(cycle.Frame) + double(k) * frames;
    return session.BeatAt(int64_t(std::llround(HeardUs(frame, cycle.LatencyFrames))), quantum);
  };
  const double barFrame =
      Filter.FrameAt(double(session.TimeAt(startBeat, quantum))) - cycle.LatencyFrames;
  auto k = std::max<int64_t>(1, int64_t(std::ceil((barFrame - double(cycle.Frame)) / frames)));
  for (int i = 0; i < 4 && k > 1 && beatOf(k) > startBeat + BeatEpsilon; ++i) --k;
  for (int i = 0; i < 4 && beatOf(k) <= startBeat + BeatEpsilon; ++i) ++k;
  return beatOf(k - 1);
}

TBridgeAnswer TLinkBridge::Cycle(const TBridgeCycle& cycle, TLinkSession& session) {
  Filter.Add(cycle.Frame, cycle.HostUs);
  const double quantum = Beats;
  const auto nowHeard = int64_t(std::llround(HeardUs(double(cycle.Frame), cycle.LatencyFrames)));
  const auto nextHeard =
      int64_t(std::llround(HeardUs(double(cycle.Frame + cycle.Frames), cycle.LatencyFrames)));

  // A change of the transport the bridge did not ask for was made on the JACK side.
  const bool on = cycle.Rolling || cycle.Starting;
  if (on != TransportWasOn && on != AskedOn) {
    if (on)
      session.Start(nowHeard, quantum);
    else
      session.Stop(nowHeard);
    AskedOn = on;
  }
  TransportWasOn = on;

  TBridgeAnswer answer;
  const double bpm = session.Tempo();
  if (!HaveRested) {
    Rested = LinkBbtOf(0, Beats, bpm);
    HaveRested = true;
  }
  Rested.BeatsPerMinute = bpm;
  if (session.IsPlaying() && (!WasPlaying || session.PlayingSinceUs() != PlayingSinceUs))
    session.CountFromStart(quantum);
  WasPlaying = session.IsPlaying();
  PlayingSinceUs = session.PlayingSinceUs();
  if (session.IsPlaying()) {
    // The bar the start waits for, worked out anew every cycle from the session's start.
    const double since = session.BeatAt(session.PlayingSinceUs(), quantum);
    const double startBeat = quantum * std::ceil(since / quantum - BeatEpsilon);
    const double beat = session.BeatAt(nextHeard, quantum);
    const auto afterHeard = int64_t(std::llround(
        HeardUs(double(cycle.Frame + 2 * int64_t(cycle.Frames)), cycle.LatencyFrames)));
    answer.Ready = session.BeatAt(afterHeard, quantum) > startBeat + BeatEpsilon;
    if (!on && !AskedOn) {
      answer.Ask = TTransportAsk::Start;
      AskedOn = true;
    } else if (cycle.Rolling && !answer.Ready && AskedOn) {
      // Rolling before the bar (a start the server did not hold): it starts again on the bar.
      answer.Ask = TTransportAsk::Stop;
      AskedOn = false;
    }
    if (answer.Ready) {
      answer.Position = LinkBbtOf(beat, Beats, bpm);
      Rested = answer.Position;
    } else {
      answer.Position = LinkBbtOf(FirstRollingBeat(cycle, session, startBeat), Beats, bpm);
    }
  } else {
    if (on && AskedOn) {
      answer.Ask = TTransportAsk::Stop;
      AskedOn = false;
    }
    answer.Position = Rested;
  }
  return answer;
}
