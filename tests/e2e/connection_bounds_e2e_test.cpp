// The connection layer's bounds against the real binary: idle connections
// at the cap and which of them goes, bodies announced and never sent,
// stalled bodies over the memory budget, clients that never read their
// replies, and a profile whose client went away. Every wait has a deadline: against a server without
// these bounds, each test fails by assertion, never by hanging.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/resident_memory.h"
#include "support/service_home.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpClient;
using testsupport::HttpOptions;
using testsupport::HttpResponse;
using testsupport::kResidentMemoryTells;
using testsupport::PeakResident;
using testsupport::residentKiB;
using testsupport::ServiceProcess;
using testsupport::TempDir;
using testsupport::waitUntil;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1u << 20;


// Raises this process's soft descriptor limit to its hard one; whether that
// allows `needed` descriptors.
bool allowDescriptors(rlim_t needed) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  }
  return lim.rlim_cur >= needed;
}

int millisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(left.count(), 0));
}

// A non-blocking TCP connection to 127.0.0.1.
class Conn {
 public:
  Conn(Conn&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Conn& operator=(Conn&&) = delete;
  ~Conn() { close(); }

  // Connects by `deadline` (an invalid Conn when it could not). A receive
  // buffer set here, before the handshake, bounds the window offered.
  static Conn to(int port, Clock::time_point deadline, int receiveBuffer = 0) {
    Conn c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!c.valid()) return c;
    if (receiveBuffer > 0) {
      ::setsockopt(c.fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return c;
    pollfd pfd{c.fd_, POLLOUT, 0};
    int err = errno == EINPROGRESS && ::poll(&pfd, 1, millisLeft(deadline)) == 1 ? 0 : -1;
    socklen_t len = sizeof err;
    if (err == 0) ::getsockopt(c.fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) c.close();
    return c;
  }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // This end's port.
  int localPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  // Whether something (bytes or the end) waits to be read.
  bool readable() const {
    pollfd pfd{fd_, POLLIN, 0};
    return ::poll(&pfd, 1, 0) == 1;
  }

  // Reads until what arrived ends with `tail`, by `deadline`; whether it did.
  bool receiveUntil(const std::string& tail, Clock::time_point deadline) const {
    std::string got;
    char buf[4096];
    while (!got.ends_with(tail)) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
      pollfd pfd{fd_, POLLIN, 0};
      if (n < 0 && ::poll(&pfd, 1, millisLeft(deadline)) == 0) return false;
    }
    return true;
  }

  // Reads until the peer ends the connection (end of stream or reset) or
  // `deadline`: the bytes read, and whether it ended.
  std::pair<size_t, bool> drain(Clock::time_point deadline) const {
    size_t total = 0;
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        total += static_cast<size_t>(n);
        continue;
      }
      if (n == 0 || errno == ECONNRESET) return {total, true};
      if (errno != EAGAIN && errno != EINTR) return {total, false};
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, millisLeft(deadline)) == 0) return {total, false};
    }
  }

 private:
  explicit Conn(int fd) : fd_(fd) {}
  int fd_;
};

// Up to `count` connections: as many as connect before one fails.
std::vector<Conn> connectMany(int port, int count, Clock::time_point deadline) {
  std::vector<Conn> conns;
  for (int i = 0; i < count; ++i) {
    Conn c = Conn::to(port, deadline);
    if (!c.valid()) break;
    conns.push_back(std::move(c));
  }
  return conns;
}

std::vector<int> descriptorsOf(const std::vector<Conn>& conns) {
  std::vector<int> fds;
  for (const auto& c : conns) fds.push_back(c.fd());
  return fds;
}

std::set<int> localPortsOf(const std::vector<Conn>& conns) {
  std::set<int> ports;
  for (const auto& c : conns) ports.insert(c.localPort());
  return ports;
}

// Sends `bytes` on every connection, as far as the service takes them by
// `deadline`, calling `between` after every wait. A connection that fails
// (the service ended it) stops there. The bytes sent in all.
size_t sendEach(const std::vector<int>& fds, const std::string& bytes, Clock::time_point deadline,
                const std::function<void()>& between = [] {}) {
  std::vector<size_t> sent(fds.size(), 0);
  std::vector<bool> done(fds.size(), false);
  size_t total = 0;
  for (;;) {
    std::vector<pollfd> waiting;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (done[i]) continue;
      ssize_t n = ::send(fds[i], bytes.data() + sent[i], bytes.size() - sent[i], MSG_NOSIGNAL);
      if (n > 0) {
        sent[i] += static_cast<size_t>(n);
        total += static_cast<size_t>(n);
      }
      done[i] = sent[i] == bytes.size() || (n < 0 && errno != EAGAIN && errno != EINTR);
      if (!done[i]) waiting.push_back({fds[i], POLLOUT, 0});
    }
    if (waiting.empty() || Clock::now() >= deadline) return total;
    ::poll(waiting.data(), waiting.size(), std::min(millisLeft(deadline), 50));
    between();
  }
}

