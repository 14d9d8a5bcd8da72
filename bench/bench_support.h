#pragma once
// Shared by the timing benches: a load that keeps every core busy, and percentiles.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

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
