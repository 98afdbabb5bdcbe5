// The service's own log line on standard error, tagged with the request's
// vaultcase identifier or "SYSTEM"; written whatever the log level.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "hxutil/http/route.h"
#include "hxutil/status.h"

namespace ostrel {

// One part of a log line, already in text form.
struct LogPart {
  std::string text;
  LogPart(std::string_view s) : text(s) {}                      // NOLINT
  LogPart(const std::string& s) : text(s) {}                    // NOLINT
  LogPart(const char* s) : text(s) {}                           // NOLINT
  LogPart(const hxutil::Error& e) : text(e.text()) {}           // NOLINT
  LogPart(const std::vector<std::string>& list);                // NOLINT: "[a b c]"
};

// "YYYY/MM/DD HH:MM:SS [tag] -" then " part" for each part, one write.
// The tag is parsedURL's "id" entry when present, else "SYSTEM".
void log(const hxutil::RouteParams* parsedURL, std::initializer_list<LogPart> argsIn);

// Formats the line `log` would write at the given local time (for tests).
std::string formatLogLine(const hxutil::RouteParams* parsedURL,
                          std::initializer_list<LogPart> argsIn, time_t when);

// Tests redirect the service log (default: standard error).
void setServiceLogFd(int fd);

}  // namespace ostrel
