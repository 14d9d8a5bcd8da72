// SPDX-License-Identifier: GPL-2.0-or-later
#include "memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cstddef>

// Tests for address space under the process's soft limit, and sets it aside, by mapping it without
// access. The room check unmaps at once, while a hold keeps its mapping until Release. Without a
// finite limit nothing is mapped and malloc keeps its setting.
bool AddressSpaceLimited() {
  struct rlimit limit;
  return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

bool AddressSpaceHasRoom(int64_t bytes) {
  if (bytes <= 0 || !AddressSpaceLimited()) return true;
  void* room =
      ::mmap(nullptr, size_t(bytes), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) return false;
  ::munmap(room, size_t(bytes));
  return true;
}

void FitMallocToAddressLimit() {
  if (AddressSpaceLimited()) ::mallopt(M_ARENA_MAX, 1);
}

TAddressSpaceHold::TAddressSpaceHold(int64_t bytes) {
  if (bytes <= 0 || !AddressSpaceLimited()) return;
  void* room =
      ::mmap(nullptr, size_t(bytes), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) return;
  // Set only once the mapping succeeded, since Release unmaps whatever non-null Room points at.
  Room = room;
  Bytes = bytes;
}

void TAddressSpaceHold::Release() {
  if (Room != nullptr) ::munmap(Room, size_t(Bytes));
  Room = nullptr;
}
