#include "hxutil/log.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

using testsupport::TempDir;

// A stream on which every write(2) arrives as one record, so a test can see
// exactly what each write held.
class RecordStream {
 public:
  RecordStream() {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) != 0) std::abort();
    int size = 1 << 20;
    ::setsockopt(fds_[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~RecordStream() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int writeFd() const { return fds_[1]; }
  // Waits for `n` records.
  std::vector<std::string> take(size_t n) {
    std::vector<std::string> out;
    char buf[1 << 16];
    while (out.size() < n) {
      ssize_t got = ::recv(fds_[0], buf, sizeof buf, 0);
      if (got <= 0) break;
      out.emplace_back(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // All records written so far.
  std::vector<std::string> records() {
    std::vector<std::string> out;
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::recv(fds_[0], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fds_[2];
};

// Points the four loggers at streams of their own for one test.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hxutil::DebugLogger().setFd(debug.writeFd());
    hxutil::InfoLogger().setFd(info.writeFd());
    hxutil::ErrorLogger().setFd(error.writeFd());
    hxutil::WarnLogger().setFd(warn.writeFd());
    hxutil::SetLogLevel(hxutil::LevelInfo);
  }
  void TearDown() override {
    hxutil::DebugLogger().setFd(STDOUT_FILENO);
    hxutil::InfoLogger().setFd(STDOUT_FILENO);
    hxutil::ErrorLogger().setFd(STDERR_FILENO);
    hxutil::WarnLogger().setFd(STDOUT_FILENO);
    hxutil::SetLogLevel(hxutil::LevelInfo);
  }
  RecordStream debug, info, error, warn;
};

// Prefix, date, time with microseconds, call site, message.
std::string linePattern(const std::string& prefix, int line, const std::string& message) {
  return "^" + prefix + R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} log_test\.cpp:)" +
         std::to_string(line) + ": " + message + "$";
}

TEST_F(LogTest, LineLayoutAndCallSite) {
  const int line = __LINE__ + 1;
  hxutil::LogInfo("hello %v 100% %s");
  hxutil::LogWarning("careful\n");
  hxutil::LogError("two\nlines");
  auto infos = info.records();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(std::regex_match(infos[0], std::regex(linePattern(" INFO: ", line, "hello %v 100% %s\n"))))
      << infos[0];
  auto warns = warn.records();
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(std::regex_match(warns[0], std::regex(linePattern(" WARN: ", line + 1, "careful\n"))))
      << warns[0];
  auto errors = error.records();
  ASSERT_EQ(errors.size(), 1u);  // one write, spanning two output lines
  EXPECT_TRUE(std::regex_match(errors[0], std::regex(linePattern("ERROR: ", line + 2, "two\nlines\n"))))
      << errors[0];

  // The local date and time of the line match the clock.
  time_t now = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y/%m/%d", &tm);
  EXPECT_EQ(infos[0].substr(7, 10), day);
}

TEST_F(LogTest, RequestFormsAndLevels) {
  hxutil::Request r;
  r.remoteAddr = "127.0.0.1:5555";
  r.headers.add("tip", "10.0.0.7");
  r.headers.add("TUser", "[bob]");
  r.headers.add("TIP", "second");
  EXPECT_EQ(hxutil::getTrackingStr(r), "[10.0.0.7][[bob]][]");
  EXPECT_EQ(hxutil::getTrackingStr(hxutil::Request{}), "[][][]");

  const int line = __LINE__ + 1;
  hxutil::LogInfoR(r, "GET /x 404");
  hxutil::LogDebugR(r, "GET /y 200");  // below the initial level
  auto infos = info.records();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      infos[0],
      std::regex(linePattern(" INFO: ", line, R"(127\.0\.0\.1:5555 - \[10\.0\.0\.7\]\[\[bob\]\]\[\] - GET /x 404\n)"))))
      << infos[0];
  EXPECT_TRUE(debug.records().empty());

  hxutil::SetLogLevel(hxutil::LevelDebug);
  EXPECT_EQ(hxutil::GetLogLevel(), hxutil::LevelDebug);
  hxutil::LogDebugR(r, "GET /y 200");
  auto debugs = debug.records();
  ASSERT_EQ(debugs.size(), 1u);
  EXPECT_EQ(debugs[0].substr(0, 7), "DEBUG: ");

  hxutil::SetLogLevel(hxutil::LevelError + 1);
  hxutil::LogDebugR(r, "a");
  hxutil::LogInfoR(r, "b");
  hxutil::LogInfo("c");
  hxutil::LogWarning("d");
  hxutil::LogError("e");
  EXPECT_TRUE(debug.records().empty());
  EXPECT_TRUE(info.records().empty());
  EXPECT_TRUE(warn.records().empty());
  EXPECT_TRUE(error.records().empty());
  // The logger itself writes whatever the level (the router's fatal line).
  hxutil::ErrorLogger().output(hxutil::SourceLocation::current(), "fatal");
  EXPECT_EQ(error.records().size(), 1u);
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string msg = "thread " + std::to_string(t) + " " + std::string(200, 'x');
      for (int i = 0; i < kLines; ++i) hxutil::LogInfo(msg);
    });
  }
  // Read while they write: the stream's buffer is smaller than the lines.
  std::vector<std::string> all = info.take(kThreads * kLines);
  for (auto& th : threads) th.join();
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& rec : all) {
    ASSERT_EQ(rec.substr(0, 7), " INFO: ");
    ASSERT_EQ(rec.back(), '\n');
    ASSERT_EQ(rec.find('\n'), rec.size() - 1);
  }
}

