// The context routes: by identifier ("/:id/:context") and by the
// VaultcasePath header ("/:context"), over two shared operations that the
// "/version" routes use too.
#include <optional>
#include <string>
#include <utility>

#include "hxutil/http/errors.h"
#include "hxutil/http/request.h"
#include "hxutil/large_buffers.h"
#include "ostrel/store/contexts.h"
#include "ostrel/store/directories.h"
#include "ostrel/routes/handlers.h"
#include "ostrel/store/identity.h"
#include "ostrel/limits.h"
#include "ostrel/service_log.h"
#include "ostrel/store/vaultcase.h"

namespace ostrel {

namespace {

std::string param(const RouteParams& parsedURL, const char* name) {
  auto it = parsedURL.find(name);
  return it == parsedURL.end() ? std::string() : it->second;
}

// Ends use of the request body whichever way the operation returns.
class BodyCloser {
 public:
  explicit BodyCloser(hxutil::BodyReader* body) : body_(body) {}
  ~BodyCloser() {
    if (body_ != nullptr) body_->close();
  }
  BodyCloser(const BodyCloser&) = delete;
  BodyCloser& operator=(const BodyCloser&) = delete;

 private:
  hxutil::BodyReader* body_;
};

AppErrorPtr loadFailure(RouteParams& parsedURL, const hxutil::Error& err) {
  log(&parsedURL, {"Failed to load existing data - ", err});
  return hxutil::makeAppError(err, "Failed to load existing data - " + err.text(), 500);
}

}  // namespace

AppErrorPtr updateContextHandler(Request& req, VaultcaseHandle& vc, RouteParams& parsedURL) {
  // The body is received before the vaultcase lock is taken, so a slow
  // client holds up nobody else; a read failure is reported in its place,
  // after the load.
  hxutil::Result<std::string> body;
  {
    BodyCloser closer(req.body);
    if (req.body != nullptr) body = hxutil::readAll(*req.body, kMaxContextBody);
  }

  VaultcaseLock lock(vc);
  // Hold "metadata2" before the load, so that the list the update reads and
  // the files it writes lie in one directory whatever the owner swaps in.
  (void)vc.metadataFd();
  const std::string context = param(parsedURL, "context");
  log(&parsedURL, {"Updating context:", context});

  ContextSource source = ContextSource::None;
  auto [contextData, loadErr] = loadContext(vc, context, &source, revisionsKeptByUpdate());
  if (loadErr) return loadFailure(parsedURL, loadErr);

  if (body.err) {
    std::string message = "Failed to read request body - " + body.err.text();
    log(&parsedURL, {message});
    return hxutil::makeAppError(body.err, std::move(message), 500);
  }

  // The body moves into the list: a large one is not held twice.
  RevisionList updated = updateContext(context, std::move(contextData), std::move(body.value));
  hxutil::Error err = saveContext(vc, context, updated, source);
  hxutil::giveLargeBuffers(std::move(updated));
  if (err) {
    std::string message = "Failed to save data - " + err.text();
    log(&parsedURL, {message});
    return hxutil::makeAppError(err, std::move(message), 500);
  }
  return nullptr;
}

AppErrorPtr getContextHandler(ResponseWriter& resp, VaultcaseHandle& vc, RouteParams& parsedURL) {
  // A read changes no file, so reads of one vaultcase may run together.
  VaultcaseLock lock(vc, LockMode::Shared);
  const std::string context = param(parsedURL, "context");

  auto [newest, loadErr] = loadNewestRevision(vc, context);
  if (loadErr) return loadFailure(parsedURL, loadErr);

  if (!newest.found) {
    std::string message = "No data found for context '" + context + "'";
    log(&parsedURL, {message});
    return hxutil::makeAppError({}, std::move(message), 404);
  }

  resp.header().set("Content-Type", "application/json");
  resp.writeHeader(200);
  // The outcome of the write is not looked at: the status is already out.
  (void)resp.writeOwned(std::move(newest.bytes), newest.offset, newest.size);
  return nullptr;
}

AppErrorPtr updateContextByIdHandler(ResponseWriter&, Request& req, RouteParams& parsedURL) {
  auto [path, err] = locateVCMetadata(param(parsedURL, "id"));
  if (err) {
    log(&parsedURL, {"Failed to update vaultcase metadata - ", err});
    return hxutil::makeAppError(err, "Failed to update vaultcase metadata - " + err.text(), 404);
  }
  VaultcaseHandle vc = VaultcaseHandle::open(std::move(path));
  return updateContextHandler(req, vc, parsedURL);
}

AppErrorPtr getContextByIdHandler(ResponseWriter& resp, Request&, RouteParams& parsedURL) {
  auto [path, err] = locateVCMetadata(param(parsedURL, "id"));
  if (err) {
    log(&parsedURL, {"Failed to read vaultcase metadata - ", err});
    return hxutil::makeAppError(err, "Failed to read vaultcase metadata - " + err.text(), 404);
  }
  VaultcaseHandle vc = VaultcaseHandle::open(std::move(path));
  return getContextHandler(resp, vc, parsedURL);
}

namespace {

// The by-path routes: the header names the vaultcase, opened once for the
// request; its identifier, when readable, only tags the log lines.
AppErrorPtr resolveByPath(Request& req, RouteParams& parsedURL,
                          std::optional<VaultcaseHandle>& vc) {
  std::string vcPath;
  if (AppErrorPtr missing = requireVaultcasePath(req, vcPath)) return missing;
  vc.emplace(VaultcaseHandle::open(std::move(vcPath)));
  auto [id, err] = readVaultcaseID(*vc);
  if (err) {
    log(&parsedURL, {"Failed to read ID for vaultcase at: ", vc->text(), "-", err});
  } else {
    parsedURL["id"] = std::move(id);
  }
  return nullptr;
}

}  // namespace

AppErrorPtr updateContextByPathHandler(ResponseWriter&, Request& req, RouteParams& parsedURL) {
  std::optional<VaultcaseHandle> vc;
  if (AppErrorPtr e = resolveByPath(req, parsedURL, vc)) return e;
  return updateContextHandler(req, *vc, parsedURL);
}

AppErrorPtr getContextByPathHandler(ResponseWriter& resp, Request& req, RouteParams& parsedURL) {
  std::optional<VaultcaseHandle> vc;
  if (AppErrorPtr e = resolveByPath(req, parsedURL, vc)) return e;
  return getContextHandler(resp, *vc, parsedURL);
}

}  // namespace ostrel
