// The HTTP request path: raw bytes into the server's parser, then the
// multiplexer and the router with the real route table, over a temporary
// home. Every input must end in a reply or a closed connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "hxutil/http_server.h"
#include "hxutil/log.h"
#include "hxutil/router.h"
#include "ostrel/directories.h"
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
    std::thread([router] { router->Serve(); }).detach();
    return router->boundPort();
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint16_t port = serverPort();
  const std::string request =
      confineVaultcasePaths(std::string(reinterpret_cast<const char*>(data), size));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) abort();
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
