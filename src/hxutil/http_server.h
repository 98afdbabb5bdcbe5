// The HTTP/1.1 server and path multiplexer under the router.
//
// One thread per accepted connection, synchronous reads and writes,
// persistent connections and no time-outs between requests. A handler gets
// the request head and a body stream that pulls the body from the socket as
// it reads; its reply is buffered and sent whole, with Content-Length and
// Date, when it returns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hxutil/request.h"
#include "hxutil/status.h"

namespace hxutil {

using HttpHandler = std::function<void(ResponseWriter&, Request&)>;

// A TLS server configuration (opaque; OpenSSL underneath).
struct TlsConfig;

// Server certificate chain and key, and the CA file that client
// certificates are verified against. Clients are asked for a certificate;
// one that does not verify fails the handshake, and a client without one is
// admitted with Request::hasPeerCert false.
Result<std::shared_ptr<TlsConfig>> newTlsConfig(const std::string& certFile,
                                                const std::string& keyFile,
                                                const std::string& clientCAFile);

// Dispatches by path pattern: a pattern ending in "/" covers its subtree,
// any other only its exact path, and the longest pattern wins. Paths that
// are not clean are redirected (301) to their clean form. Registrations are
// guarded, so they may happen while serving.
class ServeMux {
 public:
  ServeMux();
  // Registering a pattern twice (or an empty one) ends the process.
  void Handle(const std::string& pattern, HttpHandler handler);
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  struct Table {
    std::map<std::string, HttpHandler> exact;
    std::vector<std::pair<std::string, HttpHandler>> subtrees;  // longest first
  };
  // Requests read the current table without a lock; a registration
  // publishes a new one. Old tables stay alive, as a request may still use
  // them (registrations are few).
  std::mutex writeMu_;
  std::vector<std::unique_ptr<const Table>> tables_;
  std::atomic<const Table*> current_;
};

// How long a body read waits for data before it fails (60 s). Tests shorten it.
void setBodyReadTimeout(std::chrono::milliseconds wait);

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
  // Accepts connections until Shutdown or an accept failure; returns the
  // failure, or "http: Server closed" after Shutdown.
  Error Serve();
  // Closes the listener and every connection and waits for their threads.
  void Shutdown();

 private:
  void connectionMain(int fd, std::string peer, std::string local);

  struct Io;  // the I/O context sockets are attached to
  HttpHandler handler_;
  std::shared_ptr<TlsConfig> tls_;
  std::unique_ptr<Io> io_;
  int listenFd_ = -1;
  uint16_t boundPort_ = 0;
  std::string listenText_;  // "127.0.0.1:446", for accept errors

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool serving_ = false;
  int active_ = 0;       // connection threads alive
  std::set<int> conns_;  // their open sockets
};

}  // namespace hxutil
