// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The process's address space under a limit (RLIMIT_AS, as `ulimit -v` or `prlimit --as` set it).
// Libraries that crash or hang when an allocation fails (FluidSynth's loader, Qt's D-Bus thread)
// are kept from meeting one by checking for room before they are called.

#include <cstdint>

// Whether the process runs under an address-space limit: only then is room worth counting.
// Any thread.
bool AddressSpaceLimited();

// Whether `bytes` more of address space can be had now under the process's limit: the room is
// reserved, unbacked, and released again. Always true without a limit. Any thread.
bool AddressSpaceHasRoom(int64_t bytes);

// The address space the process has mapped now (VmSize), bytes; 0 when it cannot be read. With
// the room something still needs, it gives the limit that something takes. Any thread.
int64_t AddressSpaceInUse();

// Under an address-space limit, keeps malloc to one arena: each further arena reserves 64 MB of
// address space that the threads' stacks would then lack. Without a limit, does nothing. Main
// thread, before any other thread starts.
void FitMallocToAddressLimit();

// Address space set aside, unbacked, while something else takes what it needs, so that what
// comes after still has room: the window keeps its own while the audio output opens. Holds
// nothing without a limit, or when the room is not there. Main thread.
class TAddressSpaceHold {
 public:
  explicit TAddressSpaceHold(int64_t bytes);
  ~TAddressSpaceHold() { Release(); }
  TAddressSpaceHold(const TAddressSpaceHold&) = delete;
  TAddressSpaceHold& operator=(const TAddressSpaceHold&) = delete;
  // Gives the room back. Idempotent.
  void Release();

 private:
  void* Room = nullptr;
  int64_t Bytes = 0;
};
