// A whole story against the real binary: register a directory, create a
// vaultcase, update and list contexts, encrypt, run transactions across a
// restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "hxutil/base64.h"
#include "support/http_client.h"
#include "support/service_process.h"
#include "support/files.h"

namespace {

using testsupport::httpRequest;
using testsupport::HttpResponse;
using testsupport::ServiceProcess;
using Headers = std::vector<std::pair<std::string, std::string>>;

using testsupport::slurp;

// True when any entry exists at the path; access with F_OK checks existence only, not permissions.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

TEST(TransactionsE2E, WholeStoryAcrossARestart) {
  testsupport::TempDir home;
  testsupport::TempDir root;
  const std::string vc = root.sub("vc1");
  ASSERT_EQ(mkdir(vc.c_str(), 0700), 0);
  // The snapshot that a started transaction on the "settings" context leaves inside the vaultcase;
  // the test expects it on start and gone after rollback, finish or clear.
  const std::string rollbackFile = vc + "/metadata2/settings.rollback";
  // The journal of open transactions lives in the service's home, so a new process on the same
  // home reads it back.
  const std::string journal = home.path() + "/knownTransactions.json";
  const Headers byPath = {{"VaultcasePath", vc}};
  const Headers owner = {{"VaultcasePath", vc}, {"TransactionOwner", "agent-7"}};
  // Body of the /encrypt call: a 32-byte key, base64-encoded into JSON. The same body is sent
  // again after the restart.
  const std::string keyBody =
      "{\"KeyBytes\":\"" + hxutil::base64Encode(std::string(32, '\x42')) + "\"}";

  auto service = std::make_unique<ServiceProcess>(home.path());
  ASSERT_TRUE(service->ready()) << service->stderrText();
  // Each request fails the test if no HTTP status came back (status 0), reporting the client's
  // error; the reply is still returned for further checks.
  auto req = [&](const std::string& method, const std::string& path, const std::string& body = "",
                 const Headers& headers = {}) {
    HttpResponse r = httpRequest(method, service->url(path), body, headers);
    EXPECT_NE(r.status, 0) << r.error;
    return r;
  };

  // Registering the parent directory comes before any request that names the vaultcase inside it.
  EXPECT_EQ(req("POST", "/directories/add", "{\"Path\":\"" + root.path() + "\"}").status, 200);
  // The key comes first: files written before it would not decrypt after.
  EXPECT_EQ(req("POST", "/encrypt", keyBody, byPath).status, 200);
  EXPECT_EQ(req("POST", "/vc-1/init", "", byPath).status, 200);

  // The context is reached both through the "/vc-1" prefix without headers and through the
  // VaultcasePath header; each read returns the last write, whichever way it was written.
  EXPECT_EQ(req("POST", "/vc-1/settings", "first").status, 200);
  EXPECT_EQ(req("GET", "/vc-1/settings").body, "first");
  EXPECT_EQ(req("POST", "/settings", "second", byPath).status, 200);
  EXPECT_EQ(req("GET", "/settings", "", byPath).body, "second");
  HttpResponse list = req("GET", "/list", "", byPath);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[\"settings\"]");

  // A transaction rolled back: the snapshot is written under the key.
  HttpResponse started = req("POST", "/settings/transaction/start", "", owner);
  EXPECT_EQ(started.status, 200) << started.body << service->stderrText();
  ASSERT_TRUE(exists(rollbackFile));
  // Not finding the current value's plaintext in the snapshot shows it was stored encrypted.
  EXPECT_EQ(slurp(rollbackFile).find("second"), std::string::npos);  // encrypted
  EXPECT_EQ(req("POST", "/vc-1/settings", "third").status, 200);
  // A second start by the same owner on the same context is refused with 409 while the first is
  // still open.
  HttpResponse busy = req("POST", "/settings/transaction/start", "", owner);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "Another transaction is in progress.\n");
  EXPECT_EQ(req("POST", "/settings/transaction/rollback", "", owner).status, 200);
  EXPECT_EQ(req("GET", "/vc-1/settings").body, "second");
  EXPECT_FALSE(exists(rollbackFile));
  // After rollback the owner stays in the journal with an empty table.
  EXPECT_EQ(slurp(journal), "{\"agent-7\":{}}");

