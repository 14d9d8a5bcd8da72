// SPDX-License-Identifier: GPL-2.0-or-later
// libFuzzer target: any bytes, read as a pattern file and exported as a MIDI file, must give
// cells in 0..8 and a well-formed export that plays exactly those cells (see CheckPatternExport).
// Built with -DLUMIGRID_FUZZ=ON under clang; run with -max_len=8192 so that inputs reach past
// the 4096 bytes the reader may take.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "testsupport/smf_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string fault = CheckPatternExport(data, size);
  if (!fault.empty()) {
    std::fprintf(stderr, "pattern export fault: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
