// Calls a route handler directly, the way the router does, and gathers
// what it did: the error it returned, the reply it wrote and the service's
// log lines meanwhile.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hxutil/http/errors.h"
#include "hxutil/http/request.h"
#include "support/fake_http.h"
#include "support/service_log_capture.h"

namespace testsupport {

using Handler = std::function<hxutil::AppErrorPtr(hxutil::ResponseWriter&, hxutil::Request&,
                                                  hxutil::RouteParams&)>;

struct HandlerOutcome {
  hxutil::AppErrorPtr err;
  FakeResponse resp;
  std::vector<std::string> log;  // lines without date and time

  // The status the client would see: the error's code, else what the
  // handler wrote, else the router's 200.
  int64_t code() const;
  // The error's message and its cause's text ("" without an error).
  std::string message() const;
  std::string cause() const;
};

// The VaultcasePath header, or no header for an empty path.
FakeHeaders vaultcaseHeader(const std::string& vcPath);

// Runs `h` on `request`. The log lines are those written to `log` during the
// call; without one, a capture of its own is set up for the call.
HandlerOutcome callHandler(const Handler& h, FakeRequest& request,
                           hxutil::RouteParams params = {},
                           const ServiceLogCapture* log = nullptr);

// callHandler on a thread of its own, started at once, for tests of what a
// call waits for. `request` and `log` must outlive the object.
class BackgroundHandlerCall {
 public:
  BackgroundHandlerCall(Handler h, FakeRequest& request, hxutil::RouteParams params = {},
                        const ServiceLogCapture* log = nullptr);
  ~BackgroundHandlerCall();  // waits for the call to return
  BackgroundHandlerCall(const BackgroundHandlerCall&) = delete;
  BackgroundHandlerCall& operator=(const BackgroundHandlerCall&) = delete;

  // Watches the call until it returns or sits in a lock wait that began
  // after the thread announced the call: true for the wait. No sleep needs
  // to be long enough: a call that neither returns nor waits keeps it
  // watching (up to a guard that only a hanging call reaches).
  bool waitsForALock();
  // The outcome once the call has returned (to be taken once); nullopt when
  // it is still running after the guard (only a failing test waits that
  // long).
  std::optional<HandlerOutcome> outcome();

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> calling_{false};  // set right before the call
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<HandlerOutcome> outcome_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace testsupport
