// SPDX-License-Identifier: GPL-2.0-or-later
// av_sync: whether the playhead is drawn when its notes are heard. The bench follows the program
// entry (application, TMainForm on the system timer and the system output, show) on an X display,
// with the output playing into a PulseAudio server (av_sync.sh starts Xvfb and a server of its own
// with a null sink). The top row holds a woodblock (colour 6, a sharp attack) in every column; the
// accompaniment's channels are turned down, so every stroke in the audio is one column's.
//
// Measured on CLOCK_MONOTONIC:
//   shown   when a column's square appears on the screen: a thread of the bench reads the top row
//           of the board from the X server (XGetImage, every millisecond) and notes when the
//           corner pixel of a cell turns from white (lit) to the colour (playing);
//   heard   the onset of its stroke in a recording of the null sink's monitor (pa_simple), whose
//           frames are put on the clock by the stream's latency at the reads within two seconds
//           of them (the server's clock may lose frames against the system's). Clicks played
//           through a playback stream of the bench's own, before the program starts and again at
//           the end with its output connected, show how far that account strays from when the
//           server says a playback stream's frames play: the uncertainty of "heard";
//   due     the tick's due time, read in the output when the woodblock's note-on is sent.
// The offset is shown − heard (positive: the picture comes late). Beside it: shown − (due +
// latency), how well the window keeps the moment it is given, and heard − (due + latency), how
// much later the sound comes than the latency the output reports.
//
// In the same run, in alternating blocks, the window gets the column when its notes are heard
// (the program's way: the output reports its latency) and at once (the output claims no latency,
// so the window draws as the tick posts). Each is run idle and with every core kept busy, at the
// output's own latency or at a larger one forced on the system output (NewSystemMidiOut's
// minimum latency, as the output itself applies and reports it).
//
//   av_sync [--seconds S] [--block B] [--min-latency M]
//     S: seconds of each mode per condition (30 by default); B: length of one block (10 s);
//     M: the least latency the system output keeps, ms (0: its own)

#include <pthread.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sched.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/Unit1.h"
#include "bench/bench_support.h"
#include "model/palette.h"
#include "platform/audio/synthesizer.h"
#include "platform/audio/system_output.h"
#include "platform/midi/midi_out.h"
#include "platform/qt/application.h"
#include "platform/timer/periodic_timer.h"

// Xlib's macros (Status, Bool, None) clash with Qt's names, so it comes after every Qt header.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr int WoodblockColour = 6;
constexpr int32_t Speed = 0;              // slider position: 180 ms ticks, a column every 360 ms
constexpr int64_t ColumnNs = 360000000;   // two ticks
constexpr int64_t SettleNs = 1500000000;  // columns this soon after a block starts are not counted
constexpr int64_t PollNs = 1000000;       // between two reads of the screen
// Columns whose appearance falls between two reads further apart than this (the X server was
// slow to answer) cannot be timed and are counted apart.
constexpr int64_t UntimedNs = 4000000;
constexpr int RecordRate = 44100;  // the null sink's rate; frames per second
constexpr int ReadFrames = 441;    // frames per read of the recording: 10 ms
// SCHED_FIFO priority of the bench's measuring threads, below the program's timer, so that what
// they see is not delayed by the load they measure under.
constexpr int ProbePriority = 5;

int64_t Ms(double ms) {
  return int64_t(ms * 1e6);
}

// A measuring thread of the bench, at real-time priority where the system allows it, that runs
// until told to stop.
class TProbeThread {
 protected:
  ~TProbeThread() = default;
  void Launch(std::function<void()> run) {
    Thread = std::thread(std::move(run));
    sched_param param{};
    param.sched_priority = ProbePriority;
    pthread_setschedparam(Thread.native_handle(), SCHED_FIFO, &param);
  }
  // Tells the thread to stop and waits for it.
  void Join() {
    Stopping = true;
    if (Thread.joinable()) Thread.join();
  }
  std::atomic<bool> Stopping{false};

 private:
  std::thread Thread;
};

// The system output as the program uses it, with the bench's controls: it can claim to have no
// latency (the window then draws at once), and notes the due time of each woodblock note-on.
class TBenchOutput final : public IMidiOutApi {
 public:
  explicit TBenchOutput(std::unique_ptr<IMidiOutApi> inner) : Inner(std::move(inner)) {}

