// The optional profiling listener: a listener of the service's HTTP server
// on every local address (IPv4 and IPv6), with a handler of its own that
// serves the process's profiling pages under "/debug/pprof/" and shares no
// state with the service's routes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hxutil/http/handler.h"
#include "hxutil/http/router.h"
#include "hxutil/status.h"

namespace ostrel {

// Adds the listener on `port` to the router's server, to serve with it.
// Failures (a port out of range, an address in use) are dropped silently.
void addPprofListener(hxutil::Router& router, int64_t port, std::vector<std::string> args);

struct PprofReply {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// The reply to one request on the profiling listener (method, path without
// the query, raw query, body); `args` is the command line. A CPU profile
// ends early once `clientGone` says its client has left.
PprofReply servePprof(const std::string& method, const std::string& path, const std::string& rawQuery,
                      const std::string& body, const std::vector<std::string>& args,
                      const std::function<bool()>& clientGone = nullptr);

// Opens a listening TCP socket on every local address of `family` at
// `port` (AF_INET6 accepts IPv4 too); returns the descriptor.
hxutil::Result<int> listenAnyAddress(int family, uint16_t port);

using ListenFn = std::function<hxutil::Result<int>(int family, uint16_t port)>;

// Listens on IPv6 and IPv4 through one dual-stack socket, or on IPv4 alone
// when the system has no IPv6.
hxutil::Result<int> listenEveryAddress(uint16_t port, const ListenFn& listenFn = listenAnyAddress);

// The profiling pages as a request handler of the HTTP server.
hxutil::HttpHandler pprofHandler(std::vector<std::string> args);

}  // namespace ostrel
