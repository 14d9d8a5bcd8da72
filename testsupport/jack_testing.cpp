// SPDX-License-Identifier: GPL-2.0-or-later
#include "testsupport/jack_testing.h"

#include <fcntl.h>
#include <glob.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/timer/periodic_timer.h"

namespace {

constexpr int64_t StartWaitNs = 60000000000;  // a bound on a start only a hang reaches

void PauseMs(int ms) {
  const timespec pause{0, long(ms) * 1000000};
  nanosleep(&pause, nullptr);
}

// A server name no other process on this machine uses: other runs may start theirs meanwhile.
std::string UniqueName(const char* kind) {
  static std::atomic<int> counter{0};
  return std::string("lumigrid-") + kind + "-" + std::to_string(getpid()) + "-" +
         std::to_string(counter++) + "-" + std::to_string(MonotonicNs() % 1000000);
}

void Quiet(const char*) {}

// Writes `text` to the file at `path`; false when it cannot.
bool WriteTo(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  return close(fd) == 0 && ok;
}

// Enters a mount namespace of this process's own: directly as root, otherwise inside a user
// namespace that maps only the caller's own ids. "" when done, else why not.
std::string EnterMountNamespace() {
  if (unshare(CLONE_NEWNS) == 0) return "";
  const int asRoot = errno;
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
    return std::string("no mount namespace of its own (") + std::strerror(asRoot) +
           ") nor a user namespace (" + std::strerror(errno) + ")";
  if (!WriteTo("/proc/self/setgroups", "deny") ||
      !WriteTo("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !WriteTo("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
    return std::string("a user namespace that keeps the caller's ids: ") + std::strerror(errno);
  return "";
}

std::string MakePrivateJackRegistry() {
  if (UseRunningJackServer()) return "";
  std::string why = EnterMountNamespace();
  if (!why.empty()) return "no /dev/shm of the test's own, so no JACK registry of its own: " + why;
  // Private first, so that the new /dev/shm is not passed on to the machine's mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("lumigrid-jack", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
    return std::string("no /dev/shm of the test's own: ") + std::strerror(errno);
  return "";
}

}  // namespace

bool UseRunningJackServer() {
  return std::getenv("LUMIGRID_JACK_RUNNING") != nullptr;
}

const std::string& PrivateJackRegistry() {
  static const std::string why = MakePrivateJackRegistry();
  return why;
}

TJackServer::TJackServer(uint32_t period, const std::string& name)
    : ServerName(name.empty() ? UniqueName("test") : name), Period(period) {
  jack_set_error_function(&Quiet);
  jack_set_info_function(&Quiet);
  if (UseRunningJackServer()) {
    Given = JackServerAnswers();
    return;
  }
  if (!PrivateJackRegistry().empty()) return;
  setenv("JACK_DEFAULT_SERVER", ServerName.c_str(), 1);
  // The server ends with the test, however the test ends, even by a crash: the SIGTERM it then
  // gets lets it leave JACK's registry of servers, which holds only eight. Its chatter stays out
  // of the test's output.
  Server.emplace(std::vector<std::string>{"jackd", "-n", ServerName, "-d", "dummy", "-r",
                                          std::to_string(Rate), "-p", std::to_string(Period)});
  const int64_t until = MonotonicNs() + StartWaitNs;
  while (!JackServerAnswers()) {
    if (!Server->Running() || Server->Wait(0) >= 0 || MonotonicNs() > until) {
      Stop();
      return;
    }
    PauseMs(20);
  }
}

TJackServer::~TJackServer() {
  Stop();
}

// Semaphores and segments named after the server that a killed process left behind.
void TJackServer::RemoveLeftovers() {
  glob_t found{};
  const std::string patterns[] = {"/dev/shm/jack_sem.*_" + ServerName + "_*",
                                  "/dev/shm/jack_" + ServerName + "_*"};
  for (const std::string& pattern : patterns) {
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0)
      for (size_t i = 0; i < found.gl_pathc; ++i) unlink(found.gl_pathv[i]);
    globfree(&found);
  }
}

// A killed server stays in JACK's registry of servers until the process ends, its /dev/shm with
// it (PrivateJackRegistry): no test kills more than a few of the eight. No server is started
// under the dead one's name to take its entry over: the clients still attached to the dead one
// would meet the new one's segments under the same names before they noticed, and libjack
// aborts or crashes on that.
void TJackServer::Stop(bool hard) {
  if (!Server) return;
  Server->Stop(hard ? SIGKILL : SIGTERM);
  Server.reset();
  RemoveLeftovers();
}

bool TJackServer::SetPeriod(uint32_t frames) {
  if (Given) {
    TPeerProcess set(
        {"pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(frames)});
    return set.Wait(StartWaitNs / 1e9) == 0;
  }
  jack_status_t status{};
  jack_client_t* control = jack_client_open("lumigrid-control", JackNoStartServer, &status);
  if (control == nullptr) return false;
  const bool ok = jack_set_buffer_size(control, frames) == 0;
  jack_client_close(control);
  return ok;
}

std::string UseAbsentJackServer() {
  PrivateJackRegistry();
  jack_set_error_function(&Quiet);
  jack_set_info_function(&Quiet);
  const std::string name = UniqueName("absent");
  setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  return name;
}

bool JackServerAnswers() {
  jack_status_t status{};
  jack_client_t* client = jack_client_open("lumigrid-probe", JackNoStartServer, &status);
  if (client == nullptr) return false;
  jack_client_close(client);
  return true;
}

TJackRecorder::TJackRecorder(const char* source) : Received(Capacity) {
  jack_status_t status{};
  Client = jack_client_open("lumigrid-recorder", JackNoStartServer, &status);
  if (Client == nullptr) return;
  Port = jack_port_register(Client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  jack_on_shutdown(
      Client, [](void* self) { static_cast<TJackRecorder*>(self)->ServerGone = true; }, this);
  if (Port == nullptr || jack_set_process_callback(Client, &TJackRecorder::OnProcess, this) != 0 ||
      jack_activate(Client) != 0)
    return;
  Ok = jack_connect(Client, source, jack_port_name(Port)) == 0;
}

TJackRecorder::~TJackRecorder() {
  Close();
}

// Like the port, a client whose server went away is given up rather than closed.
void TJackRecorder::Close() {
  if (Client == nullptr) return;
  if (!ServerGone) jack_client_close(Client);
  Client = nullptr;
}

uint32_t TJackRecorder::FrameTime() const {
  return jack_frame_time(Client);
}

std::vector<TRecordedEvent> TJackRecorder::Events() const {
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
    out.Frame = cycle.FirstFrame + e.time;
    out.Cycle = cycle;
    out.Length = uint8_t(std::min<size_t>(e.size, 3));
    std::copy(e.buffer, e.buffer + out.Length, out.Bytes);
  }
  r->Count.store(n, std::memory_order_release);
  return 0;
}

TJackListener::TJackListener(const char* name, const char* source) {
  jack_status_t status{};
  Client = jack_client_open(name, JackNoStartServer, &status);
  if (Client == nullptr) return;
  Port = jack_port_register(Client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  jack_on_shutdown(
      Client, [](void* self) { static_cast<TJackListener*>(self)->ServerGone = true; }, this);
  if (Port == nullptr || jack_set_process_callback(Client, &TJackListener::OnProcess, this) != 0 ||
      jack_activate(Client) != 0)
    return;
  Ok = source == nullptr || jack_connect(Client, source, jack_port_name(Port)) == 0;
}

TJackListener::~TJackListener() {
  if (Client != nullptr && !ServerGone) jack_client_close(Client);
}

bool TJackListener::PortExists(const char* name) const {
  return Client != nullptr && !ServerGone && jack_port_by_name(Client, name) != nullptr;
}

bool TJackListener::Connected(const char* from, const char* to) const {
  if (Client == nullptr || ServerGone) return false;
  jack_port_t* port = jack_port_by_name(Client, from);
  return port != nullptr && jack_port_connected_to(port, to) != 0;
}

bool TJackListener::Connect(const char* from, const char* to) const {
  if (Client == nullptr || ServerGone) return false;
  const int r = jack_connect(Client, from, to);
  return r == 0 || r == EEXIST;
}

bool TJackListener::Hear(const char* source) const {
  return Port != nullptr && Connect(source, jack_port_name(Port));
}

int TJackListener::OnProcess(uint32_t frames, void* self) {
  auto* l = static_cast<TJackListener*>(self);
  const auto* in = static_cast<const float*>(jack_port_get_buffer(l->Port, frames));
  int64_t sound = 0;
  for (uint32_t i = 0; i < frames; ++i)
    if (std::fabs(in[i]) > 0.001f) ++sound;
  l->SoundCount.fetch_add(sound, std::memory_order_release);
  l->FrameCount.fetch_add(frames, std::memory_order_release);
  return 0;
}

TJackMidiSource::TJackMidiSource(const char* name, TWrite write, const char* destination)
    : Write(std::move(write)) {
  jack_status_t status{};
  Client = jack_client_open(name, JackNoStartServer, &status);
  if (Client == nullptr) return;
  Port = jack_port_register(Client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  Ok = Port != nullptr && jack_set_process_callback(Client, &OnProcess, this) == 0 &&
       jack_activate(Client) == 0 &&
       (destination == nullptr || jack_connect(Client, jack_port_name(Port), destination) == 0);
}

TJackMidiSource::~TJackMidiSource() {
  if (Client != nullptr) jack_client_close(Client);
}

int TJackMidiSource::OnProcess(uint32_t frames, void* self) {
  auto* source = static_cast<TJackMidiSource*>(self);
  void* buffer = jack_port_get_buffer(source->Port, frames);
  jack_midi_clear_buffer(buffer);
  source->Write(buffer, frames, source->Client);
  return 0;
}
