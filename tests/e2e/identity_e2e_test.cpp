// Initialisation, identifier, "/version" and "/list" routes against the real
// binary over HTTP.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/service_process.h"
#include "support/files.h"

namespace {

using testsupport::httpRequest;
using testsupport::HttpResponse;

using testsupport::slurp;

class IdentityE2E : public ::testing::Test {
 protected:
  // Member order matters here: home_ is declared before svc_, so its directory exists by the time
  // the service process is started with it as its home.
  IdentityE2E() : svc_(home_.path()) {}

  HttpResponse post(const std::string& path, const std::string& body,
                    const std::string& vcPath = "") {
    return httpRequest("POST", svc_.url(path), body, headers(vcPath));
  }
  HttpResponse get(const std::string& path, const std::string& vcPath = "") {
    return httpRequest("GET", svc_.url(path), "", headers(vcPath));
  }
  // An empty vcPath sends no headers, so the request is routed only by the identifier in the path;
  // otherwise the vaultcase is named by the VaultcasePath header.
  static std::vector<std::pair<std::string, std::string>> headers(const std::string& vcPath) {
    if (vcPath.empty()) return {};
    return {{"VaultcasePath", vcPath}};
  }

  testsupport::TempDir home_;
  testsupport::TempDir vaults_;
  testsupport::ServiceProcess svc_;
};

TEST_F(IdentityE2E, InitThenReachByIdentifierAfterARescan) {
  ASSERT_TRUE(svc_.ready());
  const std::string vc = vaults_.sub("vc1");
  // Registers the parent directory, not vc1 itself, so a rescan finds every vaultcase created
  // inside it later.
  ASSERT_EQ(post("/directories/add", "{\"Path\":\"" + vaults_.path() + "\"}").status, 200);

  auto init = post("/alpha-1/init", "", vc);
  ASSERT_EQ(init.status, 200) << init.body;
  EXPECT_EQ(init.body, "");
  // The identifier file holds the bare name, with no JSON quotes, although GET "/id" returns it
  // quoted.
  EXPECT_EQ(slurp(vc + "/metadata2/id"), "alpha-1");
  struct stat st {};
  ASSERT_EQ(::stat((vc + "/metadata2").c_str(), &st), 0);
  // Only the permission bits are compared, so the file-type bits in st_mode do not affect the
  // check.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The index learns the new vaultcase at the first miss.
  ASSERT_EQ(post("/alpha-1/orders", "first order").status, 200);
  auto byId = get("/alpha-1/orders");
  EXPECT_EQ(byId.status, 200);
  EXPECT_EQ(byId.body, "first order");

  auto id = get("/id", vc);
  EXPECT_EQ(id.status, 200);
  // The same stored text comes back as a JSON string literal, quotes included.
  EXPECT_EQ(id.body, "\"alpha-1\"");
  EXPECT_EQ(id.header("Content-Type"), "application/json");

  ASSERT_EQ(post("/version", "3.2.1", vc).status, 200);
  auto version = get("/version", vc);
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, "3.2.1");
  EXPECT_EQ(version.header("Content-Type"), "application/json");
  // Log lines name the vaultcase by its identifier in brackets; waitForStderr polls because the
  // log may arrive after the reply.
  EXPECT_TRUE(svc_.waitForStderr("[alpha-1] - Updating context: version"));

  auto listed = get("/list", vc);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.header("Content-Type"), "application/json");
  // The service does not fix the order of names, so either order passes; "id" is never listed,
  // only contexts.
  EXPECT_TRUE(listed.body == R"(["orders","version"])" || listed.body == R"(["version","orders"])")
      << listed.body;

  // A second init changes nothing.
  EXPECT_EQ(post("/other/init", "", vc).status, 200);
  // The second identifier is ignored, and the call still answers 200.
  EXPECT_EQ(get("/id", vc).body, "\"alpha-1\"");

  // A new identifier: reached after the rescan its first request causes; the
  // old one then misses.
  ASSERT_EQ(post("/id", "\" beta-2\\n\"", vc).status, 200);
  // The posted JSON is stored and returned unchanged, with its leading space and escaped newline,
  // yet "/beta-2" resolves to it.
  EXPECT_EQ(get("/id", vc).body, "\" beta-2\\n\"");
  EXPECT_EQ(get("/beta-2/orders").body, "first order");
  auto old = get("/alpha-1/orders");
  EXPECT_EQ(old.status, 404);
  // The 404 body gives the identifier that missed after the rescan.
  EXPECT_EQ(old.body, "Failed to read vaultcase metadata - Unable to locate vaultcase: alpha-1\n");
}

TEST_F(IdentityE2E, FailureRepliesArePlainText) {
  ASSERT_TRUE(svc_.ready());
  // "missing" is never created, so every route below fails on a nonexistent path.
  const std::string vc = vaults_.sub("missing");

  auto noHeader = get("/id");
  EXPECT_EQ(noHeader.status, 400);
  EXPECT_EQ(noHeader.body, "Missing 'VaultcasePath' header for request\n");
  EXPECT_EQ(noHeader.header("Content-Type"), "text/plain; charset=utf-8");

  auto id = get("/id", vc);
  EXPECT_EQ(id.status, 500);
  EXPECT_EQ(id.body, "Failed to read ID for vaultcase at " + vc + ": open " + vc +
                         "/metadata2/id: no such file or directory\n");

  auto setId = post("/id", "\"x\"", vc);
  EXPECT_EQ(setId.status, 500);
  EXPECT_EQ(setId.body.rfind("Failed to update ID: ", 0), 0u) << setId.body;
  // A failed identifier update must not create the vaultcase directory.
  EXPECT_FALSE(std::filesystem::exists(vc));

  auto version = get("/version", vc);
  EXPECT_EQ(version.status, 500);
  EXPECT_EQ(version.body, "Failed to read vaultcase at: " + vc + " - open " + vc +
                              "/metadata2/id: no such file or directory\n");
  // The log text is matched verbatim, including the two spaces after the colon.
  EXPECT_TRUE(svc_.waitForStderr("[SYSTEM] - Failed to read ID for vaultcase at:  " + vc + " - "));

  auto listed = get("/list", vc);
  EXPECT_EQ(listed.status, 500);
  EXPECT_EQ(listed.body, "Failed to open metadata directory for vaultcase: open " + vc +
                             "/metadata2: no such file or directory\n");

  ASSERT_EQ(post("/v1/init", "", vc).status, 200);
  auto badBody = post("/id", "42", vc);
  EXPECT_EQ(badBody.status, 500);
  // A JSON number is not accepted as an identifier, and the stored one stays unchanged.
  EXPECT_EQ(badBody.body.rfind("Failed to parse request body: ", 0), 0u) << badBody.body;
  EXPECT_EQ(get("/id", vc).body, "\"v1\"");
  // A freshly initialised vaultcase has no contexts, so the list is an empty array.
  EXPECT_EQ(get("/list", vc).body, "[]");
}

}  // namespace
