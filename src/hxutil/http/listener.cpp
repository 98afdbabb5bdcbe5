// The server's listener: the listening socket, the accept loop, one thread
// per connection, and shutdown.
#include "hxutil/http/server.h"

// Asio's fences are never reached on the synchronous paths used here; GCC
// warns about them under ThreadSanitizer all the same.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "hxutil/http/internal/connection.h"
#include "hxutil/http/internal/wire.h"
#include "hxutil/log.h"

namespace hxutil {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kThreadStack = 8u << 20;
#else
constexpr size_t kThreadStack = 1u << 20;
#endif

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

struct HttpServer::Io {
  boost::asio::io_context ioc;
};

struct HttpServer::ConnTask {
  HttpServer* server;
  int fd;
  std::string peer;
  std::string local;
};

HttpServer::HttpServer(HttpHandler handler, std::shared_ptr<TlsConfig> tls)
    : handler_(std::move(handler)), tls_(std::move(tls)), io_(std::make_unique<Io>()) {}

HttpServer::~HttpServer() { Shutdown(); }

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
  std::string where = host.empty() ? ":" + std::to_string(port) : endpointText(sa);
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
  std::lock_guard lock(mu_);
  listenFd_ = fd;
  boundPort_ = ntohs(bound.sin_port);
  listenText_ = endpointText(bound);
  return {};
}

Error HttpServer::Serve() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || listenFd_ < 0) return Error::msg("http: Server closed");
    serving_ = true;
  }
  auto finish = [&](Error e) {
    std::lock_guard lock(mu_);
    serving_ = false;
    cv_.notify_all();
    return e;
  };
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      {
        std::lock_guard lock(mu_);
        if (stopping_) {
          serving_ = false;
          cv_.notify_all();
          return Error::msg("http: Server closed");
        }
      }
      if (e == EINTR || e == ECONNABORTED) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EPROTO || e == EPERM) {
        // Out of resources for now: wait and try again, as long as it takes.
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      return finish(Error::withCode(e, "accept tcp " + listenText_ + ": " + errnoText(e)));
    }
    backoff = std::chrono::milliseconds(5);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in local{};
    socklen_t llen = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        continue;
      }
      conns_.insert(fd);
      active_++;
    }
    auto* task = new ConnTask{this, fd, http_detail::endpointText(peer), http_detail::endpointText(local)};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, connectionThread, task);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete task;
      std::lock_guard lock(mu_);
      conns_.erase(fd);
      ::close(fd);
      active_--;
      cv_.notify_all();
    }
  }
}

void* HttpServer::connectionThread(void* arg) {
  std::unique_ptr<ConnTask> task(static_cast<ConnTask*>(arg));
  task->server->connectionMain(task->fd, task->peer, task->local);
  return nullptr;
}

void HttpServer::connectionMain(int fd, const std::string& peer, const std::string& local) {
  {
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket sock(io_->ioc);
    sock.assign(boost::asio::ip::tcp::v4(), fd, ec);
    if (ec) {
      std::lock_guard lock(mu_);
      conns_.erase(fd);
      ::close(fd);
    } else {
      try {
        http_detail::serveConnection(sock, peer, local, handler_, tls_.get());
      } catch (const std::exception& e) {
        // A failure inside one connection ends that connection only.
        LogError("http: panic serving " + peer + ": " + e.what());
      }
      {
        std::lock_guard lock(mu_);
        conns_.erase(fd);
      }
      sock.close(ec);
    }
  }
  std::lock_guard lock(mu_);
  active_--;
  cv_.notify_all();
}

void HttpServer::Shutdown() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  cv_.wait(lock, [&] { return !serving_ && active_ == 0; });
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

}  // namespace hxutil
