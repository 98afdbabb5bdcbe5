// The byte budget against the real binary: a body that finds no room waits
// for it, unread, and is answered, never reset; a body larger than the whole
// budget is received when it is the only one under way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/raw_connection.h"
#include "support/resident_memory.h"
#include "support/service_home.h"
#include "support/service_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::httpRequest;
using testsupport::ServiceProcess;

constexpr size_t kMiB = size_t{1} << 20;

// A client that sends one GET and never reads: its small receive window
// leaves the reply waiting in the service.
class SilentReader {
 public:
  SilentReader(int port, const std::string& path) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int rcvbuf = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string get = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    sent_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd_, get.data(), get.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(get.size());
  }
  ~SilentReader() { ::close(fd_); }
  SilentReader(const SilentReader&) = delete;
  SilentReader& operator=(const SilentReader&) = delete;

  bool sent() const { return sent_; }
  int fd() const { return fd_; }
  // The reply has begun (or the connection ended): something to read.
  bool replyBegun(int ms) const {
    pollfd pfd{fd_, POLLIN, 0};
    return ::poll(&pfd, 1, ms) == 1;
  }

 private:
  int fd_;
  bool sent_ = false;
};

class ByteBudgetE2E : public testsupport::ServiceHomeTest {
 protected:
  void SetUp() override { useHome({{"one", "id-one"}, {"two", "id-two"}}); }
};

TEST_F(ByteBudgetE2E, ABodyLargerThanTheWholeBudgetIsReceivedWhenAlone) {
  ServiceProcess srv(home_, {}, true, {{"OSTREL_HTTP_LIMITS", "budget=1MiB"}});
  ASSERT_TRUE(srv.ready()) << srv.stderrText();
  const std::string body(3 * kMiB, 'a');
  auto r = httpRequest("POST", srv.url("/id-one/big"), body);
  ASSERT_EQ(r.status, 200) << r.error << r.body;
  EXPECT_EQ(httpRequest("GET", srv.url("/id-one/big")).body, body);
}

// A reply nobody reads holds more than the budget (it was alone when it
// asked for room); a body that arrives after its head then waits for room,
// and is received once the reply bound has dropped the reply. The wait is
// longer than the minimum rate's grace period, and does not count against
// the body.
TEST_F(ByteBudgetE2E, ABodyWaitsForRoomThatAnUnreadReplyHolds) {
  const size_t kContextBytes = 9 * kMiB;
  ASSERT_NO_FATAL_FAILURE(storeFirst({{"/id-one/large", std::string(kContextBytes, 'L')}}));
  ServiceProcess srv(home_, {}, true,
                     {{"OSTREL_HTTP_LIMITS", "budget=8MiB,reply=1s,grace=300ms,rate=1MiB"}});
  ASSERT_TRUE(srv.ready()) << srv.stderrText();

  SilentReader reader(srv.port(), "/id-one/large");
  ASSERT_TRUE(reader.sent());
  ASSERT_TRUE(reader.replyBegun(10000));

  auto r = httpRequest("POST", srv.url("/id-two/orders"), std::string(100 * 1024, 'b'),
                       {{"Expect:", ""}});
  EXPECT_EQ(r.status, 200) << r.error << r.body;
  EXPECT_EQ(httpRequest("GET", srv.url("/id-two/orders")).body.size(), 100u * 1024);
}

