// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Recording what an audio server plays, and the measures the live-audio tests and bench take of
// it: note onsets, gaps of digital silence, pitch and the level of the last moments before the
// sound ends. For tests and benches only; the program links none of it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/child_process.h"

// Records the monitor of the PulseAudio sink "null" with parecord into a WAV file, mono, at
// SynthSampleRate, from Start to Stop. Caller's thread.
class TRecorder {
 public:
  explicit TRecorder(std::string path) : Path(std::move(path)) {}
  // Stops a recording still running.
  ~TRecorder() { Stop(); }
  // Starts parecord; false when it cannot be started.
  bool Start();
  // Waits until `ms` more of sound than there is now have been recorded: what plays now has then
  // reached the file, however busy the machine. False when the recording stopped growing for a
  // time only a hang takes.
  bool RecordMore(int ms);
  // Ends the recording (SIGINT, as parecord expects) and waits for parecord to finish the file.
  void Stop();
  const std::string& File() const { return Path; }

 private:
  std::string Path;
  std::optional<TPeerProcess> Parecord;  // from Start to Stop
};

// The samples of a 16-bit or float mono or stereo WAV file as floats in -1..1 (the left channel
// of a stereo file); empty when the file cannot be read.
std::vector<float> ReadWavMono(const std::string& path);

// Frames at which notes start: where the signal first rises above `ratio` of its peak after at
// least `quietFrames` below it.
std::vector<int64_t> FindOnsets(const std::vector<float>& x, int64_t quietFrames,
                                double ratio = 1.0 / 3);

// A run of exact zeros inside the sound.
struct TGap {
  int64_t Start;   // frame
  int64_t Frames;  // length
};
// The runs of at least `minFrames` exact zeros between the first and the last nonzero sample:
// audio the output failed to deliver in time.
std::vector<TGap> FindGaps(const std::vector<float>& x, int64_t minFrames);

// The pitch of x[from, from + frames) in Hz at `rate`, by autocorrelation between 50 and 2000 Hz;
// 0 when there is no sound.
double PitchHz(const std::vector<float>& x, int64_t from, int64_t frames, int rate);

// RMS level of x[from, to) in dBFS (-200 for silence).
double LevelDb(const std::vector<float>& x, int64_t from, int64_t to);

// |interval - expected| of successive onsets (frames), in ms at `rate`.
std::vector<double> IntervalDeviationsMs(const std::vector<int64_t>& onsets, double expectedMs,
                                         int rate);
