// Vaultcase initialisation, the identifier routes and the "/version" routes.
#include <string>
#include <vector>

#include "hxutil/fs/fs.h"
#include "hxutil/json/json.h"
#include "hxutil/paths.h"
#include "ostrel/store/contexts.h"
#include "ostrel/store/directories.h"
#include "ostrel/routes/handlers.h"
#include "ostrel/store/identity.h"
#include "ostrel/store/layout.h"
#include "ostrel/store/ownership.h"
#include "ostrel/service_log.h"
#include "ostrel/encryption/fileio.h"
#include "ostrel/store/vaultcase.h"

namespace ostrel {

// Creates the vaultcase's metadata under the vaultcase lock, taken without LockMode::Shared, using
// the route's "id" parameter or "" when there is none. An ownership failure is only logged. A
// failed step chooses the message prefix and gives a 500, e.g. a Create failure gives "Failed to
// create metadata directory (" + metaDir + ") - " + the error text.
AppErrorPtr initializeMetadataHandler(ResponseWriter&, Request& req, RouteParams& parsedURL) {
  std::string vcPath;
  if (auto missing = requireVaultcasePath(req, vcPath)) return missing;
  VaultcaseHandle vc = VaultcaseHandle::open(std::move(vcPath));
  VaultcaseLock lock(vc);

  const std::string& metaDir = vc.metadataPath();
  auto idParam = parsedURL.find("id");
  const std::string id = idParam == parsedURL.end() ? std::string() : idParam->second;
  InitResult r = initializeMetadata(vc, id);
  // ownerErr is set independently of failedAt, so it is logged even when initialisation succeeds
  // and never fails the request by itself.
  if (r.ownerErr) {
    log(&parsedURL, {"Failed to update ownership of new metadata directory (" + metaDir +
                     ") - " + r.ownerErr.text()});
  }
  const char* prefix = nullptr;
  switch (r.failedAt) {
    case InitStep::None: return nullptr;
    case InitStep::Check: prefix = "Failed to check for existing metadata ("; break;
    case InitStep::Create: prefix = "Failed to create metadata directory ("; break;
    case InitStep::WriteId: prefix = "Failed to write vaultcase ID to metadata ("; break;
  }
  std::string message = prefix + metaDir + ") - " + r.err.text();
  log(&parsedURL, {message});
  return hxutil::makeAppError(r.err, std::move(message), 500);
}

namespace {

// Reads the identifier outside any lock and hands the context "version" to
// the shared operation, which takes the vaultcase lock itself.
AppErrorPtr prepareVersion(VaultcaseHandle& vc, RouteParams& parsedURL) {
  auto [id, err] = readVaultcaseID(vc);
  if (err) {
    log(&parsedURL, {"Failed to read ID for vaultcase at: ", vc.text(), "-", err});
    return hxutil::makeAppError(
        err, "Failed to read vaultcase at: " + vc.text() + " - " + err.text(), 500);
  }
  // "id" tags the shared operation's log lines. "context" is overwritten with "version", so any
  // context in the route is replaced.
  parsedURL["id"] = id;
  parsedURL["context"] = "version";
  return nullptr;
}

}  // namespace

// No lock is taken here: updateContextHandler takes the vaultcase lock itself after receiving the
// body.
AppErrorPtr setVersionByPathHandler(ResponseWriter&, Request& req, RouteParams& parsedURL) {
  std::string vcPath;
  if (auto missing = requireVaultcasePath(req, vcPath)) return missing;
  VaultcaseHandle vc = VaultcaseHandle::open(std::move(vcPath));
  if (auto failed = prepareVersion(vc, parsedURL)) return failed;
  return updateContextHandler(req, vc, parsedURL);
}

AppErrorPtr getVersionByPathHandler(ResponseWriter& resp, Request& req, RouteParams& parsedURL) {
  std::string vcPath;
  if (auto missing = requireVaultcasePath(req, vcPath)) return missing;
  VaultcaseHandle vc = VaultcaseHandle::open(std::move(vcPath));
  if (auto failed = prepareVersion(vc, parsedURL)) return failed;
  return getContextHandler(resp, vc, parsedURL);
}

AppErrorPtr getIDForPath(ResponseWriter& resp, Request& req, RouteParams& parsedURL) {
  std::string vcPath;
  if (auto missing = requireVaultcasePath(req, vcPath)) return missing;
  VaultcaseHandle vc = VaultcaseHandle::open(std::move(vcPath));
  // The identifier file is returned whole as a JSON string.
  VaultcaseLock lock(vc, LockMode::Shared);  // reads only

  auto [content, err] = readIdFile(vc);
  if (err) {
    std::string message = "Failed to read ID for vaultcase at " + vc.text() + ": " + err.text();
    log(&parsedURL, {message});
    return hxutil::makeAppError(err, std::move(message), 500);
  }
  // Whole, white space included, unlike the trimmed reads of the index.
  resp.header().set("Content-Type", "application/json");
  (void)resp.write(hxutil::jsonString(content));  // a lost client cannot be told
  return nullptr;
}

AppErrorPtr setIDForPath(ResponseWriter&, Request& req, RouteParams& parsedURL) {
  std::string vcPath;
  if (auto missing = requireVaultcasePath(req, vcPath)) return missing;
  VaultcaseHandle vc = VaultcaseHandle::open(std::move(vcPath));
  // The lock is held while the body is parsed, unlike updateContextHandler, which reads its body
  // before locking.
  VaultcaseLock lock(vc);

  std::string idStr;
  hxutil::StringTarget target(idStr);
  if (auto err = hxutil::ParseJsonObj(req, target)) {
    std::string message = "Failed to parse request body: " + err.text();
    log(&parsedURL, {message});
    return hxutil::makeAppError(err, std::move(message), 500);
  }
  // A write failure is returned to the client but not logged.
  if (auto err = writeVaultcaseID(vc, idStr)) {
    return hxutil::makeAppError(err, "Failed to update ID: " + err.text(), 500);
  }
  return nullptr;
}

}  // namespace ostrel
