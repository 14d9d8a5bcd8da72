// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Ending the program from outside (SIGTERM from the session, SIGINT from a terminal, SIGHUP when
// the terminal goes) through its normal teardown, as if the user had closed the window: the
// sound then fades instead of being cut, and nothing is left half done.

#include <functional>

// Calls `close` on the event loop's thread each time one of those signals arrives, except those
// the process was started to ignore. The signal handler only writes to a pipe that the event loop
// watches. Main thread, once, after the application object exists.
void CloseOnTerminationSignals(std::function<void()> close);
