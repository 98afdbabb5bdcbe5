#include "support/hostile_actor.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace testsupport {
namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kRoleVar = "OSTREL_HOSTILE_ROLE";
constexpr const char* kArgsVar = "OSTREL_HOSTILE_ARGS";      // arguments, one a line
constexpr const char* kParentVar = "OSTREL_HOSTILE_PARENT";  // the test's pid
// The actor tells the test it is under way by one byte on this descriptor.
constexpr int kReadyFd = 3;
// An actor whose test is gone for any reason still ends by itself.
constexpr time_t kLifetimeSeconds = 30;
constexpr int kStartWaitMs = 10000;

// ---- The actor's side: plain system calls only, before main has run. ----

time_t monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

void sayStarted() {
  (void)!write(kReadyFd, "x", 1);
  close(kReadyFd);
}

void complain(const char* what, const std::string& path, int err) {
  fprintf(stderr, "hostile actor: %s %s: %s\n", what, path.c_str(), strerror(err));
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int swapLinks(const std::vector<std::string>& args) {
  if (args.size() < 3) return 2;
  const std::string& victim = args[0];
  const std::string spare = args[1] + "/l";
  const std::vector<std::string> names(args.begin() + 2, args.end());
  struct stat v;
  if (lstat(victim.c_str(), &v) != 0) {
    complain("lstat", victim, errno);
    return 2;
  }
  // The link is made ahead, so that a name seen taken is answered by one
  // rename.
  auto makeSpare = [&] {
    unlink(spare.c_str());
    return link(victim.c_str(), spare.c_str()) == 0;
  };
  bool haveSpare = makeSpare();
  if (!haveSpare) {
    complain("link", victim, errno);
    return 2;
  }
  sayStarted();
  const time_t end = monotonicSeconds() + kLifetimeSeconds;
  while (monotonicSeconds() < end) {
    for (const std::string& name : names) {
      if (!haveSpare) haveSpare = makeSpare();
      struct stat st;
      if (!haveSpare || lstat(name.c_str(), &st) != 0 || sameFile(st, v)) continue;
      if (rename(spare.c_str(), name.c_str()) == 0) haveSpare = false;
    }
  }
  return 0;
}

int exchangeEntries(const std::vector<std::string>& args) {
  if (args.size() != 2) return 2;
  const char* a = args[0].c_str();
  const char* b = args[1].c_str();
  if (renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0) {
    const int err = errno;
    complain("exchange", args[0] + " " + args[1], err);
    return 2;
  }
  sayStarted();
  const time_t end = monotonicSeconds() + kLifetimeSeconds;
  while (monotonicSeconds() < end) (void)renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
  return 0;
}

std::vector<std::string> splitLines(const char* text) {
  std::vector<std::string> out;
  if (text == nullptr || *text == '\0') return out;
  std::string s(text);
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Runs in whatever executable links this file, before any of its static
// objects is made (so an actor never starts what a test file sets up at
// load time) and long before main: with the role variable set the process
// is an actor and ends here; without it nothing happens.
__attribute__((constructor(101))) void runActorIfAsked() {
  const char* role = getenv(kRoleVar);
  if (role == nullptr) return;
  // setpriv asks for the signal too; asked again here so that it holds
  // whatever order setpriv applies its settings in. A test already gone
  // leaves another parent behind.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const char* parent = getenv(kParentVar);
  if (parent == nullptr || getppid() != static_cast<pid_t>(atol(parent))) _exit(3);
  if (getuid() != kHostileUid || geteuid() != kHostileUid) {
    fprintf(stderr, "hostile actor: runs as uid %d, not %d\n", static_cast<int>(geteuid()),
            static_cast<int>(kHostileUid));
    _exit(3);
  }
  const std::vector<std::string> args = splitLines(getenv(kArgsVar));
  int rc = 2;
  if (strcmp(role, "swap-link") == 0) {
    rc = swapLinks(args);
  } else if (strcmp(role, "exchange") == 0) {
    rc = exchangeEntries(args);
  } else {
    fprintf(stderr, "hostile actor: no role %s\n", role);
  }
  _exit(rc);
}

// ---- The test's side. ----

std::string selfExecutable() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// Whether every directory on the way to `path` lets others through and the
// file lets others read and run it: what the owner needs to run it again.
bool othersMayRun(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  struct stat st;
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (stat(path.substr(0, slash).c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IROTH | S_IXOTH)) == (S_IROTH | S_IXOTH);
}

std::vector<std::string> setprivPrefix() {
  return {kSetpriv, "--reuid=" + std::to_string(kHostileUid),
          "--regid=" + std::to_string(kHostileGid), "--clear-groups", "--pdeathsig=KILL", "--"};
}

// argv and envp of a child, prepared before fork so that the child only
// makes async-signal-safe calls.
struct ChildArgs {
  std::vector<std::string> argStore;
  std::vector<std::string> envStore;
  std::vector<char*> argv;
  std::vector<char*> envp;

  ChildArgs(std::vector<std::string> args, const std::vector<std::string>& extraEnv)
      : argStore(std::move(args)) {
    for (char** e = environ; *e != nullptr; ++e) {
      if (strncmp(*e, "OSTREL_HOSTILE_", 15) != 0) envStore.emplace_back(*e);
    }
    envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

void reap(pid_t pid, int* status) {
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string hostileActorUnavailable() {
  if (geteuid() != 0) return "needs root, to act as uid 65534 against a service running as root";
  if (access(kSetpriv, X_OK) != 0) return std::string("needs ") + kSetpriv;
  const std::string exe = selfExecutable();
  if (!othersMayRun(exe)) return "uid 65534 cannot run " + exe + " (a directory on the way is closed)";
  return {};
}

HostileActor::HostileActor(std::string role, std::vector<std::string> args) {
  if (!hostileActorUnavailable().empty()) return;
  std::string joined;
  for (const std::string& a : args) {
    if (a.find('\n') != std::string::npos) return;
    if (!joined.empty()) joined += '\n';
    joined += a;
  }
  std::vector<std::string> argv = setprivPrefix();
  argv.push_back(selfExecutable());
  ChildArgs child(std::move(argv), {std::string(kRoleVar) + "=" + role,
                                    std::string(kArgsVar) + "=" + joined,
                                    std::string(kParentVar) + "=" + std::to_string(getpid())});
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (ready[1] == kReadyFd) {
      fcntl(kReadyFd, F_SETFD, 0);
    } else if (dup2(ready[1], kReadyFd) < 0) {
      _exit(127);
    }
    execve(kSetpriv, child.argv.data(), child.envp.data());
    _exit(127);
  }
  close(ready[1]);
  if (pid_ > 0) {
    pollfd pfd{ready[0], POLLIN, 0};
    int rc;
    do {
      rc = poll(&pfd, 1, kStartWaitMs);
    } while (rc < 0 && errno == EINTR);
    char byte = 0;
    started_ = rc == 1 && read(ready[0], &byte, 1) == 1;
  }
  close(ready[0]);
}

HostileActor::~HostileActor() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  reap(pid_, &status);
}

int runAsOwner(const std::vector<std::string>& argv) {
  if (!hostileActorUnavailable().empty() || argv.empty()) return -1;
  std::vector<std::string> all = setprivPrefix();
  all.insert(all.end(), argv.begin(), argv.end());
  ChildArgs child(std::move(all), {});
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execve(kSetpriv, child.argv.data(), child.envp.data());
    _exit(127);
  }
  int status = 0;
  reap(pid, &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
