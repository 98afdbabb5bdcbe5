// Many requests pipelined behind a large head, against the real binary:
// every one is answered, and the service survives (a connection's requests
// already read once ran each inside the last, so a long run of them grew
// one thread's stack until it overflowed).
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/raw_connection.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RawConnection;
using testsupport::ServiceProcess;
using testsupport::TempDir;

TEST(PipeliningE2E, AFloodOfPipelinedRequestsIsAnsweredWhole) {
  TempDir tmp;
  const std::string home = tmp.sub("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ServiceProcess srv(home);
  ASSERT_TRUE(srv.ready()) << srv.stderrText();

  // The large head leaves the connection a large read buffer, so each read
  // takes thousands of the small requests behind it.
  std::string head = "GET /none HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 15; ++i) head += "X-Pad" + std::to_string(i) + ": " + std::string(60000, 'p') + "\r\n";
  head += "\r\n";
  constexpr int kRequests = 20000;
  const std::string small = "GET /none HTTP/1.1\r\nHost: a\r\n\r\n";
  std::string all = head;
  for (int i = 0; i < kRequests; ++i) all += small;

  RawConnection c(static_cast<uint16_t>(srv.port()));
  ASSERT_TRUE(c.send(all));
  int answered = 0;
  for (; answered < kRequests + 1; ++answered) {
    const std::string reply = c.readResponse();
    if (!reply.starts_with("HTTP/1.1 400 ")) break;  // no VaultcasePath header
  }
  EXPECT_EQ(answered, kRequests + 1);
  EXPECT_TRUE(srv.running());
  EXPECT_EQ(testsupport::httpRequest("GET", srv.url("/none")).status, 400);
}

}  // namespace
