// SPDX-License-Identifier: GPL-2.0-or-later
#include "link/jack_link.h"

#include <jack/transport.h>

#include <ableton/Link.hpp>
#include <chrono>
#include <cmath>
#include <thread>

namespace {

using Micros = std::chrono::microseconds;

// The session as the bridge sees it in one cycle: Link's audio-thread snapshot, committed back
// when the bridge changed it.
class TAudioSession final : public TLinkSession {
 public:
  // The snapshot is taken once, so every query and change within a cycle works on the same state,
  // whatever other peers do meanwhile.
  explicit TAudioSession(ableton::Link& link)
      : Link(link), State(link.captureAudioSessionState()) {}
  ~TAudioSession() override {
    // Only a changed snapshot is written back; a cycle that merely read the session leaves it
    // alone.
    if (Changed) Link.commitAudioSessionState(State);
  }
  double Tempo() const override { return State.tempo(); }
  double BeatAt(int64_t hostUs, double quantum) const override {
    return State.beatAtTime(Micros(hostUs), quantum);
  }
  int64_t TimeAt(double beat, double quantum) const override {
    return State.timeAtBeat(beat, quantum).count();
  }
  bool IsPlaying() const override { return State.isPlaying(); }
  int64_t PlayingSinceUs() const override { return State.timeForIsPlaying().count(); }
  void Start(int64_t hostUs, double quantum) override {
    // This asks for beat 0 at `hostUs`. With other peers connected, Link moves it to the next time
    // whose phase in the quantum matches, so the session's bars stay where they are.
    State.setIsPlayingAndRequestBeatAtTime(true, Micros(hostUs), 0, quantum);
    Changed = true;
  }
  void Stop(int64_t hostUs) override {
    State.setIsPlaying(false, Micros(hostUs));
    Changed = true;
  }
  void CountFromStart(double quantum) override {
    State.requestBeatAtStartPlayingTime(0, quantum);
    Changed = true;
  }

 private:
  ableton::Link& Link;
  ableton::Link::SessionState State;
  bool Changed = false;
};

// The session's tempo when it starts with no other peer: the transport's, if a master states
// one, else Link's usual 120. A master writes its position only while the transport rolls or
// after a locate, so a stopped transport is located where it stands, which moves nothing and
// has the master write its tempo within a few cycles.
double TransportTempo(jack_client_t* client) {
  jack_position_t pos{};
  const jack_transport_state_t state = jack_transport_query(client, &pos);
  if (!(pos.valid & JackPositionBBT) && state == JackTransportStopped) {
    jack_transport_locate(client, pos.frame);
    // Waits at most 50 × 10 ms, half a second, and ends as soon as a position with a tempo
    // arrives. Without a master the loop runs out and 120 is used.
    for (int i = 0; i < 50 && !(pos.valid & JackPositionBBT); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      jack_transport_query(client, &pos);
    }
  }
  if ((pos.valid & JackPositionBBT) && pos.beats_per_minute > 0) return pos.beats_per_minute;
  return 120;
}

}  // namespace

TJackLink::TJackLink(int32_t quantum) : Quantum(quantum) {}

TJackLink::~TJackLink() {
  Close();
}

bool TJackLink::Open(std::string& error) {
  jack_status_t status{};
  Client = jack_client_open("lumigrid-link", JackNoStartServer, &status);
  if (Client == nullptr) {
    error = "no JACK server is running (start jackd, or run under pw-jack on PipeWire)";
    return false;
  }
  // The bridge, the session and the latency are set up before activation, because Update() uses
  // all three from the first callback on. The tempo is also read before this client takes the
  // timebase, while another master can still state it.
  Bridge = std::make_unique<TLinkBridge>(Quantum, double(jack_get_sample_rate(Client)));
  Session = std::make_unique<ableton::Link>(TransportTempo(Client));
  Session->enableStartStopSync(true);
  Latency.store(PlaybackLatency(), std::memory_order_release);
  jack_on_info_shutdown(Client, &TJackLink::OnShutdown, this);
  if (jack_set_process_callback(Client, &TJackLink::OnProcess, this) != 0 ||
      jack_set_sync_callback(Client, &TJackLink::OnSync, this) != 0 ||
      jack_set_latency_callback(Client, &TJackLink::OnLatency, this) != 0 ||
      jack_activate(Client) != 0) {
    error = "the JACK server refused the client's callbacks";
    Close();
    return false;
  }
  if (jack_set_timebase_callback(Client, 0, &TJackLink::OnTimebase, this) != 0) {
    error = "the JACK server refused to make lumigrid-link the timebase master";
    Close();
    return false;
  }
  // Peers are joined only once every JACK step has succeeded, so a refused Open never shows up in
  // the session.
  Session->enable(true);
  return true;
}

// The timebase goes back before the client closes, so that the transport is free at once for
// LUMIGRID to lead again; the session is left last.
void TJackLink::Close() {
  if (Client != nullptr) {
    // With the server gone there is nothing to hand back or deactivate, but the client handle must
    // still be closed.
    if (!ServerGone()) {
      jack_release_timebase(Client);
      jack_deactivate(Client);
    }
    jack_client_close(Client);
    Client = nullptr;
  }
  // The session outlives the client because the callbacks dereference it. Both parts test their
  // pointer, so a second Close, such as the destructor's, does nothing.
  if (Session) {
    Session->enable(false);
    Session.reset();
  }
}