std::string updateHead(const std::string& path, size_t contentLength) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(contentLength) + "\r\n\r\n";
}

HttpResponse request(const std::string& method, const std::string& url, long timeoutSeconds,
                     const std::string& body = "") {
  HttpClient client;
  HttpOptions options;
  options.timeoutSeconds = timeoutSeconds;
  return client.request(method, url, body, {}, options);
}

std::string procPath(pid_t pid, const std::string& name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

// The far ends' ports of the connections to `servicePort` the process holds
// open: the inodes the kernel's TCP tables give them (0 until accepted)
// among the sockets behind its descriptors.
std::set<int> heldClientPorts(pid_t pid, int servicePort) {
  std::set<std::string> held;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(procPath(pid, "fd"), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code linkErr;
    held.insert(std::filesystem::read_symlink(it->path(), linkErr).string());
  }
  auto port = [](const std::string& address) {
    size_t colon = address.rfind(':');
    return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1), nullptr, 16);
  };
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      const bool listening = state == "0A";
      if (port(local) == servicePort && !listening && inode != "0" &&
          held.count("socket:[" + inode + "]") > 0) {
        ports.insert(port(remote));
      }
    }
  }
  return ports;
}

// How many of the connections from `clientPorts` the process holds open.
size_t heldConnections(pid_t pid, int servicePort, const std::set<int>& clientPorts) {
  size_t count = 0;
  for (int p : heldClientPorts(pid, servicePort)) count += clientPorts.count(p);
  return count;
}

class ConnectionBoundsE2E : public testsupport::ServiceHomeTest {
 protected:
  void SetUp() override {
    ServiceHomeTest::SetUp();
    if (!allowDescriptors(1024)) GTEST_SKIP() << "fewer than 1024 descriptors allowed";
  }
};

// With its descriptors nearly all held by connections that send nothing,
// the service closes the one idle longest to admit a new client, well
// before any idle bound.
TEST_F(ConnectionBoundsE2E, IdleConnectionsAtTheCapMakeRoomForANewClient) {
  constexpr rlim_t kServiceFiles = 256;
  constexpr int kIdle = 300;
  ServiceProcess srv(home_, {}, true, {{"OSTREL_HTTP_LIMITS", "idle=60s"}}, kServiceFiles);
  ASSERT_TRUE(srv.ready()) << srv.stderrText();

  std::vector<Conn> idle = connectMany(srv.port(), kIdle, Clock::now() + 10s);
  ASSERT_EQ(idle.size(), static_cast<size_t>(kIdle));

  auto r = request("GET", srv.url("/orders"), 10);
  EXPECT_EQ(r.status, 400) << r.error;
  EXPECT_EQ(r.body, "Missing 'VaultcasePath' header for request\n");
}

// Connections going idle one after another, more of them than there are
// I/O threads, so that the first one's thread holds newer ones too: the
// newcomer that reaches the cap closes the first, and only the first.
TEST_F(ConnectionBoundsE2E, TheConnectionIdleLongestIsClosedAtTheCap) {
  constexpr int kIdle = 19;  // more than the most I/O threads (16)
  ServiceProcess srv(home_, {}, true, {{"OSTREL_HTTP_LIMITS", "conns=" + std::to_string(kIdle + 1)}});
  ASSERT_TRUE(srv.ready()) << srv.stderrText();
  const std::string get = "GET /id1/orders HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string notFound = "No data found for context 'orders'\n";
  std::vector<Conn> idle;
  for (int i = 0; i < kIdle; ++i) {
    Conn c = Conn::to(srv.port(), Clock::now() + 10s);
    ASSERT_TRUE(c.valid()) << i;
    // Answered: the connection is idle from the reply on.
    ASSERT_EQ(sendEach({c.fd()}, get, Clock::now() + 10s), get.size()) << i;
    ASSERT_TRUE(c.receiveUntil(notFound, Clock::now() + 10s)) << i;
    idle.push_back(std::move(c));
    // Idle ages come from a coarse clock: the first leads by many of its steps.
    if (i == 0) std::this_thread::sleep_for(100ms);
  }
  // Nothing but these is held (the start-up probe has gone).
  const std::set<int> ports = localPortsOf(idle);
  ASSERT_TRUE(waitUntil([&] { return heldClientPorts(srv.pid(), srv.port()) == ports; }, Clock::now() + 10s));

  Conn newcomer = Conn::to(srv.port(), Clock::now() + 10s);
  ASSERT_TRUE(newcomer.valid());
  EXPECT_TRUE(idle.front().drain(Clock::now() + 5s).second) << "the connection idle longest is still open";
  ASSERT_EQ(sendEach({newcomer.fd()}, get, Clock::now() + 10s), get.size());
  EXPECT_TRUE(newcomer.receiveUntil(notFound, Clock::now() + 10s));
  for (size_t i = 1; i < idle.size(); ++i) {
    EXPECT_FALSE(idle[i].readable()) << "connection " << i << " was closed";
  }
}

