// SPDX-License-Identifier: GPL-2.0-or-later
// The built-in synthesizer playing into real audio servers, as a user hears it: a PulseAudio
// server with a null sink (recorded from its monitor) and a JACK server on the dummy backend
// (recorded by a JACK client of the test's own). test.sh starts the PulseAudio server for the run
// and sets LUMIGRID_LIVE_AUDIO, the JACK test its own server; without LUMIGRID_LIVE_AUDIO the
// tests that need a server skip, with it a missing server fails them. Timing figures are the
// live-audio bench's: these tests assert what holds on a busy machine too.

#include <dirent.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/live_output.h"
#include "platform/audio/pulse_stream.h"
#include "platform/audio/synthesizer.h"
#include "platform/audio/system_output.h"
#include "platform/midi/midi_out.h"
#include "platform/timer/periodic_timer.h"
#include "testsupport/jack_testing.h"
#include "testsupport/recording.h"
#include "testsupport/temp_dir.h"
#include "testsupport/tick_send.h"
#include "testsupport/wait_for.h"

namespace {

using std::chrono::milliseconds;

constexpr int TickMs = 100;                      // the timer's period
constexpr double NoteIntervalMs = 2.0 * TickMs;  // a woodblock note every other tick
constexpr int Notes = 10;
constexpr uint8_t HeldNote = 69;  // A4, 440 Hz, on the organ held while the output closes

bool LiveRequired() {
  return std::getenv("LUMIGRID_LIVE_AUDIO") != nullptr;
}

// Sends a woodblock note on every other tick of the real timer and its end on the tick between,
// so each message is stamped with its tick's due moment. Timer thread.
struct TPhrase {
  IMidiSink* Sink;
  std::atomic<int> Ticks{0};
  static void OnTick(uint32_t, uint32_t, uintptr_t user, int64_t due, int64_t period) {
    auto* p = reinterpret_cast<TPhrase*>(user);
    const int k = p->Ticks.fetch_add(1);
    if (k >= 2 * Notes) return;
    const uint8_t on[3] = {0x90, 76, 127}, off[3] = {0x80, 76, 0};
    SendAsTick(*p->Sink, due, period, k, k % 2 == 0 ? on : off, 3);
  }
};

// Plays the phrase on `sink`, then holds the organ note and closes the output while it sounds.
void PlayPhrase(std::unique_ptr<IMidiSink> sink) {
  const uint8_t woodblock[2] = {0xC0, 115}, organ[2] = {0xC1, 19};
  sink->Send(woodblock, 2, DueNow);
  sink->Send(organ, 2, DueNow);
  std::this_thread::sleep_for(milliseconds(500));  // the SoundFont and its samples load
  TPhrase phrase{sink.get()};
  const uint32_t id = SystemTimer().SetEvent(TickMs, 1, &TPhrase::OnTick,
                                             reinterpret_cast<uintptr_t>(&phrase), TimePeriodic);
  ASSERT_NE(id, 0u);
  while (phrase.Ticks.load() < 2 * Notes + 1) std::this_thread::sleep_for(milliseconds(10));
  SystemTimer().KillEvent(id);
  const uint8_t held[3] = {0x91, HeldNote, 100};
  sink->Send(held, 3, DueNow);
  std::this_thread::sleep_for(milliseconds(600));
  sink.reset();
}

// What every live output must deliver: each note, on the grid, the held note at its pitch, and
// an end that fades instead of cutting the sound.
void CheckPhrase(const std::vector<float>& x, int rate) {
  ASSERT_GT(x.size(), size_t(rate)) << "nothing recorded";
  const std::vector<int64_t> onsets = FindOnsets(x, int64_t(NoteIntervalMs / 2 * rate / 1000));
  ASSERT_GE(onsets.size(), size_t(Notes)) << "every note sounds";
  const std::vector<int64_t> notes(onsets.begin(), onsets.begin() + Notes);
  // A busy machine may make one note late; the rest keep their place on the grid.
  int onGrid = 0;
  for (double d : IntervalDeviationsMs(notes, NoteIntervalMs, rate)) onGrid += d <= 3.0 ? 1 : 0;
  EXPECT_GE(onGrid, Notes - 3) << "of " << Notes - 1 << " intervals within 3 ms of the grid";

  int64_t end = int64_t(x.size());
  while (end > 0 && x[size_t(end - 1)] == 0) --end;
  const int64_t fade = int64_t(TSynth::FadeFrames) * rate / SynthSampleRate;
  const int64_t held = end - fade - rate / 10;  // a moment before the fade began
  EXPECT_NEAR(PitchHz(x, held - rate / 5, rate / 5, rate), 440.0, 440.0 * 0.02) << "A4";
  EXPECT_GT(LevelDb(x, held - rate / 20, held), -40.0) << "the organ sounds when closing";
  EXPECT_LT(LevelDb(x, end - rate / 100, end), -45.0) << "the last 10 ms fade out, no click";
}

TEST(LiveAudio, PulseAudioPlaysEveryNoteOnTheGridAtItsPitchAndStopsWithoutAClick) {
  const TScratchFolder folder("lumigrid-live");
  TRecorder recorder(folder.PathOf("pulse.wav"));
  if (!recorder.Start()) {
    if (LiveRequired()) FAIL() << "no PulseAudio server to record";
    GTEST_SKIP() << "no PulseAudio server";
  }
  const char* pulse[] = {"pulseaudio"};
  std::unique_ptr<IMidiSink> sink = OpenLiveSynth(pulse);
  ASSERT_NE(sink, nullptr);
  EXPECT_GE(sink->LatencyNs(), 40'000'000) << "a buffer that rides out a busy machine";
  PlayPhrase(std::move(sink));
  // The end of the sound and a moment of silence after it reach the recording.
  ASSERT_TRUE(recorder.RecordMore(300));
  recorder.Stop();
  CheckPhrase(ReadWavMono(recorder.File()), SynthSampleRate);
}

TEST(LiveAudio, PulseAudioUnderrunGrowsTheBufferAndTheReportedLatencyForGood) {
  // The render stalls once for longer than the buffer, as a machine too busy for it would. The
  // server reports the underrun, the stream asks for a larger buffer and keeps it, and the
  // latency it reports follows, and the render is told of the gap. The sink is recorded, as a
  // listener's device would be played: an idle null sink only wakes every two seconds.
  const TScratchFolder folder("lumigrid-live");
  TRecorder recorder(folder.PathOf("underrun.wav"));
  if (!recorder.Start()) {
    if (LiveRequired()) FAIL() << "no PulseAudio server to record";
    GTEST_SKIP() << "no PulseAudio server";
  }
  constexpr int Buffer = SynthSampleRate / 20;  // 50 ms
  std::atomic<bool> stall{false};
  std::atomic<int> gapsTold{0};
  std::string error;
  auto stream = TPulseStream::Open(
      "lumigrid-test", SynthSampleRate, Buffer, 512,
      [&](float* left, float* right, int frames, bool afterGap) {
        if (afterGap) ++gapsTold;
        std::fill(left, left + frames, 0.1f);
        std::fill(right, right + frames, 0.1f);
        if (stall.exchange(false)) std::this_thread::sleep_for(milliseconds(300));
      },
      2000, &error);
  ASSERT_NE(stream, nullptr) << error;
  // Playing, with the latency the server holds known, and then half a second of sound (not a
  // wait for anything: the steady latency the grown one is compared with) before the stall.
  ASSERT_TRUE(WaitFor([&] { return stream->LatencyNs() > 0; }));
  std::this_thread::sleep_for(milliseconds(500));
  const int64_t before = stream->Underruns();
  const int gapsBefore = gapsTold.load();
  const int64_t latencyBefore = stream->LatencyNs();
  EXPECT_EQ(stream->BufferFrames(), Buffer);
  stall = true;
  ASSERT_TRUE(WaitFor([&] { return stream->Underruns() > before; })) << "no underrun";
  EXPECT_TRUE(WaitFor([&] { return stream->BufferFrames() > Buffer; })) << "grown";
  EXPECT_TRUE(WaitFor([&] { return stream->LatencyNs() > latencyBefore + 10'000'000; }))
      << "the server holds the larger buffer";
  EXPECT_TRUE(WaitFor([&] { return gapsTold.load() > gapsBefore; }))
      << "the render after the underrun is told of the gap";
  EXPECT_GT(stream->BufferFrames(), Buffer) << "kept";
}

// What `command` prints, with the C locale's texts. Empty when it cannot run.
std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(("LC_ALL=C " + command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  pclose(pipe);
  return out;
}

TEST(LiveAudio, OnPipeWireTheOutputRunsTheGraphInItsLongestCycle) {
  // On PipeWire the latency a stream asks for sets the cycle of the whole graph, and a machine
  // paused for longer than a cycle loses that cycle's sound: the output's buffer asks for at
  // least 2048 frames (PipeWire's longest cycle by default) at 44.1 and 48 kHz.
  const std::string info = CommandOutput("pactl info");
  if (info.find("on PipeWire") == std::string::npos) GTEST_SKIP() << "not PipeWire";
  const char* pulse[] = {"pulseaudio"};
  std::unique_ptr<IMidiSink> sink = OpenLiveSynth(pulse);
  ASSERT_NE(sink, nullptr);
  // The node's latency as the server worked it out from the buffer asked for, "FRAMES/RATE".
  const std::string inputs = CommandOutput("pactl list sink-inputs");
  const size_t ours = inputs.find("node.name = \"LUMIGRID-audio\"");
  ASSERT_NE(ours, std::string::npos) << inputs;
  const size_t start = inputs.rfind("Sink Input #", ours);
  const size_t at = inputs.find("node.latency = \"", start);
  ASSERT_NE(at, std::string::npos) << inputs.substr(start);
  long frames = 0, rate = 0;
  ASSERT_EQ(std::sscanf(inputs.c_str() + at, "node.latency = \"%ld/%ld\"", &frames, &rate), 2);
  ASSERT_GT(rate, 0);
  EXPECT_GE(double(frames) / double(rate), 2048.0 / 44100.0)
      << "node.latency " << frames << "/" << rate;
}

TEST(LiveAudio, TheSystemOutputDelaysByAtLeastTheMinimumLatencyAskedFor) {
  std::unique_ptr<IMidiOutApi> midi = NewSystemMidiOut(150'000'000);
  THMidiOut h = NoMidiOut;
  if (midi->Open(&h) != MmSysErrNoError) {
    if (LiveRequired()) FAIL() << "no output";
    GTEST_SKIP() << "no output";
  }
  EXPECT_GE(midi->OutputLatencyNs(), 150'000'000);
  EXPECT_LT(midi->OutputLatencyNs(), 300'000'000) << "not much more";
  EXPECT_EQ(midi->Close(h), MmSysErrNoError);
}

// A JACK client that keeps what arrives at its one input port, up to a minute.
class TJackCapture {
 public:
  bool Open() {
    Client = jack_client_open("lumigrid-capture", JackNoStartServer, nullptr);
    if (Client == nullptr) return false;
    Port = jack_port_register(Client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    Samples.resize(size_t(jack_get_sample_rate(Client)) * 60);
    jack_set_process_callback(Client, &TJackCapture::Process, this);
    return Port != nullptr && jack_activate(Client) == 0;
  }
  ~TJackCapture() {
    if (Client != nullptr) jack_client_close(Client);
  }
  // Connects the first output port of the client named `name` to the capture.
  bool ConnectFrom(const char* name) {
    const char** ports = jack_get_ports(Client, name, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    if (ports == nullptr) return false;
    const bool ok = jack_connect(Client, ports[0], jack_port_name(Port)) == 0;
    jack_free(ports);
    return ok;
  }
  int Rate() const { return int(jack_get_sample_rate(Client)); }
  // Waits until `ms` more of sound than now have been captured, as the server's cycles bring it.
  bool CaptureMore(int ms) {
    const size_t want = Count.load() + size_t(ms) * size_t(Rate()) / 1000;
    return WaitFor([&] { return Count.load() >= want || Count.load() == Samples.size(); });
  }
  // What was captured so far. After the client is deactivated.
  std::vector<float> Take() {
    jack_deactivate(Client);
    return {Samples.begin(), Samples.begin() + Count.load()};
  }

 private:
  static int Process(jack_nframes_t frames, void* self) {
    auto* c = static_cast<TJackCapture*>(self);
    const auto* in = static_cast<const float*>(jack_port_get_buffer(c->Port, frames));
    const size_t at = c->Count.load(std::memory_order_relaxed);
    const size_t n = std::min(size_t(frames), c->Samples.size() - at);
    std::copy(in, in + n, c->Samples.begin() + long(at));
    c->Count.store(at + n, std::memory_order_release);
    return 0;
  }

  jack_client_t* Client = nullptr;
  jack_port_t* Port = nullptr;
  std::vector<float> Samples;
  std::atomic<size_t> Count{0};
};

TEST(LiveAudio, JackPlaysEveryNoteOnTheGridAtItsPitchAndStopsWithoutAClick) {
  if (!PrivateJackRegistry().empty()) GTEST_SKIP() << PrivateJackRegistry();
  // The server runs at 48 kHz, which the synthesizer must follow to keep pitch and time.
  TJackServer server;
  if (!server.Running()) {
    if (LiveRequired()) FAIL() << "no JACK server could be started";
    GTEST_SKIP() << "no JACK server";
  }
  TJackCapture capture;
  ASSERT_TRUE(capture.Open());
  const char* jack[] = {"jack"};
  std::unique_ptr<IMidiSink> sink = OpenLiveSynth(jack);
  ASSERT_NE(sink, nullptr);
  ASSERT_TRUE(capture.ConnectFrom("fluidsynth"));
  PlayPhrase(std::move(sink));
  ASSERT_TRUE(capture.CaptureMore(300));
  CheckPhrase(capture.Take(), capture.Rate());
}

// The processes whose parent is this one, with their command lines.
std::vector<std::string> Children() {
  std::vector<std::string> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid …: the name may hold spaces and parentheses, so from its last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) != 2 ||
        parent != long(getpid()))
      continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(line.begin(), line.end(), '\0', ' ');
    found.push_back(std::string(e->d_name) + ": " + line);
  }
  closedir(proc);
  std::sort(found.begin(), found.end());
  return found;
}

TEST(LiveAudio, JackWithNoServerRunningIsPassedOverWithoutStartingOne) {
  if (!PrivateJackRegistry().empty()) GTEST_SKIP() << PrivateJackRegistry();
  // JACK's client library would start a server of this name when asked for one that is not
  // running (it forks twice and waits for the first child, so the server is running by the time
  // the open returns); the output must ask without that and leave no process behind. As the
  // subreaper of its descendants this process becomes the parent of any such server.
  if (UseRunningJackServer()) GTEST_SKIP() << "a server runs for the whole run";
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  UseAbsentJackServer();
  const std::vector<std::string> before = Children();
  const char* jack[] = {"jack"};
  EXPECT_EQ(OpenLiveSynth(jack), nullptr);
  EXPECT_EQ(Children(), before);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
