// The context route handlers, called directly: replies, codes, log lines
// with their tags, and the body handling.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/store/contexts.h"
#include "ostrel/store/directories.h"
#include "ostrel/store/directories_internal.h"
#include "ostrel/routes/handlers.h"
#include "ostrel/options.h"
#include "ostrel/service_log.h"
#include "support/fake_http.h"
#include "support/service_process.h"
#include "support/service_log_capture.h"
#include "support/vaultcase_calls.h"

namespace ostrel {
namespace {

using testsupport::FakeRequest;
using testsupport::FakeResponse;
using testsupport::getContextHandler;
using testsupport::loadContext;
using testsupport::updateContextHandler;

// Each test gets a fresh vaultcase at vc_ inside dir_, holding a metadata2 directory and an id
// file; dir_ is registered as the only vaultcase directory, which is what lets the by-id handlers
// find "vcid" and fail on "nope".
class ContextHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.sub("vcs");
    vc_ = dir_ + "/vc";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(vc_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((vc_ + "/metadata2").c_str(), 0700), 0);
    // The id file's text becomes the log tag, so each line logged for vc_ starts "[vcid]" with no
    // trailing newline.
    std::ofstream(vc_ + "/metadata2/id") << "vcid\n";
    // vcDirs is shared state: it is changed only under the writer lock and is emptied again in
    // TearDown, so no other test sees this temporary directory.
    hxutil::WriterLock guard(directoriesLock);
    vcDirs = {dir_};
    replaceVCPaths({});
  }
  void TearDown() override {
    hxutil::WriterLock guard(directoriesLock);
    vcDirs.clear();
    replaceVCPaths({});
  }

  testsupport::TempDir tmp_;
  std::string dir_, vc_;
};

TEST_F(ContextHandlersTest, ByPathUpdateAndRead) {
  testsupport::ServiceLogCapture capture;
  FakeRequest post("POST", "/orders", {{"VaultcasePath", vc_}}, "not json \xFF");
  FakeResponse resp;
  hxutil::RouteParams params{{"context", "orders"}};
  // A null result means success; the body must be closed even though nothing was written to the
  // response.
  EXPECT_EQ(updateContextByPathHandler(resp, post.req, params), nullptr);
  EXPECT_TRUE(post.body.closed());
  EXPECT_EQ(resp.status, 0);  // nothing written: the router answers 200

  // The header is given here in lower case and still finds the vaultcase, so the lookup ignores
  // the header name's case.
  FakeRequest get("GET", "/orders", {{"vaultcasepath", vc_}});
  FakeResponse out;
  hxutil::RouteParams getParams{{"context", "orders"}};
  EXPECT_EQ(getContextByPathHandler(out, get.req, getParams), nullptr);
  EXPECT_EQ(out.status, 200);
  // The body is stored without JSON checks, but the invalid byte 0xFF comes back as the three-byte
  // UTF-8 replacement character.
  EXPECT_EQ(out.body, "not json \xEF\xBF\xBD");
  EXPECT_EQ(out.headers.get("Content-Type"), "application/json");
  // Only the update logs a line; the read logs nothing.
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"[vcid] - Updating context: orders"});
}

// Without metadata2/id the tag falls back to [SYSTEM]. The update still runs and then fails at
// opening the temporary file, because metadata2 does not exist.
TEST_F(ContextHandlersTest, ByPathWithoutIdentifierLogsAndGoesOn) {
  const std::string bare = tmp_.sub("bare");
  ASSERT_EQ(::mkdir(bare.c_str(), 0755), 0);
  testsupport::ServiceLogCapture capture;
  FakeRequest post("POST", "/c", {{"VaultcasePath", bare}}, "x");
  FakeResponse resp;
  hxutil::RouteParams params{{"context", "c"}};
  auto err = updateContextByPathHandler(resp, post.req, params);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code, 500);
  const std::string noFile = ": no such file or directory";
  // The handler puts "Failed to save data - " in front of the store's own error text.
  EXPECT_EQ(err->message, "Failed to save data - Failed to write updated context 'c': open " +
                              bare + "/metadata2/c#new.backup" + noFile);
  // Three lines in order: the failed id read, the update line, then the returned error message
  // itself.
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "[SYSTEM] - Failed to read ID for vaultcase at:  " + bare + " - open " + bare +
                    "/metadata2/id" + noFile,
                "[SYSTEM] - Updating context: c",
                "[SYSTEM] - " + err->message}));
}

