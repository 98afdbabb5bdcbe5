#include "ostrel/pprof.h"

#include <cstdio>

#include <gtest/gtest.h>

namespace {

std::string hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

TEST(PprofPagesTest, SymbolLookup) {
  const std::vector<std::string> args;
  EXPECT_EQ(ostrel::servePprof("GET", "/debug/pprof/symbol", "", "", args).body, "num_symbols: 1\n");

  const std::string own = hex(reinterpret_cast<const void*>(&ostrel::servePprof));
  const std::string libc = hex(reinterpret_cast<const void*>(&std::snprintf));
  auto reply = ostrel::servePprof("POST", "/debug/pprof/symbol", "", own + "+0x0+junk+" + libc, args);
  EXPECT_EQ(reply.status, 200);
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
  EXPECT_EQ(ostrel::servePprof("GET", "/debug/pprof/cmdline", "", "", args).body,
            std::string("/bin/ostrel\0-pprof=6060\0a b", 27));
  auto index = ostrel::servePprof("GET", "/debug/pprof/", "", "", args);
  EXPECT_EQ(index.contentType, "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("href=\"trace\""), std::string::npos);
  auto trace = ostrel::servePprof("GET", "/debug/pprof/trace", "", "", args);
  EXPECT_EQ(trace.body.rfind("threads: ", 0), 0u) << trace.body;
  EXPECT_NE(trace.body.find("pprof_test"), std::string::npos) << trace.body;
  EXPECT_EQ(ostrel::servePprof("GET", "/debug/pprof/heap", "", "", args).status, 404);
  EXPECT_EQ(ostrel::servePprof("GET", "/", "", "", args).status, 404);
}

}  // namespace
