// One vaultcase reached under several spellings of its path (a link to the
// directory, a path relative to the service's working directory): an open
// transaction under one spelling is never taken for an orphan under another.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/http_client.h"
#include "support/service_process.h"

namespace {

using testsupport::httpRequest;
using testsupport::HttpResponse;
using testsupport::ServiceProcess;
using Headers = std::vector<std::pair<std::string, std::string>>;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

TEST(VaultcaseIdentityE2E, OpenTransactionIsNoOrphanUnderAnotherSpelling) {
  testsupport::TempDir home;
  testsupport::TempDir root;
  const std::string vc = root.sub("vc");
  ASSERT_EQ(mkdir(vc.c_str(), 0700), 0);
  ASSERT_EQ(symlink(vc.c_str(), root.sub("link").c_str()), 0);
  // The service runs in this process's working directory.
  const std::string relative =
      std::filesystem::relative(vc, std::filesystem::current_path()).string();
  ASSERT_NE(relative.front(), '/');
  const std::string rollbackFile = vc + "/metadata2/settings.rollback";

  ServiceProcess service(home.path());
  ASSERT_TRUE(service.ready()) << service.stderrText();
  auto req = [&](const std::string& method, const std::string& path, const Headers& headers,
                 const std::string& body = "") {
    HttpResponse r = httpRequest(method, service.url(path), body, headers);
    EXPECT_NE(r.status, 0) << r.error;
    return r;
  };
  const Headers byPath = {{"VaultcasePath", vc}};
  ASSERT_EQ(req("POST", "/vc-1/init", byPath).status, 200);

  for (const std::string& other : {root.sub("link"), relative}) {
    SCOPED_TRACE(other);
    ASSERT_EQ(req("POST", "/settings", byPath, "v1").status, 200);
    const Headers ownerO = {{"VaultcasePath", vc}, {"TransactionOwner", "O"}};
    ASSERT_EQ(req("POST", "/settings/transaction/start", ownerO).status, 200);
    ASSERT_EQ(req("POST", "/settings", byPath, "v2").status, 200);

    const Headers ownerP = {{"VaultcasePath", other}, {"TransactionOwner", "P"}};
    HttpResponse busy = req("POST", "/settings/transaction/start", ownerP);
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body, "Another transaction is in progress.\n");
    EXPECT_EQ(service.stderrText().find("Clearing orphaned transaction"), std::string::npos)
        << service.stderrText();
    // The acknowledged update stays, and so does O's snapshot.
    EXPECT_EQ(req("GET", "/settings", byPath).body, "v2");
    EXPECT_TRUE(exists(rollbackFile));

    EXPECT_EQ(req("POST", "/settings/transaction/finish", ownerO).status, 200);
    EXPECT_FALSE(exists(rollbackFile));
    EXPECT_EQ(req("GET", "/settings", byPath).body, "v2");
  }
}

}  // namespace
