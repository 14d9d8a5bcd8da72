// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/memory/address_space.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace {

// Reserves `bytes` of address space, unbacked: it counts against the limit and nothing else.
// Null when the limit leaves no room for it.
void* Reserve(int64_t bytes) {
  void* room =
      ::mmap(nullptr, size_t(bytes), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return room == MAP_FAILED ? nullptr : room;
}

}  // namespace

bool AddressSpaceLimited() {
  struct rlimit limit;
  // The soft limit, rlim_cur, is the one the kernel enforces; when getrlimit fails, the process
  // counts as unlimited.
  return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

bool AddressSpaceHasRoom(int64_t bytes) {
  // Returning here also keeps a negative count from the cast to size_t, which would turn it into a
  // huge length.
  if (bytes <= 0 || !AddressSpaceLimited()) return true;
  void* room = Reserve(bytes);
  // The answer holds only for this moment: another thread may map the room once it is given back.
  if (room == nullptr) return false;
  ::munmap(room, size_t(bytes));
  return true;
}

int64_t AddressSpaceInUse() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  long long pages = 0;
  const bool read = std::fscanf(statm, "%lld", &pages) == 1;
  std::fclose(statm);
  // The first field of statm counts pages, so 1000 pages of 4096 bytes give 4096000.
  return read ? int64_t(pages) * ::sysconf(_SC_PAGESIZE) : 0;
}

void FitMallocToAddressLimit() {
  if (AddressSpaceLimited()) ::mallopt(M_ARENA_MAX, 1);
}

TAddressSpaceHold::TAddressSpaceHold(int64_t bytes) {
  if (bytes <= 0 || !AddressSpaceLimited()) return;
  Room = Reserve(bytes);
  if (Room != nullptr) Bytes = bytes;
}

void TAddressSpaceHold::Release() {
  if (Room != nullptr) ::munmap(Room, size_t(Bytes));
  // Null marks the room as given back, so the destructor after an explicit Release unmaps nothing.
  Room = nullptr;
}
