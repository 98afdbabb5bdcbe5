// Clients that send slowly against the real binary: a body that trickles in
// below the minimum rate fails once the grace period is over, however short
// its gaps; and at the connection cap, with no connection idle, the one
// whose last bytes came longest ago makes room for a new client.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_connection.h"
#include "support/service_home.h"
#include "support/service_process.h"
#include "support/service_sockets.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RawConnection;
using testsupport::ServiceProcess;
using testsupport::serviceReadAll;
using testsupport::waitUntil;
using Clock = std::chrono::steady_clock;

const std::string kSlowPost =
    "POST /id1/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n";

class SlowSendersE2E : public testsupport::ServiceHomeTest {};

// A byte every 50 ms never leaves the body bound's 60 s without data, yet
// is far below 1 KiB/s: the read fails after the 300 ms grace period.
TEST_F(SlowSendersE2E, ABodyBelowTheMinimumRateFailsAfterTheGracePeriod) {
  ServiceProcess srv(home_, {}, true, {{"OSTREL_HTTP_LIMITS", "body=60s,grace=300ms,rate=1KiB"}});
  ASSERT_TRUE(srv.ready()) << srv.stderrText();
  RawConnection c(static_cast<uint16_t>(srv.port()));
  ASSERT_TRUE(c.send(kSlowPost));
  const auto start = Clock::now();
  while (Clock::now() - start < 10s && !c.readable(50)) {
    if (!c.send("x")) break;
  }
  const std::string reply = c.readUntilClosed(10s).value_or("");
  EXPECT_LT(Clock::now() - start, 5s) << "the body bound is 60 s";
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 ")) << reply;
  EXPECT_NE(reply.find("Failed to read request body - "), std::string::npos) << reply;
  EXPECT_NE(reply.find("i/o timeout"), std::string::npos) << reply;
  EXPECT_TRUE(srv.waitForStderr("Failed to read request body - ")) << srv.stderrText();
}

// Eight connections hold the cap of eight, each part way through a body
// and none idle. A new client is served; the connection whose bytes came
// first is the one closed for it, the latest is left.
TEST_F(SlowSendersE2E, AtTheCapTheSlowestSenderMakesRoom) {
  ServiceProcess srv(home_, {}, true, {{"OSTREL_HTTP_LIMITS", "conns=8,body=60s"}});
  ASSERT_TRUE(srv.ready()) << srv.stderrText();
  // Each one's bytes are taken before the next connects: none is idle when
  // the cap is reached, and their last bytes came in this order.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawConnection>(static_cast<uint16_t>(srv.port())));
    ASSERT_TRUE(slow.back()->send(kSlowPost + "x"));
    const int port = slow.back()->localPort();
    ASSERT_TRUE(waitUntil([&] { return serviceReadAll(srv.port(), port); }, Clock::now() + 10s));
    // The clock that orders them steps in milliseconds.
    std::this_thread::sleep_for(20ms);
  }

  RawConnection fresh(static_cast<uint16_t>(srv.port()));
  ASSERT_TRUE(fresh.send("GET /id1/none HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const auto start = Clock::now();
  const std::string reply = fresh.readResponse();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 ")) << reply;
  // Its body read ends as if its bound had: a reply says so, then the end.
  const auto first = slow.front()->readUntilClosed(5s);
  ASSERT_TRUE(first.has_value()) << "the slowest sender still holds its place";
  EXPECT_NE(first->find("i/o timeout"), std::string::npos) << *first;
  EXPECT_FALSE(slow.back()->readable(200)) << "the latest sender was answered or closed";
}

}  // namespace
