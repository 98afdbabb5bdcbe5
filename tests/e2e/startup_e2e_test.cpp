/*
 * Exercises the real binary's start-up: the order and call sites of the first stdout lines, that
 * nothing is written when the configuration or journal is absent, exit status 1 for a
 * configuration that cannot be loaded or a bad port, and status 2 for option errors and help. It
 * also covers parsing stopping at the first non-option, and the profiling listener's pages. Some
 * tests wait for a ServiceProcess to become ready and then query it; others run the binary to
 * completion with runOstrel to check status and output. Two helpers split output into lines and
 * pull the "file:line" call site out of a levelled line.
 */
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "ostrel/options.h"
#include "support/http_client.h"
#include "support/files.h"
#include "support/service_process.h"

namespace {

using testsupport::runOstrel;
using testsupport::ServiceProcess;
using testsupport::TempDir;

using testsupport::writeFile;

// A trailing newline adds no empty last element, but an empty line in the middle does: "a\n\nb\n"
// gives "a", "", "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// The call site of a levelled line: the base name of the source file and the
// line, "config.cpp:95", read from after the prefix, date and time.
std::string callSite(const std::string& line) {
  // Index 7 skips a prefix such as " WARN: "; the two spaces after it end the date and the time.
  // For " WARN: D T config.cpp:95: msg", start moves 7 → 9 → 11, and ": " after 95 ends the result
  // "config.cpp:95".
  size_t start = 7;
  for (int blank = 0; blank < 2 && start != std::string::npos; blank++) start = line.find(' ', start) + 1;
  size_t end = line.find(": ", start);
  // When no space is found, find gives npos, and npos + 1 wraps to 0, so a start of 0 marks a
  // missing field.
  if (start == 0 || end == std::string::npos) return "";
  return line.substr(start, end - start);
}

// The start-up lines come from the configuration code that determines the
// directories, not from the logger.
void expectConfigCallSite(const std::string& line) {
  std::string site = callSite(line);
  // rfind at position 0 is a starts-with test; the next check requires a line number after the
  // colon.
  EXPECT_EQ(site.rfind("config.cpp:", 0), 0u) << line;
  EXPECT_GT(site.size(), std::string("config.cpp:").size()) << line;
}

TEST(StartupTest, OutputInOrderThenServes) {
  TempDir home;
  ASSERT_EQ(mkdir(home.sub("config").c_str(), 0755), 0);
  // Both listed directories are missing, yet the third line must still print them in order.
  writeFile(home.sub("config/ostrel.json"), R"({"directories":["/nonexistent/a","/nonexistent/b"]})");
  ServiceProcess svc(home.path());
  ASSERT_TRUE(svc.ready()) << svc.stdoutText() << svc.stderrText();
  auto out = lines(svc.stdoutText());
  ASSERT_GE(out.size(), 3u) << svc.stdoutText();
  EXPECT_NE(out[0].find("Application Home Directory: " + home.path()), std::string::npos) << out[0];
  EXPECT_NE(out[1].find("Application Config Directory: " + home.path() + "/config"), std::string::npos);
  expectConfigCallSite(out[0]);
  expectConfigCallSite(out[1]);
  // The expected text has two spaces after the colon, matched exactly.
  EXPECT_EQ(out[2], "Directories containing vaultcases:  [/nonexistent/a /nonexistent/b]");
  EXPECT_EQ(svc.stderrText().find("Failed to load known transactions"), std::string::npos);

  auto res = testsupport::httpRequest("GET", svc.url("/"));
  EXPECT_EQ(res.status, 404);
  struct stat st {};
  // stat failing shows the journal was not created.
  EXPECT_NE(stat(home.sub("knownTransactions.json").c_str(), &st), 0) << "nothing written at start-up";
}

TEST(StartupTest, NoConfigFileServesEmptyAndCreatesNothing) {
  TempDir home;
  ServiceProcess svc(home.path());
  ASSERT_TRUE(svc.ready()) << svc.stdoutText() << svc.stderrText();
  EXPECT_NE(svc.stdoutText().find("Directories containing vaultcases:  []\n"), std::string::npos);
  struct stat st {};
  // With no configuration, neither the config directory nor the file is created.
  EXPECT_NE(stat(home.sub("config/ostrel.json").c_str(), &st), 0);
}

TEST(StartupTest, ConfigInTheWayOfADirectoryCountsAsAbsent) {
  TempDir home;
  // A file named config blocks the directory: the service warns, continues with no directories,
  // and all three first lines still come from the configuration code.
  writeFile(home.sub("config"), "a file where the directory should be");
  ServiceProcess svc(home.path());
  ASSERT_TRUE(svc.ready()) << svc.stdoutText() << svc.stderrText();
  auto out = lines(svc.stdoutText());
  ASSERT_GE(out.size(), 3u) << svc.stdoutText();
  EXPECT_EQ(out[0].rfind(" WARN: ", 0), 0u) << out[0];
  EXPECT_NE(out[0].find(": Failed to create configuration directory: "), std::string::npos) << out[0];
  for (int i = 0; i < 3; i++) expectConfigCallSite(out[i]);
  EXPECT_NE(svc.stdoutText().find("Directories containing vaultcases:  []\n"), std::string::npos);
}

TEST(StartupTest, UnloadableConfigEndsWithStatus1) {
  struct Case {
    std::string name;
    std::string content;  // "" with isDir: make a directory
    bool isDir;
  };
  const std::vector<Case> cases = {
      {"array", "[1]", false},
      {"not JSON", "directories: /srv", false},
      {"empty", "", false},
      {"a directory", "", true},
  };
  for (const auto& c : cases) {
    TempDir home;
    ASSERT_EQ(mkdir(home.sub("config").c_str(), 0755), 0);
    if (c.isDir) {
      ASSERT_EQ(mkdir(home.sub("config/ostrel.json").c_str(), 0755), 0);
    } else {
      writeFile(home.sub("config/ostrel.json"), c.content);
    }
    // A free port is passed so that the exit comes from the configuration, not the listener.
    auto r = runOstrel({"-port=" + std::to_string(testsupport::freePort())}, {{"HALVEX_HOME", home.path()}});
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out << r.err;
    auto out = lines(r.out);
    // Exactly three lines: the home and config directories, then the error with its cause.
    ASSERT_EQ(out.size(), 3u) << c.name << "\n" << r.out;
    EXPECT_EQ(out[2].rfind("Failed to open ostrel.json: ", 0), 0u) << out[2];
    EXPECT_GT(out[2].size(), std::string("Failed to open ostrel.json: ").size()) << "the cause follows";
    EXPECT_EQ(r.out.back(), '\n');
  }
}

TEST(StartupTest, UnreadableJournalIsLoggedAndServiceRuns) {
  TempDir home;
  // A directory where the journal should be makes it unreadable; the service logs that and serves
  // anyway.
  ASSERT_EQ(mkdir(home.sub("knownTransactions.json").c_str(), 0755), 0);
  ServiceProcess svc(home.path());
  ASSERT_TRUE(svc.ready()) << svc.stdoutText() << svc.stderrText();
  std::string err = svc.stderrText();
  const std::string want =
      "[SYSTEM] - Failed to load known transactions from disk.  This may result in stuck/lost transactions: ";
  EXPECT_NE(err.find(want), std::string::npos) << err;
  EXPECT_EQ(testsupport::httpRequest("GET", svc.url("/")).status, 404);
}

TEST(StartupTest, PortOutOfRangeEndsAfterTheScan) {
  TempDir home;
  // 70000 exceeds the port range; the directory scan still prints before the exit with status 1.
  auto r = runOstrel({"-port=70000"}, {{"HALVEX_HOME", home.path()}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Directories containing vaultcases:  []\n"), std::string::npos) << r.out;
}

TEST(StartupTest, OptionErrorsAndHelpEndWithStatus2) {
  TempDir home;
  const testsupport::EnvChanges env = {{"HALVEX_HOME", home.path()}};
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;  // "" for help
  };
  const std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-keepHistory=0"}, "invalid value \"0\" for flag -keepHistory: must be at least 1"},
      {{"-verbose=maybe"}, "invalid boolean value \"maybe\" for -verbose: parse error"},
      {{"--help"}, ""},
  };
  for (const auto& c : cases) {
    // The binary runs under the name "ostrel-under-test", which is also passed to usageText, so
    // the expected usage names the program the same way.
    auto r = runOstrel(c.args, env, "", 30, "ostrel-under-test");
    EXPECT_EQ(r.status, 2) << c.firstLine;
    // The binary prints exactly the summary the option parser builds.
    const std::string usage = ostrel::usageText("ostrel-under-test");
    // Help prints only the usage; each error prints its message line first.
    EXPECT_EQ(r.err, c.firstLine.empty() ? usage : c.firstLine + "\n" + usage);
    // The toolkit's start-up has already run; nothing of the service's.
    EXPECT_EQ(lines(r.out).size(), 2u) << r.out;
    EXPECT_EQ(r.out.find("Directories"), std::string::npos);
  }
}

