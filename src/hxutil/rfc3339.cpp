/*
 * Converts between Timestamp values and RFC 3339 text, and reads the wall clock together with the
 * local zone offset. Formatting adds the stored offset to the UTC seconds, splits the sum into a
 * day count and a second of day, and turns the day count into a civil date. Parsing runs the
 * inverse: it builds local seconds from the date fields and subtracts the parsed offset. Both
 * directions keep the offset in the Timestamp, so a parsed value formats back in the zone it was
 * written in.
 */
#include "hxutil/rfc3339.h"

#include <time.h>


namespace hxutil {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counting January and February with the previous year makes each year run March to February, so
  // the leap day falls last and the month formula ignores it.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Rounds negative day counts down, so era is a floor and doe stays in 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates toward zero, so the quotient is stepped down when there is a remainder
  // and the signs differ.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

void put2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

Result<Timestamp> parseError(std::string_view text, const char* why) {
  std::string msg = "parsing time \"";
  msg.append(text);
  msg += "\" as RFC 3339: ";
  msg += why;
  return {{}, Error::msg(std::move(msg))};
}

}  // namespace

Timestamp nowLocal() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  const time_t secs = ts.tv_sec;
  localtime_r(&secs, &local);
  Timestamp t;
  t.unixSeconds = ts.tv_sec;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  // tm_gmtoff is the offset in effect at this instant, daylight saving included.
  t.offsetSeconds = static_cast<int32_t>(local.tm_gmtoff);
  return t;
}

Result<std::string> formatRfc3339(const Timestamp& t) {
  const int64_t local = t.unixSeconds + t.offsetSeconds;
  const int64_t days = floorDiv(local, 86400);
  // One second before the epoch in UTC gives days -1 and secOfDay 86399, written as
  // 1969-12-31T23:59:59.
  const int64_t secOfDay = local - days * 86400;
  int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);
  if (year < 0 || year > 9999) {
    return {{}, Error::msg("Time.MarshalJSON: year outside of range [0,9999]")};
  }
  std::string out;
  out.reserve(35);
  // The range check above keeps the year to four digits: 2016 is written as "20" then "16".
  const unsigned y = static_cast<unsigned>(year);
  put2(out, y / 100);
  put2(out, y % 100);
  out.push_back('-');
  put2(out, month);
  out.push_back('-');
  put2(out, day);
  out.push_back('T');
  put2(out, static_cast<unsigned>(secOfDay / 3600));
  out.push_back(':');
  put2(out, static_cast<unsigned>(secOfDay / 60 % 60));
  out.push_back(':');
  put2(out, static_cast<unsigned>(secOfDay % 60));
  if (t.nanos > 0) {
    char frac[9];
    uint32_t n = static_cast<uint32_t>(t.nanos);
    // Fills all nine places from the right, so 4211500 becomes "004211500", then trimmed to
    // "0042115".
    for (int i = 8; i >= 0; --i, n /= 10) frac[i] = static_cast<char>('0' + n % 10);
    size_t len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, len);
  }
  // The zone is written to the minute; a zone with an offset in seconds
  // (historic local mean times) loses them, as RFC 3339 cannot carry them.
  const int32_t offMinutes = t.offsetSeconds / 60;
  if (offMinutes == 0) {
    out.push_back('Z');
  } else {
    // An offMinutes of -330 is written "-05:30".
    const unsigned abs = static_cast<unsigned>(offMinutes < 0 ? -offMinutes : offMinutes);
    out.push_back(offMinutes < 0 ? '-' : '+');
    put2(out, abs / 60);
    out.push_back(':');
    put2(out, abs % 60);
  }
  return {std::move(out), {}};
}

Result<Timestamp> parseRfc3339(std::string_view s) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!digits(s, pos, 4, year) || !expect(s, pos, '-') || !digits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, day) || !expect(s, pos, 'T') ||
      !digits(s, pos, 2, hour) || !expect(s, pos, ':') || !digits(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !digits(s, pos, 2, second)) {
    return parseError(s, "malformed date or time");
  }
  if (month < 1 || month > 12) return parseError(s, "month out of range");
  // daysIn indexes a twelve-entry table, so the month check must come first; February's length
  // follows the parsed year.
  if (day < 1 || static_cast<unsigned>(day) > daysIn(year, static_cast<unsigned>(month))) {
    return parseError(s, "day out of range");
  }
  if (hour > 23) return parseError(s, "hour out of range");
  if (minute > 59) return parseError(s, "minute out of range");
  // A leap second of 60 is rejected.
  if (second > 59) return parseError(s, "second out of range");

  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');  // digits past nine are dropped
      ++n;
      ++pos;
    }
    if (n == 0) return parseError(s, "missing fraction digits");
    // Scales to nanoseconds: "0042115" has seven digits, giving 42115, which is multiplied by 100
    // to give 4211500.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }

  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool negative = s[pos] == '-';
    ++pos;
    int oh, om;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om)) {
      return parseError(s, "malformed zone offset");
    }
    if (oh > 23 || om > 59) return parseError(s, "zone offset out of range");
    offset = (oh * 60 + om) * 60 * (negative ? -1 : 1);
  } else {
    return parseError(s, "missing zone offset");
  }
  if (pos != s.size()) return parseError(s, "extra text after the time");

  const int64_t local = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                        hour * 3600 + minute * 60 + second;
  Timestamp t;
  // "2016-10-05T14:03:09+02:00" has offset 7200, so the stored instant is 12:03:09 UTC.
  t.unixSeconds = local - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return {t, {}};
}

}  // namespace hxutil
