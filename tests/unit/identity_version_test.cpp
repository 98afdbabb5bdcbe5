// The "/version" routes with the handlers called directly.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/service_log.h"
#include "support/identity_fixture.h"
#include "support/service_process.h"

namespace {

namespace fsys = std::filesystem;
using namespace testsupport;

// With the metadata directory present but no identifier file, each handler fails with 500 before
// touching the version context. The message carries the vaultcase path and the open error, and the
// log line is tagged "[SYSTEM]" because no identifier could be read.
TEST_F(IdentityTest, VersionRoutesWithoutAReadableIdentifier) {
  fsys::create_directories(meta());
  writeFile(meta() + "/version", "[\n\t\"1.0\"\n]");
  for (const auto& [method, h] :
       std::vector<std::pair<std::string, Handler>>{{"POST", ostrel::setVersionByPathHandler},
                                                    {"GET", ostrel::getVersionByPathHandler}}) {
    auto out = call(h, method, vc(), "2.0");
    ASSERT_TRUE(out.err) << method;
    EXPECT_EQ(out.err->code, 500);
    const std::string cause = "open " + idFile() + ": no such file or directory";
    EXPECT_EQ(out.err->message, "Failed to read vaultcase at: " + vc() + " - " + cause);
    EXPECT_EQ(out.err->error.text(), cause);
    ASSERT_EQ(out.log.size(), 1u) << method;
    // The log text has two spaces after "at:", unlike the error message, and the comparison is
    // exact.
    EXPECT_EQ(out.log[0], "[SYSTEM] - Failed to read ID for vaultcase at:  " + vc() + " - " + cause);
    EXPECT_EQ(out.resp.body, "");
  }
  // The version file seeded before the loop still holds its text, so the failed POST with "2.0"
  // wrote nothing.
  EXPECT_EQ(slurp(meta() + "/version"), "[\n\t\"1.0\"\n]");
}

// The identifier is stored as "  vc-7\n" but log lines are tagged "[vc-7]", so surrounding
// whitespace is dropped when it is read.
TEST_F(IdentityTest, VersionRoutesWorkOnTheVersionContextTaggedWithTheIdentifier) {
  makeIdentified("  vc-7\n");

  // Before any POST the version context is absent: GET answers 404 and logs one line tagged with
  // the identifier.
  auto missing = call(ostrel::getVersionByPathHandler, "GET", vc());
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->code, 404);
  EXPECT_EQ(missing.err->message, "No data found for context 'version'");
  ASSERT_EQ(missing.log.size(), 1u);
  EXPECT_EQ(missing.log[0], "[vc-7] - No data found for context 'version'");

  // The body holds non-ASCII UTF-8 bytes, and the later GET must return it byte for byte with a
  // JSON content type.
  const std::string body = "{\"v\": \"2.1 caf\xc3\xa9\"}";
  hxutil::RouteParams params;
  auto set = call(ostrel::setVersionByPathHandler, "POST", vc(), body);
  ASSERT_FALSE(set.err) << set.err->message;
  ASSERT_FALSE(set.log.empty());
  EXPECT_EQ(set.log[0], "[vc-7] - Updating context: version");
  EXPECT_TRUE(fsys::exists(meta() + "/version"));

  auto get = call(ostrel::getVersionByPathHandler, "GET", vc());
  ASSERT_FALSE(get.err) << get.err->message;
  EXPECT_EQ(get.resp.body, body);
  EXPECT_EQ(get.resp.headers.get("Content-Type"), "application/json");
  // A successful GET logs nothing, while the POST logged the update.
  EXPECT_TRUE(get.log.empty());
}

}  // namespace
