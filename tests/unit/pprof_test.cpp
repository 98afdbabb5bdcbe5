/*
 * Tests the profiling pages in two ways. servePprof is called directly for symbol lookup, the
 * command line, the index, the thread trace, unknown pages and CPU profile start failures.
 * pprofHandler is also served over TCP for keep-alive, dual-stack listening, idle timeouts and the
 * IPv4 fallback. RunningServer owns the server and the thread that runs it. LimitsOverride and
 * TmpdirOverride change process-wide settings and restore them on destruction, so each must be
 * constructed before the server or call it should affect.
 */
#include "ostrel/pprof.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#ifdef OSTREL_HAVE_PROFILER
#include <gperftools/profiler.h>
#endif

#include "hxutil/http/limits.h"
#include "hxutil/http/server.h"
#include "support/raw_connection.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// "%#llx" gives a 0x-prefixed lowercase hex address, the form the symbol page echoes back in its
// reply lines.
std::string hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

TEST(PprofPagesTest, SymbolLookup) {
  const std::vector<std::string> args;
  // A GET with neither query nor body returns only the count line.
  EXPECT_EQ(ostrel::servePprof("GET", "/debug/pprof/symbol", "", "", args).body, "num_symbols: 1\n");

  const std::string own = hex(reinterpret_cast<const void*>(&ostrel::servePprof));
  const std::string libc = hex(reinterpret_cast<const void*>(&std::snprintf));
  // Addresses are separated by '+'. "0x0" and "junk" resolve to nothing, so only two reply lines
  // are expected.
  auto reply = ostrel::servePprof("POST", "/debug/pprof/symbol", "", own + "+0x0+junk+" + libc, args);
  EXPECT_EQ(reply.status, 200);
  // rfind(..., 0) == 0 is a starts-with test: the reply begins with the address followed by the
  // demangled signature.
  EXPECT_EQ(reply.body.rfind(own + " ostrel::servePprof(", 0), 0u) << reply.body;
  EXPECT_NE(reply.body.find("\n" + libc + " "), std::string::npos) << reply.body;
  size_t lines = 0;
  for (char c : reply.body) lines += c == '\n';
  EXPECT_EQ(lines, 2u) << "unknown addresses are skipped";
  // GET with a query looks up the same way.
  auto viaQuery = ostrel::servePprof("GET", "/debug/pprof/symbol", own, "", args);
  EXPECT_EQ(viaQuery.body.rfind(own + " ostrel::servePprof(", 0), 0u) << viaQuery.body;
}

TEST(PprofPagesTest, CmdlineIndexTraceAndUnknownPages) {
  const std::vector<std::string> args{"/bin/ostrel", "-pprof=6060", "a b"};
  // Arguments are separated by NUL with no trailing NUL: 11+1+11+1+3 = 27 bytes. The explicit
  // length is needed because a C string would stop at the first NUL.
  EXPECT_EQ(ostrel::servePprof("GET", "/debug/pprof/cmdline", "", "", args).body,
            std::string("/bin/ostrel\0-pprof=6060\0a b", 27));
  auto index = ostrel::servePprof("GET", "/debug/pprof/", "", "", args);
  EXPECT_EQ(index.contentType, "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("href=\"trace\""), std::string::npos);
  auto trace = ostrel::servePprof("GET", "/debug/pprof/trace", "", "", args);
  EXPECT_EQ(trace.body.rfind("threads: ", 0), 0u) << trace.body;
  // getline drops the newline that /proc/self/comm ends with.
  std::string comm;  // this process's name, as the trace shows each thread's
  std::getline(std::ifstream("/proc/self/comm"), comm);
  EXPECT_NE(trace.body.find(" " + comm + " "), std::string::npos) << trace.body;
  // Only the listed pages are served; heap and anything outside the prefix return 404.
  EXPECT_EQ(ostrel::servePprof("GET", "/debug/pprof/heap", "", "", args).status, 404);
  EXPECT_EQ(ostrel::servePprof("GET", "/", "", "", args).status, 404);
}

