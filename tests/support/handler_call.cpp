/*
 * Calls route handlers directly and collects their error, reply and the log lines written during
 * the call. BackgroundHandlerCall runs such a call on its own thread and hands the outcome back
 * through a mutex and condition variable. It tells whether that thread is blocked on a lock by
 * sampling the thread's state and current system call under /proc.
 */
#include "support/handler_call.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>

namespace testsupport {

int64_t HandlerOutcome::code() const {
  if (err) return err->code;
  // With no error and no status written, status is 0 and the result is 200.
  return resp.status != 0 ? resp.status : 200;
}

std::string HandlerOutcome::message() const { return err ? err->message : ""; }

std::string HandlerOutcome::cause() const { return err ? err->error.text() : ""; }

FakeHeaders vaultcaseHeader(const std::string& vcPath) {
  if (vcPath.empty()) return {};
  return {{"VaultcasePath", vcPath}};
}

HandlerOutcome callHandler(const Handler& h, FakeRequest& request, hxutil::RouteParams params,
                           const ServiceLogCapture* log) {
  std::optional<ServiceLogCapture> own;
  if (log == nullptr) log = &own.emplace();
  // The mark makes only lines logged after this point come back, even when the capture is shared
  // across calls.
  const size_t mark = log->size();
  HandlerOutcome out;
  out.err = h(out.resp, request.req, params);
  out.log = log->messagesSince(mark);
  return out;
}

namespace {

constexpr auto kHangGuard = std::chrono::seconds(30);

// The futex word that thread `tid` of this process sleeps on, or 0 when it
// is not asleep in a futex wait (where a thread blocked on a lock sits).
unsigned long futexWaitOf(pid_t tid) {
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  std::ifstream statFile(dir + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), {});
  // The state field follows the last ')', because the command name before it may itself contain
  // parentheses; 'S' is an interruptible sleep.
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'S') return 0;
  std::ifstream syscallFile(dir + "/syscall");
  long nr = -1;
  std::string word;
  // The first field of the syscall file is the system call number and the second its first
  // argument in hex, which for futex is the address of the word waited on.
  if (!(syscallFile >> nr >> word) || nr != SYS_futex) return 0;
  return std::stoul(word, nullptr, 16);
}

}  // namespace

BackgroundHandlerCall::BackgroundHandlerCall(Handler h, FakeRequest& request,
                                             hxutil::RouteParams params,
                                             const ServiceLogCapture* log) {
  // tid_ and calling_ are set on the new thread before the handler runs, so a watcher never
  // samples a thread that has not yet reached the call.
  thread_ = std::thread([this, h = std::move(h), &request, params = std::move(params), log] {
    tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
    calling_ = true;
    HandlerOutcome out = callHandler(h, request, params, log);
    std::lock_guard<std::mutex> guard(mu_);
    outcome_ = std::move(out);
    cv_.notify_all();
  });
}

// The thread refers to request and log, so destruction must wait for it to finish.
BackgroundHandlerCall::~BackgroundHandlerCall() { thread_.join(); }

bool BackgroundHandlerCall::waitsForALock() {
  using namespace std::chrono_literals;
  auto returned = [this] {
    std::lock_guard<std::mutex> guard(mu_);
    return outcome_.has_value();
  };
  for (auto deadline = std::chrono::steady_clock::now() + kHangGuard;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    if (returned()) return false;
    if (!calling_) continue;
    // Asleep on one futex word three times a millisecond apart, so that a
    // brief wait elsewhere (an allocator's or a sanitizer's own lock) is not
    // taken for it.
    const unsigned long word = futexWaitOf(tid_);
    bool waiting = word != 0;
    for (int i = 0; waiting && i < 2; ++i) {
      std::this_thread::sleep_for(1ms);
      waiting = futexWaitOf(tid_) == word;
    }
    // Checked again so that a call that returned between samples is not reported as waiting.
    if (waiting && !returned()) return true;
  }
  return false;
}

std::optional<HandlerOutcome> BackgroundHandlerCall::outcome() {
  std::unique_lock<std::mutex> guard(mu_);
  // The predicate guards against spurious wakeups; a timeout of kHangGuard yields false and so
  // nullopt.
  if (!cv_.wait_for(guard, kHangGuard, [this] { return outcome_.has_value(); })) return std::nullopt;
  return std::move(*outcome_);
}

}  // namespace testsupport
