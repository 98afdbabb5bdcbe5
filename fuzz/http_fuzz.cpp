// The HTTP request path: raw bytes into the server's parser, then the
// multiplexer and the router with the real route table, over a temporary
// home. Every input must end in a reply or a closed connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "hxutil/http/server.h"
#include "hxutil/log.h"
#include "hxutil/http/router.h"
#include "ostrel/store/directories.h"
#include "ostrel/options.h"
#include "ostrel/service_log.h"
#include "ostrel/startup.h"

namespace {

std::string& fuzzHome() {
  static std::string home;
  return home;
}

// Keeps the requests' vaultcase paths inside the temporary home: each
// VaultcasePath header value is put below it and loses its "..", so no
// input can create or change files elsewhere on the machine.
std::string confineVaultcasePaths(std::string in) {
  static const std::string name = "\nvaultcasepath:";
  std::string lower(in);
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  size_t pos = 0;
  std::string out;
  size_t copied = 0;
  while ((pos = lower.find(name, pos)) != std::string::npos) {
    size_t valueStart = pos + name.size();
    size_t lineEnd = in.find('\n', valueStart);
    if (lineEnd == std::string::npos) lineEnd = in.size();
    std::string value = in.substr(valueStart, lineEnd - valueStart);
    for (size_t d; (d = value.find("..")) != std::string::npos;) value.replace(d, 2, "__");
    out.append(in, copied, valueStart - copied);
    out += " " + fuzzHome() + "/vc/" + value;
    copied = lineEnd;
    pos = lineEnd;
  }
  out.append(in, copied, std::string::npos);
  return out;
}

uint16_t serverPort() {
  static const uint16_t port = [] {
    char tmpl[] = "/tmp/ostrel-fuzz-XXXXXX";
    const char* home = mkdtemp(tmpl);
    if (!home) abort();
    fuzzHome() = home;
    setenv("HALVEX_HOME", home, 1);
    hxutil::init();
    hxutil::SetLogLevel(hxutil::LevelError + 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    hxutil::InfoLogger().setFd(devnull);
    hxutil::DebugLogger().setFd(devnull);
    hxutil::ErrorLogger().setFd(devnull);
    hxutil::WarnLogger().setFd(devnull);
    ostrel::setServiceLogFd(devnull);
    hxutil::setBodyReadTimeout(std::chrono::milliseconds(50));
    auto* router = hxutil::NewRouter("127.0.0.1:0").release();
    ostrel::registerRoutes(*router);
    if (router->Listen()) abort();
    std::thread([router] { (void)router->Serve(); }).detach();  // serves until the process ends
    return router->boundPort();
  }();
  return port;
}


// One fresh connection per input. The client half-closes to mark the end of
// the input, so it sends the first FIN and its side of every connection
// stays in TIME_WAIT for a minute (an abortive close comes too late to
// prevent that: the server's FIN has already arrived). From one source
// address that uses up the ephemeral ports within minutes, so the source
// address walks through 127.0.0.0/8 and the port is picked per address at
// connect time. A connect refused or short of ports is retried; only a
// listener that stays unreachable for a minute counts as a failure.
int connectTo(uint16_t port) {
  static std::atomic<uint32_t> next{0};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) abort();
    int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    // From 127.0.1.0 upward: never the server's own 127.0.0.1.
    const uint32_t host = 0x100u + next.fetch_add(1, std::memory_order_relaxed) % 0xfffefeu;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | host);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      return fd;
    }
    const int e = errno;
    close(fd);
    const bool transient = e == ECONNREFUSED || e == EADDRNOTAVAIL || e == EADDRINUSE ||
                           e == EAGAIN || e == EINTR || e == ETIMEDOUT || e == ECONNRESET;
    if (!transient || std::chrono::steady_clock::now() > giveUp) abort();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint16_t port = serverPort();
  const std::string request =
      confineVaultcasePaths(std::string(reinterpret_cast<const char*>(data), size));
  const int fd = connectTo(port);
  size_t off = 0;
  while (off < request.size()) {
    ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  // Read until the server closes; a server that neither answers nor closes
  // within the bound is a hang.
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) abort();
    if (poll(&p, 1, left) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
  }
  close(fd);
  return 0;
}
