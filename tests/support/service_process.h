// Runs the real ostrel binary (OSTREL_BINARY) for end-to-end tests: in a
// temporary home, on a free port, with its standard output and standard
// error captured to files.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace testsupport {

// A TCP port that the service's listener could bind on 127.0.0.1 a moment
// ago, bound the way it binds it; outside the range of local ports of
// outgoing connections when possible.
int freePort();
// The same for the profiling listener, which binds every address.
int freeProfilingPort();

// An argument for ServiceProcess: "-pprof=<port>" with a port from
// freeProfilingPort().
inline constexpr const char* kPprofOnFreePort = "-pprof=<free>";

// Environment changes for a child: a value sets the variable, nullopt
// removes it; everything else is inherited.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct RunResult {
  int status = -1;  // exit status, or 128 + signal; -1 when it could not run or timed out
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the binary to completion: argv = {argv0, args...}. `cwd` empty
// keeps the working directory. A run longer than `timeoutSeconds` is
// killed and reported with status -1.
RunResult runOstrel(const std::vector<std::string>& args, const EnvChanges& env = {},
                    const std::string& cwd = "", int timeoutSeconds = 30,
                    const std::string& argv0 = OSTREL_BINARY);

class ServiceProcess {
 public:
  // Starts OSTREL_BINARY with HALVEX_HOME=home and "-port=<free port>"
  // followed by extraArgs (kPprofOnFreePort among them is replaced). With
  // waitReady, waits (at most 10 s) until the port accepts connections;
  // when the port was taken by someone else in the meantime, or the
  // profiling listener is not the one answering on its port (it drops a
  // failure to bind silently), it starts again on other ports. Without
  // waitReady it returns at once (for runs expected to end by themselves).
  // A non-zero openFileLimit becomes the child's soft and hard
  // RLIMIT_NOFILE before exec.
  explicit ServiceProcess(std::string home, std::vector<std::string> extraArgs = {},
                          bool waitReady = true, EnvChanges env = {}, rlim_t openFileLimit = 0);
  ~ServiceProcess();  // SIGKILL + reap if still running; removes the captures
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int port() const { return port_; }
  // The port that replaced kPprofOnFreePort (0 without it).
  int pprofPort() const { return pprofPort_; }
  pid_t pid() const { return pid_; }
  const std::string& home() const { return home_; }
  // "http://127.0.0.1:<port>" + path
  std::string url(const std::string& path) const;
  // "http://127.0.0.1:<pprofPort>" + path
  std::string pprofUrl(const std::string& path) const;
  // Everything the process has written so far.
  std::string stdoutText() const;
  std::string stderrText() const;
  // Waits (polling, at most timeoutMs) until the stream holds `needle`.
  bool waitForStdout(const std::string& needle, int timeoutMs = 10000) const;
  bool waitForStderr(const std::string& needle, int timeoutMs = 10000) const;

  void kill(int sig = SIGKILL);
  // Waits for the end: exit status, or 128 + signal. Repeatable.
  int wait();
  bool running();
  // Whether start-up reached a listening port (false also without waitReady).
  bool ready() const { return ready_; }

 private:
  bool start(const std::vector<std::string>& extraArgs, const EnvChanges& env);
  bool awaitListeners();
  bool profilingAnswers() const;
  bool reap(bool block);

  std::string home_;
  TempDir captureDir_;
  std::vector<std::string> args_;  // as passed, after argv[0]
  int port_ = 0;
  int pprofPort_ = 0;
  rlim_t openFileLimit_ = 0;
  bool profilingMissing_ = false;
  pid_t pid_ = -1;
  bool reaped_ = true;
  int status_ = -1;
  bool ready_ = false;
};

}  // namespace testsupport
