// The router: routes tried in registration order, the plain-text error
// reply, the 404 fallback, the request log line and optional TLS admission
// by client certificate common name.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hxutil/http/server.h"
#include "hxutil/http/route.h"

namespace hxutil {

using RouteClock = std::chrono::system_clock;

struct Router {
  std::vector<std::unique_ptr<urlRoute>> routes;  // tried in this order
  std::unique_ptr<urlRoute> defaultRoute;         // set by Run (Listen)
  std::string base = "/";
  std::string port;  // the whole listen address, "host:port"
  std::unique_ptr<ServeMux> sm;
  std::shared_ptr<TlsConfig> tlsConfig;

  void AddRoute(std::string method, std::string pattern, routeHandler handler);
  void AddRouteWithCNs(std::string method, std::string pattern, routeHandler handler,
                       std::vector<std::string> cnAllow, std::vector<std::string> cnDeny);
  // Registers a handler straight on the multiplexer; a pattern it already
  // holds ends the process.
  void AddRawRoute(std::string pattern, routeHandler handler);
  // One more listener, served with the router's: a listening socket that
  // the server takes over, with a handler of its own and no TLS. Before Run.
  void AddListener(int listeningFd, HttpHandler handler);
  // Serve with TLS: the server's certificate and key, and the CA that
  // client certificates must chain to.
  Error SetTLSConfig(const std::string& certFile, const std::string& keyFile,
                     const std::string& clientCAFile);

  // Listens and serves; a listen failure writes one Error line and ends the
  // process with status 1. Returns when serving fails.
  void Run();

  // Run in steps (tests): Listen mounts the router and opens the listener,
  // Serve blocks until Shutdown or a failure.
  Error Listen();
  uint16_t boundPort() const;
  Error Serve();
  void Shutdown();

 private:
  std::vector<std::unique_ptr<urlRoute>> rawRoutes_;
  std::vector<std::pair<int, HttpHandler>> extraListeners_;
  std::unique_ptr<HttpServer> server_;
};

std::unique_ptr<Router> NewRouter(std::string address);

void HandleRoute(ResponseWriter& w, Request& r, const Router& router);
void runRoute(ResponseWriter& w, Request& r, const urlRoute& route, RouteClock::time_point s,
              RouteParams& vars);
void logRoute(const Request& r, const int64_t& code, const urlRoute& route,
              RouteClock::time_point s);
AppErrorPtr handler404(ResponseWriter& w, Request& r, RouteParams& p);
void dispatchToRouter(ResponseWriter& w, Request& r, const Router& router);
void runRawRoute(ResponseWriter& w, Request& r, const urlRoute& route);

// The plain-text error reply.
void writePlainError(ResponseWriter& w, const std::string& message, int64_t code);

}  // namespace hxutil
