// The compact text form of a duration, as in request log lines:
// "0s", "850ns", "1.5µs", "1.5ms", "1m2.5s", "1h0m3s".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace hxutil {

std::string formatDuration(int64_t nanoseconds);

inline std::string formatDuration(std::chrono::nanoseconds d) { return formatDuration(d.count()); }

}  // namespace hxutil
