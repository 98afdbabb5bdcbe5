// The server's listeners, its I/O threads and their sweeps, the cap on
// connections, and shutdown.
#include "hxutil/http/server.h"

// GCC warns about Asio's fences under ThreadSanitizer, which sees the
// mutexes and atomics they stand beside.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "hxutil/http/internal/connection.h"
#include "hxutil/http/internal/core.h"
#include "hxutil/http/internal/wire.h"
#include "hxutil/large_buffers.h"
#include "hxutil/log.h"
#include "hxutil/waiting.h"

namespace hxutil {

namespace {

// Go-like port parsing: digits with an optional sign, never truncated.
bool parsePort(const std::string& service, long long& port, std::string& err) {
  if (service.empty()) {
    port = 0;
    return true;
  }
  std::string_view s = service;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Service names are not looked up.
    err = "lookup tcp4/" + service + ": unknown port";
    return false;
  }
  unsigned long long n = 0;
  for (char c : s) {
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > 1'000'000) break;  // out of range either way
  }
  port = neg ? -static_cast<long long>(n) : static_cast<long long>(n);
  if (port < 0 || port > 65535) {
    err = "address " + service + ": invalid port";
    return false;
  }
  return true;
}

}  // namespace

namespace http_detail {

ConnectionBase::~ConnectionBase() { core_.connectionClosed(); }

void ConnectionBase::detach() {
  std::lock_guard lock(io_.mu);
  io_.all.erase(allIt_);
  if (inIdle_) io_.idle.erase(io_.idle.iterator_to(*this));
  inIdle_ = false;
}

void ConnectionBase::attach() {
  std::lock_guard lock(io_.mu);
  allIt_ = io_.all.insert(io_.all.end(), this);
}

void ConnectionBase::enterIdle() {
  std::lock_guard lock(io_.mu);
  if (inIdle_) return;
  idleSince_ = nowTicks();
  io_.idle.push_back(*this);
  inIdle_ = true;
}

void ConnectionBase::leaveIdle() {
  std::lock_guard lock(io_.mu);
  if (!inIdle_) return;
  io_.idle.erase(io_.idle.iterator_to(*this));
  inIdle_ = false;
}

}  // namespace http_detail

namespace {

using http_detail::ConnectionBase;
using http_detail::IoThread;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Handler threads: enough for many disk flushes and lock waits under way
// at once; each costs its stack's address space and what it touches of it.
constexpr size_t kHandlerThreads = 128;

// Three per four cores (two at least, where there are two): every client is
// a local process, so a thread per core would leave no core to the clients
// and the handler threads at full load, and the I/O threads would preempt
// each other and contend on what all threads of one process share (the
// descriptor table, the credentials every opened file refers to).
size_t ioThreads() {
  const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  return std::clamp<size_t>(cores - cores / 4, 1, 16);
}

// How often deadlines are looked at: a fraction of the shortest bound.
std::chrono::milliseconds sweepInterval(const HttpLimits& l) {
  auto shortest = std::min({l.head, l.idle, l.reply, httpLimits().body});
  return std::clamp<std::chrono::milliseconds>(shortest / 8, std::chrono::milliseconds(5),
                                               std::chrono::milliseconds(250));
}

bool isTransientAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct HttpServer::Core::Acceptor {
  Acceptor(Core& c, int fd, HttpHandler h, bool t)
      : core(c), acceptor(c.io[0]->ioc), handler(std::move(h)), tls(t) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    boost::system::error_code ec;
    acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    acceptor.non_blocking(true, ec);
  }

  // On the first I/O thread, like every use of the acceptor.
  void accept() {
    if (core.live.load() >= core.cap) {
      // At the cap: the connection that has made the least progress makes
      // room; without one, nothing is accepted until a connection ends.
      paused.store(true);
      core.makeRoom();
      return;
    }
    IoThread& target = *core.io[core.nextIo.fetch_add(1) % core.io.size()];
    acceptor.async_accept(target.ioc, [this](const boost::system::error_code& ec, tcp::socket sock) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
        if (isTransientAcceptError(ec)) {
          // Out of descriptors or memory for now: tried again at the next
          // sweep, never in a loop.
          paused.store(true);
          core.makeRoom();
          return;
        }
        if (ec.value() == EINTR || ec.value() == ECONNABORTED || ec.value() == EPROTO ||
            ec.value() == EPERM) {
          accept();
          return;
        }
        std::lock_guard lock(core.mu);
        if (!core.failure) {
          core.failure = Error::withCode(ec.value(), "accept tcp " + core.server.listenText_ + ": " +
                                                         errnoText(ec.value()));
        }
        core.cv.notify_all();
        return;
      }
      core.startConnection(std::move(sock), handler, tls);
      accept();
    });
  }

  // Accepts again after a pause (on the first I/O thread).
  void resume() {
    if (paused.exchange(false) && acceptor.is_open()) accept();
  }

  Core& core;
  tcp::acceptor acceptor;
  HttpHandler handler;
  bool tls;
  std::atomic<bool> paused{false};
};