using testsupport::RawConnection;

// "Connection: close" makes the server close after replying, which is what lets readUntilClosed
// return.
const std::string kIndexRequest = "GET /debug/pprof/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// The profiling handler on a server of its own at a free port, serving on a
// thread of its own until the end of the test.
class RunningServer {
 public:
  explicit RunningServer(const ostrel::ListenFn& listenFn = nullptr)
      : server_(ostrel::pprofHandler({"ostrel"})) {
    // Port 0 lets the kernel choose a free port. On error, port_ stays 0 and no thread starts; the
    // destructor still calls Shutdown, and the join is skipped.
    auto [fd, err] = listenFn ? ostrel::listenEveryAddress(0, listenFn) : ostrel::listenEveryAddress(0);
    listenErr_ = err;
    if (err) return;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // The {"ostrel"} arguments are what the cmdline page returns, hence the "ostrel" bodies
    // expected below.
    server_.AddListener(fd, ostrel::pprofHandler({"ostrel"}));
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~RunningServer() {
    // Shutdown comes first so that Serve returns and the join can finish.
    server_.Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  const hxutil::Error& listenError() const { return listenErr_; }
  uint16_t port() const { return port_; }

 private:
  hxutil::HttpServer server_;
  hxutil::Error listenErr_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Sets the server bounds for the servers a test starts, and restores them.
class LimitsOverride {
 public:
  // Captures the current limits before replacing them. Declared before a RunningServer, the
  // override is destroyed after it, so the server never sees the restored limits.
  explicit LimitsOverride(const hxutil::HttpLimits& limits) : old_(hxutil::httpLimits()) {
    hxutil::setHttpLimits(limits);
  }
  ~LimitsOverride() { hxutil::setHttpLimits(old_); }

 private:
  hxutil::HttpLimits old_;
};

bool servesIndex(uint16_t port, int family = AF_INET) {
  RawConnection c(port, family);
  if (!c.connected()) return false;
  EXPECT_TRUE(c.send(kIndexRequest));
  auto reply = c.readUntilClosed();
  // True only for a 200 status line and a body containing the index's trace link.
  return reply && reply->rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && reply->find("href=\"trace\"") != std::string::npos;
}

TEST(PprofServerTest, ServesKeepAliveRequestsOnEveryAddress) {
  RunningServer s;
  ASSERT_FALSE(s.listenError()) << s.listenError().text();
  RawConnection c(s.port());
  ASSERT_TRUE(c.connected());
  // Two pipelined requests: the first keeps the connection open and the second asks for it to
  // close.
  EXPECT_TRUE(c.send("GET /debug/pprof/cmdline HTTP/1.1\r\nHost: x\r\n\r\n" + kIndexRequest));
  auto replies = c.readUntilClosed();
  ASSERT_TRUE(replies);
  EXPECT_EQ(replies->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *replies;
  // The cmdline body "ostrel" followed directly by the second status line shows that the first
  // reply ended exactly at its length and the connection stayed open.
  EXPECT_NE(replies->find("\r\n\r\nostrelHTTP/1.1 200 OK\r\n"), std::string::npos) << *replies;
  RawConnection probe6(s.port(), AF_INET6);
  // The IPv6 check runs only when the host accepts an IPv6 connection.
  if (probe6.connected()) {
    EXPECT_TRUE(servesIndex(s.port(), AF_INET6));
  }
}

TEST(PprofServerTest, IdleConnectionsAreClosed) {
  hxutil::HttpLimits limits;
  // Each phase times out after 50ms, so every case closes quickly.
  limits.idle = limits.head = limits.body = 50ms;
  LimitsOverride bounds(limits);
  RunningServer s;
  ASSERT_FALSE(s.listenError()) << s.listenError().text();
  const struct {
    const char* what;
    std::string sent;
    std::string reply;  // what arrives before the close
  } cases[] = {
      {"nothing sent", "", ""},
      {"half a head", "GET /debug/pprof/ HTTP/1.1\r\nHost:", ""},
      {"half a body", "POST /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0x1",
       ": i/o timeout\n"},
      {"idle after a reply", "GET /debug/pprof/cmdline HTTP/1.1\r\nHost: x\r\n\r\n", "ostrel"},
  };
  for (const auto& c : cases) {
    RawConnection client(s.port());
    ASSERT_TRUE(client.connected()) << c.what;
    if (!c.sent.empty()) {
      EXPECT_TRUE(client.send(c.sent)) << c.what;
    }
    auto got = client.readUntilClosed();
    ASSERT_TRUE(got) << c.what << ": still open";
    // Compares only the tail of what arrived; min avoids an out-of-range substr when less arrived
    // than expected. A half body ends with an error reply ending ": i/o timeout\n".
    EXPECT_EQ(got->substr(got->size() - std::min(got->size(), c.reply.size())), c.reply) << c.what;
    if (c.reply.empty()) {
      EXPECT_EQ(*got, "") << c.what;
    }
  }
}

TEST(PprofServerTest, FallsBackToIpv4OnlyWithoutIpv6) {
  const struct {
    int v6Error;
    bool listens;
  } cases[] = {
      {EAFNOSUPPORT, true},
      {EADDRNOTAVAIL, true},
      {EADDRINUSE, false},  // taken: IPv4 would be no way round it
  };
  for (const auto& c : cases) {
    // Makes IPv6 fail with the case's errno while IPv4 really listens. EAFNOSUPPORT and
    // EADDRNOTAVAIL lead to IPv4 only, and EADDRINUSE is returned to the caller.
    auto listenFn = [&c](int family, uint16_t port) -> hxutil::Result<int> {
      if (family == AF_INET6) return {-1, hxutil::Error::withCode(c.v6Error, "no IPv6")};
      return ostrel::listenAnyAddress(family, port);
    };
    RunningServer s(listenFn);
    if (!c.listens) {
      EXPECT_EQ(s.listenError().code(), c.v6Error);
      continue;
    }
    ASSERT_FALSE(s.listenError()) << c.v6Error << ": " << s.listenError().text();
    EXPECT_TRUE(servesIndex(s.port())) << c.v6Error;
  }
}

// Restores TMPDIR when the test ends.
class TmpdirOverride {
 public:
  explicit TmpdirOverride(const std::string& value) {
    // optional tells an unset TMPDIR from an empty one, so the destructor can unset it rather than
    // set it to "".
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~TmpdirOverride() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(PprofProfileTest, StartFailuresNameTheirCause) {
#ifndef OSTREL_HAVE_PROFILER
  GTEST_SKIP() << "CPU profiling is not available in this build";
#else
  const std::vector<std::string> args;
  testsupport::TempDir tmp;
  {
    // TMPDIR names a directory that does not exist, so creating the profile's temporary directory
    // there fails with ENOENT.
    TmpdirOverride missing(tmp.sub("gone"));
    auto reply = ostrel::servePprof("GET", "/debug/pprof/profile", "seconds=1", "", args);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "Could not enable CPU profiling: mkdtemp " + tmp.sub("gone") +
                              "/ostrel-cpu-XXXXXX: no such file or directory\n");
  }
  TmpdirOverride here(tmp.path());
  // ProfilerStart returns nonzero on success. While this profile runs, the page must report the
  // profiler as busy; it is stopped right after the reply.
  ASSERT_NE(ProfilerStart(tmp.sub("other.prof").c_str()), 0);
  auto reply = ostrel::servePprof("GET", "/debug/pprof/profile", "seconds=1", "", args);
  ProfilerStop();
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Could not enable CPU profiling: profiler already in use\n");
#endif
}

}  // namespace
