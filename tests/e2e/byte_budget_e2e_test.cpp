// The byte budget against the real binary: a body that finds no room waits
// for it, unread, and is answered, never reset; a body larger than the whole
// budget is received when it is the only one under way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::httpRequest;
using testsupport::ServiceProcess;
using testsupport::TempDir;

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
  // The reply has begun (or the connection ended): something to read.
  bool replyBegun(int ms) const {
    pollfd pfd{fd_, POLLIN, 0};
    return ::poll(&pfd, 1, ms) == 1;
  }

 private:
  int fd_;
  bool sent_ = false;
};

class ByteBudgetE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.sub("home");
    const std::string vcs = tmp_.sub("vcs");
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((home_ + "/config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(vcs.c_str(), 0755), 0);
    for (const char* vc : {"one", "two"}) {
      ASSERT_EQ(::mkdir((vcs + "/" + vc).c_str(), 0755), 0);
      ASSERT_EQ(::mkdir((vcs + "/" + vc + "/metadata2").c_str(), 0700), 0);
      std::ofstream(vcs + "/" + vc + "/metadata2/id") << (std::string("id-") + vc);
    }
    std::ofstream(home_ + "/config/ostrel.json") << R"({"directories":[")" + vcs + R"("]})";
  }

  TempDir tmp_;
  std::string home_;
};

TEST_F(ByteBudgetE2E, ABodyLargerThanTheWholeBudgetIsReceivedWhenAlone) {
  ServiceProcess srv(home_, {}, true, {{"OSTREL_HTTP_LIMITS", "budget=1MiB"}});
  ASSERT_TRUE(srv.ready()) << srv.stderrText();
  const std::string body(3 * kMiB, 'a');
  auto r = httpRequest("POST", srv.url("/id-one/big"), body);
  ASSERT_EQ(r.status, 200) << r.error << r.body;
  EXPECT_EQ(httpRequest("GET", srv.url("/id-one/big")).body, body);
}

// Replies nobody reads hold more than the budget; a body that arrives after
// its head then waits for room, and is received once the reply bound has
// dropped them. The wait is longer than the minimum rate's grace period,
// and does not count against the body.
TEST_F(ByteBudgetE2E, ABodyWaitsForRoomThatUnreadRepliesHold) {
  const size_t kContextBytes = 6 * kMiB;
  {
    ServiceProcess writer(home_);
    ASSERT_TRUE(writer.ready()) << writer.stderrText();
    ASSERT_EQ(httpRequest("POST", writer.url("/id-one/large"), std::string(kContextBytes, 'L')).status,
              200);
  }
  ServiceProcess srv(home_, {}, true, {{"OSTREL_HTTP_LIMITS", "budget=8MiB,reply=1s,grace=300ms,rate=1MiB"}});
  ASSERT_TRUE(srv.ready()) << srv.stderrText();

  std::vector<std::unique_ptr<SilentReader>> readers;
  for (int i = 0; i < 2; ++i) {
    readers.push_back(std::make_unique<SilentReader>(srv.port(), "/id-one/large"));
    ASSERT_TRUE(readers.back()->sent());
  }
  for (auto& c : readers) ASSERT_TRUE(c->replyBegun(10000));
  // A moment for the service to find their sockets full and hold the rest.
  // The body must be answered either way; without the moment it may find
  // room at once, and the test then proves less, never fails.
  std::this_thread::sleep_for(100ms);

  auto r = httpRequest("POST", srv.url("/id-two/orders"), std::string(100 * 1024, 'b'),
                       {{"Expect:", ""}});
  EXPECT_EQ(r.status, 200) << r.error << r.body;
  EXPECT_EQ(httpRequest("GET", srv.url("/id-two/orders")).body.size(), 100u * 1024);
}

}  // namespace