HttpServer::Core::Core(HttpServer& s) : server(s) {}

HttpServer::Core::~Core() = default;

void HttpServer::Core::connectionClosed() {
  live.fetch_sub(1);
  for (auto& a : acceptors) {
    if (a->paused.load()) asio::post(io[0]->ioc, [acc = a.get()] { acc->resume(); });
  }
  std::lock_guard lock(mu);
  cv.notify_all();
}

bool HttpServer::Core::makeRoom() {
  // The connection whose last progress lies furthest back goes: the one
  // idle longest, or the one receiving a head or body whose last bytes came
  // longest ago. A connection just accepted has the newest of either.
  IoThread* idleBest = nullptr;
  int64_t idleSince = 0;
  IoThread* slowBest = nullptr;
  int64_t slowSince = 0;
  for (auto& t : io) {
    std::lock_guard lock(t->mu);
    if (!t->idle.empty() && (!idleBest || t->idle.front().idleSince_ < idleSince)) {
      idleBest = t.get();
      idleSince = t->idle.front().idleSince_;
    }
    for (ConnectionBase* c : t->all) {
      const int64_t since = c->receivingSince.load();
      if (since != 0 && (!slowBest || since < slowSince)) {
        slowBest = t.get();
        slowSince = since;
      }
    }
  }
  if (idleBest && (!slowBest || idleSince <= slowSince)) return evictIdle(*idleBest);
  if (slowBest) return evictReceiving(*slowBest, slowSince);
  return false;
}

bool HttpServer::Core::evictIdle(IoThread& t) {
  std::lock_guard lock(t.mu);
  if (t.idle.empty()) return false;
  ConnectionBase* c = &t.idle.front();
  // Out of the idle list at once, so the next eviction picks another.
  t.idle.pop_front();
  c->inIdle_ = false;
  ::shutdown(c->fd(), SHUT_RDWR);
  return true;
}

bool HttpServer::Core::evictReceiving(IoThread& t, int64_t since) {
  // Found again under its thread's lock, where it cannot go away.
  std::lock_guard lock(t.mu);
  for (ConnectionBase* c : t.all) {
    int64_t last = c->receivingSince.load();
    if (last == 0 || last > since || !c->receivingSince.compare_exchange_strong(last, 0)) continue;
    // As if its bound had ended: a body's client is told its read timed out.
    c->timedOut.store(true);
    c->abort();
    return true;
  }
  return false;
}

namespace {

void sweep(HttpServer::Core& core, IoThread& t, bool stopping) {
  const int64_t now = http_detail::nowTicks();
  std::vector<std::shared_ptr<ConnectionBase>> resume;
  {
    std::lock_guard lock(t.mu);
    for (ConnectionBase* c : t.all) {
      int64_t d = c->deadline.load();
      bool expired = stopping || (d != 0 && now >= d);
      if (c->waitingForRoom.load()) {
        if (expired || core.budget->hasRoom(c->roomWanted, c->roomHeld)) {
          if (auto self = c->weak_from_this().lock()) {
            if (expired) c->timedOut.store(true);
            resume.push_back(std::move(self));
          }
        }
      } else if (stopping) {
        ::shutdown(c->fd(), SHUT_RDWR);
      } else if (expired && c->deadline.compare_exchange_strong(d, 0)) {
        c->timedOut.store(true);
        c->abort();
      }
    }
  }
  for (auto& c : resume) {
    if (c->waitingForRoom.exchange(false)) c->resumeAfterRoom();
  }
}

void scheduleSweep(HttpServer::Core& core, IoThread& t, size_t index) {
  t.sweepTimer->expires_after(sweepInterval(core.limits));
  t.sweepTimer->async_wait([&core, &t, index](const boost::system::error_code& ec) {
    if (ec) return;
    bool stopping;
    {
      std::lock_guard lock(core.mu);
      stopping = core.stopping || core.failure;
    }
    sweep(core, t, stopping);
    runIoThreadTick();
    // Listeners paused by a failed accept try again now; large buffers
    // left unused return to the system.
    if (index == 0) {
      for (auto& a : core.acceptors) a->resume();
      trimLargeBuffers();
    }
    scheduleSweep(core, t, index);
  });
}

}  // namespace

void HttpServer::Core::startConnection(tcp::socket sock, const HttpHandler& handler, bool tls) {
  live.fetch_add(1);
  http_detail::startConnection(*this, std::move(sock), handler, tls ? server.tls_.get() : nullptr);
}

