// Calls a route handler directly, the way the router does, and gathers
// what it did: the error it returned, the reply it wrote and the service's
// log lines meanwhile.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "hxutil/errors.h"
#include "hxutil/request.h"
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

}  // namespace testsupport
