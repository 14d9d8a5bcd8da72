// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The built-in General MIDI synthesizer (FluidSynth). Messages are stamped when they are sent and
// played a fixed latency later on the synthesizer's own sample clock, so their timing does not
// depend on when the audio driver happens to ask for the next buffer.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/audio/stamp_clock.h"
#include "platform/midi/midi_sink.h"
#include "platform/realtime/spsc_queue.h"

struct _fluid_hashtable_t;
struct _fluid_synth_t;

inline constexpr int SynthSampleRate = 44100;  // frames per second
inline constexpr int SynthBlock = 64;          // frames FluidSynth renders at a time
inline constexpr const char* DefaultSoundFont = "/usr/share/sounds/sf2/default-GM.sf2";

// Output level and voice budget, chosen by rendering boards lit in every cell through the real
// tick at the fastest, middle and slowest speeds: no board clips, and voices are stolen only from
// the long release tails of boards lit all in one sustained instrument (docs/sound.md).
inline constexpr double SynthGain = 0.16;
inline constexpr int SynthPolyphony = 768;
// Address space FluidSynth's settings and a synthesizer of SynthPolyphony voices take, with room
// to spare: FluidSynth does not check every allocation of them.
inline constexpr int64_t SynthCreateBytes = 8 << 20;

// Which clock stamps the messages.
enum class TSynthClock {
  Wall,     // CLOCK_MONOTONIC at the moment of sending; an audio driver renders in real time
  Virtual,  // the number of frames rendered so far; the caller renders (offline export, tests)
};

class TSynth final : public IMidiSink {
 public:
  // Loads `soundFont` (samples are loaded when an instrument is first chosen) into a synthesizer
  // that renders `rate` frames per second. `latency` is in frames, 0 for the virtual clock. Null
  // and a message in *error when the SoundFont cannot be loaded, the rate is refused or the
  // memory left is too little for the load ("out of memory: ..."): the caller checks
  // SynthOutOfMemory for the instruments it chooses later. Main thread.
  static std::unique_ptr<TSynth> New(TSynthClock clock, const std::string& soundFont,
                                     int64_t latency, std::string* error,
                                     int rate = SynthSampleRate);
  // The synthesizer with no SoundFont yet: it renders silence until LoadInBackground's load has
  // completed. Null and a message in *error when `soundFont` is not a file or FluidSynth fails.
  // Main thread.
  static std::unique_ptr<TSynth> NewWithoutSoundFont(TSynthClock clock,
                                                     const std::string& soundFont, int64_t latency,
                                                     std::string* error);
  // Loads the SoundFont given to NewWithoutSoundFont on a thread of its own, so that the caller
  // need not wait for the 148 MB General MIDI font. Until the load completes, Render plays
  // nothing and keeps what falls due: program changes, controllers and pitch bends are applied in
  // order once the instruments are there, and so are notes whose moment passed no more than the
  // latency before (the first notes of a start still sound); older notes, and notes a silence
  // ended, are dropped. A failed load leaves the synthesizer silent after one line on stderr.
  // Main thread, once.
  void LoadInBackground();
  // Renders at `rate` frames per second instead of SynthSampleRate, for an audio output that
  // runs at a rate of its own (a JACK server); false when FluidSynth refuses. Before the first
  // Render and the load. Main thread.
  bool SetSampleRate(int rate);
  // Frames per second rendered. Any thread once rendering.
  int SampleRate() const { return Rate; }
  // Whether the SoundFont is loaded and Render plays. Any thread.
  bool Loaded() const { return Load.load(std::memory_order_acquire) == TLoad::Done; }
  // The name of the instrument channel `channel` plays, empty when none; waits while the
  // SoundFont loads. Any thread but the render thread.
  std::string InstrumentName(int channel) const;
  // Waits for a background load to end. Destruction while loading is safe. Main thread.
  ~TSynth() override;
  TSynth(const TSynth&) = delete;
  TSynth& operator=(const TSynth&) = delete;

  // Queues one message stamped with the moment it is meant for, `time.DueNs` (a tick's due
  // moment, so a late tick still plays on the grid), or now when that is 0. A stamp never falls
  // below the one queued before it. Any thread; senders are serialised.
  void Send(const uint8_t* bytes, int length, const TTickTime& time) override;
  // Queues the end of every note and sound on every channel, in order with the messages: the
  // sound fades out over FadeFrames, then every voice ends and the queue goes on; the
  // instruments stay. Any thread.
  void Silence() override;
  // Fades the sound out over FadeFrames from the next frame rendered, whatever is queued, and
  // renders silence from then on: the end of playing, without a click. Any thread.
  void FadeOut() { FadeOutAsked.store(true, std::memory_order_release); }
  // Whether FadeOut's fade has been rendered to its end. Any thread.
  bool FadedOut() const { return Out.load(std::memory_order_acquire); }
  // Frames a silence or the final fade takes (46 ms): long enough not to click, short enough to
  // stop promptly. The gain falls along a cubic, so the last 10 ms are 48 dB down.
  static constexpr int FadeFrames = 32 * SynthBlock;

