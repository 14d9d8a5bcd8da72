// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/jack/jack_log.h"

#include <jack/jack.h>

#include <mutex>

namespace {

// Discards libjack's messages by installing one empty callback as both handlers.
void IgnoreJackMessage(const char*) {}

}  // namespace

void QuietJackLog() {
  static std::once_flag once;
  // A concurrent caller waits here until both handlers are set.
  std::call_once(once, [] {
    jack_set_error_function(&IgnoreJackMessage);
    jack_set_info_function(&IgnoreJackMessage);
  });
}
