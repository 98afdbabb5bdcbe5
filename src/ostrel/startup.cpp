#include "ostrel/startup.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "hxutil/fd_write.h"
#include "hxutil/fs/fs.h"
#include "hxutil/log.h"
#include "hxutil/http/limits.h"
#include "hxutil/http/router.h"
#include "ostrel/store/directories.h"
#include "ostrel/routes/handlers.h"
#include "ostrel/home_lock.h"
#include "ostrel/store/layout.h"
#include "ostrel/options.h"
#include "ostrel/pprof.h"
#include "ostrel/service_log.h"
#include "ostrel/store/transactions.h"
#include "ostrel/store/vaultcase.h"
#include "ostrel/encryption/keys.h"

namespace ostrel {

namespace {

struct RouteEntry {
  const char* method;
  const char* pattern;
  hxutil::routeHandler handler;
};

// Tried in this order; the first route whose method and pattern match wins.
std::vector<RouteEntry> routes() {
  return {
      {"POST", "/directories/add", addDirectory},
      {"POST", "/directories/delete", removeDirectory},
      {"POST", "/:id/init", initializeMetadataHandler},
      {"POST", "/version", setVersionByPathHandler},
      {"GET", "/version", getVersionByPathHandler},
      {"GET", "/list", listAvailableContexts},
      {"GET", "/id", getIDForPath},
      {"POST", "/id", setIDForPath},
      {"POST", "/encrypt", enableEncryptionHandler},
      {"DELETE", "/encrypt", deleteEncryptionHandler},
      {"POST", "/transaction/clear", clearTransactionsHandler},
      {"POST", "/:id/:context", updateContextByIdHandler},
      {"GET", "/:id/:context", getContextByIdHandler},
      {"POST", "/:context", updateContextByPathHandler},
      {"GET", "/:context", getContextByPathHandler},
      {"POST", "/:context/transaction/start", startTransactionHandler},
      {"POST", "/:context/transaction/rollback", rollbackTransactionHandler},
      {"POST", "/:context/transaction/finish", finishTransactionHandler},
  };
}

}  // namespace

std::vector<std::pair<std::string, std::string>> routeTable() {
  std::vector<std::pair<std::string, std::string>> table;
  for (const auto& r : routes()) table.emplace_back(r.method, r.pattern);
  return table;
}

hxutil::Result<hxutil::ConfigFile> readServiceConfig() {
  // Only a file that is certainly not there counts as absent: serving with
  // an empty configuration after a passing failure (EIO) would let the
  // first directory route overwrite the real file.
  auto [exists, statErr] = hxutil::StatConfig(configName);
  if (statErr) return {{}, statErr};
  if (!exists) return {hxutil::ConfigFile(), {}};
  return hxutil::LoadConfigFile(configName);
}

void loadConfig() {
  auto [loaded, err] = readServiceConfig();
  if (err) {
    hxutil::writeAllBestEffort(STDOUT_FILENO, "Failed to open ostrel.json: " + err.text() + "\n");
    _exit(1);
  }
  config() = std::move(loaded);
}

void registerRoutes(hxutil::Router& router) {
  for (auto& r : routes()) router.AddRoute(r.method, r.pattern, std::move(r.handler));
}

void startRouter(const std::vector<std::string>& argv) {
  auto router = hxutil::NewRouter("127.0.0.1:" + std::to_string(options().port));
  registerRoutes(*router);
  if (options().pprof != 0) addPprofListener(*router, options().pprof, argv);
  keepVaultcasesOnIoThreads();
  router->Run();
  // The router lives as long as the process: request threads may still use it.
  router.release();
}

int runService(const std::vector<std::string>& argv) {
  // Before any file access: the seam refuses links inside this directory.
  hxutil::setProtectedDirName(metadataName);
  OptionsOutcome parsed = parseOptions(argv);
  if (parsed.exitCode >= 0) {
    hxutil::writeAllBestEffort(STDERR_FILENO, parsed.errorOutput);
    return parsed.exitCode;
  }
  options() = parsed.options;

  // Connections are capped below the open-file limit: as many as the
  // system allows. Tests shorten the HTTP server's bounds.
  hxutil::raiseOpenFileLimit();
  if (const char* text = std::getenv("OSTREL_HTTP_LIMITS")) {
    auto [limits, err] = hxutil::parseHttpLimits(text, hxutil::httpLimits());
    if (err) {
      hxutil::writeAllBestEffort(STDERR_FILENO, "OSTREL_HTTP_LIMITS: " + err.text() + "\n");
      return 1;
    }
    hxutil::setHttpLimits(limits);
  }

  // The toolkit has created the home with its configuration directory
  // (directories only). Lock it before listening or writing anything, so
  // that a second service on the same home stops here instead of
  // overwriting the first one's configuration and journal.
  if (hxutil::Error err = lockHome()) {
    hxutil::writeAllBestEffort(STDERR_FILENO, err.text() + "\n");
    return 1;
  }

  hxutil::SetLogLevel(options().verbose ? hxutil::LevelDebug : hxutil::LevelInfo);

  clearEncryptionKeys();  // vcLocks starts empty and only grows

  if (hxutil::Error err = loadKnownTransactions()) {
    log(nullptr, {"Failed to load known transactions from disk.  This may result in stuck/lost transactions: " +
                  err.text()});
  }

  loadConfig();
  loadDirectories();
  loadVCPaths();
  startRouter(argv);
  return 0;
}

}  // namespace ostrel
