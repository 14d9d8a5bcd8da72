// SPDX-License-Identifier: GPL-2.0-or-later
#include "testsupport/recording.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/audio/synthesizer.h"

namespace {

// Waits until the file at `path`, written by `writer`, holds at least `bytes`; false when the
// writer has ended (parecord finding no server) or once the file has not grown for a minute,
// which only a hang takes.
bool WaitForSize(const std::string& path, int64_t bytes, TPeerProcess& writer) {
  int64_t size = -1;
  auto stalledSince = std::chrono::steady_clock::now();
  for (;;) {
    if (writer.Wait(0) >= 0) return false;
    struct stat st;
    const int64_t now = stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
    if (now >= bytes) return true;
    if (now > size) {
      size = now;
      stalledSince = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - stalledSince > std::chrono::minutes(1)) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

bool TRecorder::Start() {
  const std::string rate = "--rate=" + std::to_string(SynthSampleRate);
  // The recording asks for 50 ms pieces, no shorter than the program's own stream asks: on
  // PipeWire the shortest latency any client asks for sets the cycle of the whole graph, and a
  // listener must not shorten it under what it listens to. 50 ms leaves the graph at its longest
  // cycle, 2048 frames, which a short pause of the machine does not cost (docs/sound.md).
  unlink(Path.c_str());  // the wait below must not see an older recording
  Parecord.emplace(std::vector<std::string>{"parecord", "-d", "null.monitor", "--file-format=wav",
                                            "--format=s16le", "--channels=1", "--latency-msec=50",
                                            rate, Path});
  if (!Parecord->Running()) {
    Parecord.reset();
    return false;
  }
  // parecord takes a while to connect; what plays before its first data is not recorded.
  if (WaitForSize(Path, 1025, *Parecord)) return true;
  Stop();
  return false;
}

bool TRecorder::RecordMore(int ms) {
  struct stat st;
  if (!Parecord || stat(Path.c_str(), &st) != 0) return false;
  // 16-bit mono frames.
  return WaitForSize(Path, st.st_size + int64_t(ms) * SynthSampleRate / 1000 * 2, *Parecord);
}

void TRecorder::Stop() {
  if (!Parecord) return;
  Parecord->Stop(SIGINT);
  Parecord.reset();
}

std::vector<float> ReadWavMono(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u16 = [&](size_t at) {
    return uint32_t(uint8_t(data[at])) | uint32_t(uint8_t(data[at + 1])) << 8;
  };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0)
    return {};
  int format = 0, channels = 0, bits = 0;
  std::vector<float> out;
  // parecord leaves the sizes of a file it was stopped in the middle of at their maximum, so the
  // data chunk runs to the end of the file.
  for (size_t at = 12; at + 8 <= data.size();) {
    const std::string id = data.substr(at, 4);
    const size_t size = u32(at + 4);
    const size_t body = at + 8;
    if (id == "fmt " && body + 16 <= data.size()) {
      format = int(u16(body));
      channels = int(u16(body + 2));
      bits = int(u16(body + 14));
    } else if (id == "data" && channels > 0) {
      const size_t end = std::min(data.size(), body + size);
      const size_t frameBytes = size_t(channels) * size_t(bits / 8);
      for (size_t p = body; p + frameBytes <= end; p += frameBytes) {
        if (format == 1 && bits == 16) {
          out.push_back(float(int16_t(u16(p))) / 32768.0f);
        } else if (format == 3 && bits == 32) {
          float v;
          std::memcpy(&v, data.data() + p, 4);
          out.push_back(v);
        } else {
          return {};
        }
      }
      return out;
    }
    at = body + size + (size & 1);
  }
  return out;
}

std::vector<int64_t> FindOnsets(const std::vector<float>& x, int64_t quietFrames, double ratio) {
  float peak = 0;
  for (float v : x) peak = std::max(peak, std::fabs(v));
  const float threshold = float(peak * ratio);
  std::vector<int64_t> out;
  int64_t last = -quietFrames;
  for (int64_t i = 0; i < int64_t(x.size()); ++i) {
    if (peak == 0 || std::fabs(x[size_t(i)]) < threshold) continue;
    if (i - last >= quietFrames) out.push_back(i);
    last = i;
  }
  return out;
}

std::vector<TGap> FindGaps(const std::vector<float>& x, int64_t minFrames) {
  int64_t first = 0, last = int64_t(x.size()) - 1;
  while (first <= last && x[size_t(first)] == 0) ++first;
  while (last >= first && x[size_t(last)] == 0) --last;
  std::vector<TGap> out;
  for (int64_t i = first; i <= last;) {
    if (x[size_t(i)] != 0) {
      ++i;
      continue;
    }
    int64_t j = i;
    while (j <= last && x[size_t(j)] == 0) ++j;
    if (j - i >= minFrames) out.push_back({i, j - i});
    i = j;
  }
  return out;
}

double PitchHz(const std::vector<float>& x, int64_t from, int64_t frames, int rate) {
  const int64_t end = std::min<int64_t>(int64_t(x.size()), from + frames);
  if (end - from < rate / 25) return 0;
  auto corr = [&](int64_t lag) {
    double sum = 0;
    for (int64_t i = from; i + lag < end; ++i) sum += double(x[size_t(i)]) * x[size_t(i + lag)];
    return sum / double(end - from - lag);
  };
  const double energy = corr(0);
  if (energy <= 0) return 0;
  // The first lag past the first dip whose correlation comes near the best is the period: this
  // avoids taking a multiple of it.
  const int64_t minLag = rate / 2000, maxLag = rate / 50;
  std::vector<double> c(size_t(maxLag + 2));
  double best = 0;
  for (int64_t lag = minLag; lag <= maxLag + 1; ++lag) {
    c[size_t(lag)] = corr(lag);
    best = std::max(best, c[size_t(lag)]);
  }
  for (int64_t lag = minLag + 1; lag <= maxLag; ++lag)
    if (c[size_t(lag)] >= 0.9 * best && c[size_t(lag)] >= c[size_t(lag - 1)] &&
        c[size_t(lag)] >= c[size_t(lag + 1)]) {
      // Parabolic interpolation around the peak for a fraction of a frame.
      const double a = c[size_t(lag - 1)], b = c[size_t(lag)], d = c[size_t(lag + 1)];
      const double den = a - 2 * b + d;
      const double shift = den != 0 ? 0.5 * (a - d) / den : 0;
      return rate / (double(lag) + shift);
    }
  return 0;
}

double LevelDb(const std::vector<float>& x, int64_t from, int64_t to) {
  from = std::max<int64_t>(0, from);
  to = std::min<int64_t>(int64_t(x.size()), to);
  double sum = 0;
  for (int64_t i = from; i < to; ++i) sum += double(x[size_t(i)]) * x[size_t(i)];
  if (to <= from || sum == 0) return -200;
  return 10 * std::log10(sum / double(to - from));
}

std::vector<double> IntervalDeviationsMs(const std::vector<int64_t>& onsets, double expectedMs,
                                         int rate) {
  std::vector<double> d;
  for (size_t i = 1; i < onsets.size(); ++i)
    d.push_back(std::fabs(double(onsets[i] - onsets[i - 1]) * 1000.0 / rate - expectedMs));
  return d;
}
