// The connection layer's time bounds against the real binary, each set far
// from the others so that a connection cut by the wrong one shows: the head
// bound on first and later requests of a connection, the idle bound between
// requests, the body bound on a stalled body; and a pipelined request that
// must not wait for any of them.

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/raw_connection.h"
#include "support/service_home.h"
#include "support/service_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RawConnection;
using testsupport::ServiceProcess;
using Clock = std::chrono::steady_clock;

// Far apart: a connection cut at one bound where another applies is told
// from a slow machine.
constexpr const char* kLimits = "head=200ms,idle=5s,body=200ms";

const std::string kGet = "GET /id1/orders HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kNotFound = "No data found for context 'orders'\n";

long millisSince(Clock::time_point start) {
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return static_cast<long>(took.count());
}

bool answered(const std::string& reply) {
  return reply.rfind("HTTP/1.1 404 ", 0) == 0 && reply.ends_with("\r\n\r\n" + kNotFound);
}

class ConnectionDeadlinesE2E : public testsupport::ServiceHomeTest {};

// A connection with no request under way waits for the idle bound, new or
// after a reply; a head once begun must be whole within the head bound, on
// the first request of a connection as on a later one.
TEST_F(ConnectionDeadlinesE2E, IdleConnectionsOutliveTheHeadBoundAndHalfHeadsDoNot) {
  ServiceProcess srv(home_, {}, true, {{"OSTREL_HTTP_LIMITS", kLimits}});
  ASSERT_TRUE(srv.ready()) << srv.stderrText();
  const struct {
    const char* what;
    bool replyFirst;  // one request answered before
    std::string then;
  } cases[] = {
      {"silent new connection", false, ""},
      {"silent after a reply", true, ""},
      {"half a head on a new connection", false, "GET /id1/orders HTTP/1.1\r\nHost:"},
      {"half a head after a reply", true, "GET /id1/orders HTTP/1.1\r\nHost:"},
  };
  for (const auto& c : cases) {
    RawConnection conn(static_cast<uint16_t>(srv.port()));
    ASSERT_TRUE(conn.connected()) << c.what;
    if (c.replyFirst) {
      ASSERT_TRUE(conn.send(kGet)) << c.what;
      ASSERT_TRUE(answered(conn.readResponse())) << c.what;
    }
    if (c.then.empty()) {
      EXPECT_FALSE(conn.closedByPeer(1000)) << c.what << ": closed within 1 s";
      ASSERT_TRUE(conn.send(kGet)) << c.what;
      EXPECT_TRUE(answered(conn.readResponse())) << c.what;
      continue;
    }
    const auto sent = Clock::now();
    ASSERT_TRUE(conn.send(c.then)) << c.what;
    std::optional<std::string> got = conn.readUntilClosed(15s);
    ASSERT_TRUE(got) << c.what << ": still open after 15 s";
    EXPECT_EQ(*got, "") << c.what;
    EXPECT_LT(millisSince(sent), 1500) << c.what << ": closed after " << millisSince(sent) << " ms";
  }
}

// A body that stops coming fails at the body bound, and the route's failure
// still reaches the client.
TEST_F(ConnectionDeadlinesE2E, AStalledBodyFailsAtTheBodyBound) {
  ServiceProcess srv(home_, {}, true, {{"OSTREL_HTTP_LIMITS", kLimits}});
  ASSERT_TRUE(srv.ready()) << srv.stderrText();
  RawConnection conn(static_cast<uint16_t>(srv.port()));
  ASSERT_TRUE(conn.connected());
  const auto sent = Clock::now();
  ASSERT_TRUE(conn.send("POST /id1/orders HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n"
                        "0123456789"));
  const std::string reply = conn.readResponse();
  const long took = millisSince(sent);
  EXPECT_EQ(reply.rfind("HTTP/1.1 500 ", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\n\r\nFailed to read request body - "), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with(": i/o timeout\n")) << reply;
  EXPECT_LT(took, 1500) << "the failure came after " << took << " ms";
}

// A head larger than the connection's first read, with the next request in
// the same write: the second is answered from what was already read.
TEST_F(ConnectionDeadlinesE2E, APipelinedRequestAfterALargeHeadIsAnsweredAtOnce) {
  ServiceProcess srv(home_, {}, true, {{"OSTREL_HTTP_LIMITS", kLimits}});
  ASSERT_TRUE(srv.ready()) << srv.stderrText();
  RawConnection conn(static_cast<uint16_t>(srv.port()));
  ASSERT_TRUE(conn.connected());
  const std::string largeGet =
      "GET /id1/orders HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(10 * 1024, 'p') + "\r\n\r\n";
  const auto sent = Clock::now();
  ASSERT_TRUE(conn.send(largeGet + kGet));
  EXPECT_TRUE(answered(conn.readResponse())) << "the first request";
  EXPECT_TRUE(answered(conn.readResponse())) << "the second request, after " << millisSince(sent) << " ms";
  EXPECT_LT(millisSince(sent), 1500);
}

}  // namespace