// Runs the toolkit start-up in a child process (it is process-wide) and
// returns what it wrote on standard output and standard error.
struct InitRun {
  std::string out, err;
};

InitRun runInit(const char* home, const std::string& cwd, bool removeCwd = false) {
  TempDir io;
  std::string outPath = io / "out", errPath = io / "err";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (home) ::setenv("HALVEX_HOME", home, 1);
    else ::unsetenv("HALVEX_HOME");
    if (::chdir(cwd.c_str()) != 0) ::_exit(3);
    if (removeCwd && ::rmdir(cwd.c_str()) != 0) ::_exit(4);
    FILE* o = std::freopen(outPath.c_str(), "w", stdout);
    FILE* e = std::freopen(errPath.c_str(), "w", stderr);
    if (!o || !e) ::_exit(5);
    hxutil::init();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto slurp = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  return {slurp(outPath), slurp(errPath)};
}

// The message parts of the lines, without prefix and time; every line must
// name the configuration code as its call site.
std::vector<std::string> messages(const std::string& text) {
  static const std::regex line(
      R"(^( INFO| WARN|ERROR|DEBUG): \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} config\.cpp:\d+: (.*)$)");
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string l = text.substr(pos, nl - pos);
    std::smatch m;
    if (std::regex_match(l, m, line)) out.push_back(m[1].str() + "|" + m[2].str());
    else out.push_back("UNPARSED|" + l);
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

mode_t modeOf(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(LogInit, HomeAndConfigDirectories) {
  TempDir t;
  mode_t mask = ::umask(0);
  ::umask(mask);
  using V = std::vector<std::string>;

  // Unset or empty: the working directory, absolute.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    TempDir cwd;
    InitRun r = runInit(home, cwd.path());
    EXPECT_EQ(messages(r.out), (V{" INFO|Application Home Directory: " + cwd.path(),
                                  " INFO|Application Config Directory: " + cwd.path() + "/config"}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(modeOf(cwd / "config"), 0700 & ~mask);
  }

  // A home that does not exist yet, given with a trailing "/".
  std::string srv = t / "srv/app/";
  InitRun r = runInit(srv.c_str(), t.path());
  EXPECT_EQ(messages(r.out), (V{" INFO|Application Home Directory: " + srv,
                                " INFO|Application Config Directory: " + t.path() + "/srv/app/config"}));
  EXPECT_EQ(modeOf(t / "srv/app"), 0700 & ~mask);
  EXPECT_EQ(modeOf(t / "srv/app/config"), 0700 & ~mask);

  // ".": a relative configuration directory; an existing home keeps its mode.
  TempDir dot;
  ASSERT_EQ(::chmod(dot.path().c_str(), 0751), 0);
  r = runInit(".", dot.path());
  EXPECT_EQ(messages(r.out), (V{" INFO|Application Home Directory: .",
                                " INFO|Application Config Directory: config"}));
  EXPECT_EQ(modeOf(dot / "config"), 0700 & ~mask);
  EXPECT_EQ(modeOf(dot.path()), 0751u);

  // A file named config in the way: a warning, then both lines.
  TempDir blocked;
  std::ofstream(blocked / "config") << "x";
  r = runInit(blocked.path().c_str(), t.path());
  EXPECT_EQ(messages(r.out),
            (V{" WARN|Failed to create configuration directory: mkdir " + blocked.path() +
                   "/config: not a directory",
               " INFO|Application Home Directory: " + blocked.path(),
               " INFO|Application Config Directory: " + blocked.path() + "/config"}));

  // A working directory that no longer exists.
  std::string gone = t / "gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
  r = runInit(nullptr, gone, /*removeCwd=*/true);
  EXPECT_EQ(messages(r.out),
            (V{" WARN|Unable to get working directory: getwd: no such file or directory",
               " WARN|Failed to create configuration directory: mkdir config: no such file or directory",
               " INFO|Application Home Directory: .",
               " INFO|Application Config Directory: config"}));
}

}  // namespace
