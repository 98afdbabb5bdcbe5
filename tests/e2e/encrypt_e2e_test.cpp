/*
 * Drives the real service's "/encrypt" routes over HTTP: POST registers a key for the vaultcase
 * named by the VaultcasePath header, and DELETE withdraws it. One service process and its
 * temporary home are shared by every test in the suite. They are created in SetUpTestSuite and
 * deleted in TearDownTestSuite, so each test sees the registrations and the accumulated output of
 * the tests before it. The tests compare status codes and exact plain-text error bodies, and the
 * last one checks that a registered key changes how a context's file is stored on disk.
 */
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "hxutil/base64.h"
#include "support/http_client.h"
#include "support/service_process.h"

namespace {

using testsupport::httpRequest;
using testsupport::HttpResponse;

class EncryptRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new testsupport::TempDir();
    // The service is started on the home made just above, and TearDownTestSuite deletes it before
    // that home.
    svc_ = new testsupport::ServiceProcess(home_->path());
  }
  static void TearDownTestSuite() {
    delete svc_;
    delete home_;
  }
  // Checked before every test, so a service that failed to start fails each test with its stderr
  // shown.
  void SetUp() override { ASSERT_TRUE(svc_->ready()) << svc_->stderrText(); }

  static HttpResponse post(const std::string& body, std::vector<std::pair<std::string, std::string>> headers) {
    return httpRequest("POST", svc_->url("/encrypt"), body, headers);
  }
  // Builds a body whose key decodes to n bytes of 'k'; the length checks count decoded bytes, as
  // the 7 and 33 cases show.
  static std::string keyBody(size_t n) {
    return R"({"KeyBytes":")" + hxutil::base64Encode(std::string(n, 'k')) + R"("})";
  }
  static void expectPlainError(const HttpResponse& r, long status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.body, message + "\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }

  static testsupport::TempDir* home_;
  static testsupport::ServiceProcess* svc_;
};

testsupport::TempDir* EncryptRoutesTest::home_ = nullptr;
testsupport::ServiceProcess* EncryptRoutesTest::svc_ = nullptr;

// The header check comes before any body parsing, so "not json" still gets the header error. An
// empty header value counts as missing, for DELETE as well, with or without the trailing slash.
TEST_F(EncryptRoutesTest, MissingHeaderComesFirst) {
  const std::string missing = "Missing 'VaultcasePath' header for request";
  expectPlainError(post("not json", {}), 400, missing);
  expectPlainError(post(keyBody(32), {{"VaultcasePath", ""}}), 400, missing);
  expectPlainError(httpRequest("DELETE", svc_->url("/encrypt")), 400, missing);
  expectPlainError(httpRequest("DELETE", svc_->url("/encrypt/"), "", {{"VaultcasePath", ""}}), 400, missing);
}

TEST_F(EncryptRoutesTest, UndecodableBodies) {
  const std::vector<std::string> bodies = {"", "not json", "[]", "\"key\"", R"({"KeyBytes":"***"})",
                                           R"({"KeyBytes":12})", R"({"KeyBytes":"AAAA"} x)"};
  for (const auto& body : bodies) {
    auto r = post(body, {{"VaultcasePath", "/srv/enc/bad"}});
    EXPECT_EQ(r.status, 400) << body;
    // rfind at position 0 is a prefix test; the next check requires some reason text after the
    // prefix.
    EXPECT_EQ(r.body.rfind("Failed to parse request body: ", 0), 0u) << body << " -> " << r.body;
    EXPECT_GT(r.body.size(), std::string("Failed to parse request body: \n").size()) << body;
  }
  auto empty = post("", {{"VaultcasePath", "/srv/enc/bad"}});
  EXPECT_EQ(empty.body, "Failed to parse request body: unexpected end of JSON input\n");
}

