// The profiling pages' own HTTP listener.
#include "ostrel/pprof.h"

// Asio's fences are not on the synchronous paths used here; GCC warns about
// them under ThreadSanitizer all the same.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "hxutil/http/timed_socket.h"

namespace ostrel {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr size_t kHeadLimit = 1u << 20;
constexpr size_t kBodyLimit = 1u << 20;

void serveConnection(int fd, const std::vector<std::string>& args, std::chrono::milliseconds idle) {
  // Every read and write fails once the peer has let it wait for the idle time.
  const int idleMs = static_cast<int>(std::clamp<int64_t>(idle.count(), 0, INT_MAX));
  hxutil::TimedSocket stream(fd, idleMs, idleMs);
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(kBodyLimit);
    http::read(stream, buffer, parser, ec);
    if (ec) break;
    const auto& req = parser.get();
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    std::string rawQuery = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    PprofReply reply = servePprof(std::string(req.method_string()), path, rawQuery, req.body(), args);
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::content_type, reply.contentType);
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(reply.body);
    res.prepare_payload();
    if (req.method() == http::verb::head) {
      http::response_serializer<http::string_body> sr{res};
      http::write_header(stream, sr, ec);
    } else {
      http::write(stream, res, ec);
    }
    if (ec || !res.keep_alive()) break;
  }
  ::shutdown(fd, SHUT_WR);
}

void startDetached(std::function<void()> task) { std::thread(std::move(task)).detach(); }

PprofServerOptions withDefaults(PprofServerOptions options) {
  if (!options.startThread) options.startThread = startDetached;
  return options;
}

}  // namespace

hxutil::Result<int> listenAnyAddress(int family, uint16_t port) {
  hxutil::Result<int> out;
  out.value = -1;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto fail = [&](const char* op) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    out.err = hxutil::Error::withCode(
        e, std::string(family == AF_INET6 ? "listen tcp6 :" : "listen tcp4 :") + std::to_string(port) + ": " + op +
               ": " + hxutil::errnoText(e));
    return out;
  };
  if (fd < 0) return fail("socket");
  int one = 1;
  int zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) return fail("setsockopt");
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(port);
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = htons(port);
    len = sizeof *a4;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return fail("bind");
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen");
  out.value = fd;
  return out;
}

hxutil::Result<int> listenEveryAddress(uint16_t port, const ListenFn& listenFn) {
  auto v6 = listenFn(AF_INET6, port);
  switch (v6.err.code()) {
    case EAFNOSUPPORT:
    case EPFNOSUPPORT:
    case EPROTONOSUPPORT:
    case EADDRNOTAVAIL:
    case ENOPROTOOPT:
      // No IPv6 here (or no dual stack): IPv4 is every address there is.
      return listenFn(AF_INET, port);
    default:
      return v6;
  }
}

PprofServer::PprofServer(std::vector<std::string> args, PprofServerOptions options)
    : args_(std::move(args)), options_(withDefaults(std::move(options))) {}

PprofServer::~PprofServer() { shutdown(); }

hxutil::Error PprofServer::listen(uint16_t port, const ListenFn& listenFn) {
  auto [fd, err] = listenEveryAddress(port, listenFn);
  if (err) return err;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  hxutil::MutexLock lock(mu_);
  listenFd_ = fd;
  boundPort_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return {};
}

void PprofServer::serve() {
  int listenFd = -1;  // stays open until serving_ is false again
  {
    hxutil::MutexLock lock(mu_);
    if (stopping_ || listenFd_ < 0) return;
    serving_ = true;
    listenFd = listenFd_;
  }
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      {
        hxutil::MutexLock lock(mu_);
        if (stopping_) break;
      }
      if (e == EINTR || e == ECONNABORTED) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EPROTO || e == EPERM) {
        // Out of resources for now: wait and try again.
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      break;
    }
    backoff = std::chrono::milliseconds(5);
    {
      hxutil::MutexLock lock(mu_);
      if (stopping_ || conns_.size() >= static_cast<size_t>(std::max(options_.maxConnections, 0))) {
        ::close(fd);
        continue;
      }
      conns_.insert(fd);
    }
    try {
      options_.startThread([this, fd] { connectionMain(fd); });
    } catch (const std::exception&) {
      // No thread for it: this connection alone is dropped.
      release(fd);
    }
  }
  hxutil::MutexLock lock(mu_);
  serving_ = false;
  cv_.notify_all();
}

void PprofServer::connectionMain(int fd) {
  try {
    serveConnection(fd, args_, options_.idleTimeout);
  } catch (const std::exception&) {
    // A failure inside one connection ends that connection only.
  }
  release(fd);
}

void PprofServer::release(int fd) {
  // Closed under the lock, so shutdown() never touches a reused number.
  hxutil::MutexLock lock(mu_);
  conns_.erase(fd);
  ::close(fd);
  cv_.notify_all();
}

void PprofServer::shutdown() {
  hxutil::MutexLock lock(mu_);
  stopping_ = true;
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  while (serving_ || !conns_.empty()) mu_.wait(cv_);
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

void startPprofListener(int64_t port, std::vector<std::string> args) {
  if (port < 0 || port > 65535) return;  // cannot listen there; silently
  // Serves for the rest of the process.
  auto* server = new PprofServer(std::move(args));
  if (server->listen(static_cast<uint16_t>(port))) {
    delete server;
    return;
  }
  try {
    std::thread([server] { server->serve(); }).detach();
  } catch (const std::exception&) {
    delete server;
  }
}

}  // namespace ostrel
