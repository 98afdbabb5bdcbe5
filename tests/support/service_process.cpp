#include "support/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/files.h"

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

}  // namespace

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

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
                               EnvChanges env)
    : home_(std::move(home)) {
  env.emplace_back("HALVEX_HOME", home_);
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!start(extraArgs, env)) throw std::runtime_error("could not start " + std::string(OSTREL_BINARY));
    if (!waitReady) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (portAccepts(port_)) {
        // Make sure it is our child that listens, not a stranger.
        if (running()) {
          ready_ = true;
          return;
        }
        break;
      }
      if (!running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (running()) return;  // slow start: let the test decide
    std::string err = stderrText();
    bool portTaken = err.find("address already in use") != std::string::npos ||
                     err.find("Address already in use") != std::string::npos;
    if (!portTaken) return;  // ended for its own reasons: the test inspects it
  }
}

bool ServiceProcess::start(const std::vector<std::string>& extraArgs, const EnvChanges& env) {
  port_ = freePort();
  std::vector<std::string> args{"-port=" + std::to_string(port_)};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  ChildSetup child;
  child.build(OSTREL_BINARY, args, env);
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