  // Another one stays open across a restart.
  EXPECT_EQ(req("POST", "/settings/transaction/start", "", owner).status, 200);
  EXPECT_EQ(req("POST", "/settings", "fourth", byPath).status, 200);
  const std::string journalBefore = slurp(journal);
  // The journal must begin with the entry keyed by vaultcase path and context. StartTime differs
  // on every run, so only the prefix is compared, using rfind at position 0.
  EXPECT_EQ(journalBefore.rfind("{\"agent-7\":{\"" + vc + ":settings\":{\"Owner\":\"agent-7\","
                                "\"Context\":\"settings\",\"StartTime\":\"", 0),
            0u)
      << journalBefore;

  // A kill, not a clean stop, leaves the journal as the only record; the process that replaces it
  // on the same home must load it without rewriting it.
  service->kill();
  service->wait();
  service = std::make_unique<ServiceProcess>(home.path());
  ASSERT_TRUE(service->ready()) << service->stderrText();
  EXPECT_EQ(slurp(journal), journalBefore);

  // The key is forgotten: the snapshot cannot be decoded, and it is kept.
  HttpResponse noKey = req("POST", "/settings/transaction/rollback", "", owner);
  // The new process holds no key, so rollback fails with 500 and keeps the snapshot for a later
  // attempt.
  EXPECT_EQ(noKey.status, 500);
  EXPECT_EQ(noKey.body.rfind("Failed to read rollback data: ", 0), 0u) << noKey.body;
  EXPECT_TRUE(exists(rollbackFile));

  // A stranger is refused: the table came back from the journal.
  HttpResponse stranger = req("POST", "/settings/transaction/finish", "", byPath);
  EXPECT_EQ(stranger.status, 409);
  EXPECT_EQ(stranger.body, "You are not the owner of this transaction.\n");

  // Sending the key again makes the encrypted data readable, so the value written inside the
  // transaction shows.
  EXPECT_EQ(req("POST", "/encrypt", keyBody, byPath).status, 200);
  EXPECT_EQ(req("GET", "/vc-1/settings").body, "fourth");
  EXPECT_EQ(req("POST", "/settings/transaction/finish", "", owner).status, 200);
  EXPECT_FALSE(exists(rollbackFile));
  EXPECT_EQ(req("GET", "/settings", "", byPath).body, "fourth");
  EXPECT_EQ(slurp(journal), "{\"agent-7\":{}}");

  // A second finish gets 404 because no transaction is open any more.
  HttpResponse again = req("POST", "/settings/transaction/finish", "", owner);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "No transaction in progress\n");
  const Headers clearer = {{"TransactionOwner", "agent-7"}};
  // Clear takes only the owner header, with no vaultcase, and reports itself on stderr.
  EXPECT_EQ(req("POST", "/transaction/clear", "", clearer).status, 200);
  EXPECT_NE(service->stderrText().find("[SYSTEM] - Clearing transactions for 'agent-7'"),
            std::string::npos);

  // A clear rolls back the owner's open transaction: the snapshot is back,
  // the rollback file is gone and the journal no longer holds the entry.
  EXPECT_EQ(req("POST", "/settings/transaction/start", "", owner).status, 200);
  EXPECT_EQ(req("POST", "/vc-1/settings", "fifth").status, 200);
  EXPECT_EQ(req("GET", "/settings", "", byPath).body, "fifth");
  ASSERT_TRUE(exists(rollbackFile));
  ASSERT_NE(slurp(journal).find("\"" + vc + ":settings\""), std::string::npos) << slurp(journal);
  HttpResponse cleared = req("POST", "/transaction/clear", "", clearer);
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, "");
  // Clear restored the value snapshotted at start ("fourth") and dropped "fifth".
  EXPECT_EQ(req("GET", "/vc-1/settings").body, "fourth");
  EXPECT_FALSE(exists(rollbackFile));
  EXPECT_EQ(slurp(journal), "{\"agent-7\":{}}");
}

}  // namespace
