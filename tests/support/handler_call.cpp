#include "support/handler_call.h"

#include <optional>

namespace testsupport {

int64_t HandlerOutcome::code() const {
  if (err) return err->code;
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
  const size_t mark = log->size();
  HandlerOutcome out;
  out.err = h(out.resp, request.req, params);
  out.log = log->messagesSince(mark);
  return out;
}

}  // namespace testsupport