  std::atomic<bool> Immediate{false};  // report no latency: the window draws at once

  uint32_t Open(THMidiOut* out) override {
    const uint32_t result = Inner->Open(out);
    // Channel volume 0 on the accompaniment's channels, 0 (bass) and 10 (second voice).
    if (result == MmSysErrNoError)
      for (uint32_t channel : {0u, 10u}) Inner->ShortMsg(*out, 0xB0 | channel | 7 << 8, DueNow);
    return result;
  }
  uint32_t ShortMsg(THMidiOut h, uint32_t msg, const TTickTime& time) override {
    const uint32_t status = msg & 0x80 ? msg & 0xFF : LastStatus;
    LastStatus = status;
    const uint32_t velocity = (msg & 0x80 ? msg >> 16 : msg >> 8) & 0x7F;
    if (status == (0x90 | WoodblockColour) && velocity != 0) {
      std::lock_guard lock(Lock);
      Notes.push_back({time.DueNs != 0 ? time.DueNs : MonotonicNs(), Inner->OutputLatencyNs()});
    }
    return Inner->ShortMsg(h, msg, time);
  }
  uint32_t Reset(THMidiOut h) override { return Inner->Reset(h); }
  uint32_t Close(THMidiOut h) override { return Inner->Close(h); }
  void TickClock(THMidiOut h, const TTickTime& tick) override { Inner->TickClock(h, tick); }
  int64_t OutputLatencyNs() override { return Immediate ? 0 : Inner->OutputLatencyNs(); }
  int64_t InnerLatencyNs() { return Inner->OutputLatencyNs(); }

  // One woodblock note-on: the tick's due time, and the latency the output reports when it
  // plays, ns.
  struct TNote {
    int64_t Due;
    int64_t Latency;
  };
  // Every woodblock note-on so far, in order.
  std::vector<TNote> Sent() {
    std::lock_guard lock(Lock);
    return Notes;
  }

 private:
  std::unique_ptr<IMidiOutApi> Inner;
  uint32_t LastStatus = 0;  // last status byte, for running status; timer thread
  std::mutex Lock;
  std::vector<TNote> Notes;
};

// One column seen to appear on the screen.
struct TShown {
  int Column;
  int64_t At;      // ns
  int64_t Within;  // ns: it appeared at At, give or take half of this
};

// Reads the top row of the board from the X server every millisecond and notes each column that
// turns to the playing look.
class TScreenProbe : TProbeThread {
 public:
  TScreenProbe(unsigned long window, int x, int y, std::vector<int> cellLeft)
      : WindowId(window), X(x), Y(y), CellLeft(std::move(cellLeft)) {}
  ~TScreenProbe() { Stop(); }

  bool Start() {
    Connection = XOpenDisplay(nullptr);
    if (Connection == nullptr) return false;
    Launch([this] { Run(); });
    return true;
  }
  void Stop() {
    Join();
    if (Connection != nullptr) XCloseDisplay(Connection);
    Connection = nullptr;
  }
  std::vector<TShown> Shown() {
    std::lock_guard lock(Lock);
    return Events;
  }
  int64_t Reads = 0;  // after Stop

 private:
  void Run() {
    const int width = CellLeft.back() + 1;
    int playing = -1;
    int64_t previous = MonotonicNs();
    for (int64_t next = previous; !Stopping; next += PollNs) {
      SleepUntilNs(next);
      const int64_t before = MonotonicNs();
      XImage* image = XGetImage(Connection, WindowId, X, Y, unsigned(width), 1, AllPlanes, ZPixmap);
      const int64_t after = MonotonicNs();
      if (image == nullptr) continue;
      ++Reads;
      // The server read the pixels between this request and its answer, and they were not there
      // at the last read: the middle of the two reads.
      const int64_t now = before + (after - before) / 2;
      std::vector<int> lit;
      for (size_t c = 0; c < CellLeft.size(); ++c)
        if ((XGetPixel(image, CellLeft[c], 0) & 0xFFFFFF) != 0xFFFFFF) lit.push_back(int(c));
      XDestroyImage(image);
      if (lit.size() == 1 && lit[0] != playing) {
        // A column drawn and replaced between two reads counts as shown with its successor.
        std::lock_guard lock(Lock);
        if (playing >= 0)
          for (int c = (playing + 1) % 32; c != lit[0]; c = (c + 1) % 32)
            Events.push_back({c, previous + (now - previous) / 2, now - previous});
        Events.push_back({lit[0], previous + (now - previous) / 2, now - previous});
        playing = lit[0];
      }
      previous = now;
      if (next < now - 100 * PollNs) next = now;
    }
  }

