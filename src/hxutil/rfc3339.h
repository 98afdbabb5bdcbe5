// RFC 3339 timestamps with nanoseconds and a zone offset, as the journal of
// transactions stores them ("2016-10-05T14:03:09.0042115+02:00").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hxutil/status.h"

namespace hxutil {

// A point in time together with the zone offset it was observed in. The
// default value is the zero time, 0001-01-01T00:00:00Z, which is what an
// entry without a recorded time reads back as.
struct Timestamp {
  int64_t unixSeconds = -62135596800;  // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;                   // 0..999999999
  int32_t offsetSeconds = 0;           // the zone's offset east of UTC

  bool operator==(const Timestamp&) const = default;
};

// The wall clock now, in the process's local zone.
Timestamp nowLocal();

// "YYYY-MM-DDThh:mm:ss[.fraction](Z|±hh:mm)" in the timestamp's own zone;
// the fraction has up to nine digits with trailing zeros dropped. A local
// year outside 0..9999 cannot be written.
Result<std::string> formatRfc3339(const Timestamp& t);

// Parses the form above (any number of fraction digits, nanoseconds kept;
// "Z" or a numeric offset, which is kept).
Result<Timestamp> parseRfc3339(std::string_view text);

}  // namespace hxutil
