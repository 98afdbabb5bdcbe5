// The HTTP/1.1 server and path multiplexer under the router.
//
// One thread per accepted connection, synchronous reads and writes,
// persistent connections and no time-outs between requests. A handler gets
// the request head and a body stream that pulls the body from the socket as
// it reads; its reply is buffered and sent whole, with Content-Length and
// Date, when it returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "hxutil/http/handler.h"
#include "hxutil/http/request.h"
#include "hxutil/http/serve_mux.h"
#include "hxutil/status.h"
#include "hxutil/http/tls_config.h"

namespace hxutil {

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
  struct ConnTask;  // what a connection thread is started with
  static void* connectionThread(void* task);
  void connectionMain(int fd, const std::string& peer, const std::string& local);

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
