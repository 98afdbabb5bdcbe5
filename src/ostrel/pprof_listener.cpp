// The profiling pages' listener on the service's HTTP server.
#include "ostrel/pprof.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "hxutil/http/request.h"

namespace ostrel {

namespace {

// The most of a POST body that pprofHandler reads before handing it to servePprof: 1 << 20 =
// 1,048,576 bytes.
constexpr size_t kBodyLimit = 1u << 20;

}  // namespace

// Opens a TCP stream socket of `family` on the wildcard address and `port`, then listens. On
// success it returns the descriptor in value; otherwise value is -1 and err carries errno as its
// code and a text naming the family, port and failed step, e.g. "listen tcp6 :6060: bind: " plus
// the errno text.
hxutil::Result<int> listenAnyAddress(int family, uint16_t port) {
  hxutil::Result<int> out;
  out.value = -1;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto fail = [&](const char* op) {
    // errno is saved before close, which could overwrite it; the socket is closed so a failed step
    // leaks no descriptor.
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
    // Turning IPV6_V6ONLY off lets the IPv6 socket also accept IPv4-mapped peers, so one socket
    // covers every address; an ENOPROTOOPT here is one of the codes that make listenEveryAddress
    // fall back to IPv4.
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

// Tries a dual-stack IPv6 listener first. Only the listed codes, which mean IPv6 cannot be used
// here, lead to an IPv4 attempt; success and every other error, such as EADDRINUSE, are returned
// unchanged.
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

hxutil::HttpHandler pprofHandler(std::vector<std::string> args) {
  // args is moved into the handler once and read on each request.
  return [args = std::move(args)](hxutil::ResponseWriter& w, hxutil::Request& r) {
    std::string body;
    if (r.method == "POST") {
      auto [read, err] = hxutil::readAll(*r.body, kBodyLimit);
      if (err) {
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        // Asks for the connection to be closed rather than reused after a body whose read failed.
        w.header().set("Connection", "close");
        w.writeHeader(400);
        (void)w.write(err.text() + "\n");
        return;
      }
      body = std::move(read);
    }
    // rawPath, the path as the client escaped it, is preferred; the decoded path is used only when
    // rawPath is empty.
    const std::string& path = r.rawPath.empty() ? r.path : r.rawPath;
    PprofReply reply = servePprof(r.method, path, r.rawQuery, body, args, r.clientGone);
    w.header().set("Content-Type", reply.contentType);
    // Keeps browsers from guessing a type other than reply.contentType.
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(reply.status);
    (void)w.writeOwned(std::move(reply.body));
  };
}

void addPprofListener(hxutil::Router& router, int64_t port, std::vector<std::string> args) {
  // Only 0..65535 fits uint16_t; any other port returns with no listener and no error. Port 0
  // passes, and bind then takes a port the kernel chooses.
  if (port < 0 || port > 65535) return;  // cannot listen there; silently
  auto [fd, err] = listenEveryAddress(static_cast<uint16_t>(port));
  // A failure to listen is dropped silently as well; the router never gets the handler.
  if (err) return;
  router.AddListener(fd, pprofHandler(std::move(args)));
}

}  // namespace ostrel
