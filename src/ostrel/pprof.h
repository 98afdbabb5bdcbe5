// The optional profiling listener: a small HTTP server of its own on every
// local address (IPv4 and IPv6) that serves the process's profiling pages
// under "/debug/pprof/". It shares no state with the service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "hxutil/mutex.h"
#include "hxutil/status.h"
#include "hxutil/thread_annotations.h"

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

// Opens a listening TCP socket on every local address of `family` at
// `port` (AF_INET6 accepts IPv4 too); returns the descriptor.
hxutil::Result<int> listenAnyAddress(int family, uint16_t port);

using ListenFn = std::function<hxutil::Result<int>(int family, uint16_t port)>;

// Listens on IPv6 and IPv4 through one dual-stack socket, or on IPv4 alone
// when the system has no IPv6.
hxutil::Result<int> listenEveryAddress(uint16_t port, const ListenFn& listenFn = listenAnyAddress);

struct PprofServerOptions {
  // A read or write that makes no progress for this long ends the connection.
  std::chrono::milliseconds idleTimeout{60'000};
  // Connections served at once; one more is closed as soon as it is accepted.
  int maxConnections = 64;
  // Runs a task on a detached thread of its own; throws std::system_error,
  // as std::thread does, when no thread can be made.
  std::function<void(std::function<void()>)> startThread;
};

// The profiling pages' HTTP server: one thread per connection, each read
// and write bounded by the idle time-out, the head by 1 MiB.
class PprofServer {
 public:
  explicit PprofServer(std::vector<std::string> args, PprofServerOptions options = {});
  ~PprofServer();  // shuts down
  PprofServer(const PprofServer&) = delete;
  PprofServer& operator=(const PprofServer&) = delete;

  // Port 0 takes any free port.
  hxutil::Error listen(uint16_t port, const ListenFn& listenFn = listenAnyAddress) EXCLUDES(mu_);
  uint16_t boundPort() const { return boundPort_; }
  // Accepts connections until shutdown() or an accept failure.
  void serve() EXCLUDES(mu_);
  // Closes the listener and every connection and waits for their threads.
  void shutdown() EXCLUDES(mu_);

 private:
  void connectionMain(int fd);
  void release(int fd) EXCLUDES(mu_);

  const std::vector<std::string> args_;
  const PprofServerOptions options_;
  int listenFd_ GUARDED_BY(mu_) = -1;
  uint16_t boundPort_ = 0;

  hxutil::Mutex mu_;
  std::condition_variable cv_;  // waited on through mu_
  bool stopping_ GUARDED_BY(mu_) = false;
  bool serving_ GUARDED_BY(mu_) = false;
  std::set<int> conns_ GUARDED_BY(mu_);  // sockets of live connection threads
};

}  // namespace ostrel