  unsigned long WindowId;         // the main window's X window
  int X, Y;                       // the top row of the board in the window
  std::vector<int> CellLeft;      // left pixel of each cell, from X
  Display* Connection = nullptr;  // the probe's own connection to the X server
  std::mutex Lock;
  std::vector<TShown> Events;
};

// Records the null sink's monitor and puts each frame on CLOCK_MONOTONIC.
class TRecorder : TProbeThread {
 public:
  ~TRecorder() { Stop(); }
  bool Start(std::string* error) {
    const pa_sample_spec format{PA_SAMPLE_S16LE, RecordRate, 1};
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.fragsize = ReadFrames * 2;
    int e = 0;
    Stream = pa_simple_new(nullptr, "av_sync", PA_STREAM_RECORD, "null.monitor", "monitor", &format,
                           nullptr, &attr, &e);
    if (Stream == nullptr) {
      *error = pa_strerror(e);
      return false;
    }
    Launch([this] { Run(); });
    return true;
  }
  void Stop() {
    Join();
    if (Stream != nullptr) pa_simple_free(Stream);
    Stream = nullptr;
  }
  // Frames recorded so far. Any thread.
  int64_t Frames() const { return FramesRead; }
  // After Stop: the samples, and when `frame` was captured (ns). Each read puts frame 0 at
  // read time − stream latency − frames read so far; the median of the reads within
  // AnchorFrames of the frame counts, so that frames the server's clock lost or gained on the
  // way (a late sink thread, a dropped read) move the account with them.
  std::vector<int16_t> Samples;
  int64_t FrameNs(int64_t frame) const {
    const auto from = std::lower_bound(AnchorFrames.begin(), AnchorFrames.end(), frame - Near);
    const auto to = std::upper_bound(AnchorFrames.begin(), AnchorFrames.end(), frame + Near);
    std::vector<double> z(Anchors.begin() + (from - AnchorFrames.begin()),
                          Anchors.begin() + (to - AnchorFrames.begin()));
    if (z.empty()) z = Anchors;
    std::sort(z.begin(), z.end());
    return (z.empty() ? 0 : int64_t(Quantile(z, 0.5))) + frame * 1000000000 / RecordRate;
  }
  double LatencyMs() const { return LatencySum / std::max<int64_t>(1, LatencyReads) / 1e3; }

 private:
  void Run() {
    std::vector<int16_t> buffer(ReadFrames);
    while (!Stopping) {
      int e = 0;
      if (pa_simple_read(Stream, buffer.data(), buffer.size() * 2, &e) < 0) return;
      const int64_t now = MonotonicNs();
      const pa_usec_t latency = pa_simple_get_latency(Stream, &e);
      Samples.insert(Samples.end(), buffer.begin(), buffer.end());
      const int64_t frames = int64_t(Samples.size());
      FramesRead = frames;
      Anchors.push_back(double(now - int64_t(latency) * 1000 - frames * 1000000000 / RecordRate));
      AnchorFrames.push_back(frames);
      LatencySum += double(latency);
      ++LatencyReads;
    }
  }

  pa_simple* Stream = nullptr;
  std::atomic<int64_t> FramesRead{0};
  static constexpr int64_t Near = 2 * RecordRate;  // frames: two seconds either side
  std::vector<double> Anchors;                     // ns, one per read
  std::vector<int64_t> AnchorFrames;               // frames read so far at each read, rising
  double LatencySum = 0;                           // µs
  int64_t LatencyReads = 0;
};

