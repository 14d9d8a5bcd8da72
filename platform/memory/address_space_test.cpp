// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/memory/address_space.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

namespace {

// A reservation counts in full as soon as it is made and not after it is given back, since the
// synthesizer's message turns this figure into the limit a user must set.
TEST(AddressSpaceInUseTest, CountsAReservationWhileItIsHeld) {
  constexpr int64_t Bytes = 64 << 20;
  const int64_t before = AddressSpaceInUse();
  ASSERT_GT(before, 0);
  void* room =
      ::mmap(nullptr, Bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(room, MAP_FAILED);
  const int64_t held = AddressSpaceInUse();
  ::munmap(room, Bytes);
  const int64_t after = AddressSpaceInUse();
  // Other mappings of the test runner may come and go meanwhile, but not by megabytes.
  EXPECT_NEAR(double(held - before), double(Bytes), double(4 << 20));
  EXPECT_NEAR(double(after - before), 0.0, double(4 << 20));
}

}  // namespace
