// The HTTP server's bounds on time, connections and memory, process-wide.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "hxutil/status.h"

namespace hxutil {

struct HttpLimits {
  // A request head must be whole this long after its first byte.
  std::chrono::milliseconds head{10'000};
  // A connection with no request under way is closed after this long.
  std::chrono::milliseconds idle{60'000};
  // A request body read fails after this long without data.
  std::chrono::milliseconds body{60'000};
  // And once this long has passed since the body began, it fails unless
  // bodyMinRate bytes per second have come on average (time spent waiting
  // for room in the byte budget not counted).
  std::chrono::milliseconds bodyGrace{10'000};
  size_t bodyMinRate = 500;
  // A reply that the client takes nothing of for this long is dropped.
  std::chrono::milliseconds reply{60'000};
  // Bytes of request bodies being received and of replies being sent, all
  // connections together; 0: from physical memory (defaultByteBudget).
  size_t budget = 0;
  // Connections at once; 0: from the open-file limit (defaultConnectionCap).
  size_t connections = 0;
};

// The bounds servers apply from now on; set before serving. Only the body
// bound may change while a server runs (tests).
void setHttpLimits(const HttpLimits& limits);
HttpLimits httpLimits();

// How long a body read waits for data before it fails. Tests shorten it.
void setBodyReadTimeout(std::chrono::milliseconds wait);
std::chrono::milliseconds bodyReadTimeout();

// Physical memory / 16, within [64 MiB, 1 GiB].
size_t defaultByteBudget();
// The soft open-file limit less a reserve for file work: max(128, limit / 8).
size_t defaultConnectionCap();

// Raises the soft open-file limit to the hard limit.
void raiseOpenFileLimit();

// Applies "key=value,..." over `base`: head, idle, body, grace (bodyGrace)
// and reply take a duration ("500ms", "2s"), budget and rate (bodyMinRate,
// per second) a size ("64MiB"; KiB, MiB, GiB or bytes), conns a count. An
// unknown key or a bad value is an error that names it.
Result<HttpLimits> parseHttpLimits(std::string_view text, HttpLimits base);

}  // namespace hxutil
