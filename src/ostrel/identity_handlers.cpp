// Vaultcase initialisation, the identifier routes and the "/version" routes.
#include <string>
#include <vector>

#include "hxutil/fs.h"
#include "hxutil/json.h"
#include "hxutil/paths.h"
#include "ostrel/contexts.h"
#include "ostrel/directories.h"
#include "ostrel/handlers.h"
#include "ostrel/identity.h"
#include "ostrel/layout.h"
#include "ostrel/ownership.h"
#include "ostrel/service_log.h"
#include "ostrel/util/fileio.h"
#include "ostrel/vaultcase.h"

namespace ostrel {

namespace {

// The directories that creating `dir` with its parents will make, deepest
// first, followed by the existing directory above the topmost of them: the
// ones whose entries must be forced to disk for `dir` to survive a power
// loss. The walk stops at the first path that exists or cannot be queried.
std::vector<std::string> directoriesToSync(const std::string& dir) {
  std::vector<std::string> out;
  std::string cur = dir;
  for (;;) {
    out.push_back(cur);
    auto [info, err] = hxutil::fs().stat(cur);
    if (!err || !err.isNotExist()) break;
    std::string parent = hxutil::dirPath(cur);
    if (parent == cur) break;
    cur = std::move(parent);
  }
  return out;
}

}  // namespace

AppErrorPtr initializeMetadataHandler(ResponseWriter&, Request& req, RouteParams& parsedURL) {
  std::string vcPath;
  if (auto missing = requireVaultcasePath(req, vcPath)) return missing;
  VaultcaseLock lock(vcPath);

  const std::string metaDir = metadataDir(vcPath);
  auto fail = [&](const std::string& prefix, const hxutil::Error& err) {
    std::string message = prefix + metaDir + ") - " + err.text();
    log(&parsedURL, {message});
    return hxutil::makeAppError(err, std::move(message), 500);
  };

  // Whatever stands at the metadata path (a link to anything included)
  // counts as initialised; nothing is repaired.
  auto [info, statErr] = hxutil::fs().stat(metaDir);
  if (!statErr) return nullptr;
  if (!statErr.isNotExist()) return fail("Failed to check for existing metadata (", statErr);

  // Known before they are made. The first is "metadata2" itself, already
  // known to be missing.
  std::vector<std::string> toSync = directoriesToSync(hxutil::dirPath(metaDir));
  toSync.insert(toSync.begin(), metaDir);
  if (auto err = hxutil::fs().mkdirAll(metaDir, 0700)) {
    return fail("Failed to create metadata directory (", err);
  }
  // Every new entry must be on disk before an identifier is acknowledged in
  // it: each new directory, and the one that holds the topmost of them.
  for (const std::string& dir : toSync) {
    if (auto err = hxutil::fs().syncDir(dir)) {
      return fail("Failed to create metadata directory (", err);
    }
  }
  if (auto err = fixPermissions(vcPath, metaDir)) {
    log(&parsedURL, {"Failed to update ownership of new metadata directory (" + metaDir +
                     ") - " + err.text()});
  }
  // Forces "metadata2" to disk as well, which also settles its new owner.
  auto idParam = parsedURL.find("id");
  const std::string id = idParam == parsedURL.end() ? std::string() : idParam->second;
  if (auto err = writeVaultcaseID(vcPath, id)) {
    return fail("Failed to write vaultcase ID to metadata (", err);
  }
  return nullptr;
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
  parsedURL["id"] = id;
  parsedURL["context"] = "version";
  return nullptr;
}

}  // namespace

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
  VaultcaseLock lock(vcPath);

  std::string idStr;
  hxutil::StringTarget target(idStr);
  if (auto err = hxutil::ParseJsonObj(req, target)) {
    std::string message = "Failed to parse request body: " + err.text();
    log(&parsedURL, {message});
    return hxutil::makeAppError(err, std::move(message), 500);
  }
  if (auto err = writeVaultcaseID(vcPath, idStr)) {
    return hxutil::makeAppError(err, "Failed to update ID: " + err.text(), 500);
  }
  return nullptr;
}

}  // namespace ostrel
