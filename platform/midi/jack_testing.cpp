/*
 * Runs a private dummy JACK server as a child process and records what a MIDI output port sends,
 * so tests can check a port against a real server. Starting a server puts its name into
 * JACK_DEFAULT_SERVER, which steers each later client open in this process, so the server must
 * come before the port and the recorder. The recorder's process callback fills a fixed buffer and
 * publishes a count, through which other threads read the events while recording goes on.
 */
#include "jack_testing.h"

#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "timer.h"

extern char** environ;

namespace {

constexpr int64_t StartWaitNs = 10000000000;  // how long a starting server may take to answer
constexpr int64_t StopWaitNs = 5000000000;    // how long a server may take to end on SIGTERM

// `ms` must stay below 1000: all of it goes into the nanosecond field, which has to be under one
// second.
void PauseMs(int ms) {
  const timespec pause{0, long(ms) * 1000000};
  nanosleep(&pause, nullptr);
}

// A server name no other process on this machine uses: other runs may start theirs meanwhile.
std::string UniqueName(const char* kind) {
  // The pid tells processes apart and the counter tells calls within one process apart.
  static std::atomic<int> counter{0};
  return std::string("lumigrid-") + kind + "-" + std::to_string(getpid()) + "-" +
         std::to_string(counter++) + "-" + std::to_string(MonotonicNs() % 1000000);
}

void Quiet(const char*) {}

// Waits for `pid` to end until `untilNs`; true when it has.
bool WaitUntilGone(pid_t pid, int64_t untilNs) {
  for (;;) {
    int status = 0;
    // WNOHANG keeps the deadline in force; a match also reaps the child, so no zombie stays
    // behind.
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    if (MonotonicNs() > untilNs) return false;
    PauseMs(5);
  }
}

}  // namespace

TJackServer::TJackServer(uint32_t period) : ServerName(UniqueName("test")) {
  jack_set_error_function(&Quiet);
  jack_set_info_function(&Quiet);
  setenv("JACK_DEFAULT_SERVER", ServerName.c_str(), 1);
  const std::string periodText = std::to_string(period);
  const std::string rateText = std::to_string(Rate);
  const char* argv[] = {"jackd",          "-n", ServerName.c_str(), "-d",   "dummy", "-r",
                        rateText.c_str(), "-p", periodText.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The server's chatter stays out of the test's output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int r = posix_spawnp(&pid, "jackd", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) return;
  Pid = pid;
  const int64_t until = MonotonicNs() + StartWaitNs;
  // A spawned process is not yet a server that accepts clients, so a trial client is opened about
  // every 20 ms until one succeeds.
  while (!JackServerAnswers()) {
    int status = 0;
    if (waitpid(Pid, &status, WNOHANG) == Pid || MonotonicNs() > until) {
      Stop(true);
      return;
    }
    PauseMs(20);
  }
}

TJackServer::~TJackServer() {
  Stop();
}

void TJackServer::Stop(bool hard) {
  // Makes a repeated Stop harmless, and keeps kill() from a pid of 0 or below, which would signal
  // a whole group of processes.
  if (Pid <= 0) return;
  kill(Pid, hard ? SIGKILL : SIGTERM);
  if (!WaitUntilGone(Pid, MonotonicNs() + StopWaitNs)) {
    kill(Pid, SIGKILL);
    WaitUntilGone(Pid, MonotonicNs() + StopWaitNs);
  }
  Pid = -1;
}

std::string UseAbsentJackServer() {
  jack_set_error_function(&Quiet);
  jack_set_info_function(&Quiet);
  const std::string name = UniqueName("absent");
  setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  return name;
}

bool JackServerAnswers() {
  jack_status_t status{};
  // Without JackNoStartServer the probe itself could launch a server and then report it as found.
  jack_client_t* client = jack_client_open("lumigrid-probe", JackNoStartServer, &status);
  if (client == nullptr) return false;
  jack_client_close(client);
  return true;
}

// `Received` gets its full size here so that the process callback never allocates.
TJackRecorder::TJackRecorder(const char* source) : Received(Capacity) {
  jack_status_t status{};
  Client = jack_client_open("lumigrid-recorder", JackNoStartServer, &status);
  if (Client == nullptr) return;
  Port = jack_port_register(Client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  if (Port == nullptr || jack_set_process_callback(Client, &TJackRecorder::OnProcess, this) != 0 ||
      jack_activate(Client) != 0)
    return;
  // JACK connects only ports of active clients, so this comes after jack_activate.
  Ok = jack_connect(Client, source, jack_port_name(Port)) == 0;
}

TJackRecorder::~TJackRecorder() {
  Close();
}

void TJackRecorder::Close() {
  if (Client == nullptr) return;
  jack_client_close(Client);
  Client = nullptr;
}

std::vector<TRecordedEvent> TJackRecorder::Events() const {
  // The acquire pairs with the callback's release store: the first `n` entries are complete and
  // never rewritten.
  const size_t n = Count.load(std::memory_order_acquire);
  return std::vector<TRecordedEvent>(Received.begin(), Received.begin() + long(n));
}

int TJackRecorder::OnProcess(uint32_t frames, void* self) {
  auto* r = static_cast<TJackRecorder*>(self);
  void* buffer = jack_port_get_buffer(r->Port, frames);
  TJackCycle cycle = CurrentJackCycle(r->Client);
  cycle.Frames = frames;
  size_t n = r->Count.load(std::memory_order_relaxed);
  const uint32_t events = jack_midi_get_event_count(buffer);
  for (uint32_t i = 0; i < events && n < Capacity; ++i) {
    jack_midi_event_t e;
    if (jack_midi_event_get(&e, buffer, i) != 0) continue;
    TRecordedEvent& out = r->Received[n++];
    // `e.time` is an offset within the cycle: first frame 48000 and offset 17 give 48017.
    out.Frame = cycle.FirstFrame + e.time;
    out.Cycle = cycle;
    // Longer events keep only their first three bytes.
    out.Length = uint8_t(std::min<size_t>(e.size, 3));
    std::copy(e.buffer, e.buffer + out.Length, out.Bytes);
  }
  // Publishes the cycle's events together, after their contents are written.
  r->Count.store(n, std::memory_order_release);
  return 0;
}
