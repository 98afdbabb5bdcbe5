// GET "/list": the context names of a vaultcase's metadata directory.
#include <cerrno>
#include <string>
#include <vector>

#include "hxutil/fs/fs.h"
#include "hxutil/json/json.h"
#include "hxutil/paths.h"
#include "ostrel/routes/handlers.h"
#include "ostrel/store/layout.h"
#include "ostrel/service_log.h"
#include "ostrel/store/vaultcase.h"

namespace ostrel {

AppErrorPtr listAvailableContexts(ResponseWriter& resp, Request& req, RouteParams& parsedURL) {
  std::string vcPath;
  if (auto missing = requireVaultcasePath(req, vcPath)) return missing;
  VaultcaseHandle vc = VaultcaseHandle::open(std::move(vcPath));
  VaultcaseLock lock(vc, LockMode::Shared);  // reads only

  auto& fs = hxutil::fs();
  const std::string& metaDir = vc.metadataPath();
  // A "metadata2" that is a link (or a FIFO or device) was never opened, as
  // for every other route; a plain file lists as a directory that is none.
  // Links among its entries are followed below.
  if (vc.metadataFd() < 0 && !vc.metadataIsRegularFile()) {
    hxutil::Error openErr = vc.metadataError();
    log(&parsedURL, {"Failed to open metadata directory (" + metaDir + "): " + openErr.text()});
    return hxutil::makeAppError(
        openErr, "Failed to open metadata directory for vaultcase: " + openErr.text(), 500);
  }
  auto [names, listErr] =
      vc.metadataFd() >= 0
          ? fs.readDirNames(vc.metadataFd(), metaDir)
          : hxutil::Result<std::vector<std::string>>{
                {}, hxutil::Error::sys(ENOTDIR, "readdirent", metaDir)};
  if (listErr) {
    log(&parsedURL,
        {"Failed to list contexts for metadata directory (" + metaDir + "): " + listErr.text()});
    return hxutil::makeAppError(
        listErr, "Failed to list metadata contexts for vaultcase: " + listErr.text(), 500);
  }

  std::vector<std::string> contexts;
  contexts.reserve(names.size());
  for (auto& name : names) {
    if (hiddenFromListing(name)) continue;
    // Links are followed: one to a file lists, one to a directory or a
    // dangling one does not. An entry that cannot be examined is skipped.
    auto [info, err] = fs.statAt(vc.metadataFd(), name, hxutil::joinPath({metaDir, name}), true);
    if (err || info.isDir) continue;
    contexts.push_back(std::move(name));
  }

  resp.header().set("Content-Type", "application/json");
  (void)resp.write(hxutil::encodeStringList(contexts));  // a lost client cannot be told
  return nullptr;
}

}  // namespace ostrel
