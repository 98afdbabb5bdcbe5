#include "support/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/files.h"
#include "support/http_client.h"

extern char** environ;

namespace testsupport {

namespace {

int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Everything the child needs, prepared before fork so the child only makes
// async-signal-safe calls.
struct ChildSetup {
  std::vector<std::string> argvStore;
  std::vector<std::string> envStore;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string exe = OSTREL_BINARY;
  std::string cwd;
  int outFd = -1;
  int errFd = -1;
  int nullFd = -1;
  rlim_t openFileLimit = 0;  // 0: inherited

  void build(const std::string& argv0, const std::vector<std::string>& args, const EnvChanges& env) {
    argvStore.push_back(argv0);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      bool changed = false;
      for (const auto& [k, v] : env) changed = changed || k == name;
      if (!changed) envStore.push_back(entry);
    }
    for (const auto& [k, v] : env) {
      if (v) envStore.push_back(k + "=" + *v);
    }
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

pid_t spawn(ChildSetup& child) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Child.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (!child.cwd.empty() && chdir(child.cwd.c_str()) != 0) _exit(126);
  if (child.openFileLimit > 0) {
    rlimit lim{child.openFileLimit, child.openFileLimit};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(125);
  }
  dup2(child.nullFd, STDIN_FILENO);
  dup2(child.outFd, STDOUT_FILENO);
  dup2(child.errFd, STDERR_FILENO);
  execve(child.exe.c_str(), child.argv.data(), child.envp.data());
  _exit(127);
}

bool portAccepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

int openCapture(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0600);
}

enum class Listener { kLoopback, kEveryAddress };

// Binds `port` (0: any) the way the service's listener will: with
// SO_REUSEADDR, on 127.0.0.1 or on every address (the dual-stack IPv6
// wildcard, or IPv4's where there is no IPv6). The port bound, or 0.
int bindLikeListener(Listener how, int port) {
  int family = how == Listener::kLoopback ? AF_INET : AF_INET6;
  for (;;) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    int zero = 0;
    sockaddr_storage addr{};
    socklen_t len = 0;
    bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
    if (family == AF_INET6) {
      ok = ok && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) == 0;
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(how == Listener::kLoopback ? INADDR_LOOPBACK : INADDR_ANY);
      a->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a;
    }
    ok = ok && bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    int e = errno;
    int bound = 0;
    if (ok && getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      bound = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    }
    if (fd >= 0) close(fd);
    if (ok) return bound;
    bool noDualStack = e == EAFNOSUPPORT || e == EPFNOSUPPORT || e == EPROTONOSUPPORT ||
                       e == EADDRNOTAVAIL || e == ENOPROTOOPT;
    if (family != AF_INET6 || !noDualStack) return 0;
    family = AF_INET;  // the listener falls back the same way
  }
}

// The range the system takes local ports of outgoing connections from.
std::pair<int, int> ephemeralRange() {
  int low = 32768;
  int high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  return {low, high};
}

// A port `how` can bind now. Outgoing connections take their local ports
// from the ephemeral range and leave them in TIME_WAIT for a minute, on any
// local address: right after a benchmark a port there that 127.0.0.1 can
// bind may still be refused to a wildcard listener, and any port there may
// be taken by a connection before the service binds it. So the port is
// drawn outside that range when one there binds.
int choosePort(Listener how) {
  thread_local std::mt19937 rng{std::random_device{}()};
  auto [low, high] = ephemeralRange();
  const int below = std::max(low - 1024, 0);  // ports 1024 .. low-1
  const int above = std::max(65535 - high, 0);  // ports high+1 .. 65535
  if (below + above > 0) {
    std::uniform_int_distribution<int> pick(0, below + above - 1);
    for (int attempt = 0; attempt < 64; ++attempt) {
      int n = pick(rng);
      int port = n < below ? 1024 + n : high + 1 + (n - below);
      if (bindLikeListener(how, port) == port) return port;
    }
  }
  int port = bindLikeListener(how, 0);
  if (port == 0) throw std::runtime_error("no free port");
  return port;
}

}  // namespace

int freePort() { return choosePort(Listener::kLoopback); }

int freeProfilingPort() { return choosePort(Listener::kEveryAddress); }

