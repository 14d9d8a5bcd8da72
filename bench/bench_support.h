// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Shared by the timing benches: their options, a load that keeps every core busy, percentiles,
// the onsets of notes in audio, and for the JACK benches frame times and a row of deviations.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A bench's options, each bound to where its value goes: flags, and options with one value or
// more after them. Anything else, or an option short of its values, prints the usage line.
class TBenchOptions {
 public:
  explicit TBenchOptions(std::string usage) : Usage(std::move(usage)) {}
  // `--name` sets *to.
  void Flag(const char* name, bool* to) {
    Options.push_back({name, 0, [to](char**) { *to = true; }});
  }
  // `--name TEXT` puts TEXT into *to.
  void Text(const char* name, std::string* to) {
    Options.push_back({name, 1, [to](char** v) { *to = v[0]; }});
  }
  // `--name NUMBER` puts the number into *to, raised to `min` at least.
  void Number(const char* name, double* to, double min = -1e300) {
    Options.push_back({name, 1, [to, min](char** v) { *to = std::max(min, std::atof(v[0])); }});
  }
  // `--name V1 V2 ...`: `count` values handed to `take`.
  void Values(const char* name, int count, std::function<void(char**)> take) {
    Options.push_back({name, count, std::move(take)});
  }
  // Reads argv[1..]; false after the usage line on stderr.
  bool Read(int argc, char** argv) const {
    for (int i = 1; i < argc; ++i) {
      const TOption* found = nullptr;
      for (const TOption& o : Options)
        if (o.Name == argv[i]) found = &o;
      if (found == nullptr || i + found->Count >= argc) {
        std::fprintf(stderr, "usage: %s\n", Usage.c_str());
        return false;
      }
      found->Take(argv + i + 1);
      i += found->Count;
    }
    return true;
  }

 private:
  struct TOption {
    std::string Name;  // with its dashes
    int Count;         // values after it
    std::function<void(char**)> Take;
  };
  std::string Usage;
  std::vector<TOption> Options;
};

// The path of `name` in the build folder above the bench's own folder (`argv0`'s), where the
// programs are built.
inline std::string BuiltBeside(const char* argv0, const char* name) {
  const std::string self = argv0;
  return self.substr(0, self.rfind('/') + 1) + "../" + name;
}

// Keeps every core busy with spinning threads at normal priority for its lifetime.
class TBusyLoad {
 public:
  TBusyLoad() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i)
      Threads.emplace_back([this] {
        uint64_t spins = 0;
        while (!Stop.load(std::memory_order_relaxed)) ++spins;
        Sink += spins;
      });
  }
  ~TBusyLoad() {
    Stop = true;
    for (auto& t : Threads) t.join();
  }

 private:
  std::atomic<bool> Stop{false};
  std::atomic<uint64_t> Sink{0};  // keeps the spinning from being optimised away
  std::vector<std::thread> Threads;
};

// Count, median, 99th percentile and largest of a set of values, in the values' unit.
struct TPercentiles {
  size_t Count = 0;
  double P50 = 0, P99 = 0, Max = 0;
};

inline TPercentiles Percentiles(std::vector<double> d) {
  TPercentiles s;
  s.Count = d.size();
  if (d.empty()) return s;
  std::sort(d.begin(), d.end());
  auto at = [&](double q) {
    return d[std::min(d.size() - 1, size_t(q * double(d.size() - 1) + 0.5))];
  };
  s.P50 = at(0.50);
  s.P99 = at(0.99);
  s.Max = d.back();
  return s;
}

// Value at quantile q of sorted values (nearest rank).
inline double Quantile(const std::vector<double>& sorted, double q) {
  const auto rank = size_t(std::ceil(q * double(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// Frames at which notes start: where the signal first rises above `threshold` (a third of its
// peak when 0) after at least `quietFrames` below it.
template <typename T>
std::vector<int64_t> Onsets(const std::vector<T>& x, int64_t quietFrames, double threshold = 0) {
  if (threshold <= 0) {
    for (T v : x) threshold = std::max(threshold, std::fabs(double(v)));
    threshold /= 3;
  }
  std::vector<int64_t> out;
  int64_t last = -quietFrames;
  for (int64_t i = 0; i < int64_t(x.size()); ++i) {
    if (std::fabs(double(x[i])) < threshold) continue;
    if (i - last >= quietFrames) out.push_back(i);
    last = i;
  }
  return out;
}

// Signed frames between two JACK frame times.
inline double FramesBetween(uint32_t from, uint32_t to) {
  return double(int32_t(to - from));
}

// One row of figures: p50 / p99 / max of |values| in frames and in ms at `rate`.
inline void PrintDeviation(const char* row, const char* what, const std::vector<double>& frames,
                           double rate, const char* extra = "") {
  std::vector<double> a;
  for (double f : frames) a.push_back(std::fabs(f));
  const TPercentiles p = Percentiles(a);
  const double ms = 1000 / rate;
  std::printf("%-8s %-22s %6zu  %7.2f %7.2f %7.2f   %6.3f %6.3f %6.3f  %s\n", row, what, p.Count,
              p.P50, p.P99, p.Max, p.P50 * ms, p.P99 * ms, p.Max * ms, extra);
}
