/*
 * Connects registered routes to the HTTP server. Routes are added first; Listen then builds a
 * catch-all 404 route, mounts the dispatcher at the base path on the ServeMux and opens the
 * server, and Serve runs it. A request reaching the dispatcher goes to HandleRoute, which checks
 * the client certificate under TLS, tries the routes in order and hands the first match to
 * runRoute. runRoute calls the handler, turns a returned AppError into a plain-text response and
 * logs one line per finished request.
 */
#include "hxutil/http/router.h"

#include <cstdlib>
#include <exception>
#include <source_location>

#include "hxutil/duration.h"
#include "hxutil/log.h"

namespace hxutil {

namespace {

// Names that AddRoute refuses under TLS.
std::vector<std::string> defaultDenyList() { return {"Quintaro", "Velloric"}; }

}  // namespace

std::unique_ptr<Router> NewRouter(std::string address) {
  auto r = std::make_unique<Router>();
  r->base = "/";
  r->port = std::move(address);
  r->sm = std::make_unique<ServeMux>();
  return r;
}

// With no allow list, verifyCN falls to the deny list, so under TLS these routes refuse only the
// default denied names.
void Router::AddRoute(std::string method, std::string pattern, routeHandler handler) {
  AddRouteWithCNs(std::move(method), std::move(pattern), std::move(handler), {}, defaultDenyList());
}

// A non-empty cnAllow makes cnDeny irrelevant: verifyCN then accepts only listed names and never
// reads the deny list.
void Router::AddRouteWithCNs(std::string method, std::string pattern, routeHandler handler,
                             std::vector<std::string> cnAllow, std::vector<std::string> cnDeny) {
  auto route = newRoute(std::move(method), std::move(pattern), std::move(handler));
  route->cnAllow = std::move(cnAllow);
  route->cnDeny = std::move(cnDeny);
  routes.push_back(std::move(route));
}

// With no regex, Match never selects this route from `routes`; only the mux reaches it.
// runRawRoute goes straight to runRoute, so neither the certificate check nor verifyCN applies.
// The lambda keeps a raw pointer, valid while rawRoutes_ holds the route.
void Router::AddRawRoute(std::string pattern, routeHandler handler) {
  auto route = std::unique_ptr<urlRoute>(
      new urlRoute{"*", nullptr, std::move(handler), std::move(pattern), {}, {}, nullptr});
  const urlRoute* raw = route.get();
  rawRoutes_.push_back(std::move(route));
  sm->Handle(raw->pattern, [raw](ResponseWriter& w, Request& r) { runRawRoute(w, r, *raw); });
}

// Queued until Listen, which hands each to the server only after the main listener opens; a failed
// Listen leaves them queued.
void Router::AddListener(int listeningFd, HttpHandler handler) {
  extraListeners_.emplace_back(listeningFd, std::move(handler));
}

// On error the previous tlsConfig stays. Set it before Listen, which passes it to the server.
Error Router::SetTLSConfig(const std::string& certFile, const std::string& keyFile,
                           const std::string& clientCAFile) {
  auto [cfg, err] = newTlsConfig(certFile, keyFile, clientCAFile);
  if (err) return err;
  tlsConfig = std::move(cfg);
  return {};
}

// The lambdas capture `this` and the mux pointer, so the Router must outlive the server.
Error Router::Listen() {
  defaultRoute = newRoute("*", base, handler404);
  const Router* self = this;
  sm->Handle(base, [self](ResponseWriter& w, Request& r) { dispatchToRouter(w, r, *self); });
  ServeMux* mux = sm.get();
  server_ = std::make_unique<HttpServer>(
      [mux](ResponseWriter& w, Request& r) { mux->ServeHTTP(w, r); }, tlsConfig);
  if (Error err = server_->Listen(port)) return err;
  for (auto& [fd, handler] : extraListeners_) server_->AddListener(fd, std::move(handler));
  extraListeners_.clear();
  return {};
}

uint16_t Router::boundPort() const { return server_ ? server_->boundPort() : 0; }

// Before a successful Listen there is no server, and this fails with "http: Server closed".
Error Router::Serve() {
  if (!server_) return Error::msg("http: Server closed");
  return server_->Serve();
}

void Router::Shutdown() {
  if (server_) server_->Shutdown();
}

void Router::Run() {
  if (Error err = Listen()) {
    // Written whatever the minimum level: the process cannot serve.
    ErrorLogger().output(hxutil::SourceLocation::current(), err.text());
    std::exit(1);
  }
  if (Error err = Serve()) {
    LogError("Failed to start http server: " + err.text());
  }
}

void dispatchToRouter(ResponseWriter& w, Request& r, const Router& router) {
  HandleRoute(w, r, router);
}

void runRawRoute(ResponseWriter& w, Request& r, const urlRoute& route) {
  RouteParams vars;
  runRoute(w, r, route, RouteClock::now(), vars);
}

void HandleRoute(ResponseWriter& w, Request& r, const Router& router) {
  // An unset received time falls back to now, which leaves out any wait before the router ran.
  auto s = r.received != RouteClock::time_point{} ? r.received : RouteClock::now();
  const bool tls = router.tlsConfig != nullptr;
  // Checked before any route: under TLS a request without a client certificate gets 403 even on an
  // unrouted path.
  if (tls && !r.hasPeerCert) {
    LogError("Rejecting request from " + r.remoteAddr +
             ": The request did not have any certificates in the certificate chain");
    writePlainError(w, "Forbidden", 403);
    return;
  }
  // One table for all routes. Match clears it on entry, so it is empty when the 404 route gets it.
  RouteParams vars;
  for (const auto& route : router.routes) {
    if (!route->Match(r.method, r.path, vars)) continue;
    // The first matching route decides: a rejected CN ends with 403 without trying later routes.
    if (tls && !route->verifyCN(r.peerCommonName)) {
      LogError("Rejecting request from " + r.remoteAddr + " with CN " + r.peerCommonName +
               " for route: " + route->pattern);
      writePlainError(w, "Forbidden", 403);
      return;
    }
    runRoute(w, r, *route, s, vars);
    return;
  }
  runRoute(w, r, *router.defaultRoute, s, vars);
}

void runRoute(ResponseWriter& w, Request& r, const urlRoute& route, RouteClock::time_point s,
              RouteParams& vars) {
  int64_t code = 200;
  // A handler that unwinds to wait for its body runs again and logs then.
  struct LogOnExit {
    const Request& r;
    const int64_t& code;
    const urlRoute& route;
    RouteClock::time_point s;
    int unwinding = std::uncaught_exceptions();
    ~LogOnExit() {
      if (std::uncaught_exceptions() == unwinding) logRoute(r, code, route, s);
    }
  } logOnExit{r, code, route, s};

  AppErrorPtr err = route.handler(w, r, vars);
  // For example, an AppError with code 404 sets code to 404. The client gets "404 Not Found\n" and
  // the line logs at info.
  if (err) {
    code = err->code;
    writePlainError(w, err->message, err->code);
  }
}

void logRoute(const Request& r, const int64_t& code, const urlRoute& route,
              RouteClock::time_point s) {
  // Success lines are debug-level: skip building one that would be dropped.
  if (code == 200 && GetLogLevel() > LevelDebug) return;
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(RouteClock::now() - s);
  std::string msg = std::to_string(code) + " - " + formatDuration(elapsed) + " - " +
                    route.pattern + " - " + r.urlText();
  if (code == 200) {
    LogDebugR(r, msg);
  } else {
    LogInfoR(r, msg);
  }
}

AppErrorPtr handler404(ResponseWriter&, Request&, RouteParams&) {
  return makeAppError(Error::msg("404 Not Found"), "404 Not Found", 404);
}

// Per ResponseWriter, writeHeader is ignored after a first status. After a handler has already
// written, its status stands and this text follows its body.
void writePlainError(ResponseWriter& w, const std::string& message, int64_t code) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  // A final status has three digits; the writer answers 500 otherwise (an
  // interim 1xx status included), while the log line keeps the code.
  w.writeHeader(code >= 200 && code <= 999 ? static_cast<int>(code) : 500);
  // The write's error is discarded; the logged code does not depend on it.
  std::string body = message;
  body.push_back('\n');
  (void)w.write(body);
}

}  // namespace hxutil