void TJackLink::Poll() {
  // The flag is cleared before the ports are read, so a change arriving during the read sets it
  // again and the next Poll reads anew.
  if (Client != nullptr && !ServerGone() && LatencyChanged.exchange(false))
    Latency.store(PlaybackLatency(), std::memory_order_release);
}

double TJackLink::PlaybackLatency() const {
  const char** ports = jack_get_ports(Client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                      JackPortIsPhysical | JackPortIsInput);
  if (ports == nullptr) return 0;
  jack_nframes_t most = 0;
  for (const char** name = ports; *name != nullptr; ++name) {
    jack_port_t* port = jack_port_by_name(Client, *name);
    // A port can vanish between the listing and this lookup.
    if (port == nullptr) continue;
    jack_latency_range_t range{};
    jack_port_get_latency_range(port, JackPlaybackLatency, &range);
    most = std::max(most, range.max);
  }
  // The array of names belongs to the caller and must be released with jack_free.
  jack_free(ports);
  return double(most);
}

const TBridgeAnswer& TJackLink::Update() {
  jack_nframes_t frame = 0;
  jack_time_t cycleUs = 0, nextUs = 0;
  float periodUs = 0;
  if (jack_get_cycle_times(Client, &frame, &cycleUs, &nextUs, &periodUs) != 0) {
    frame = jack_last_frame_time(Client);
    cycleUs = jack_frames_to_time(Client, frame);
  }
  // A later callback in the same cycle gets the stored answer, so the bridge advances, and the
  // transport is asked, once per cycle.
  if (HaveCycle && frame == CycleFrame) return Answer;
  // The unsigned difference survives the 32-bit wrap: from 4294967040 to 256 it is 512, and
  // Unwrapped grows by 512.
  Unwrapped = HaveCycle ? Unwrapped + int32_t(frame - CycleFrame) : int64_t(frame);
  CycleFrame = frame;
  HaveCycle = true;

  // The distance from the server's clock to Link's, read around one reading of the server's.
  const double before = double(Session->clock().micros().count());
  const double server = double(jack_get_time());
  const double after = double(Session->clock().micros().count());
  // Averaging the two Link readings puts them at about the moment of the server's: 1000 and 1004
  // around 300 give 702. The error is at most half the gap between them.
  const double offsetUs = (before + after) / 2 - server;

  jack_position_t pos{};
  const jack_transport_state_t state = jack_transport_query(Client, &pos);
  TBridgeCycle cycle;
  cycle.Frame = Unwrapped;
  cycle.HostUs = double(cycleUs) + offsetUs;
  cycle.Frames = jack_get_buffer_size(Client);
  cycle.LatencyFrames = Latency.load(std::memory_order_acquire);
  cycle.Rolling = state == JackTransportRolling;
  cycle.Starting = state == JackTransportStarting;
  {
    // The block ends the session's life here, which commits any change before the transport is
    // told to start or stop.
    TAudioSession session(*Session);
    Answer = Bridge->Cycle(cycle, session);
  }
  if (Answer.Ask == TTransportAsk::Start)
    jack_transport_start(Client);
  else if (Answer.Ask == TTransportAsk::Stop)
    jack_transport_stop(Client);
  return Answer;
}

int TJackLink::OnProcess(jack_nframes_t, void* self) {
  // The answer is not needed here; the call keeps the bridge advancing in cycles where neither the
  // sync nor the timebase callback runs.
  static_cast<TJackLink*>(self)->Update();
  return 0;
}

int TJackLink::OnSync(jack_transport_state_t, jack_position_t*, void* self) {
  // Returning 0 holds the transport in its starting state, and JACK asks again next cycle.
  return static_cast<TJackLink*>(self)->Update().Ready ? 1 : 0;
}

void TJackLink::OnTimebase(jack_transport_state_t, jack_nframes_t, jack_position_t* pos, int,
                           void* self) {
  const TLinkBbt& b = static_cast<TJackLink*>(self)->Update().Position;
  // Plain assignment drops any other validity flags, so readers rely on the bar, beat and tick
  // fields alone.
  pos->valid = JackPositionBBT;
  pos->bar = b.Bar;
  pos->beat = b.Beat;
  pos->tick = b.Tick;
  pos->bar_start_tick = b.BarStartTick;
  pos->beats_per_bar = float(b.BeatsPerBar);
  pos->beat_type = 4;
  pos->ticks_per_beat = LinkTicksPerBeat;
  pos->beats_per_minute = b.BeatsPerMinute;
  pos->bbt_offset = 0;
}

void TJackLink::OnLatency(jack_latency_callback_mode_t, void* self) {
  // Only a flag is set here; Poll does the port queries on the main thread.
  static_cast<TJackLink*>(self)->LatencyChanged.store(true, std::memory_order_release);
}

void TJackLink::OnShutdown(jack_status_t, const char*, void* self) {
  static_cast<TJackLink*>(self)->Gone.store(true, std::memory_order_release);
}