// An empty header counts as missing. Both handlers return 400 before any log line is written.
TEST_F(ContextHandlersTest, MissingHeaderIsRefusedWithoutLogLine) {
  testsupport::ServiceLogCapture capture;
  for (auto handler : {updateContextByPathHandler, getContextByPathHandler}) {
    FakeRequest r("POST", "/c", {{"VaultcasePath", ""}}, "x");
    FakeResponse resp;
    hxutil::RouteParams params{{"context", "c"}};
    auto err = handler(resp, r.req, params);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code, 400);
    EXPECT_EQ(err->message, "Missing 'VaultcasePath' header for request");
  }
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(ContextHandlersTest, ByIdentifier) {
  testsupport::ServiceLogCapture capture;
  hxutil::RouteParams params{{"id", "vcid"}, {"context", "c"}};
  FakeRequest post("POST", "/vcid/c", {}, "v1");
  FakeResponse resp;
  EXPECT_EQ(updateContextByIdHandler(resp, post.req, params), nullptr);

  FakeRequest get("GET", "/vcid/c");
  FakeResponse out;
  EXPECT_EQ(getContextByIdHandler(out, get.req, params), nullptr);
  EXPECT_EQ(out.body, "v1");

  hxutil::RouteParams missing{{"id", "nope"}, {"context", "c"}};
  // This request carries a header that points at vc_, yet it still gets 404: on this route the id,
  // not the header, picks the vaultcase.
  FakeRequest post2("POST", "/nope/c", {{"VaultcasePath", vc_}}, "v2");
  auto e1 = updateContextByIdHandler(resp, post2.req, missing);
  ASSERT_NE(e1, nullptr);
  EXPECT_EQ(e1->code, 404);
  EXPECT_EQ(e1->message, "Failed to update vaultcase metadata - Unable to locate vaultcase: nope");
  auto e2 = getContextByIdHandler(resp, get.req, missing);
  ASSERT_NE(e2, nullptr);
  EXPECT_EQ(e2->message, "Failed to read vaultcase metadata - Unable to locate vaultcase: nope");

  hxutil::RouteParams empty{{"id", "vcid"}, {"context", "never"}};
  auto e3 = getContextByIdHandler(resp, get.req, empty);
  ASSERT_NE(e3, nullptr);
  EXPECT_EQ(e3->code, 404);
  EXPECT_EQ(e3->message, "No data found for context 'never'");
  // This 404 carries only a message, with no underlying error attached.
  EXPECT_EQ(e3->error.ok(), true);

  // Unlike err->message, each failure line has two spaces between the prefix's dash and the cause.
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "[vcid] - Updating context: c",
                "[nope] - Failed to update vaultcase metadata -  Unable to locate vaultcase: nope",
                "[nope] - Failed to read vaultcase metadata -  Unable to locate vaultcase: nope",
                "[vcid] - No data found for context 'never'"}));
}

// A client that stops halfway through its body holds no vaultcase lock:
// an update and a read of the same vaultcase go through meanwhile.
TEST_F(ContextHandlersTest, StalledBodyHoldsUpNoOtherRequest) {
  // The body is 22 bytes, so it stalls after 11 of them, just past "first half|".
  testsupport::FakeBody stalled("first half|second half");
  stalled.stallAt(std::string("first half|second half").size() / 2);
  hxutil::Request slowReq;
  slowReq.method = "POST";
  slowReq.body = &stalled;
  AppErrorPtr slowResult;
  std::thread slow([&] {
    hxutil::RouteParams params{{"id", "vcid"}, {"context", "slow"}};
    slowResult = updateContextHandler(slowReq, vc_, params);
  });
  // Waiting here means the slow update is known to be partway through reading its body before the
  // other calls start.
  stalled.waitUntilStalled();

  hxutil::RouteParams fastParams{{"id", "vcid"}, {"context", "fast"}};
  FakeRequest fast("POST", "/vcid/fast", {}, "quick");
  AppErrorPtr fastResult = updateContextHandler(fast.req, vc_, fastParams);
  FakeResponse out;
  AppErrorPtr readResult = getContextHandler(out, vc_, fastParams);
  // overtook holds only if the stall had not yet timed out when both calls returned, which means
  // they did not wait for the stalled update.
  const bool overtook = !stalled.timedOut();
  stalled.release();
  // The join comes before the checks so that slowResult has been written and the slow save is on
  // disk.
  slow.join();

  EXPECT_TRUE(overtook) << "the stalled request held the vaultcase";
  EXPECT_EQ(fastResult, nullptr);
  EXPECT_EQ(readResult, nullptr);
  EXPECT_EQ(out.body, "quick");
  EXPECT_EQ(slowResult, nullptr);
  auto [list, err] = loadContext(vc_, "slow");
  EXPECT_FALSE(err);
  // The whole body becomes one revision once the stall is released.
  EXPECT_EQ(list, RevisionList{"first half|second half"});
}

