// Test helpers for the router: a router served on a free loopback port in a
// background thread, captured log lines, and (from raw_connection.h) a raw
// TCP client for requests that a regular client cannot send.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hxutil/http/router.h"
#include "support/raw_connection.h"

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

}  // namespace testsupport