TEST(StartupTest, ParsingStopsAtTheFirstNonOption) {
  TempDir home;
  int port = testsupport::freePort();
  // "run" stops parsing: -x after it is never looked at.
  ServiceProcess svc(home.path(), {"run", "-x", "-port=" + std::to_string(port)});
  ASSERT_TRUE(svc.ready()) << svc.stderrText();
  EXPECT_EQ(testsupport::httpRequest("GET", svc.url("/")).status, 404);
}

TEST(StartupTest, ProfilingListener) {
  TempDir home;
  // The cmdline check below fixes the order: the port argument first, then -pprof with the chosen
  // port, then -verbose.
  ServiceProcess svc(home.path(), {testsupport::kPprofOnFreePort, "-verbose"});
  ASSERT_TRUE(svc.ready()) << svc.stderrText();
  const int pp = svc.pprofPort();
  const std::string base = "http://127.0.0.1:" + std::to_string(pp);

  auto index = testsupport::httpRequest("GET", base + "/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  for (const char* page : {"cmdline", "profile", "symbol", "trace"}) {
    EXPECT_NE(index.body.find(std::string("href=\"") + page + "\""), std::string::npos) << page;
  }
  // Every address: IPv6 loopback too.
  EXPECT_EQ(testsupport::httpRequest("GET", "http://[::1]:" + std::to_string(pp) + "/debug/pprof/").status, 200);

  auto cmdline = testsupport::httpRequest("GET", base + "/debug/pprof/cmdline");
  // Arguments are separated by NUL, with none after the last.
  EXPECT_EQ(cmdline.body, std::string(OSTREL_BINARY) + '\0' + "-port=" + std::to_string(svc.port()) + '\0' +
                              "-pprof=" + std::to_string(pp) + '\0' + "-verbose");

  // A GET of the symbol page reports its count, exactly "num_symbols: 1\n".
  EXPECT_EQ(testsupport::httpRequest("GET", base + "/debug/pprof/symbol").body, "num_symbols: 1\n");
  auto sym = testsupport::httpRequest("POST", base + "/debug/pprof/symbol", "0x0+0x1");
  EXPECT_EQ(sym.status, 200);

  auto trace = testsupport::httpRequest("GET", base + "/debug/pprof/trace");
  EXPECT_EQ(trace.status, 200);
  EXPECT_NE(trace.body.find("threads: "), std::string::npos) << trace.body;

  auto profile = testsupport::httpRequest("GET", base + "/debug/pprof/profile?seconds=1");
  // 501 is accepted for builds without CPU profiling.
  EXPECT_TRUE(profile.status == 200 || profile.status == 501) << profile.status;
  if (profile.status == 200) {
    EXPECT_FALSE(profile.body.empty());
  }

  // The profiling listener serves only its /debug/pprof/ pages.
  EXPECT_EQ(testsupport::httpRequest("GET", base + "/version").status, 404) << "only profiling pages";
  // The service itself answers on its own port only.
  EXPECT_EQ(testsupport::httpRequest("GET", svc.url("/debug/pprof/")).status, 404);
}

TEST(StartupTest, ProfilingListenerFailureIsSilent) {
  TempDir home;
  // -pprof=-1 makes the profiling listener fail; the service still serves and writes nothing to
  // stderr.
  ServiceProcess svc(home.path(), {"-pprof=-1"});
  ASSERT_TRUE(svc.ready()) << svc.stderrText();
  EXPECT_EQ(testsupport::httpRequest("GET", svc.url("/")).status, 404);
  EXPECT_EQ(svc.stderrText(), "");
}

}  // namespace