// Heads announcing the largest body, then silence: memory is taken for
// bytes that arrive, not for bytes announced.
TEST_F(ConnectionBoundsE2E, AnnouncedBodiesThatNeverComeCostLittleMemory) {
  if (!kResidentMemoryTells) GTEST_SKIP() << "resident memory is the sanitizer's";
  constexpr int kClients = 200;
  ServiceProcess srv(home_);
  ASSERT_TRUE(srv.ready()) << srv.stderrText();
  ASSERT_EQ(request("POST", srv.url("/id1/big"), 10, "warm").status, 200);
  const long before = residentKiB(srv.pid());

  std::vector<Conn> conns = connectMany(srv.port(), kClients, Clock::now() + 10s);
  ASSERT_EQ(conns.size(), static_cast<size_t>(kClients));
  const std::string head = updateHead("/id1/big", 64 * kMiB);
  ASSERT_EQ(sendEach(descriptorsOf(conns), head, Clock::now() + 10s), kClients * head.size());
  const std::set<int> ports = localPortsOf(conns);
  ASSERT_TRUE(waitUntil([&] { return heldConnections(srv.pid(), srv.port(), ports) == kClients; },
                        Clock::now() + 10s))
      << "the service holds " << heldConnections(srv.pid(), srv.port(), ports) << " of them";

  PeakResident peak{srv.pid()};
  peak.watchFor(2s);
  EXPECT_LT(peak.kib - before, static_cast<long>(32 * 1024))
      << "resident memory grew from " << before << " KiB to " << peak.kib << " KiB";
}

// Bodies that stall after 4 MiB each, together far over the budget: memory
// stays near the budget, and once they time out a small update goes
// through.
TEST_F(ConnectionBoundsE2E, StalledBodiesOverTheBudgetLeaveRoomForASmallUpdate) {
  constexpr int kClients = 40;
  ServiceProcess srv(home_, {}, true, {{"OSTREL_HTTP_LIMITS", "budget=32MiB,body=2s"}});
  ASSERT_TRUE(srv.ready()) << srv.stderrText();
  ASSERT_EQ(request("POST", srv.url("/id1/orders"), 10, "warm").status, 200);
  const long before = residentKiB(srv.pid());

  std::vector<Conn> conns = connectMany(srv.port(), kClients, Clock::now() + 10s);
  ASSERT_EQ(conns.size(), static_cast<size_t>(kClients));
  PeakResident peak{srv.pid()};
  const std::string stalled = updateHead("/id1/orders", 48 * kMiB) + std::string(4 * kMiB, 's');
  size_t sent = sendEach(descriptorsOf(conns), stalled, Clock::now() + 6s, [&] { peak.sample(); });
  peak.watchFor(2s);
  if (kResidentMemoryTells) {
    EXPECT_LT(peak.kib - before, static_cast<long>(96 * 1024))
        << "resident memory grew from " << before << " KiB to " << peak.kib << " KiB; "
        << sent / kMiB << " MiB sent";
  }

  const std::string small(1024, 'k');
  auto r = request("POST", srv.url("/id1/orders"), 15, small);
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  r = request("GET", srv.url("/id1/orders"), 10);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_TRUE(r.body == small) << r.body.size() << " bytes came back";
}