TEST_F(EncryptRoutesTest, KeyLengths) {
  struct Case {
    std::string body;
    long status;
    std::string message;  // for 400
  };
  // Only 16, 24 and 32 decoded bytes are accepted. The lowercase "keybytes" case shows that the
  // field name matches regardless of case and that unknown fields are ignored. An absent, null or
  // empty key all report length 0.
  const std::vector<Case> cases = {
      {keyBody(16), 200, ""},
      {keyBody(24), 200, ""},
      {keyBody(32), 200, ""},
      {R"({"keybytes":")" + hxutil::base64Encode(std::string(16, 'x')) + R"(","Other":1})", 200, ""},
      {"{}", 400, "Failed to parse request body: invalid key length 0"},
      {R"({"KeyBytes":null})", 400, "Failed to parse request body: invalid key length 0"},
      {R"({"KeyBytes":""})", 400, "Failed to parse request body: invalid key length 0"},
      {keyBody(7), 400, "Failed to parse request body: invalid key length 7"},
      {keyBody(33), 400, "Failed to parse request body: invalid key length 33"},
  };
  for (const auto& c : cases) {
    auto r = post(c.body, {{"VaultcasePath", "/srv/enc/len"}});
    if (c.status == 200) {
      EXPECT_EQ(r.status, 200) << c.body << " -> " << r.body;
      EXPECT_EQ(r.body, "");
    } else {
      expectPlainError(r, c.status, c.message);
    }
  }
  EXPECT_EQ(httpRequest("DELETE", svc_->url("/encrypt"), "", {{"VaultcasePath", "/srv/enc/len"}}).status, 200);
  // A DELETE for a path that never had a key still answers 200.
  EXPECT_EQ(httpRequest("DELETE", svc_->url("/encrypt"), "", {{"VaultcasePath", "/srv/enc/never"}}).status, 200);
}

TEST_F(EncryptRoutesTest, NoLogLinesAndNoKeyBytesInOutput) {
  post("not json", {});
  post(keyBody(7), {{"VaultcasePath", "/srv/enc/quiet"}});
  post(keyBody(32), {{"VaultcasePath", "/srv/enc/quiet"}});
  httpRequest("DELETE", svc_->url("/encrypt"), "", {{"VaultcasePath", "/srv/enc/quiet"}});
  // Stderr is shared by the whole suite, so this covers requests from earlier tests too. The
  // 32-byte 'k' key that several tests register must never be echoed on either stream.
  EXPECT_EQ(svc_->stderrText().find("] - "), std::string::npos) << svc_->stderrText();
  const std::string b64 = hxutil::base64Encode(std::string(32, 'k'));
  EXPECT_EQ(svc_->stdoutText().find(b64), std::string::npos);
  EXPECT_EQ(svc_->stderrText().find(b64), std::string::npos);
}

// A registered key makes the service store the vaultcase's files sealed;
// withdrawing it leaves them unreadable as plain data.
TEST_F(EncryptRoutesTest, KeyAppliesToTheVaultcaseFiles) {
  testsupport::TempDir tmp;
  const std::string vc = tmp.sub("vc");
  ASSERT_EQ(mkdir(vc.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((vc + "/metadata2").c_str(), 0700), 0);
  ASSERT_EQ(post(keyBody(32), {{"VaultcasePath", vc}}).status, 200);

  auto put = httpRequest("POST", svc_->url("/orders"), "hello-sealed", {{"VaultcasePath", vc}});
  ASSERT_EQ(put.status, 200) << put.body;
  std::ifstream in(vc + "/metadata2/orders", std::ios::binary);
  std::stringstream stored;
  stored << in.rdbuf();
  const std::string plainForm = "[\n\t\"hello-sealed\"\n]";
  // The sealed file is exactly 28 bytes longer than the plain JSON form of the one-value list, and
  // the value does not appear in it.
  EXPECT_EQ(stored.str().size(), plainForm.size() + 28);
  EXPECT_EQ(stored.str().find("hello-sealed"), std::string::npos);

  auto get = httpRequest("GET", svc_->url("/orders"), "", {{"VaultcasePath", vc}});
  EXPECT_EQ(get.status, 200);
  EXPECT_NE(get.body.find("hello-sealed"), std::string::npos) << get.body;

  ASSERT_EQ(httpRequest("DELETE", svc_->url("/encrypt"), "", {{"VaultcasePath", vc}}).status, 200);
  auto after = httpRequest("GET", svc_->url("/orders"), "", {{"VaultcasePath", vc}});
  // Once the key is withdrawn, the sealed file no longer reads back as a context.
  EXPECT_NE(after.status, 200) << after.body;
}

}  // namespace