Error HttpServer::Core::serve() {
  {
    std::lock_guard lock(mu);
    if (stopping || server.listeners_.empty()) return Error::msg("http: Server closed");
    serving = true;
  }
  limits = httpLimits();
  budget = std::make_unique<http_detail::ByteBudget>(limits.budget ? limits.budget : defaultByteBudget());
  cap = defaultConnectionCap();
  if (limits.connections) cap = std::min(cap, limits.connections);
  pool = std::make_unique<http_detail::HandlerPool>(kHandlerThreads);
  for (size_t i = 0; i < ioThreads(); i++) {
    auto t = std::make_unique<IoThread>();
    t->sweepTimer = std::make_unique<asio::steady_timer>(t->ioc);
    io.push_back(std::move(t));
  }
  for (auto& l : server.listeners_) {
    acceptors.push_back(std::make_unique<Acceptor>(*this, l.fd, l.handler, l.tls));
    l.fd = -1;  // the acceptor owns it now
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < io.size(); i++) {
    IoThread& t = *io[i];
    guards.push_back(asio::make_work_guard(t.ioc));
    asio::post(t.ioc, [this, &t, i] { scheduleSweep(*this, t, i); });
    threads.emplace_back([&t] {
      for (;;) {
        try {
          t.ioc.run();
          return;
        } catch (const std::exception& e) {
          // A failure inside one connection ends that connection only.
          LogError(std::string("http: panic serving: ") + e.what());
        }
      }
    });
  }
  asio::post(io[0]->ioc, [this] {
    for (auto& a : acceptors) a->accept();
  });

  Error result;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping || failure; });
    result = failure ? failure : Error::msg("http: Server closed");
  }
  // Stop accepting, end every connection, and let the handlers finish.
  std::promise<void> closed;
  asio::post(io[0]->ioc, [this, &closed] {
    for (auto& a : acceptors) {
      boost::system::error_code ec;
      a->acceptor.close(ec);
    }
    closed.set_value();
  });
  closed.get_future().wait();
  for (size_t i = 0; i < io.size(); i++) {
    asio::post(io[i]->ioc, [this, i] { sweep(*this, *io[i], true); });
  }
  {
    std::unique_lock lock(mu);
    while (live.load() != 0) {
      cv.wait_for(lock, std::chrono::milliseconds(50));
      if (live.load() == 0) break;
      lock.unlock();
      for (size_t i = 0; i < io.size(); i++) {
        asio::post(io[i]->ioc, [this, i] { sweep(*this, *io[i], true); });
      }
      lock.lock();
    }
  }
  pool.reset();
  guards.clear();
  for (auto& t : io) {
    asio::post(t->ioc, [&t] { t->sweepTimer->cancel(); });
  }
  for (auto& t : io) t->ioc.stop();
  for (auto& th : threads) th.join();
  acceptors.clear();
  {
    std::lock_guard lock(mu);
    serving = false;
    cv.notify_all();
  }
  return result;
}

void HttpServer::Core::shutdown() {
  std::unique_lock lock(mu);
  stopping = true;
  cv.notify_all();
  cv.wait(lock, [&] { return !serving; });
}

HttpServer::HttpServer(HttpHandler handler, std::shared_ptr<TlsConfig> tls)
    : handler_(std::move(handler)), tls_(std::move(tls)), core_(std::make_unique<Core>(*this)) {}

HttpServer::~HttpServer() {
  Shutdown();
  for (auto& l : listeners_) {
    if (l.fd >= 0) ::close(l.fd);
  }
}

void HttpServer::AddListener(int listeningFd, HttpHandler handler) {
  listeners_.push_back(Listener{listeningFd, std::move(handler), false});
}

Error HttpServer::Listen(const std::string& address) {
  using http_detail::endpointText;
  auto fail = [](const std::string& reason) { return Error::msg("listen tcp4: " + reason); };
  std::string host, service;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) return fail("address " + address + ": missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return fail("address " + address + ": missing port in address");
    }
    host = address.substr(1, close - 1);
    service = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return fail("address " + address + ": missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos) {
      return fail("address " + address + ": too many colons in address");
    }
    service = address.substr(colon + 1);
  }
  long long port = 0;
  std::string perr;
  if (!parsePort(service, port, perr)) return fail(perr);

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (host.empty()) {
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    if (host.find(':') != std::string::npos) {
      return fail("address " + host + ": no suitable address found");
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* ai = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &ai) != 0 || !ai) {
      return fail("lookup " + host + ": no such host");
    }
    sa.sin_addr = reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    freeaddrinfo(ai);
  }
  std::string where = host.empty() ? ":" + std::to_string(port) : endpointText(reinterpret_cast<const sockaddr*>(&sa));
  auto sysFail = [&](const char* op, int e) {
    return Error::withCode(e, "listen tcp4 " + where + ": " + op + ": " + errnoText(e));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysFail("socket", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return sysFail("bind", e);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return sysFail("listen", e);
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  listeners_.push_back(Listener{fd, handler_, tls_ != nullptr});
  boundPort_ = ntohs(bound.sin_port);
  listenText_ = endpointText(reinterpret_cast<const sockaddr*>(&bound));
  return {};
}

Error HttpServer::Serve() { return core_->serve(); }

void HttpServer::Shutdown() { core_->shutdown(); }

}  // namespace hxutil
