// A connected socket as a synchronous Asio stream whose waits for the peer
// can be bounded, so a stalled peer fails a read or a write with timed_out
// instead of holding its thread for ever.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace hxutil {

// Reads and writes go straight to the descriptor, which stays blocking. An
// unbounded direction blocks in the call; a bounded one tries without
// waiting first and then waits for the socket at most its bound, so data
// that is already there costs one system call. A read fills the first
// non-empty buffer it is given; a write gathers them all. The socket does
// not own the descriptor. One thread at a time.
class TimedSocket {
 public:
  using error_code = boost::system::error_code;
  static constexpr int kNoBound = -1;

  explicit TimedSocket(int fd, int readWaitMs = kNoBound, int writeWaitMs = kNoBound)
      : readWaitMs(readWaitMs), writeWaitMs(writeWaitMs), fd_(fd) {}

  // Milliseconds a read or a write waits for the peer; kNoBound: as long
  // as it takes. Either may change between calls.
  int readWaitMs;
  int writeWaitMs;

  int native_handle() const { return fd_; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    boost::asio::mutable_buffer buf;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      buf = *it;
      if (buf.size() > 0) break;
    }
    if (buf.size() == 0) return 0;
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), readWaitMs >= 0 ? MSG_DONTWAIT : 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (!waitAfterFailure(errno, POLLIN, readWaitMs, ec)) return 0;
    }
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    iovec iov[kMaxGather];
    size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < kMaxGather; ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() > 0) iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    for (;;) {
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | (writeWaitMs >= 0 ? MSG_DONTWAIT : 0));
      if (n >= 0) return static_cast<size_t>(n);
      if (!waitAfterFailure(errno, POLLOUT, writeWaitMs, ec)) return 0;
    }
  }

  // The throwing forms Asio's stream concepts ask for.
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    return orThrow(read_some(buffers, ec), ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    error_code ec;
    return orThrow(write_some(buffers, ec), ec);
  }

 private:
  static constexpr size_t kMaxGather = 16;

  static size_t orThrow(size_t n, const error_code& ec) {
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // After a call failed with `err`: true to call again (it was interrupted,
  // or the socket became ready within the bound); false with `ec` set.
  bool waitAfterFailure(int err, short events, int waitMs, error_code& ec) {
    if (err == EINTR) return true;
    if (waitMs < 0 || (err != EAGAIN && err != EWOULDBLOCK)) {
      ec = error_code(err, boost::system::system_category());
      return false;
    }
    pollfd pfd{fd_, events, 0};
    int rc;
    do {
      rc = ::poll(&pfd, 1, waitMs);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      ec = error_code(errno, boost::system::system_category());
      return false;
    }
    if (rc == 0) {
      ec = boost::asio::error::timed_out;
      return false;
    }
    return true;
  }

  int fd_;
};

}  // namespace hxutil