RunResult runOstrel(const std::vector<std::string>& args, const EnvChanges& env, const std::string& cwd,
                    int timeoutSeconds, const std::string& argv0) {
  TempDir capture;
  ChildSetup child;
  child.build(argv0, args, env);
  child.cwd = cwd;
  child.outFd = openCapture(capture.sub("stdout"));
  child.errFd = openCapture(capture.sub("stderr"));
  child.nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  RunResult result;
  pid_t pid = spawn(child);
  close(child.outFd);
  close(child.errFd);
  close(child.nullFd);
  if (pid < 0) return result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int raw = 0;
  bool done = false;
  while (!done) {
    pid_t r = waitpid(pid, &raw, WNOHANG);
    if (r == pid) {
      done = true;
      result.status = decodeStatus(raw);
    } else if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &raw, 0);
      done = true;
      result.status = -1;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  result.out = slurp(capture.sub("stdout"));
  result.err = slurp(capture.sub("stderr"));
  return result;
}

ServiceProcess::ServiceProcess(std::string home, std::vector<std::string> extraArgs, bool waitReady,
                               EnvChanges env, rlim_t openFileLimit)
    : home_(std::move(home)), openFileLimit_(openFileLimit) {
  env.emplace_back("HALVEX_HOME", home_);
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!start(extraArgs, env)) throw std::runtime_error("could not start " + std::string(OSTREL_BINARY));
    if (!waitReady) return;
    if (awaitListeners()) {
      ready_ = true;
      return;
    }
    if (profilingMissing_) {
      // Its port was taken after it was chosen: start again on others.
      ::kill(pid_, SIGKILL);
      reap(true);
      continue;
    }
    if (running()) return;  // slow start: let the test decide
    std::string err = stderrText();
    bool portTaken = err.find("address already in use") != std::string::npos ||
                     err.find("Address already in use") != std::string::npos;
    if (!portTaken) return;  // ended for its own reasons: the test inspects it
  }
}

// Whether both listeners came up (at most 10 s); profilingMissing_ says
// whether the service port did while the profiling one did not.
bool ServiceProcess::awaitListeners() {
  profilingMissing_ = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (portAccepts(port_)) {
      // Make sure it is our child that listens, not a stranger.
      if (!running()) return false;
      // The profiling listener is set up before the service port listens.
      profilingMissing_ = pprofPort_ != 0 && !profilingAnswers();
      return !profilingMissing_;
    }
    if (!running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Whether our child answers on the profiling port: its command line is ours.
bool ServiceProcess::profilingAnswers() const {
  std::string expected = OSTREL_BINARY;
  for (const auto& a : args_) expected += '\0' + a;
  HttpClient client;
  HttpOptions options;
  options.timeoutSeconds = 10;
  auto r = client.request("GET", pprofUrl("/debug/pprof/cmdline"), "", {}, options);
  return r.status == 200 && r.body == expected;
}

bool ServiceProcess::start(const std::vector<std::string>& extraArgs, const EnvChanges& env) {
  port_ = freePort();
  pprofPort_ = 0;
  args_ = {"-port=" + std::to_string(port_)};
  for (const auto& a : extraArgs) {
    if (a != kPprofOnFreePort) {
      args_.push_back(a);
      continue;
    }
    do {
      pprofPort_ = freeProfilingPort();
    } while (pprofPort_ == port_);
    args_.push_back("-pprof=" + std::to_string(pprofPort_));
  }
  ChildSetup child;
  child.build(OSTREL_BINARY, args_, env);
  child.openFileLimit = openFileLimit_;
  child.outFd = openCapture(captureDir_.sub("stdout"));
  child.errFd = openCapture(captureDir_.sub("stderr"));
  child.nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = spawn(child);
  close(child.outFd);
  close(child.errFd);
  close(child.nullFd);
  if (pid_ < 0) return false;
  reaped_ = false;
  status_ = -1;
  return true;
}

ServiceProcess::~ServiceProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
}

std::string ServiceProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string ServiceProcess::pprofUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(pprofPort_) + path;
}

std::string ServiceProcess::stdoutText() const { return slurp(captureDir_.sub("stdout")); }
std::string ServiceProcess::stderrText() const { return slurp(captureDir_.sub("stderr")); }

static bool waitForText(const ServiceProcess& p, bool out, const std::string& needle, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::string text = out ? p.stdoutText() : p.stderrText();
    if (text.find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ServiceProcess::waitForStdout(const std::string& needle, int timeoutMs) const {
  return waitForText(*this, true, needle, timeoutMs);
}
bool ServiceProcess::waitForStderr(const std::string& needle, int timeoutMs) const {
  return waitForText(*this, false, needle, timeoutMs);
}

void ServiceProcess::kill(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

bool ServiceProcess::reap(bool block) {
  if (reaped_) return true;
  int raw = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped_ = true;
    status_ = decodeStatus(raw);
    return true;
  }
  return false;
}

int ServiceProcess::wait() {
  reap(true);
  return status_;
}

bool ServiceProcess::running() { return !reap(false); }

}  // namespace testsupport
