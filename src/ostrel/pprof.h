// The optional profiling listener: a small HTTP server of its own on every
// local address (IPv4 and IPv6) that serves the process's profiling pages
// under "/debug/pprof/". It shares no state with the service.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel {

// Starts the listener on `port` in the background and returns at once.
// Failures (a port out of range, an address in use) are dropped silently.
void startPprofListener(int64_t port, std::vector<std::string> args);

struct PprofReply {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// The reply to one request on the profiling listener (method, path without
// the query, raw query, body); `args` is the command line.
PprofReply servePprof(const std::string& method, const std::string& path, const std::string& rawQuery,
                      const std::string& body, const std::vector<std::string>& args);

}  // namespace ostrel
