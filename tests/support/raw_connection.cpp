/*
 * A blocking TCP client to the loopback address, for sending hand-made bytes and reading replies
 * raw. Received bytes collect in pending_, filled one recv at a time by fill, and the read methods
 * take from its front. Bytes beyond one response stay buffered for the next call. A failed socket
 * or connect leaves fd_ at -1, and send then returns false.
 */
#include "support/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace testsupport {

RawConnection::RawConnection(uint16_t port, int family) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    len = sizeof *a;
  }
  fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On a failed connect the socket is closed at once, so fd_ >= 0 means a connected socket.
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) close();
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConnection::send(const std::string& bytes) {
  if (fd_ < 0) return false;
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE; after a
    // partial send the loop resumes at off.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool RawConnection::fill(int ms) {
  pollfd pfd{fd_, POLLIN, 0};
  // One poll wait and at most one recv. It returns false on a timeout, an error or the end of the
  // stream, leaving pending_ unchanged.
  if (::poll(&pfd, 1, ms) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string RawConnection::readExactly(size_t n) {
  while (pending_.size() < n) {
    // Each wait allows 30 s. On a timeout or close, "" comes back and whatever was buffered stays
    // in pending_.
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
    // 17 is the length of "\r\ncontent-length:", so strtoul starts at the value and skips any
    // blanks. With head set, or with no such header, no body is read.
    length = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
  }
  return headerBlock + readExactly(length);
}

std::optional<std::string> RawConnection::readUntilClosed(std::chrono::milliseconds guard) {
  // Bytes already buffered count as received.
  std::string out = std::move(pending_);
  pending_.clear();
  const auto deadline = std::chrono::steady_clock::now() + guard;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{fd_, POLLIN, 0};
    // A poll timeout loops back to the deadline check.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // An orderly close and a reset both end the stream and return what was read; a deadline or any
    // other error drops it.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return out;
    if (n < 0) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
}

int RawConnection::localPort() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

bool RawConnection::readable(int ms) const {
  // Buffered bytes count as readable without touching the socket.
  if (!pending_.empty()) return true;
  pollfd pfd{fd_, POLLIN, 0};
  return ::poll(&pfd, 1, ms) == 1;
}

bool RawConnection::closedByPeer(int ms) {
  pollfd pfd{fd_, POLLIN, 0};
  if (::poll(&pfd, 1, ms) <= 0) return false;
  char c;
  // MSG_PEEK leaves any data in the socket; only a zero-length read, which is the peer's orderly
  // close, gives true.
  return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

}  // namespace testsupport
