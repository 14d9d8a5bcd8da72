// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/audio/library_logs.h"

#include <alsa/asoundlib.h>
#include <fluidsynth.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/jack/jack_log.h"

namespace {

std::atomic<int64_t> LogWarnings{0};
std::atomic<int64_t> OutOfMemory{0};
std::atomic<int64_t> StolenVoices{0};

// Counts FluidSynth's errors and warnings. Any thread.
void CountLog(int, const char* message, void*) {
  LogWarnings.fetch_add(1, std::memory_order_relaxed);
  // FluidSynth goes on after a failed allocation with the sample or zone left out.
  if (std::strcmp(message, "Out of memory") == 0)
    OutOfMemory.fetch_add(1, std::memory_order_relaxed);
}

// FluidSynth tells of a voice it had to end early for a new note only at its debug level.
void CountStolenVoice(int, const char* message, void*) {
  if (std::strncmp(message, "Killing voice", 13) == 0)
    StolenVoices.fetch_add(1, std::memory_order_relaxed);
}

void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

void QuietLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    fluid_set_log_function(FLUID_ERR, &CountLog, nullptr);
    fluid_set_log_function(FLUID_WARN, &CountLog, nullptr);
    fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
    fluid_set_log_function(FLUID_DBG, &CountStolenVoice, nullptr);
    snd_lib_error_set_handler(&IgnoreAlsaError);
  });
  QuietJackLog();
}

int64_t SynthOutOfMemory() {
  return OutOfMemory.load(std::memory_order_relaxed);
}

int64_t SynthLogWarnings() {
  return LogWarnings.load(std::memory_order_relaxed);
}

int64_t SynthStolenVoices() {
  return StolenVoices.load(std::memory_order_relaxed);
}
