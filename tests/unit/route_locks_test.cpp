// Which hold of the vaultcase lock each route takes: routes that change a
// vaultcase's files hold it exclusively, routes that only read them share
// it. Checked by holding the lock in the test while a route runs.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hxutil/rwlock.h"
#include "ostrel/store/directories_internal.h"
#include "ostrel/routes/handlers.h"
#include "ostrel/lock_order.h"
#include "ostrel/store/transactions.h"
#include "ostrel/encryption/keys.h"
#include "ostrel/store/vaultcase.h"
#include "support/fake_http.h"
#include "support/files.h"
#include "support/handler_call.h"
#include "support/protected_dir.h"
#include "support/service_log_capture.h"
#include "support/temp_dir.h"

namespace {

const testsupport::ProtectedMetadataDir protectMetadata;

using ostrel::LockMode;
using testsupport::BackgroundHandlerCall;
using testsupport::FakeHeaders;
using testsupport::FakeRequest;
using testsupport::writeFile;

// How a route names its vaultcase.
enum class Names { kHeader, kId, kOwnersEntries };

struct RouteCase {
  const char* route;
  testsupport::Handler handler;
  LockMode mode;  // the hold the route must take
  Names names = Names::kHeader;
  const char* body = "";
  bool openTransaction = false;  // a transaction of "me" on "c" is open first
  bool initialised = true;       // the vaultcase has its metadata directory
};

const std::vector<RouteCase>& routeCases() {
  using namespace ostrel;
  constexpr auto kExclusive = LockMode::Exclusive;
  constexpr auto kShared = LockMode::Shared;
  static const std::vector<RouteCase> cases = {
      {"POST /:context", updateContextByPathHandler, kExclusive, Names::kHeader, R"(["v2"])"},
      {"POST /:id/:context", updateContextByIdHandler, kExclusive, Names::kId, R"(["v2"])"},
      {"POST /version", setVersionByPathHandler, kExclusive, Names::kHeader, "2"},
      {"POST /id", setIDForPath, kExclusive, Names::kHeader, R"("renamed")"},
      {"POST /:id/init", initializeMetadataHandler, kExclusive, Names::kHeader, "", false,
       /*initialised=*/false},
      {"POST /:context/transaction/start", startTransactionHandler, kExclusive},
      {"POST /:context/transaction/rollback", rollbackTransactionHandler, kExclusive,
       Names::kHeader, "", /*openTransaction=*/true},
      {"POST /:context/transaction/finish", finishTransactionHandler, kExclusive, Names::kHeader,
       "", /*openTransaction=*/true},
      {"POST /transaction/clear", clearTransactionsHandler, kExclusive, Names::kOwnersEntries, "",
       /*openTransaction=*/true},
      {"GET /:context", getContextByPathHandler, kShared},
      {"GET /:id/:context", getContextByIdHandler, kShared, Names::kId},
      {"GET /version", getVersionByPathHandler, kShared},
      {"GET /id", getIDForPath, kShared},
      {"GET /list", listAvailableContexts, kShared},
  };
  return cases;
}

class RouteLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::toolkitHome();  // the journal of transactions lives there
    resetTables();
    hxutil::WriterLock guard(ostrel::directoriesLock);
    ostrel::vcDirs = {tmp_.path()};
  }
  void TearDown() override {
    resetTables();
    ostrel::clearEncryptionKeys();
  }
  static void resetTables() {
    {
      hxutil::WriterLock guard(ostrel::directoriesLock);
      ostrel::vcDirs.clear();
      ostrel::replaceVCPaths({});
    }
    hxutil::MutexLock guard(ostrel::transactionsLock);
    ostrel::transactions.clear();
  }

  // A fresh vaultcase for one run of a route, with the context "c" and the
  // "version" written, and the state the route needs to succeed.
  std::string prepare(const RouteCase& c, const std::string& name) {
    const std::string vc = tmp_.sub(name);
    std::filesystem::create_directories(vc);
    if (c.initialised) {
      std::filesystem::create_directories(vc + "/metadata2");
      writeFile(vc + "/metadata2/id", name);
      writeFile(vc + "/metadata2/c", R"(["v1"])");
      writeFile(vc + "/metadata2/version", R"(["1"])");
    }
    if (c.openTransaction) {
      FakeRequest start("POST", "/c/transaction/start",
                        {{"VaultcasePath", vc}, {"TransactionOwner", "me"}});
      EXPECT_EQ(testsupport::callHandler(ostrel::startTransactionHandler, start,
                                         {{"context", "c"}}, &log_)
                    .code(),
                200);
    }
    return vc;
  }

  static FakeHeaders headersFor(const RouteCase& c, const std::string& vc) {
    FakeHeaders h{{"TransactionOwner", "me"}};
    if (c.names == Names::kHeader) h.emplace_back("VaultcasePath", vc);
    return h;
  }

  // Runs the route while the test holds the vaultcase lock in `held`: true
  // when the route waited for it. Either way the route must succeed once
  // the lock is free.
  bool routeWaits(const RouteCase& c, LockMode held, const std::string& name) {
    const std::string vc = prepare(c, name);
    FakeRequest request("POST", "/", headersFor(c, vc), c.body);
    // "id" is the lookup of the by-identifier routes and the new identifier
    // of the initialisation; the others overwrite or ignore it.
    hxutil::RouteParams params{{"context", "c"}, {"id", name}};
    auto handle = ostrel::VaultcaseHandle::open(vc);
    auto lock = std::make_unique<ostrel::VaultcaseLock>(handle, held);
    bool waited;
    {
      BackgroundHandlerCall call(c.handler, request, params, &log_);
      waited = call.waitsForALock();
      lock.reset();
      auto outcome = call.outcome();
      EXPECT_TRUE(outcome.has_value()) << "still running after the lock was released";
      if (outcome) {
        EXPECT_EQ(outcome->code(), 200) << outcome->message();
      }
    }
    return waited;
  }

  testsupport::TempDir tmp_;
  testsupport::ServiceLogCapture log_;
};

TEST_F(RouteLockTest, WritersHoldTheVaultcaseAloneAndReadersShareIt) {
  int n = 0;
  for (const RouteCase& c : routeCases()) {
    SCOPED_TRACE(c.route);
    const bool exclusive = c.mode == LockMode::Exclusive;
    EXPECT_EQ(routeWaits(c, LockMode::Shared, "vc" + std::to_string(n++)), exclusive)
        << (exclusive ? "ran beside a reader of the vaultcase"
                      : "waited for another reader of the vaultcase");
    EXPECT_TRUE(routeWaits(c, LockMode::Exclusive, "vc" + std::to_string(n++)))
        << "ran while the vaultcase was held exclusively";
  }
}

}  // namespace
