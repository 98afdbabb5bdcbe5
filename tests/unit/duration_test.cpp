/*
 * Checks formatDuration on int64 nanosecond counts. Zero prints as "0s". Below one second it uses
 * the largest unit that fits (ns, µs or ms) and drops trailing zeros from the fraction. From one
 * second on it prints hours, minutes and seconds, keeping a zero minute between hours and seconds.
 * Negatives take a leading minus, and both int64 extremes format exactly.
 */
#include "hxutil/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace hxutil {
namespace {

TEST(FormatDuration, CompactForms) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xc2\xb5s"},
      {1500, "1.5\xc2\xb5s"},
      {1001, "1.001\xc2\xb5s"},
      {1'500'000, "1.5ms"},
      {1'000'001, "1.000001ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {62'500'000'000, "1m2.5s"},
      {3'600'000'000'000 + 3'000'000'000, "1h0m3s"},
      {3'600'000'000'000, "1h0m0s"},
      {60'000'000'000, "1m0s"},
      {1'000'000'001, "1.000000001s"},
      {-1'500'000, "-1.5ms"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.ns), c.text) << c.ns;
}

}  // namespace
}  // namespace hxutil
