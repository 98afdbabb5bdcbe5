/*
 * Tests TimedSocket, a blocking stream over a file descriptor that Boost.Asio's free read and
 * write functions accept. The tests cover gathered writes, reads up to EOF, bounded waits that
 * fail with timed_out, and errors carried as system error codes. The optional constructor numbers
 * bound how long reads and writes wait. Each test uses an AF_UNIX socketpair whose destructor
 * closes the ends that are still open.
 */
#include "hxutil/http/timed_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace hxutil {
namespace {

namespace asio = boost::asio;

// A connected pair of stream sockets, closed at the end.
struct SocketPair {
  int fd[2] = {-1, -1};
  // EXPECT rather than ASSERT because a constructor can't return from the test; on failure both
  // ends stay -1 and the destructor closes nothing.
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
};

TEST(TimedSocket, GatheredWriteAndReadsAcrossIt) {
  SocketPair pair;
  TimedSocket writer(pair.fd[0]);
  TimedSocket reader(pair.fd[1], 10'000);
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string body = "hello";
  // The empty middle buffer must be skipped, so the total written is only the two non-empty sizes.
  const std::array<asio::const_buffer, 3> parts{asio::buffer(head), asio::const_buffer(), asio::buffer(body)};
  TimedSocket::error_code ec;
  EXPECT_EQ(asio::write(writer, parts, ec), head.size() + body.size());
  EXPECT_FALSE(ec);
  std::string got(head.size() + body.size(), '\0');
  EXPECT_EQ(asio::read(reader, asio::buffer(got), ec), got.size());
  EXPECT_FALSE(ec);
  EXPECT_EQ(got, head + body);

  ::shutdown(pair.fd[0], SHUT_WR);
  char c;
  EXPECT_EQ(reader.read_some(asio::buffer(&c, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

// A silent peer fails a bounded read, and a peer that reads nothing fails a
// bounded write once the socket's buffers are full; the socket stays usable.
TEST(TimedSocket, BoundedWaitsTimeOut) {
  SocketPair pair;
  TimedSocket sock(pair.fd[0], 20, 20);
  TimedSocket::error_code ec;
  char c;
  EXPECT_EQ(sock.read_some(asio::buffer(&c, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::timed_out);

  // Writes of 64 KiB repeat until the peer's buffers fill and a write waits past its bound; sent >
  // 0 shows the earlier writes went through.
  std::vector<char> block(64u << 10, 'x');
  size_t sent = 0;
  for (;;) {
    size_t n = sock.write_some(asio::buffer(block), ec);
    if (ec) break;
    sent += n;
  }
  EXPECT_EQ(ec, asio::error::timed_out);
  EXPECT_GT(sent, 0u);

  // After both timeouts the socket still works, and the read overload without an error_code throws
  // when it times out with nothing pending.
  ASSERT_EQ(::send(pair.fd[1], "y", 1, 0), 1);
  EXPECT_EQ(sock.read_some(asio::buffer(&c, 1), ec), 1u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(c, 'y');
  EXPECT_THROW(sock.read_some(asio::buffer(&c, 1)), boost::system::system_error);
}

TEST(TimedSocket, FailuresCarryTheSystemError) {
  SocketPair pair;
  TimedSocket sock(pair.fd[0]);
  ::close(pair.fd[1]);
  // Marking the end -1 keeps the destructor from closing it a second time; writing to a socket
  // whose peer has closed yields EPIPE in the system category.
  pair.fd[1] = -1;
  TimedSocket::error_code ec;
  EXPECT_EQ(sock.write_some(asio::buffer(std::string("x")), ec), 0u);
  EXPECT_EQ(ec, TimedSocket::error_code(EPIPE, boost::system::system_category()));
}

}  // namespace
}  // namespace hxutil
