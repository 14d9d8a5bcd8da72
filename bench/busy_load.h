#pragma once
// A load for the timing benches: every core kept busy.

#include <algorithm>
#include <atomic>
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
