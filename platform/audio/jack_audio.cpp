// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/audio/jack_audio.h"

#include <errno.h>
#include <jack/jack.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/jack/jack_log.h"
#include "platform/timer/periodic_timer.h"

namespace {

constexpr const char* OutputNames[2] = {"left", "right"};
constexpr int64_t NsPerSecond = 1000000000;
// How long a connection must stay undone before it is forgotten: a server that is going away
// first takes its own ports away, undoing their connections, and those are to be made again on
// the next server.
constexpr int64_t ForgetAfterNs = 500000000;

// The links of the clients given up or closed, kept for the callbacks libjack may still make on
// them (and reachable, so that a leak checker sees them kept, not lost); never destroyed.
std::mutex GivenUpLock;
std::vector<const void*>& GivenUp() {
  static auto* given = new std::vector<const void*>;
  return *given;
}

}  // namespace

std::unique_ptr<TJackAudio> TJackAudio::Open(const std::function<bool(int rate)>& rate,
                                             TRender render, TIdle idle) {
  QuietJackLog();
  std::unique_ptr<TJackAudio> audio(new TJackAudio(std::move(render), std::move(idle)));
  if (!audio->Connect(&rate)) return nullptr;
  audio->Retry = std::thread([a = audio.get()] { a->Reconnect(); });
  return audio;
}

// Never asks for a server to be started: JACK's client library would otherwise start one, and
// fail after seconds of retries when none can run.
bool TJackAudio::Connect(const std::function<bool(int rate)>* follow) {
  jack_status_t status{};
  jack_client_t* client = jack_client_open(JackAudioClientName, JackNoStartServer, &status);
  if (client == nullptr) return false;
  const int rate = int(jack_get_sample_rate(client));
  if (follow != nullptr) {
    if (!(*follow)(rate)) {
      jack_client_close(client);
      return false;
    }
    Rate = rate;
  }
  if (rate != Rate) {
    if (!RateRefused)
      std::fprintf(stderr,
                   "lumigrid: built-in synthesizer off on JACK: the server runs at %d Hz, the "
                   "synthesizer at %d Hz; it plays again on a server at %d Hz\n",
                   rate, Rate, Rate);
    RateRefused = true;
    jack_client_close(client);
    return false;
  }
  RateRefused = false;
  jack_port_t* ports[2] = {nullptr, nullptr};
  bool ok = true;
  for (int i = 0; i < 2 && ok; ++i) {
    ports[i] = jack_port_register(client, OutputNames[i], JACK_DEFAULT_AUDIO_TYPE,
                                  JackPortIsOutput | JackPortIsTerminal, 0);
    ok = ports[i] != nullptr;
  }
  auto* link = new TLink(this);
  {
    // The notification thread reads them from the activation on.
    std::lock_guard guard(ConnectionsLock);
    Client = client;
    Ports[0] = ports[0];
    Ports[1] = ports[1];
    Link = link;
  }
  ok = ok && jack_set_process_callback(client, &TJackAudio::OnProcess, link) == 0 &&
       jack_set_buffer_size_callback(client, &TJackAudio::OnBufferSize, link) == 0 &&
       jack_set_port_connect_callback(client, &TJackAudio::OnConnect, link) == 0;
  if (ok) {
    jack_on_info_shutdown(client, &TJackAudio::OnShutdown, link);
    Period.store(int(jack_get_buffer_size(client)), std::memory_order_relaxed);
    FirstRender.store(true, std::memory_order_relaxed);
    ok = jack_activate(client) == 0;
  }
  if (!ok) {
    jack_client_close(client);
    delete link;
    std::lock_guard guard(ConnectionsLock);
    Client = nullptr;
    Ports[0] = Ports[1] = nullptr;
    Link = nullptr;
    return false;
  }
  Unrestored.store(true, std::memory_order_relaxed);
  Restore();
  ReadLatency();
  return true;
}

void TJackAudio::Restore() {
  std::vector<std::pair<int, std::string>> wanted;
  {
    std::lock_guard guard(ConnectionsLock);
    wanted.assign(Connections.begin(), Connections.end());
  }
  bool all = true;
  for (const auto& [output, other] : wanted) {
    if (jack_port_connected_to(Ports[output], other.c_str())) continue;
    const int r = jack_port_by_name(Client, other.c_str()) != nullptr
                      ? jack_connect(Client, jack_port_name(Ports[output]), other.c_str())
                      : -1;
    if (r != 0 && r != EEXIST) all = false;
  }
  Unrestored.store(!all, std::memory_order_relaxed);
}

void TJackAudio::ReadLatency() {
  jack_latency_range_t range{};
  jack_port_get_latency_range(Ports[0], JackPlaybackLatency, &range);
  const int64_t frames = int64_t(Period.load(std::memory_order_relaxed)) + range.max;
  Latency.store(frames * NsPerSecond / Rate, std::memory_order_relaxed);
}

// A client whose server went away is given up, not closed: libjack's close on it may crash or
// block (jackd2), so a few kB are left behind each time a server goes, its link with them. libjack
// may still call it, from a render that was running when the server's end was heard (waited for
// here, before the owner takes what is queued) or with the last notifications of the server.
// Either the render sees no owner, or this sees the render and waits: both sequentially
// consistent.
void TJackAudio::GiveUp() {
  {
    std::lock_guard guard(Link->Lock);
    Link->Owner.store(nullptr, std::memory_order_seq_cst);
  }
  while (Link->InProcess.load(std::memory_order_seq_cst)) sched_yield();
  {
    std::lock_guard guard(GivenUpLock);
    GivenUp().push_back(Link);
  }
  std::lock_guard guard(ConnectionsLock);
  Client = nullptr;
  Ports[0] = Ports[1] = nullptr;
  Link = nullptr;
  Undone.clear();
}