// The body is read before the lock, but its failure is reported after the
// load's: a failed load wins, and a failed body read comes after the
// "Updating context:" line.
TEST_F(ContextHandlersTest, LoadAndBodyFailures) {
  // "{" cannot be parsed, and there are no backups, so loading 'bad' finds no valid file.
  std::ofstream(vc_ + "/metadata2/bad") << "{";
  testsupport::ServiceLogCapture capture;
  const std::string loadFailed =
      "Failed to load existing data - Failed to load context 'bad'.  No valid files were found.";
  hxutil::RouteParams params{{"id", "vcid"}, {"context", "bad"}};
  FakeRequest post("POST", "/vcid/bad", {}, "body");
  auto e1 = updateContextHandler(post.req, vc_, params);
  ASSERT_NE(e1, nullptr);
  EXPECT_EQ(e1->code, 500);
  EXPECT_EQ(e1->message, loadFailed);
  EXPECT_TRUE(post.body.closed());

  // This request has both a failed load and a failed body read; the load's message is the one
  // returned.
  FakeRequest both("POST", "/vcid/bad", {}, "part", hxutil::Error::msg("unexpected EOF"));
  auto e2 = updateContextHandler(both.req, vc_, params);
  ASSERT_NE(e2, nullptr);
  EXPECT_EQ(e2->message, loadFailed);

  hxutil::RouteParams ok{{"id", "vcid"}, {"context", "c"}};
  FakeRequest broken("POST", "/vcid/c", {}, "part", hxutil::Error::msg("unexpected EOF"));
  // Context "c" loads cleanly, so the body's read error is what gets reported.
  auto e3 = updateContextHandler(broken.req, vc_, ok);
  ASSERT_NE(e3, nullptr);
  EXPECT_EQ(e3->code, 500);
  EXPECT_EQ(e3->message, "Failed to read request body - unexpected EOF");
  EXPECT_TRUE(broken.body.closed());
  // No context file is created: the body error ends the update before any save.
  EXPECT_FALSE(std::ifstream(vc_ + "/metadata2/c").good());

  const std::string parseLine = "[SYSTEM] - " + vc_ + " - Failed to parse context 'bad': ";
  const std::string loadLine = "[vcid] - Failed to load existing data -  Failed to load context "
                               "'bad'.  No valid files were found.";
  auto lines = capture.messages();
  // Two updates of 'bad' give three lines each: the update line, the parse failure tagged [SYSTEM]
  // with vc_'s path, and the load failure. Update 'c' then gives two lines.
  ASSERT_EQ(lines.size(), 8u);
  for (size_t at : {0, 3}) {
    EXPECT_EQ(lines[at], "[vcid] - Updating context: bad");
    // The parser's own text follows parseLine, so only the prefix is compared.
    EXPECT_EQ(lines[at + 1].rfind(parseLine, 0), 0u) << lines[at + 1];
    EXPECT_EQ(lines[at + 2], loadLine);
  }
  EXPECT_EQ(lines[6], "[vcid] - Updating context: c");
  EXPECT_EQ(lines[7], "[vcid] - Failed to read request body - unexpected EOF");
}

}  // namespace
}  // namespace ostrel
