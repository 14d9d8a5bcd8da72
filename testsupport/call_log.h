// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The order in which fakes of different layers were called: each fake given the log appends the
// name of each call ("open", "set", "kill", ...). Test thread.

#include <string>
#include <vector>

using TCallLog = std::vector<std::string>;
