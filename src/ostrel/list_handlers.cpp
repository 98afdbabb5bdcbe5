// GET "/list": the context names of a vaultcase's metadata directory.
#include <string>
#include <vector>

#include "hxutil/fs.h"
#include "hxutil/json.h"
#include "hxutil/paths.h"
#include "ostrel/handlers.h"
#include "ostrel/layout.h"
#include "ostrel/service_log.h"
#include "ostrel/vaultcase.h"

namespace ostrel {

AppErrorPtr listAvailableContexts(ResponseWriter& resp, Request& req, RouteParams& parsedURL) {
  std::string vcPath;
  if (auto missing = requireVaultcasePath(req, vcPath)) return missing;
  VaultcaseLock lock(vcPath, LockMode::Shared);  // reads only

  auto& fs = hxutil::fs();
  const std::string metaDir = metadataDir(vcPath);
  // The seam refuses a "metadata2" that is a link (or a FIFO or device), as
  // every other route does; links among its entries are followed below.
  auto [fd, openErr] = fs.openDir(metaDir);
  if (openErr) {
    log(&parsedURL, {"Failed to open metadata directory (" + metaDir + "): " + openErr.text()});
    return hxutil::makeAppError(
        openErr, "Failed to open metadata directory for vaultcase: " + openErr.text(), 500);
  }
  auto [names, listErr] = fs.readDirNames(fd, metaDir);
  (void)fs.close(fd, metaDir);  // only read from; nothing to lose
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
    auto [info, err] = fs.stat(hxutil::joinPath({metaDir, name}));
    if (err || info.isDir) continue;
    contexts.push_back(std::move(name));
  }

  resp.header().set("Content-Type", "application/json");
  (void)resp.write(hxutil::encodeStringList(contexts));  // a lost client cannot be told
  return nullptr;
}

}  // namespace ostrel