  // Renders `frames` stereo frames into `left` and `right` (overwritten). Before each block of
  // SynthBlock frames it applies the queued messages due at or before the block's first frame.
  // One thread only: the audio driver's, or the caller's under the virtual clock.
  void Render(float* left, float* right, int frames);
  // The output reports a gap in its sound (an underrun): the stamp clock follows the device at
  // once. Render's thread.
  void OutputGap() { StampClock.Resync(); }
  // The output plays nothing for a while (its server went away), and no render runs: takes what
  // is queued off the queue unheard, as a render would take it but without its notes, so that
  // the instruments and controllers stay as sent and no old note sounds when the output comes
  // back; what sounded ends, and a final fade asked for is over. Instead of Render, on any one
  // thread while no render runs.
  void PassUnheard();

  // Frames between a message's stamp and its frame. Any thread.
  int64_t LatencyFrames() const { return StampClock.LatencyFrames(); }
  // Frames rendered so far. Any thread.
  int64_t RenderedFrames() const { return Rendered.load(std::memory_order_acquire); }
  // Messages applied after their due frame had passed; nonzero means the latency is too small
  // for the audio driver's timing.
  int64_t LateMessages() const { return Late.load(std::memory_order_relaxed); }
  // Messages queued and not yet applied. Any thread.
  int64_t PendingMessages() const { return int64_t(Queue.Size()); }
  // Messages dropped because the queue was full (the audio thread stopped taking them).
  int64_t DroppedMessages() const { return Dropped.load(std::memory_order_relaxed); }

 private:
  struct TEvent {
    int64_t Stamp;  // ns on the wall clock, or the frame under the virtual clock
    uint8_t Bytes[3];
    uint8_t Length;  // 0 = silence every channel
  };
  // Events kept while the SoundFont loads: the program sends ten channel messages at open, and
  // the first ticks' notes may come before the load ends.
  static constexpr size_t DeferredSize = 1024;
  enum class TLoad { None, Loading, Done, Failed };

  TSynth(TSynthClock clock, int64_t latency);
  // Loads the samples of the instruments the channels hold and of those the program changes sent
  // so far choose, and keeps them loaded, so that applying those changes on the render thread
  // reads no file and frees nothing. The loader's thread, before it publishes Done.
  void PinPrograms();
  // Loads SoundFontPath into the synthesizer when the address space has room for the load and
  // the instruments chosen after it; false and a message in *error when it has not ("out of
  // memory: ...") or the load fails. Caller's thread, while nothing else uses the synthesizer.
  bool LoadSoundFont(std::string* error);
  // Queues `e`, stamped with `dueNs` (ns on CLOCK_MONOTONIC), or now when that is 0.
  void Push(const TEvent& e, int64_t dueNs = 0);
  void Apply(const TEvent& e);
  // Applies the queued events due at or before `frame`, up to the first silence, which starts a
  // fade; while no SoundFont is loaded, keeps them for the load instead. Render's thread.
  void ApplyDue(int64_t frame, bool loaded);
  // Keeps an event that fell due at `due` before the load; a silence drops the notes kept.
  // Render's thread.
  void Defer(const TEvent& e, int64_t due);
  // Applies the events kept during the load, now at `frame`: notes only when their moment passed
  // no more than the latency ago. Render's thread.
  void ApplyDeferred(int64_t frame);
  // Scales the `n` frames at `left`/`right` down the fade and, at its end, ends every sound.
  // Render's thread.
  void Fade(float* left, float* right, int n);

  const TSynthClock Clock;
  int Rate = SynthSampleRate;  // frames per second
  TStampClock StampClock;
  std::string SoundFontPath;
  _fluid_hashtable_t* Settings = nullptr;  // fluid_settings_t
  _fluid_synth_t* Synth = nullptr;

  // The background load: the loader thread owns the synthesizer until it publishes Done or
  // Failed; the render thread touches the synthesizer only after it has seen Done.
  std::atomic<TLoad> Load{TLoad::None};
  std::thread Loader;
  // Events that fell due before the load completed, stamped with their due frame. Render's
  // thread only.
  std::array<TEvent, DeferredSize> Deferred;
  size_t DeferredCount = 0;

  // Frames FluidSynth has rendered, the count its 64-frame blocks follow. Render's thread.
  int64_t SynthFrames = 0;
  // The fade of a silence or of the end: frames left, 0 when none runs. Render's thread.
  int FadeLeft = 0;
  bool FadingOut = false;  // the running fade is the final one
  std::atomic<bool> FadeOutAsked{false};
  std::atomic<bool> Out{false};  // the final fade is over

  // Senders push under SendLock, the render thread pops without a lock, so the audio thread never
  // waits. 120 ticks of the busiest kind.
  std::mutex SendLock;
  TSpscQueue<TEvent, 8192> Queue;
  int64_t LastStamp = INT64_MIN;  // the stamp queued last, under SendLock

  // The program each channel's last program change chose, -1 none. Senders set it, the loader
  // reads it.
  std::array<std::atomic<int>, 16> Programs;

  std::atomic<int64_t> Rendered{0};
  std::atomic<int64_t> Late{0};
  std::atomic<int64_t> Dropped{0};
};

// SoundFont loads begun since start, finished or not. Any thread.
int64_t SynthSoundFontLoads();

// A destination that hands every message to `synth`, which stays the caller's: an offline render
// feeds the synthesizer through the output and takes its audio itself. Main thread.
std::unique_ptr<IMidiSink> ForwardTo(TSynth& synth);
