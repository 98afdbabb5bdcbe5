// A plain TCP client to the loopback address, so tests control exactly
// which bytes arrive and when: for requests a regular client cannot send.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace testsupport {

class RawConnection {
 public:
  // Connects to 127.0.0.1 (or ::1 for AF_INET6); see connected().
  explicit RawConnection(uint16_t port, int family = AF_INET);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `bytes`; false when the connection failed first.
  bool send(const std::string& bytes);
  // Reads one response: status line and headers, then Content-Length bytes
  // of body (none for `head`). "" when the connection ended first.
  std::string readResponse(bool head = false);
  // Reads exactly `n` bytes ("" on failure).
  std::string readExactly(size_t n);
  // Everything the peer sends until it closes the connection; nullopt when
  // it is still open after `guard` (only a failing test waits that long).
  std::optional<std::string> readUntilClosed(
      std::chrono::milliseconds guard = std::chrono::seconds(30));
  // Whether the peer closed the connection (waits up to `ms`).
  bool closedByPeer(int ms = 5000);
  // Whether bytes or the end wait to be read (waits up to `ms`).
  bool readable(int ms) const;
  // This end's port.
  int localPort() const;
  void close();

 private:
  int fd_ = -1;
  std::string pending_;
  bool fill(int ms);
};

}  // namespace testsupport
