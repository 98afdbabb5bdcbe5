/*
 * Checks requireVaultcasePath. A missing or empty VaultcasePath header gives a 400 with a fixed
 * message and no wrapped error, and the output string is left as it was. Any other value is
 * returned exactly as sent.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hxutil/http/request.h"
#include "ostrel/routes/handlers.h"
#include "support/fake_http.h"

namespace {

TEST(VaultcasePathHeaderTest, AbsentOrEmptyIsA400) {
  testsupport::FakeBody body;
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool ok;
    std::string path;
  };
  // Header names match without regard to case, and spaces around the value are kept. When the
  // header is repeated, the first value wins.
  const std::vector<Case> cases = {
      {{}, false, ""},
      {{{"VaultcasePath", ""}}, false, ""},
      {{{"Other", "/srv/vc"}}, false, ""},
      {{{"vaultcasepath", " /srv/vc/ "}}, true, " /srv/vc/ "},
      {{{"VaultcasePath", "/a"}, {"VaultcasePath", "/b"}}, true, "/a"},
  };
  for (const auto& c : cases) {
    hxutil::Request req;
    req.body = &body;
    for (const auto& [k, v] : c.headers) req.headers.add(k, v);
    std::string vcPath = "unchanged";
    hxutil::AppErrorPtr err = ostrel::requireVaultcasePath(req, vcPath);
    if (c.ok) {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(vcPath, c.path);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->code, 400);
      EXPECT_EQ(err->message, "Missing 'VaultcasePath' header for request");
      EXPECT_FALSE(err->error);
      EXPECT_EQ(vcPath, "unchanged");
    }
  }
}

}  // namespace