// Plays `count` clicks (1 ms bursts) half a second apart through a playback stream of the bench's
// own on the null sink, and returns when each is played by that stream's own account: a write
// returns at t with latency L, so its last frame plays at t + L. This checks the recording's
// clock against the server's. Empty on failure.
std::vector<int64_t> PlayClicks(int count, std::string* error) {
  const pa_sample_spec format{PA_SAMPLE_S16LE, RecordRate, 1};
  pa_buffer_attr attr{};
  attr.maxlength = uint32_t(-1);
  attr.tlength = ReadFrames * 2 * 2;
  attr.prebuf = uint32_t(-1);
  attr.minreq = uint32_t(-1);
  int e = 0;
  pa_simple* stream = pa_simple_new(nullptr, "av_sync", PA_STREAM_PLAYBACK, "null", "clicks",
                                    &format, nullptr, &attr, &e);
  if (stream == nullptr) {
    *error = pa_strerror(e);
    return {};
  }
  constexpr int ChunksApart = 50;  // 0.5 s
  std::vector<int64_t> played;
  std::vector<int16_t> chunk(ReadFrames);
  for (int i = 0; i < (count + 1) * ChunksApart; ++i) {
    const bool click = i % ChunksApart == ChunksApart / 2 && i / ChunksApart < count;
    std::fill(chunk.begin(), chunk.end(), int16_t(0));
    if (click) std::fill(chunk.begin(), chunk.begin() + RecordRate / 1000, int16_t(20000));
    if (pa_simple_write(stream, chunk.data(), chunk.size() * 2, &e) < 0) break;
    const int64_t now = MonotonicNs();
    const pa_usec_t latency = pa_simple_get_latency(stream, &e);
    if (click)
      played.push_back(now + int64_t(latency) * 1000 -
                       int64_t(ReadFrames) * 1000000000 / RecordRate);
  }
  pa_simple_drain(stream, &e);
  pa_simple_free(stream);
  return played;
}

// One stretch of playing in one mode.
struct TBlock {
  int Condition;  // index into Conditions
  bool Immediate;
  int64_t Start, End;  // ns
};

struct TCondition {
  const char* Name;
  bool Loaded;
};
const TCondition Conditions[] = {{"idle", false}, {"loaded", true}};

// A third of the level that 1 % of the samples exceed: the strokes fill far more than that, so a
// single click of the audio path cannot raise the threshold above them.
double StrokeThreshold(const std::vector<int16_t>& x) {
  std::vector<int> level;
  level.reserve(x.size());
  for (int16_t v : x) level.push_back(std::abs(int(v)));
  if (level.empty()) return 1;
  const auto at = level.begin() + ptrdiff_t(double(level.size()) * 0.99);
  std::nth_element(level.begin(), at, level.end());
  return std::max(1.0, double(*at) / 3);
}

