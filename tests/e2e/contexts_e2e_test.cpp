// The context and directory routes against the real binary over HTTP.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/files.h"
#include "support/service_process.h"

namespace {

using testsupport::httpRequest;
using testsupport::ServiceProcess;
using testsupport::TempDir;

using testsupport::slurp;

void makeVaultcase(const std::string& vc, const std::string& id) {
  ASSERT_EQ(::mkdir(vc.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((vc + "/metadata2").c_str(), 0700), 0);
  std::ofstream(vc + "/metadata2/id", std::ios::binary) << id;
}

class ContextsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.sub("home");
    vcs_ = tmp_.sub("vcs");
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((home_ + "/config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(vcs_.c_str(), 0755), 0);
    makeVaultcase(vcs_ + "/one", "id1\n");
    std::ofstream(home_ + "/config/ostrel.json") << R"({"directories":[")" + vcs_ + R"("]})";
  }

  TempDir tmp_;
  std::string home_, vcs_;
};

TEST_F(ContextsE2E, RoutesByIdentifierAndByPath) {
  ServiceProcess srv(home_);
  ASSERT_TRUE(srv.ready());
  EXPECT_NE(srv.stdoutText().find("Directories containing vaultcases:  [" + vcs_ + "]\n"),
            std::string::npos);
  const std::string vc = vcs_ + "/one";

  auto r = httpRequest("GET", srv.url("/id1/orders"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "No data found for context 'orders'\n");

  r = httpRequest("POST", srv.url("/id1/orders"), "{\"a\": 1}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  r = httpRequest("GET", srv.url("/id1/orders"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"a\": 1}");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(slurp(vc + "/metadata2/orders"), "[\n\t\"{\\\"a\\\": 1}\"\n]");

  // By path: the same files; invalid UTF-8 comes back replaced.
  r = httpRequest("POST", srv.url("/orders"), "b\xFF", {{"VaultcasePath", vc}});
  EXPECT_EQ(r.status, 200);
  r = httpRequest("GET", srv.url("/orders"), "", {{"VaultcasePath", vc}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "b\xEF\xBF\xBD");
  r = httpRequest("GET", srv.url("/id1/orders"));
  EXPECT_EQ(r.body, "b\xEF\xBF\xBD");
  EXPECT_EQ(slurp(vc + "/metadata2/orders.backup"), "[\n\t\"{\\\"a\\\": 1}\"\n]");

  // An empty body is a revision too.
  r = httpRequest("POST", srv.url("/id1/empty"), "");
  EXPECT_EQ(r.status, 200);
  r = httpRequest("GET", srv.url("/id1/empty"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Content-Type"), "application/json");

  r = httpRequest("GET", srv.url("/orders"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Missing 'VaultcasePath' header for request\n");

  // A recovery file refuses updates; reads go on.
  std::ofstream(vc + "/metadata2/orders.fixme") << "";
  r = httpRequest("POST", srv.url("/id1/orders"), "c");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Failed to save data - A 'fixme' file is present for " + vc +
                        "/metadata2/orders.  Updates will fail until corrected\n");
  r = httpRequest("GET", srv.url("/id1/orders"));
  EXPECT_EQ(r.body, "b\xEF\xBF\xBD");

  EXPECT_TRUE(srv.waitForStderr("[id1] - Updating context: orders\n"));
}

// Reads on one connection stay on one I/O thread, which keeps the file it
// read open for the next read: every read still gives what the name holds
// now, whatever was written into the file, put in its place or linked there.
TEST_F(ContextsE2E, RepeatedReadsFollowTheFileAtTheName) {
  ServiceProcess srv(home_);
  ASSERT_TRUE(srv.ready());
  const std::string file = vcs_ + "/one/metadata2/orders";
  ASSERT_EQ(httpRequest("POST", srv.url("/id1/orders"), "first").status, 200);
  testsupport::HttpClient client;
  auto get = [&] { return client.request("GET", srv.url("/id1/orders")); };
  ASSERT_EQ(get().body, "first");

  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // Written in place, shorter and then longer: the same file, new bytes.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "[\"2nd\"]";
  EXPECT_EQ(get().body, "2nd");
  const std::string longer(70000, 'z');
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "[\"" + longer + "\"]";
  EXPECT_TRUE(get().body == longer);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  ASSERT_EQ(before.st_ino, after.st_ino);

  // Another file, of the same mode, renamed over it.
  std::ofstream(file + ".new", std::ios::binary) << "[\"renamed\"]";
  ASSERT_EQ(::chmod((file + ".new").c_str(), before.st_mode & 07777), 0);
  ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
  const std::string renamed = get().body;
  EXPECT_EQ(renamed.substr(0, 40), "renamed");

  // A link in its place is not followed, even to the file read just before.
  ASSERT_EQ(::rename(file.c_str(), tmp_.sub("outside").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.sub("outside").c_str(), file.c_str()), 0);
  auto r = get();
  EXPECT_NE(r.status, 200);
  EXPECT_EQ(r.body.find("renamed"), std::string::npos) << r.body;
  EXPECT_EQ(client.connections(), 1);
}

// An update body may hold 64 MiB. One byte more fails the way a body that
// cannot be read fails, and the context keeps what it held.
TEST_F(ContextsE2E, UpdateBodiesStopAtSixtyFourMebibytes) {
  ServiceProcess srv(home_);
  ASSERT_TRUE(srv.ready());
  const std::vector<std::pair<std::string, std::string>> byPath = {{"VaultcasePath", vcs_ + "/one"}};
  std::string body(64u << 20, 'm');
  body.front() = '<';
  body.back() = '>';

  auto r = httpRequest("POST", srv.url("/big"), body, byPath);
  EXPECT_EQ(r.status, 200) << r.body;
  r = httpRequest("GET", srv.url("/id1/big"));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == body) << r.body.size() << " bytes came back";

  r = httpRequest("POST", srv.url("/big"), body + "+", byPath);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Failed to read request body - http: request body too large\n");
  EXPECT_TRUE(srv.waitForStderr("[id1] - Failed to read request body - http: request body too large\n"));
  r = httpRequest("GET", srv.url("/id1/big"));
  EXPECT_TRUE(r.body == body) << r.body.size() << " bytes came back";
}

TEST_F(ContextsE2E, IndexMissesRescanOnce) {
  ServiceProcess srv(home_);
  ASSERT_TRUE(srv.ready());

  auto r = httpRequest("POST", srv.url("/nope/c"), "x");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Failed to update vaultcase metadata - Unable to locate vaultcase: nope\n");
  r = httpRequest("GET", srv.url("/nope/c"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Failed to read vaultcase metadata - Unable to locate vaultcase: nope\n");
  EXPECT_TRUE(srv.waitForStderr(
      "[nope] - Failed to read vaultcase metadata -  Unable to locate vaultcase: nope\n"));

  // A vaultcase created after start-up is found by the rescan of its miss.
  makeVaultcase(vcs_ + "/two", "id2");
  r = httpRequest("POST", srv.url("/id2/c"), "x");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(slurp(vcs_ + "/two/metadata2/c"), "[\n\t\"x\"\n]");

  // A removed directory's vaultcases resolve until the next scan.
  r = httpRequest("POST", srv.url("/directories/delete"), R"({"Path":")" + vcs_ + R"("})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(httpRequest("GET", srv.url("/id2/c")).status, 200);
  EXPECT_EQ(httpRequest("GET", srv.url("/nope/c")).status, 404);
  EXPECT_EQ(httpRequest("GET", srv.url("/id2/c")).status, 404);
}

TEST_F(ContextsE2E, DirectoryRoutesRewriteTheConfigFile) {
  const std::string home = tmp_.sub("fresh");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ServiceProcess srv(home);
  ASSERT_TRUE(srv.ready());
  EXPECT_NE(srv.stdoutText().find("Directories containing vaultcases:  []\n"), std::string::npos);
  const std::string file = home + "/config/ostrel.json";

  auto r = httpRequest("POST", srv.url("/directories/add"), R"({"Path":"/a"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(slurp(file), R"({"directories":["/a"]})");
  httpRequest("POST", srv.url("/directories/add"), R"({"path":"/a"})");
  httpRequest("POST", srv.url("/directories/add"), R"({"Path":")" + vcs_ + R"("})");
  EXPECT_EQ(slurp(file), R"({"directories":["/a","/a",")" + vcs_ + R"("]})");
  r = httpRequest("POST", srv.url("/directories/delete"), R"({"Path":"/a"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(slurp(file), R"({"directories":[")" + vcs_ + R"("]})");

  r = httpRequest("POST", srv.url("/directories/add"), "not json");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.rfind("Failed to parse request body: ", 0), 0u);
  EXPECT_EQ(slurp(file), R"({"directories":[")" + vcs_ + R"("]})");

  // The added directory's vaultcase is reachable by identifier.
  EXPECT_EQ(httpRequest("POST", srv.url("/id1/c"), "v").status, 200);
  EXPECT_TRUE(srv.waitForStderr("[SYSTEM] - Directory removed: /a\n"));
  EXPECT_TRUE(srv.waitForStderr("[SYSTEM] - Current directory list: [" + vcs_ + "]\n"));

  // The list survives a restart.
  srv.kill();
  srv.wait();
  ServiceProcess again(home);
  ASSERT_TRUE(again.ready());
  EXPECT_NE(again.stdoutText().find("Directories containing vaultcases:  [" + vcs_ + "]\n"),
            std::string::npos);
  EXPECT_EQ(httpRequest("GET", again.url("/id1/c")).body, "v");
}

}  // namespace