void TJackAudio::Reconnect() {
  std::unique_lock lock(RetryLock);
  int64_t lastTry = 0;
  for (;;) {
    RetryWake.wait_for(lock, std::chrono::nanoseconds(IdlePeriodNs));
    if (Closing) return;
    if (!Gone()) {
      const int64_t now = MonotonicNs();
      {
        std::lock_guard guard(ConnectionsLock);
        for (auto it = Undone.begin(); it != Undone.end();) {
          if (now - it->second < ForgetAfterNs) {
            ++it;
            continue;
          }
          Connections.erase(it->first);
          it = Undone.erase(it);
        }
      }
      // While the server plays nothing else here calls libjack: one that has just gone is not
      // met on the way.
      if (Unrestored.load(std::memory_order_relaxed)) Restore();
      if (LatencyStale.exchange(false, std::memory_order_relaxed)) ReadLatency();
      continue;
    }
    if (Client != nullptr) GiveUp();
    Idle();
    const int64_t now = MonotonicNs();
    if (now - lastTry < RetryPeriodNs) continue;
    lastTry = now;
    if (Connect()) ServerGone.store(false, std::memory_order_seq_cst);
  }
}

TJackAudio::~TJackAudio() {
  if (Retry.joinable()) {
    {
      std::lock_guard guard(RetryLock);
      Closing = true;
    }
    RetryWake.notify_all();
    Retry.join();
  }
  if (Client == nullptr) return;
  // The last renders end first, so that the outputs stop on the faded sound rather than on
  // whatever a render without an owner left in them. The link is kept even for a client closed:
  // when its server goes as it closes, libjack may call it later.
  jack_client_t* client = Client;
  TLink* link = Link;
  if (!Gone()) jack_deactivate(client);
  GiveUp();
  if (!link->ServerGone.load(std::memory_order_seq_cst)) jack_client_close(client);
}

// The real-time thread: no lock, no allocation. Nothing of the client is touched once its server
// is gone or it is given up.
int TJackAudio::OnProcess(uint32_t frames, void* link) {
  auto* l = static_cast<TLink*>(link);
  l->InProcess.store(true, std::memory_order_seq_cst);
  TJackAudio* a = l->Owner.load(std::memory_order_seq_cst);
  if (a != nullptr && !l->ServerGone.load(std::memory_order_seq_cst)) {
    auto* left = static_cast<float*>(jack_port_get_buffer(a->Ports[0], frames));
    auto* right = static_cast<float*>(jack_port_get_buffer(a->Ports[1], frames));
    a->Render(left, right, int(frames), a->FirstRender.exchange(false, std::memory_order_relaxed));
  }
  l->InProcess.store(false, std::memory_order_seq_cst);
  return 0;
}

int TJackAudio::OnBufferSize(uint32_t frames, void* link) {
  auto* l = static_cast<TLink*>(link);
  std::lock_guard guard(l->Lock);
  if (TJackAudio* a = l->Owner.load(std::memory_order_seq_cst)) {
    a->Period.store(int(frames), std::memory_order_relaxed);
    a->LatencyStale.store(true, std::memory_order_relaxed);
  }
  return 0;
}

// The flag the render looks at first, then the owner's.
void TJackAudio::OnShutdown(jack_status_t, const char*, void* link) {
  auto* l = static_cast<TLink*>(link);
  l->ServerGone.store(true, std::memory_order_seq_cst);
  std::lock_guard guard(l->Lock);
  if (TJackAudio* a = l->Owner.load(std::memory_order_seq_cst))
    a->ServerGone.store(true, std::memory_order_seq_cst);
}

// JACK's notification thread. A connection undone is forgotten only when the server is still
// there a while later (ForgetAfterNs).
void TJackAudio::OnConnect(uint32_t a, uint32_t b, int connect, void* link) {
  auto* l = static_cast<TLink*>(link);
  std::lock_guard linkGuard(l->Lock);
  TJackAudio* audio = l->Owner.load(std::memory_order_seq_cst);
  if (audio == nullptr) return;
  std::lock_guard guard(audio->ConnectionsLock);
  if (audio->Gone() || audio->Client == nullptr) return;
  jack_port_t* ends[2] = {jack_port_by_id(audio->Client, a), jack_port_by_id(audio->Client, b)};
  if (ends[0] == nullptr || ends[1] == nullptr) return;
  for (int side = 0; side < 2; ++side) {
    const char* name = jack_port_name(ends[side]);
    const char* other = jack_port_name(ends[1 - side]);
    for (int output = 0; output < 2; ++output) {
      jack_port_t* mine = audio->Ports[output];
      if (mine == nullptr || std::strcmp(name, jack_port_name(mine)) != 0) continue;
      const std::pair<int, std::string> link{output, other};
      audio->LatencyStale.store(true, std::memory_order_relaxed);
      if (connect != 0) {
        audio->Connections.insert(link);
        audio->Undone.erase(link);
      } else if (audio->Connections.count(link) != 0) {
        audio->Undone.emplace(link, MonotonicNs());
      }
    }
  }
}