// Signed percentiles and the largest magnitude of `v` (ms).
void PrintRow(const char* what, std::vector<double> v) {
  if (v.empty()) {
    std::printf("  %-24s   none\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  std::vector<double> mag;
  for (double x : v) mag.push_back(std::fabs(x));
  std::sort(mag.begin(), mag.end());
  std::printf("  %-24s %4zu   p50 %+7.1f   p1 %+7.1f   p99 %+7.1f   |p99| %6.1f   |max| %6.1f ms\n",
              what, v.size(), Quantile(v, 0.5), Quantile(v, 0.01), Quantile(v, 0.99),
              Quantile(mag, 0.99), mag.back());
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30, block = 10, minLatencyMs = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--block") == 0) block = std::max(3, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--min-latency") == 0)
      minLatencyMs = std::max(0, std::atoi(argv[i + 1]));
  }
  TApplication application(argc, argv);
  application.SetTitle(QStringLiteral("LUMIGRID"));
  application.setWindowIcon(LumigridIcon());

  // The recording starts first, with a check of its clock.
  std::string failure;
  TRecorder recorder;
  if (!recorder.Start(&failure)) {
    std::fprintf(stderr, "av_sync: cannot record the null sink's monitor: %s\n", failure.c_str());
    return 1;
  }
  const std::vector<int64_t> clicks = PlayClicks(8, &failure);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int64_t clickFrames = recorder.Frames();  // the strokes are recorded after these

  TBenchOutput output(NewSystemMidiOut(Ms(minLatencyMs)));
  auto form = std::make_unique<TMainForm>(output, SystemTimer());
  MainForm = form.get();
  if (form->Engine.MidiOut == NoMidiOut || output.InnerLatencyNs() == 0) {
    std::fprintf(stderr, "av_sync: no audio output plays here (start it with av_sync.sh)\n");
    return 1;
  }
  for (int32_t c = 0; c < GridColumns; ++c) form->Sessions[0].Set(0, c, WoodblockColour);
  form->RedrawBoard(true);
  form->TrackBar->SetPosition(Speed);
  MainForm->show();

  std::vector<TBlock> blocks;
  std::vector<int64_t> endClicks;  // the clock check after the measuring
  int64_t endFrom = 0, endTo = 0;  // the frames it was recorded in
  std::optional<TScreenProbe> probe;
  std::thread conductor([&] {
    // The window is mapped and painted, and the SoundFont loaded, before anything is measured.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::vector<int> cellLeft;
    int x = 0, y = 0;
    unsigned long window = 0;
    QMetaObject::invokeMethod(
        &application,
        [&] {
          const QPoint origin = form->Image1->mapTo(form.get(), QPoint(0, 0));
          x = origin.x();
          y = origin.y() + form->CellRect(0, 0).Top;
          for (int32_t c = 0; c < GridColumns; ++c) cellLeft.push_back(form->CellRect(c, 0).Left);
          window = form->winId();
        },
        Qt::BlockingQueuedConnection);
    probe.emplace(window, x, y, cellLeft);
    if (!probe->Start()) {
      failure = "cannot open the X display";
      QMetaObject::invokeMethod(&application, [] { QCoreApplication::quit(); });
      return;
    }
    for (int k = 0; k < int(std::size(Conditions)); ++k) {
      std::optional<TBusyLoad> load;
      if (Conditions[k].Loaded) load.emplace();
      for (int done = 0, b = 0; done < 2 * seconds; done += block, ++b) {
        const bool immediate = b % 2 == 1;
        output.Immediate = immediate;
        const int64_t start = MonotonicNs();
        std::this_thread::sleep_for(std::chrono::seconds(block));
        blocks.push_back({k, immediate, start, MonotonicNs()});
      }
    }
    // The clock check again with the program's output connected: the row goes quiet, the
    // bench's clicks play.
    QMetaObject::invokeMethod(
        &application,
        [&] {
          for (int32_t c = 0; c < GridColumns; ++c) form->Sessions[0].Set(0, c, 0);
        },
        Qt::BlockingQueuedConnection);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    endFrom = recorder.Frames();
    std::string error;
    endClicks = PlayClicks(8, &error);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    endTo = recorder.Frames();
    QMetaObject::invokeMethod(&application, [] { QCoreApplication::quit(); });
  });
  application.exec();
  conductor.join();
  recorder.Stop();
  if (probe) probe->Stop();
  const int64_t innerLatency = output.InnerLatencyNs();
  form.reset();
  MainForm = nullptr;
  if (!failure.empty()) {
    std::fprintf(stderr, "av_sync: %s\n", failure.c_str());
    return 1;
  }

  // Every stroke: its onset on the clock. Strokes are a column apart; a third of it is quiet.
  auto onClock = [&](int64_t frame) { return recorder.FrameNs(frame); };
  const int64_t quiet = RecordRate * ColumnNs / 3 / 1000000000;
  // Where the clicks played in frames [from, to) were recorded against where they played, ms.
  auto check = [&](int64_t from, int64_t to, const std::vector<int64_t>& clicks) {
    std::vector<int16_t> part(recorder.Samples.begin() + from, recorder.Samples.begin() + to);
    std::vector<double> d;
    for (int64_t f : Onsets(part, quiet)) {
      const int64_t at = onClock(f + from);
      const auto near = std::min_element(clicks.begin(), clicks.end(), [&](int64_t a, int64_t b) {
        return std::llabs(a - at) < std::llabs(b - at);
      });
      if (near != clicks.end() && std::llabs(*near - at) < Ms(100))
        d.push_back(double(at - *near) / 1e6);
    }
    return d;
  };
  const std::vector<double> startCheck = check(0, clickFrames, clicks);
  const std::vector<double> endCheck = check(endFrom, endTo, endClicks);
  std::vector<int16_t> played(recorder.Samples.begin() + clickFrames,
                              recorder.Samples.begin() + endFrom);
  std::vector<int64_t> heard;
  for (int64_t f : Onsets(played, quiet, StrokeThreshold(played)))
    heard.push_back(onClock(f + clickFrames));
  const std::vector<TBenchOutput::TNote> notes = output.Sent();
  const std::vector<TShown> shown = probe->Shown();

  std::printf(
      "av_sync: %d s per mode and condition in %d s blocks, a column every %.0f ms; system output "
      "with %s\n",
      seconds, block, double(ColumnNs) / 1e6,
      minLatencyMs == 0 ? "its own latency"
                        : ("at least " + std::to_string(minLatencyMs) + " ms of latency").c_str());
  std::printf(
      "output latency reported by the output: %.1f ms; recording stream latency %.1f ms "
      "(mean); %zu screen reads, %zu strokes heard, %zu note-ons sent\n",
      double(innerLatency) / 1e6, recorder.LatencyMs(), size_t(probe->Reads), heard.size(),
      notes.size());
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf(
      "load average at the end: %.2f %.2f %.2f (the loaded conditions add %u busy threads)\n",
      load[0], load[1], load[2], std::max(1u, std::thread::hardware_concurrency()));
  std::printf("recording clock check: clicks played by a stream of the bench's own (%zu + %zu)\n",
              clicks.size(), endClicks.size());
  auto frameZeroMs = [&](int64_t frame) {
    return double(recorder.FrameNs(frame) - frame * 1000000000 / RecordRate) / 1e6;
  };
  std::printf(
      "the recording's frame 0 by the reads near the first stroke and near the last: %+.1f ms "
      "apart (frames the sink's clock lost against the system's)\n",
      frameZeroMs(endFrom) - frameZeroMs(clickFrames));
  PrintRow("before the program", startCheck);
  PrintRow("program's output open", endCheck);
  std::printf(
      "(how far the monitor's account of a frame strays from a playback stream's: the\n"
      " uncertainty of 'heard' below)\n");
  for (int k = 0; k < int(std::size(Conditions)); ++k) {
    std::printf("\n%s\n", Conditions[k].Name);
    for (bool immediate : {false, true}) {
      std::vector<double> offset, toShown, toHeard, held, unreported, reported;
      int untimed = 0;  // columns heard and shown, but with the screen's answer too slow to time
      for (size_t n = 0; n < notes.size(); ++n) {
        const int64_t due = notes[n].Due;
        const auto in = std::find_if(blocks.begin(), blocks.end(), [&](const TBlock& b) {
          return b.Condition == k && b.Immediate == immediate && due >= b.Start + SettleNs &&
                 due < b.End;
        });
        if (in == blocks.end()) continue;
        // The n-th note-on is the n-th column played, column n mod 32 from the start.
        const int column = int(n % GridColumns);
        const auto s = std::find_if(shown.begin(), shown.end(), [&](const TShown& e) {
          return e.Column == column && e.At >= due - Ms(1) && e.At < due + 3 * ColumnNs;
        });
        const auto h = std::lower_bound(heard.begin(), heard.end(), due + Ms(2));
        if (s == shown.end() || h == heard.end() || *h >= due + ColumnNs + Ms(2)) continue;
        if (s->Within > UntimedNs) {
          ++untimed;
          continue;
        }
        offset.push_back(double(s->At - *h) / 1e6);
        toShown.push_back(double(s->At - due) / 1e6);
        toHeard.push_back(double(*h - due) / 1e6);
        held.push_back(double(s->At - due - notes[n].Latency) / 1e6);
        unreported.push_back(double(*h - due - notes[n].Latency) / 1e6);
        reported.push_back(double(notes[n].Latency) / 1e6);
      }
      std::printf(
          " %s (%d more not timed: the X server answered too slowly)\n",
          immediate ? "drawn at once (the earlier behaviour)" : "drawn when heard (the program)",
          untimed);
      PrintRow("reported latency", reported);
      PrintRow("shown - heard", offset);
      PrintRow("due -> shown", toShown);
      PrintRow("due -> heard", toHeard);
      if (!immediate) PrintRow("shown - (due + latency)", held);
      PrintRow("heard - (due + latency)", unreported);
    }
  }
  return 0;
}
