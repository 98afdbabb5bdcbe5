// The fixture of the vaultcase initialisation, identifier and "/version"
// route tests: a vaultcase in a temporary directory and the routes called
// directly.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ostrel/routes/handlers.h"
#include "ostrel/store/identity.h"
#include "ostrel/store/layout.h"
#include "ostrel/encryption/keys.h"
#include "support/files.h"
#include "support/handler_call.h"
#include "support/temp_dir.h"

namespace testsupport {

// The lstat of `path`; fails the test when there is none.
inline struct stat statOf(const std::string& path) {
  // Zero-filled, so a failed lstat yields a stat of zeros. EXPECT rather than ASSERT lets the test
  // go on and fail on the fields it checks.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class IdentityTest : public ::testing::Test {
 public:
  // Encryption keys are process-wide state; clearing them after each test keeps one test's keys
  // from reaching the next.
  void TearDown() override { ostrel::clearEncryptionKeys(); }

  std::string vc() const { return dir_.sub("vc"); }
  std::string meta() const { return vc() + "/metadata2"; }
  std::string idFile() const { return meta() + "/id"; }
  std::string tmpFile() const { return meta() + "/" + ostrel::kIdTempName; }

  // Lays down an already identified vaultcase by hand, without the handlers, and makes the id file
  // owner-only.
  void makeIdentified(const std::string& id) {
    std::filesystem::create_directories(meta());
    writeFile(idFile(), id);
    ::chmod(idFile().c_str(), 0600);
  }

  HandlerOutcome call(const Handler& h, const std::string& method, const std::string& vcPath,
                      const std::string& body = "", hxutil::RouteParams params = {},
                      hxutil::Error bodyError = {}) {
    // Every call targets path "/" and names the vaultcase only through the header built from
    // vcPath. bodyError lets a test make reading the body fail.
    FakeRequest fr(method, "/", testsupport::vaultcaseHeader(vcPath), body, bodyError);
    return testsupport::callHandler(h, fr, std::move(params));
  }

  HandlerOutcome init(const std::string& vcPath, const std::string& id) {
    // The id travels as the route parameter "id", with an empty body.
    return call(ostrel::initializeMetadataHandler, "POST", vcPath, "", {{"id", id}});
  }
  HandlerOutcome getId(const std::string& vcPath) { return call(ostrel::getIDForPath, "GET", vcPath); }
  HandlerOutcome setId(const std::string& vcPath, const std::string& body) {
    return call(ostrel::setIDForPath, "POST", vcPath, body);
  }

  testsupport::TempDir dir_;
};

}  // namespace testsupport