// A reply is charged to the budget before it is built: with one reader
// holding most of the budget (it reads, slowly), a second reader of the
// same large context waits for room, and is answered 503 once the reply
// bound has passed; a small reply needs no room.
TEST_F(ByteBudgetE2E, AReplyWithoutRoomWithinTheReplyBoundIs503) {
  const size_t kContextBytes = 6 * kMiB;
  ASSERT_NO_FATAL_FAILURE(
      storeFirst({{"/id-one/large", std::string(kContextBytes, 'L')}, {"/id-two/small", "s"}}));
  ServiceProcess srv(home_, {}, true, {{"OSTREL_HTTP_LIMITS", "budget=8MiB,reply=1s"}});
  ASSERT_TRUE(srv.ready()) << srv.stderrText();

  SilentReader holder(srv.port(), "/id-one/large");
  ASSERT_TRUE(holder.sent());
  ASSERT_TRUE(holder.replyBegun(10000));
  SilentReader second(srv.port(), "/id-one/large");
  ASSERT_TRUE(second.sent());
  // The holder takes a little at a time, so its reply stays within its
  // bound and keeps its room.
  const auto start = std::chrono::steady_clock::now();
  char buf[4096];
  while (!second.replyBegun(100) && std::chrono::steady_clock::now() - start < 10s) {
    (void)::recv(holder.fd(), buf, sizeof buf, MSG_DONTWAIT);
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  char head[32] = {};
  ASSERT_GT(::recv(second.fd(), head, sizeof head - 1, 0), 0);
  EXPECT_TRUE(std::string(head).starts_with("HTTP/1.1 503 ")) << head;
  EXPECT_GE(waited, 900ms) << "answered before the reply bound";
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(srv.waitForStderr("no room for a reply")) << srv.stderrText();
  EXPECT_EQ(httpRequest("GET", srv.url("/id-two/small")).body, "s");
}

// Replies are charged before they are built: readers that never read hold
// at most the budget between them, whatever their number.
TEST_F(ByteBudgetE2E, UnreadRepliesHoldNoMoreThanTheBudget) {
  if (!testsupport::kResidentMemoryTells) GTEST_SKIP() << "resident memory is the sanitizer's";
  const size_t kContextBytes = 16 * kMiB;
  ServiceProcess srv(home_, {}, true, {{"OSTREL_HTTP_LIMITS", "budget=40MiB"}});
  ASSERT_TRUE(srv.ready()) << srv.stderrText();
  ASSERT_EQ(httpRequest("POST", srv.url("/id-one/large"), std::string(kContextBytes, 'L')).status,
            200);
  const long before = testsupport::residentKiB(srv.pid());

  std::vector<std::unique_ptr<SilentReader>> readers;
  for (int i = 0; i < 12; ++i) {
    readers.push_back(std::make_unique<SilentReader>(srv.port(), "/id-one/large"));
    ASSERT_TRUE(readers.back()->sent());
  }
  // Two replies fit the budget; the others wait for room.
  auto begun = [&] {
    int n = 0;
    for (const auto& r : readers) n += r->replyBegun(0) ? 1 : 0;
    return n;
  };
  const auto start = std::chrono::steady_clock::now();
  while (begun() < 2 && std::chrono::steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(begun(), 2);
  testsupport::PeakResident peak{srv.pid()};
  peak.watchFor(1s);
  // The budget, and the large buffers the process keeps for reuse (64 MiB)
  // with room to spare: twelve replies would hold 192 MiB.
  EXPECT_LT(peak.kib - before, 128 * 1024) << "KiB over " << before;
}

// A request head grows its connection's read buffer only by what the budget
// grants: with an unread reply (larger than the socket's buffers take at
// once) holding the budget, a large head waits for
// room and is answered 503 at the head bound, while a small request, within
// the buffer every connection has, is served.
TEST_F(ByteBudgetE2E, AHeadWithoutRoomWithinTheHeadBoundIs503) {
  ASSERT_NO_FATAL_FAILURE(storeFirst({{"/id-one/large", std::string(16 * kMiB, 'L')}}));
  ServiceProcess srv(home_, {}, true, {{"OSTREL_HTTP_LIMITS", "budget=1MiB,head=1s,reply=10s"}});
  ASSERT_TRUE(srv.ready()) << srv.stderrText();
  SilentReader holder(srv.port(), "/id-one/large");
  ASSERT_TRUE(holder.sent());
  ASSERT_TRUE(holder.replyBegun(10000));

  std::string largeHead = "GET /id-one/x HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 15; ++i) {
    largeHead += "X-Pad" + std::to_string(i) + ": " + std::string(60000, 'p') + "\r\n";
  }
  testsupport::RawConnection large(static_cast<uint16_t>(srv.port()));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(large.send(largeHead + "\r\n"));
  EXPECT_EQ(httpRequest("GET", srv.url("/id-two/none")).status, 404);

  const std::string reply = large.readUntilClosed(10s).value_or("(still open)");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 ")) << reply.substr(0, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(srv.waitForStderr("no room for the request head")) << srv.stderrText();
}

// A chunk-size line longer than a connection's free read buffer grows it
// from the budget; with an unread reply holding the budget, the line waits
// for room and its body read fails at the body bound.
TEST_F(ByteBudgetE2E, ALongChunkLineGrowsTheReadBufferFromTheBudget) {
  ASSERT_NO_FATAL_FAILURE(storeFirst({{"/id-one/large", std::string(16 * kMiB, 'L')}}));
  ServiceProcess srv(home_, {}, true, {{"OSTREL_HTTP_LIMITS", "budget=1MiB,body=1s,reply=10s"}});
  ASSERT_TRUE(srv.ready()) << srv.stderrText();
  const std::string post =
      "POST /id-two/c HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;ext=" + std::string(200 * 1024, 'e') + "\r\nhello\r\n0\r\n\r\n";
  {
    testsupport::RawConnection c(static_cast<uint16_t>(srv.port()));
    ASSERT_TRUE(c.send(post));
    EXPECT_TRUE(c.readResponse().starts_with("HTTP/1.1 200 "));
    EXPECT_EQ(httpRequest("GET", srv.url("/id-two/c")).body, "hello");
  }

  SilentReader holder(srv.port(), "/id-one/large");
  ASSERT_TRUE(holder.sent());
  ASSERT_TRUE(holder.replyBegun(10000));
  testsupport::RawConnection c(static_cast<uint16_t>(srv.port()));
  ASSERT_TRUE(c.send(post));
  const std::string reply = c.readResponse();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 ")) << reply;
  EXPECT_NE(reply.find("i/o timeout"), std::string::npos) << reply;
}

}  // namespace
