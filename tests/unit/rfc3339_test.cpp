/*
 * Tests formatting and parsing of RFC 3339 text for a Timestamp of Unix seconds, nanoseconds and a
 * zone offset. The formatter writes the local wall time, trims trailing zeros from the fraction
 * and writes Z for a zero offset, and parsing must give back an equal Timestamp. A local year
 * outside 0 to 9999 is an error, and so is malformed text. nowLocal takes its offset from TZ.
 */
#include "hxutil/rfc3339.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using hxutil::formatRfc3339;
using hxutil::parseRfc3339;
using hxutil::Timestamp;

// The offset is in seconds east of UTC, so 7200 is written as +02:00.
Timestamp at(int64_t unixSeconds, int32_t nanos, int32_t offset) {
  Timestamp t;
  t.unixSeconds = unixSeconds;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

TEST(Rfc3339, FormatsLocalTimeWithTrimmedFractionAndOffset) {
  // 2016-10-05T12:03:09Z is 1475668989.
  struct Case {
    Timestamp t;
    const char* want;
  } cases[] = {
      {at(1475668989, 4211500, 7200), "2016-10-05T14:03:09.0042115+02:00"},
      {at(1475668989, 0, 7200), "2016-10-05T14:03:09+02:00"},
      {at(1475668989, 100000000, 0), "2016-10-05T12:03:09.1Z"},
      {at(1475668989, 1, 0), "2016-10-05T12:03:09.000000001Z"},
      {at(1475668989, 999999999, -19800), "2016-10-05T06:33:09.999999999-05:30"},
      // The local date, not the UTC one, is written.
      {at(1475625600, 0, -3600), "2016-10-04T23:00:00-01:00"},
      {Timestamp{}, "0001-01-01T00:00:00Z"},
      {at(-62167219200, 0, 0), "0000-01-01T00:00:00Z"},
      {at(253402300799, 0, 0), "9999-12-31T23:59:59Z"},
      {at(951782400, 0, 0), "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto [text, err] = formatRfc3339(c.t);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(text, c.want);
    auto [back, perr] = parseRfc3339(text);
    ASSERT_FALSE(perr) << perr.text();
    EXPECT_EQ(back, c.t) << c.want;
  }
}

TEST(Rfc3339, YearOutsideFourDigitsCannotBeWritten) {
  // The local year counts: 9999-12-31T23:00Z is year 10000 two hours east.
  for (Timestamp t : {at(253402300800, 0, 0), at(253402297200, 0, 7200),
                      at(-62167219201, 0, 0), at(-62167219200, 0, -60)}) {
    // Worked: 253402300800 is one second past 9999-12-31T23:59:59Z. With offset -60,
    // 0000-01-01T00:00Z becomes 23:59 local in year -1.
    auto [text, err] = formatRfc3339(t);
    EXPECT_TRUE(err) << text;
    EXPECT_EQ(err.text(), "Time.MarshalJSON: year outside of range [0,9999]");
  }
}

TEST(Rfc3339, ParsesFractionsAndOffsets) {
  auto [t, err] = parseRfc3339("2016-10-05T14:03:09.0042115+02:00");
  ASSERT_FALSE(err);
  EXPECT_EQ(t, at(1475668989, 4211500, 7200));

  // Digits past nanoseconds are dropped.
  auto [t2, err2] = parseRfc3339("2016-10-05T12:03:09.1234567899Z");
  ASSERT_FALSE(err2);
  // Extra digits are cut off, not rounded: the tenth digit 9 does not raise 123456789.
  EXPECT_EQ(t2.nanos, 123456789);
  EXPECT_EQ(t2.offsetSeconds, 0);

  auto [t3, err3] = parseRfc3339("2016-10-05T12:03:09-00:30");
  ASSERT_FALSE(err3);
  // A negative offset is west of UTC. So 12:03:09 local at -00:30 is 12:33:09 UTC, which is 1800
  // seconds after 1475668989.
  EXPECT_EQ(t3, at(1475668989 + 1800, 0, -1800));
}

TEST(Rfc3339, RejectsMalformedText) {
  // Rejected: a missing zone, a space for T, a lowercase z, an offset without a colon, Feb 29 of a
  // non-leap year, out-of-range fields, trailing text and surrounding quotes.
  for (const char* bad :
       {"", "2016-10-05", "2016-10-05T14:03:09", "2016-10-05 14:03:09Z", "2016-13-05T14:03:09Z",
        "2015-02-29T14:03:09Z", "2016-10-05T24:03:09Z", "2016-10-05T14:60:09Z",
        "2016-10-05T14:03:60Z", "2016-10-05T14:03:09.Z", "2016-10-05T14:03:09+0200",
        "2016-10-05T14:03:09+24:00", "2016-10-05T14:03:09Zx", "16-10-05T14:03:09Z",
        "2016-10-05T14:03:09z", "\"2016-10-05T14:03:09Z\""}) {
    auto [t, err] = parseRfc3339(bad);
    EXPECT_TRUE(err) << bad;
    EXPECT_NE(err.text().find("parsing time \""), std::string::npos) << err.text();
  }
}

TEST(Rfc3339, NowCarriesTheLocalZoneOffset) {
  // TZ is restored afterwards so later tests keep the process's zone. tzset must follow each
  // change so the C library reads it again.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC-2", 1);  // POSIX: two hours east of UTC
  tzset();
  Timestamp now = hxutil::nowLocal();
  EXPECT_EQ(now.offsetSeconds, 7200);
  auto [text, err] = formatRfc3339(now);
  ASSERT_FALSE(err);
  EXPECT_EQ(text.substr(text.size() - 6), "+02:00");
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
