#include "support/router_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "hxutil/log.h"

namespace testsupport {

LogCapture::LogCapture() {
  fd_ = memfd_create("log-capture", MFD_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  fcntl(fd_, F_SETFL, O_APPEND);
  hxutil::DebugLogger().setFd(fd_);
  hxutil::InfoLogger().setFd(fd_);
  hxutil::WarnLogger().setFd(fd_);
  hxutil::ErrorLogger().setFd(fd_);
}

LogCapture::~LogCapture() {
  hxutil::DebugLogger().setFd(STDOUT_FILENO);
  hxutil::InfoLogger().setFd(STDOUT_FILENO);
  hxutil::WarnLogger().setFd(STDOUT_FILENO);
  hxutil::ErrorLogger().setFd(STDERR_FILENO);
  ::close(fd_);
}

std::string LogCapture::text() const {
  std::string out;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t n = pread(fd_, buf, sizeof buf, off);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::vector<std::string> LogCapture::grep(const std::string& needle) const {
  std::vector<std::string> out;
  for (auto& l : lines()) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

ServedRouter::ServedRouter(std::unique_ptr<hxutil::Router> router) : router_(std::move(router)) {
  if (hxutil::Error err = router_->Listen()) throw std::runtime_error(err.text());
  thread_ = std::thread([this] { (void)router_->Serve(); });
}

ServedRouter::~ServedRouter() {
  router_->Shutdown();
  thread_.join();
}

std::string ServedRouter::url(const std::string& pathAndQuery, const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port()) + pathAndQuery;
}

RawConnection::RawConnection(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    throw std::runtime_error("connect failed");
  }
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConnection::send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool RawConnection::fill(int ms) {
  pollfd pfd{fd_, POLLIN, 0};
  if (::poll(&pfd, 1, ms) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string RawConnection::readExactly(size_t n) {
  while (pending_.size() < n) {
    if (!fill(30000)) return "";
  }
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

std::string RawConnection::readResponse(bool head) {
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(30000)) return "";
  }
  std::string headerBlock = pending_.substr(0, end + 4);
  pending_.erase(0, end + 4);
  size_t length = 0;
  std::string lower = headerBlock;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t cl = lower.find("\r\ncontent-length:");
  if (cl != std::string::npos && !head) {
    length = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
  }
  return headerBlock + readExactly(length);
}

bool RawConnection::closedByPeer(int ms) {
  pollfd pfd{fd_, POLLIN, 0};
  if (::poll(&pfd, 1, ms) <= 0) return false;
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

}  // namespace testsupport
