// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Sends one message to a destination as a tick of its own, as the tick engine's output does: the
// tick's clock first, with the due time and period a timer callback was handed and its index, then
// the message with the same time. For tests whose timer callbacks play straight into a
// destination.

#include <cstdint>

#include "platform/midi/midi_sink.h"

inline void SendAsTick(IMidiSink& sink, int64_t dueNs, int64_t periodNs, int64_t index,
                       const uint8_t* bytes, int length) {
  TTickTime time;
  time.DueNs = dueNs;
  time.PeriodNs = periodNs;
  time.Index = index;
  sink.TickClock(time);
  sink.Send(bytes, length, time);
}
