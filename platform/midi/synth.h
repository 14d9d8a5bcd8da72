#pragma once
// The built-in General MIDI synthesizer (FluidSynth). Messages are stamped when they are sent and
// played a fixed latency later on the synthesizer's own sample clock, so their timing does not
// depend on when the audio driver happens to ask for the next buffer.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "midi_sink.h"

struct _fluid_hashtable_t;
struct _fluid_synth_t;

inline constexpr int SynthSampleRate = 44100;  // frames per second
inline constexpr int SynthBlock = 64;          // frames FluidSynth renders at a time
inline constexpr const char* DefaultSoundFont = "/usr/share/sounds/sf2/default-GM.sf2";

// Output level and voice budget, chosen by rendering boards lit in every cell through the real
// tick at 80, 180 and 280 ms. With every instrument on the board (colours cycling down the rows)
// the peak is 0.67 of full scale at the fastest speed and the voices peak near 640; boards lit in
// one colour peak at 0.88 (koto). Voices are stolen only on boards lit all in honky-tonk piano or
// all in sitar, whose long release tails pile up; FluidSynth then ends the quietest released
// voices first. Its own default gain (0.2) would clip on one-colour boards of sitar or koto.
inline constexpr double SynthGain = 0.16;
inline constexpr int SynthPolyphony = 768;

// Maps the wall-clock stamps of messages to the frames at which they play. It is anchored at the
// first render and then follows the earliest renders seen, which are the ones that come closest
// to the device's own clock; it drifts down slowly so that a device clock running slower than the
// wall clock is followed too, and moves down to the device when it has stayed far behind for a
// quarter of a second (a stall that lost time), but not for one late callback.
class TStampClock {
 public:
  // `latency`: frames between a message's stamp and its frame. Audio thread.
  explicit TStampClock(int64_t latency) : Latency(latency) {}
  // Notes that frame `frame` is being rendered at wall time `nowNs` (CLOCK_MONOTONIC, ns).
  // Audio thread.
  void Observe(int64_t nowNs, int64_t frame, int frames);
  // The frame at which a message stamped `stampNs` plays. Audio thread, after one Observe.
  int64_t DueFrame(int64_t stampNs) const;

 private:
  const int64_t Latency;  // frames
  bool Anchored = false;
  int64_t AnchorNs = 0;      // wall time of the first render
  double Offset = 0;         // frames the device runs ahead of the wall clock since the anchor
  int64_t BehindFrames = 0;  // frames rendered since the device fell more than Latency behind
  double BehindBest = 0;     // the largest lead seen since then
};

// Which clock stamps the messages.
enum class TSynthClock {
  Wall,     // CLOCK_MONOTONIC at the moment of sending; an audio driver renders in real time
  Virtual,  // the number of frames rendered so far; the caller renders (offline export, tests)
};

class TSynth final : public IMidiSink {
 public:
  // Loads `soundFont` (samples are loaded when an instrument is first chosen). `latency` is in
  // frames, 0 for the virtual clock. Null and a message in *error when the SoundFont cannot be
  // loaded. Main thread.
  static std::unique_ptr<TSynth> New(TSynthClock clock, const std::string& soundFont,
                                     int64_t latency, std::string* error);
  // The synthesizer with no SoundFont yet: it renders silence until LoadInBackground's load has
  // completed. Null and a message in *error when `soundFont` is not a file or FluidSynth fails.
  // Main thread.
  static std::unique_ptr<TSynth> NewWithoutSoundFont(TSynthClock clock,
                                                     const std::string& soundFont, int64_t latency,
                                                     std::string* error);
  // Loads the SoundFont given to NewWithoutSoundFont on a thread of its own, so that the caller
  // need not wait for the 148 MB General MIDI font. Until the load completes, Render plays
  // nothing: notes are dropped, while program changes, controllers and pitch bends are kept and
  // applied in order once the instruments are there. A failed load leaves the synthesizer silent
  // after one line on stderr. Main thread, once.
  void LoadInBackground();
  // Whether the SoundFont is loaded and Render plays. Any thread.
  bool Loaded() const { return Load.load(std::memory_order_acquire) == TLoad::Done; }
  // The name of the instrument channel `channel` plays, empty when none; waits while the
  // SoundFont loads. Any thread but the render thread.
  std::string InstrumentName(int channel) const;
  // Waits for a background load to end. Destruction while loading is safe. Main thread.
  ~TSynth() override;
  TSynth(const TSynth&) = delete;
  TSynth& operator=(const TSynth&) = delete;

