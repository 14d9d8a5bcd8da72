// What the benchmarks share: percentiles, a busy machine, and the onsets of notes in audio.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

// Value at quantile q of sorted values (nearest rank).
inline double Quantile(const std::vector<double>& sorted, double q) {
  const auto rank = size_t(std::ceil(q * double(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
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
  TBusyLoad(const TBusyLoad&) = delete;
  TBusyLoad& operator=(const TBusyLoad&) = delete;

 private:
  std::atomic<bool> Stop{false};
  std::atomic<uint64_t> Sink{0};  // keeps the spinning from being optimised away
  std::vector<std::thread> Threads;
};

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
