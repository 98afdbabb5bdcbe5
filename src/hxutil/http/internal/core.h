// Inside the HTTP server: what its connections share with it. Each I/O
// thread runs an io_context of its own; a connection lives on one of them,
// and is handed to a handler thread and back as its request goes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <sys/socket.h>
#include <time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

#include "hxutil/http/handler.h"
#include "hxutil/http/internal/byte_budget.h"
#include "hxutil/http/internal/handler_pool.h"
#include "hxutil/http/limits.h"
#include "hxutil/http/server.h"

namespace hxutil::http_detail {

// Nanoseconds of the coarse monotonic clock: deadlines and idle ages are
// set several times per request and only looked at by the periodic sweep,
// so a clock a few milliseconds coarse, which needs no read of the time
// source, serves.
inline int64_t nowTicks() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}
inline int64_t ticksAfter(std::chrono::milliseconds d) {
  return nowTicks() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

struct IoThread;

// A connection as the server sees it: what the sweep and the eviction of
// idle connections act on, from any thread, under its I/O thread's lock.
class ConnectionBase : public std::enable_shared_from_this<ConnectionBase> {
 public:
  ConnectionBase(HttpServer::Core& core, IoThread& io, int fd) : core_(core), io_(io), fd_(fd) {}
  // Tells the server the connection is gone (after the socket closed).
  virtual ~ConnectionBase();
  ConnectionBase(const ConnectionBase&) = delete;
  ConnectionBase& operator=(const ConnectionBase&) = delete;

  // Joins the I/O thread's list; detach leaves it, before the socket closes.
  void attach();
  void detach();
  virtual void start() = 0;
  // Picks up after a wait for room in the byte budget (on its I/O thread):
  // the body read, or the handler that asked for room for its reply.
  virtual void resumeAfterRoom() = 0;

  // When the operation under way must end (steady clock ticks); 0: none.
  std::atomic<int64_t> deadline{0};
  // The sweep ended the operation under way for its deadline.
  std::atomic<bool> timedOut{false};
  // Waiting for room in the byte budget, with no operation under way.
  std::atomic<bool> waitingForRoom{false};
  size_t roomWanted = 0;
  size_t roomHeld = 0;  // of the budget, by this connection while it waits

  // Ticks of the last bytes of the head or body being received; 0 while
  // none is (idle, in a handler, replying, waiting for budget room). At the
  // cap with no idle connection, the one whose last bytes came longest ago
  // makes room.
  std::atomic<int64_t> receivingSince{0};

  // A body read that runs out of time leaves the socket open for the
  // reply that reports it; every other operation takes both directions.
  std::atomic<bool> readOnlyDeadline{false};

  int fd() const { return fd_; }
  // Ends whatever operation is under way on the socket (any thread).
  void abort() { ::shutdown(fd_, readOnlyDeadline.load() ? SHUT_RD : SHUT_RDWR); }

 protected:
  // Idle: between requests, waiting for the next one's first byte; the
  // connection can then be closed to admit a new one.
  void enterIdle();
  void leaveIdle();

  HttpServer::Core& core_;
  IoThread& io_;
  const int fd_;

 private:
  friend struct HttpServer::Core;
  std::list<ConnectionBase*>::iterator allIt_;
  // Linked in place: a connection goes idle once per request.
  boost::intrusive::list_member_hook<> idleHook_;
  friend struct IoThread;
  bool inIdle_ = false;
  int64_t idleSince_ = 0;
};

struct IoThread {
  boost::asio::io_context ioc;
  std::unique_ptr<boost::asio::steady_timer> sweepTimer;
  std::mutex mu;  // guards both lists
  std::list<ConnectionBase*> all;
  // Front: idle longest.
  boost::intrusive::list<
      ConnectionBase,
      boost::intrusive::member_hook<ConnectionBase, boost::intrusive::list_member_hook<>,
                                    &ConnectionBase::idleHook_>,
      boost::intrusive::constant_time_size<false>>
      idle;
};

}  // namespace hxutil::http_detail

namespace hxutil {

struct HttpServer::Core {
  explicit Core(HttpServer& server);
  ~Core();

  Error serve();
  void shutdown();

  // Starts a connection on an accepted socket.
  void startConnection(boost::asio::ip::tcp::socket sock, const HttpHandler& handler, bool tls);
  // A connection is gone: a listener stopped at the cap may accept again.
  void connectionClosed();
  // Closes the connection that has made the least progress: idle longest,
  // or receiving a head or body whose last bytes came longest ago; false
  // when there is none.
  bool makeRoom();
  bool evictIdle(http_detail::IoThread& t);
  bool evictReceiving(http_detail::IoThread& t, int64_t since);

  HttpServer& server;
  HttpLimits limits;
  size_t cap = 0;
  std::unique_ptr<http_detail::ByteBudget> budget;
  std::unique_ptr<http_detail::HandlerPool> pool;
  std::vector<std::unique_ptr<http_detail::IoThread>> io;
  std::atomic<size_t> live{0};
  std::atomic<size_t> nextIo{0};

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool serving = false;
  Error failure;  // an accept failure that ended serving

  struct Acceptor;
  std::vector<std::unique_ptr<Acceptor>> acceptors;
};

}  // namespace hxutil
