// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The follower's side of the way from a leader: what it reads, and how it waits. Header-only,
// so that the engine follows without linking the queue or JACK.

#include <cstdint>

#include "platform/jack/leader_event.h"

// What the follower reads the leader from.
class ILeaderInput {
 public:
  virtual ~ILeaderInput() = default;
  // Takes the oldest event into *e; false when none waits. The follower's thread.
  virtual bool Read(TLeaderEvent* e) = 0;
  // Sleeps until an event waits, `untilNs` (CLOCK_MONOTONIC) has come or Wake is called; may
  // return early. The follower's thread.
  virtual void WaitUntil(int64_t untilNs) = 0;
  // Ends a WaitUntil at once. Any thread.
  virtual void Wake() = 0;
  // Counts the times the source went away (its server ended); the follower forgets the leader
  // whenever it grows. Any thread.
  virtual int64_t Losses() const = 0;
};