// A client that asks for a large context and never reads: the reply stops
// making progress, and the service drops the connection.
TEST_F(ConnectionBoundsE2E, AReplyNobodyReadsIsDropped) {
  ServiceProcess srv(home_, {}, true, {{"OSTREL_HTTP_LIMITS", "reply=1s"}});
  ASSERT_TRUE(srv.ready()) << srv.stderrText();
  const size_t kContextBytes = 32 * kMiB;
  ASSERT_EQ(request("POST", srv.url("/id1/large"), 30, std::string(kContextBytes, 'L')).status, 200);

  Conn c = Conn::to(srv.port(), Clock::now() + 10s, 4096);
  ASSERT_TRUE(c.valid());
  const std::string get = "GET /id1/large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(sendEach({c.fd()}, get, Clock::now() + 10s), get.size());
  const std::set<int> port = {c.localPort()};
  // The reply has begun (or already ended): the service took the request.
  // Its being held is not waited for, as the reply bound may end it first.
  ASSERT_TRUE(waitUntil([&] { return c.readable(); }, Clock::now() + 10s));

  ASSERT_TRUE(waitUntil([&] { return heldConnections(srv.pid(), srv.port(), port) == 0; },
                        Clock::now() + 15s))
      << "the service still holds the connection after 15 s";
  auto [received, ended] = c.drain(Clock::now() + 15s);
  EXPECT_TRUE(ended) << received << " bytes read";
  EXPECT_LT(received, kContextBytes);
}

// Replies larger than the whole budget, dropped unread: their bytes come
// back to the budget, so a body that arrives after its head (which needs
// room there) is still received.
TEST_F(ConnectionBoundsE2E, DroppedRepliesGiveTheirBytesBack) {
  const size_t kContextBytes = 8 * kMiB;
  ASSERT_NO_FATAL_FAILURE(storeFirst({{"/id1/large", std::string(kContextBytes, 'L')}}));
  ServiceProcess srv(home_, {}, true, {{"OSTREL_HTTP_LIMITS", "budget=1MiB,reply=500ms,body=2s"}});
  ASSERT_TRUE(srv.ready()) << srv.stderrText();
  std::vector<Conn> readers;
  for (int i = 0; i < 2; ++i) readers.push_back(Conn::to(srv.port(), Clock::now() + 10s, 4096));
  const std::string get = "GET /id1/large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const auto& c : readers) {
    ASSERT_TRUE(c.valid());
    ASSERT_EQ(sendEach({c.fd()}, get, Clock::now() + 10s), get.size());
  }
  const std::set<int> ports = localPortsOf(readers);
  auto held = [&] { return heldConnections(srv.pid(), srv.port(), ports); };
  // Both replies have begun, or already ended under their short bound.
  ASSERT_TRUE(waitUntil([&] { return readers[0].readable() && readers[1].readable(); },
                        Clock::now() + 10s));
  ASSERT_TRUE(waitUntil([&] { return held() == 0; }, Clock::now() + 15s))
      << "the service still holds the replies after 15 s";

  auto r = request("POST", srv.url("/id1/orders"), 15, std::string(256 * 1024, 'b'));
  EXPECT_EQ(r.status, 200) << r.body << r.error;
}

// A profile as long as the clock allows, whose client leaves: the profiler
// is free again for the next one.
TEST_F(ConnectionBoundsE2E, AnAbandonedEndlessProfileFreesTheProfiler) {
  TempDir profiles;
  ServiceProcess srv(home_, {testsupport::kPprofOnFreePort}, true, {{"TMPDIR", profiles.path()}});
  ASSERT_TRUE(srv.ready()) << srv.stderrText();
  {
    Conn c = Conn::to(srv.pprofPort(), Clock::now() + 10s);
    ASSERT_TRUE(c.valid());
    const std::string get =
        "GET /debug/pprof/profile?seconds=9223372036854775807 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(sendEach({c.fd()}, get, Clock::now() + 10s), get.size());
    // The profile is under way once its file exists; a build without the
    // profiler answers at once instead.
    waitUntil(
        [&] {
          std::error_code ec;
          return !std::filesystem::is_empty(profiles.path(), ec) || c.readable();
        },
        Clock::now() + 5s);
  }

  // The abandoned profile notices within moments; until then the profiler
  // is busy.
  auto r = request("GET", srv.pprofUrl("/debug/pprof/profile?seconds=1"), 10);
  for (auto until = Clock::now() + 10s; r.status == 500 && Clock::now() < until;) {
    r = request("GET", srv.pprofUrl("/debug/pprof/profile?seconds=1"), 10);
  }
  if (r.status == 501) GTEST_SKIP() << "CPU profiling is not available in this build";
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  EXPECT_FALSE(r.body.empty());
}

}  // namespace
