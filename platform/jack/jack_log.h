// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// libjack prints its complaints (no server, a server lost, a name taken) to stderr unless given
// handlers of its own; the program looks for servers that may not run, so they are dropped.

// Routes libjack's error and info messages away from the terminal; once per process, before the
// first client opens. Any thread.
void QuietJackLog();
