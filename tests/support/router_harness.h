// Test helpers for the router: a router served on a free loopback port in a
// background thread, captured log lines, and a raw TCP client for requests
// that a regular client cannot send.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hxutil/router.h"

namespace testsupport {

// Sends the toolkit's four loggers into one in-memory file while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const;
  std::vector<std::string> lines() const;
  // Lines containing `needle`.
  std::vector<std::string> grep(const std::string& needle) const;

 private:
  int fd_;
};

// Serves `router` on 127.0.0.1 at a free port until destroyed.
class ServedRouter {
 public:
  explicit ServedRouter(std::unique_ptr<hxutil::Router> router);
  ~ServedRouter();
  ServedRouter(const ServedRouter&) = delete;
  ServedRouter& operator=(const ServedRouter&) = delete;

  uint16_t port() const { return router_->boundPort(); }
  std::string url(const std::string& pathAndQuery, const std::string& scheme = "http") const;
  hxutil::Router& router() { return *router_; }

 private:
  std::unique_ptr<hxutil::Router> router_;
  std::thread thread_;
};

// A plain TCP connection for hand-written requests.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(const std::string& bytes);
  // Reads one response: status line and headers, then Content-Length bytes
  // of body (none for `head`). "" when the connection ended first.
  std::string readResponse(bool head = false);
  // Reads exactly `n` bytes ("" on failure).
  std::string readExactly(size_t n);
  // Whether the peer closed the connection (waits up to `ms`).
  bool closedByPeer(int ms = 5000);
  void close();

 private:
  int fd_;
  std::string pending_;
  bool fill(int ms);
};

}  // namespace testsupport
