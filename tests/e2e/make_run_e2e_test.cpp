// `make run` in front of the real service: however make is stopped, the
// service ends with it and leaves its port and its home's lock free.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/raw_connection.h"
#include "support/service_process.h"
#include "support/wait_until.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testsupport::RawConnection;
using testsupport::TempDir;
using testsupport::waitUntil;

// The checkout, from this file's place in it (tests/e2e/).
const fs::path kCheckout = fs::path(__FILE__).parent_path().parent_path().parent_path();

std::chrono::steady_clock::time_point in(int seconds) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

bool listening(int port) { return RawConnection(static_cast<uint16_t>(port)).connected(); }

bool lockHeld(const std::string& home) {
  int fd = open((home + "/ostrel.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return held;
}

// `make run` from the checkout's Makefile, in a directory where the release
// binary is the one under test (-o: not rebuilt) and scripts/ is the
// checkout's. make leads a process group of its own, with the signals it
// handles at their defaults whatever the test runner ignores.
class MakeRun {
 public:
  MakeRun(const std::string& home, int port) {
    fs::create_directories(fs::path(work_.path()) / "build/release");
    fs::create_symlink(OSTREL_BINARY, fs::path(work_.path()) / "build/release/ostrel");
    fs::create_directory_symlink(kCheckout / "scripts", fs::path(work_.path()) / "scripts");
    std::vector<std::string> args = {"make",
                                     "--no-print-directory",
                                     "-f",
                                     (kCheckout / "Makefile").string(),
                                     "-C",
                                     work_.path(),
                                     "-o",
                                     "build/release/ostrel",
                                     "run",
                                     "ARGS=-port=" + std::to_string(port),
                                     "HALVEX_HOME=" + home};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Not a sub-make of whatever runs the tests.
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("MAKEFLAGS=", 0) != 0 && entry.rfind("MFLAGS=", 0) != 0 &&
          entry.rfind("MAKELEVEL=", 0) != 0)
        envp.push_back(*e);
    }
    envp.push_back(nullptr);
    const std::string output = work_.sub("output");
    pid_ = fork();
    if (pid_ != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setpgid(0, 0);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) signal(sig, SIG_DFL);
    int nullIn = open("/dev/null", O_RDONLY);
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(nullIn, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execvpe("make", argv.data(), envp.data());
    _exit(127);
  }
  ~MakeRun() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);  // whatever of the group outlived a failed test
    if (!reaped_) waitpid(pid_, nullptr, 0);
  }
  MakeRun(const MakeRun&) = delete;
  MakeRun& operator=(const MakeRun&) = delete;

  pid_t pid() const { return pid_; }
  bool ended() {
    reaped_ = reaped_ || waitpid(pid_, nullptr, WNOHANG) == pid_;
    return reaped_;
  }
  std::string output() const { return testsupport::slurp(work_.sub("output")); }

 private:
  TempDir work_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST(MakeRunE2E, StoppingMakeStopsTheService) {
  ASSERT_TRUE(fs::exists(kCheckout / "Makefile")) << kCheckout;
  struct Case {
    const char* how;
    int sig;
    bool group;  // to make's process group, as a terminal's Ctrl-C
  };
  const Case cases[] = {
      {"SIGTERM to make", SIGTERM, false}, {"SIGINT to make", SIGINT, false},
      {"SIGHUP to make", SIGHUP, false},   {"SIGKILL to make", SIGKILL, false},
      {"Ctrl-C", SIGINT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    TempDir home;
    const int port = testsupport::freePort();
    MakeRun make(home.path(), port);
    ASSERT_GT(make.pid(), 0);
    ASSERT_TRUE(waitUntil([&] { return make.ended() || (listening(port) && lockHeld(home.path())); }, in(60)));
    ASSERT_FALSE(make.ended()) << make.output();

    kill(c.group ? -make.pid() : make.pid(), c.sig);
    const bool stopped =
        waitUntil([&] { return make.ended() && !listening(port) && !lockHeld(home.path()); }, in(15));
    EXPECT_TRUE(stopped) << (make.ended() ? "" : "make still runs; ")
                         << (listening(port) ? "the port is still served; " : "")
                         << (lockHeld(home.path()) ? "the home is still locked; " : "") << "make's output:\n"
                         << make.output();
  }
}

}  // namespace
