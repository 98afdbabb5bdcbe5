#include "hxutil/http/internal/byte_budget.h"

#include <cstddef>

#include <gtest/gtest.h>

namespace {

using hxutil::http_detail::ByteBudget;

// With `taken` already held of a budget of 100 bytes, whether `asked` more
// fits: the limit itself is room, one byte past it is not, and with nothing
// held anything fits.
TEST(ByteBudget, FitsUpToTheLimitExactly) {
  const struct {
    size_t taken;
    size_t asked;
    bool fits;
  } cases[] = {
      {0, 100, true},  {0, 101, true},  {40, 60, true}, {40, 61, false},
      {99, 1, true},   {100, 1, false}, {100, 0, true}, {150, 1, false},
  };
  for (const auto& c : cases) {
    ByteBudget budget(100);
    budget.take(c.taken);
    EXPECT_EQ(budget.hasRoom(c.asked), c.fits) << c.taken << " + " << c.asked;
    EXPECT_EQ(budget.tryTake(c.asked), c.fits) << c.taken << " + " << c.asked;
    // What was taken is held: the room left shows it.
    const size_t held = c.fits ? c.taken + c.asked : c.taken;
    if (held > 0 && held < 100) {
      EXPECT_TRUE(budget.hasRoom(100 - held)) << c.taken << " + " << c.asked;
      EXPECT_FALSE(budget.hasRoom(101 - held)) << c.taken << " + " << c.asked;
    }
  }
}

// Bytes given back are room again, the budget whole once all are back.
TEST(ByteBudget, GivenBytesAreRoomAgain) {
  ByteBudget budget(100);
  ASSERT_TRUE(budget.tryTake(70));
  budget.take(50);  // a reply's bytes, past the limit
  EXPECT_FALSE(budget.tryTake(1));
  budget.give(50);
  EXPECT_TRUE(budget.tryTake(30));
  EXPECT_FALSE(budget.hasRoom(1));
  budget.give(100);
  EXPECT_TRUE(budget.hasRoom(100));
  EXPECT_TRUE(budget.tryTake(100));
}

// A body that holds all that is taken grows past the limit, so a bound
// below its size cannot stall it; with anyone else's bytes taken it waits.
TEST(ByteBudget, WhatIsAllOnesOwnNeverStallsIt) {
  ByteBudget budget(100);
  ASSERT_TRUE(budget.tryTake(80));
  EXPECT_TRUE(budget.hasRoom(50, 80));
  EXPECT_TRUE(budget.tryTake(50, 80));
  budget.take(10);  // another's
  EXPECT_FALSE(budget.hasRoom(1, 130));
  EXPECT_FALSE(budget.tryTake(1, 130));
  budget.give(10);
  EXPECT_TRUE(budget.tryTake(1, 130));
  // No overflow passes for room.
  EXPECT_FALSE(budget.hasRoom(static_cast<size_t>(-1), 0));
}

}  // namespace
