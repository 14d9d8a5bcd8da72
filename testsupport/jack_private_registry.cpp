// SPDX-License-Identifier: GPL-2.0-or-later
// Linked into every test program that talks to JACK: its /dev/shm, and so its registry of JACK
// servers, is its own from before main, ahead of any JACK call and of any thread.
#include "testsupport/jack_testing.h"

namespace {

[[maybe_unused]] const std::string& Registry = PrivateJackRegistry();

}  // namespace