  // Queues one message stamped with the current time. Any thread; senders are serialised.
  void Send(const uint8_t* bytes, int length) override;
  // Queues the end of every note and sound on every channel, in order with the messages; the
  // instruments stay. Any thread.
  void Silence() override;

  // Renders `frames` stereo frames into `left` and `right` (overwritten). Before each block of
  // SynthBlock frames it applies the queued messages due at or before the block's first frame.
  // One thread only: the audio driver's, or the caller's under the virtual clock.
  void Render(float* left, float* right, int frames);

  // Frames rendered so far. Any thread.
  int64_t RenderedFrames() const { return Rendered.load(std::memory_order_acquire); }
  // Messages applied after their due frame had passed; nonzero means the latency is too small
  // for the audio driver's timing.
  int64_t LateMessages() const { return Late.load(std::memory_order_relaxed); }
  // Messages queued and not yet applied. Any thread.
  int64_t PendingMessages() const {
    return int64_t(Head.load(std::memory_order_acquire) - Tail.load(std::memory_order_acquire));
  }
  // Messages dropped because the queue was full (the audio thread stopped taking them).
  int64_t DroppedMessages() const { return Dropped.load(std::memory_order_relaxed); }

 private:
  struct TEvent {
    int64_t Stamp;  // ns on the wall clock, or the frame under the virtual clock
    uint8_t Bytes[3];
    uint8_t Length;  // 0 = silence every channel
  };
  static constexpr size_t QueueSize = 8192;  // power of two; 120 ticks of the busiest kind
  // Channel messages kept while the SoundFont loads; the program sends ten at open.
  static constexpr size_t DeferredSize = 256;
  enum class TLoad { None, Loading, Done, Failed };

  TSynth(TSynthClock clock, int64_t latency);
  // Loads SoundFontPath into the synthesizer; false and a message in *error when it fails.
  // Caller's thread, while nothing else uses the synthesizer.
  bool LoadSoundFont(std::string* error);
  void Push(const TEvent& e);
  void Apply(const TEvent& e);
  // Applies the queued events due at or before `frame`, or, while no SoundFont is loaded, keeps
  // the channel messages among them for later and drops the rest. Render's thread.
  void ApplyDue(int64_t frame, bool loaded);

  const TSynthClock Clock;
  TStampClock Stamps;
  std::string SoundFontPath;
  _fluid_hashtable_t* Settings = nullptr;  // fluid_settings_t
  _fluid_synth_t* Synth = nullptr;

  // The background load: the loader thread owns the synthesizer until it publishes Done or
  // Failed; the render thread touches the synthesizer only after it has seen Done.
  std::atomic<TLoad> Load{TLoad::None};
  std::thread Loader;
  // Channel messages that fell due before the load completed. Render's thread only.
  std::array<TEvent, DeferredSize> Deferred;
  size_t DeferredCount = 0;

  // Single-producer single-consumer ring: senders push under SendLock, the render thread pops
  // without a lock, so the audio thread never waits.
  std::mutex SendLock;
  std::array<TEvent, QueueSize> Queue;
  std::atomic<uint64_t> Head{0};  // next slot written
  std::atomic<uint64_t> Tail{0};  // next slot read

  std::atomic<int64_t> Rendered{0};
  std::atomic<int64_t> Late{0};
  std::atomic<int64_t> Dropped{0};
};

// FluidSynth's errors and warnings since start (they are counted, not printed). Any thread.
int64_t SynthLogWarnings();
// Voices FluidSynth ended early to make room for new notes since start: nonzero means the
// polyphony was too small for what was played. Any thread.
int64_t SynthStolenVoices();
// SoundFont loads begun since start, finished or not. Any thread.
int64_t SynthSoundFontLoads();

// The audio outputs the live synthesizer tries, in order (FluidSynth's driver names).
inline constexpr const char* LiveAudioDrivers[] = {"pulseaudio", "alsa", "jack", "sdl2"};

// Starts the built-in synthesizer on the first of `drivers` that works and then loads the
// default SoundFont in the background (the first notes after open do not sound until it is
// there); null, after one line on stderr, when no output works or the SoundFont is missing, and
// then nothing is loaded. Main thread.
std::unique_ptr<IMidiSink> OpenLiveSynth(std::span<const char* const> drivers = LiveAudioDrivers);

// A destination that hands every message to `synth`, which stays the caller's: an offline render
// feeds the synthesizer through the output and takes its audio itself. Main thread.
std::unique_ptr<IMidiSink> ForwardTo(TSynth& synth);
