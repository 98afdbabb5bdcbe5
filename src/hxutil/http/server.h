// The HTTP/1.1 server under the router.
//
// A few I/O threads hold every connection and do all waiting on the network
// with Asio's asynchronous operations: an idle connection, or one that sends
// or takes its bytes slowly, holds no thread. A request takes a thread from
// a bounded pool once its head has arrived; a handler that asks for a body
// still on its way gives the thread back while the body is received (see
// BodyNotYetReceived). Replies are buffered and sent whole, with
// Content-Length and Date. Time, connections and memory are bounded as
// HttpLimits says.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hxutil/http/handler.h"
#include "hxutil/http/limits.h"
#include "hxutil/http/request.h"
#include "hxutil/http/serve_mux.h"
#include "hxutil/status.h"
#include "hxutil/http/tls_config.h"

namespace hxutil {

class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler, std::shared_ptr<TlsConfig> tls = nullptr);
  ~HttpServer();  // shuts down
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the IPv4 listener at "host:port" (port 0: any free port). The
  // error reads like "listen tcp4 127.0.0.1:446: bind: address already in use".
  Error Listen(const std::string& address);
  uint16_t boundPort() const { return boundPort_; }
  // One more listener on a listening socket the server takes over, with a
  // handler of its own and no TLS; before Serve.
  void AddListener(int listeningFd, HttpHandler handler);
  // Serves until Shutdown or an accept failure; returns the failure, or
  // "http: Server closed" after Shutdown.
  Error Serve();
  // Closes the listeners and every connection and waits for the handlers.
  void Shutdown();

  struct Core;  // the running server

 private:
  struct Listener {
    int fd;
    HttpHandler handler;
    bool tls;
  };
  HttpHandler handler_;
  std::shared_ptr<TlsConfig> tls_;
  std::vector<Listener> listeners_;
  uint16_t boundPort_ = 0;
  std::string listenText_;  // "127.0.0.1:446", for accept errors
  std::unique_ptr<Core> core_;
};

}  // namespace hxutil
