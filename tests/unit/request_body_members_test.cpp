// The record bodies of the directory and "/encrypt" routes: members apply in
// document order, each to the field it names exactly or else without regard
// to case; a later member overwrites an earlier one, null leaves the field
// alone, and a member of the wrong type fails the request.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hxutil/base64.h"
#include "ostrel/store/directories.h"
#include "ostrel/store/directories_internal.h"
#include "ostrel/routes/handlers.h"
#include "ostrel/encryption/keys.h"
#include "support/fake_http.h"
#include "support/files.h"
#include "support/service_log_capture.h"

namespace ostrel {
namespace {

struct Case {
  std::string members;  // the body without its braces
  std::string want;     // the field's value after the request, or the error message
  bool ok;
};

AppErrorPtr call(AppErrorPtr (*handler)(ResponseWriter&, Request&, RouteParams&),
                 const std::string& body,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  testsupport::FakeRequest r("POST", "/x", headers, body);
  testsupport::FakeResponse resp;
  hxutil::RouteParams params;
  return handler(resp, r.req, params);
}

TEST(RequestBodyMembers, DirectoryPath) {
  testsupport::toolkitHome();  // the routes save the configuration there
  testsupport::ServiceLogCapture capture;
  const std::string wrongType =
      "Failed to parse request body: json: cannot unmarshal number into Go struct field "
      "Directory.Path of type string";
  const Case cases[] = {
      {R"("path":"/b","Path":"/a")", "/a", true},
      {R"("Path":"/a","path":"/b")", "/b", true},
      {R"("PATH":"/x","pAtH":"/y","Other":1)", "/y", true},
      {R"("Path":"/a","Path":null)", "/a", true},
      {R"("Path":1,"Path":"/c")", wrongType, false},
      {R"("Path":"/c","path":1)", wrongType, false},
  };
  for (const Case& c : cases) {
    {
      hxutil::WriterLock guard(directoriesLock);
      vcDirs.clear();
    }
    AppErrorPtr err = call(addDirectory, "{" + c.members + "}");
    if (c.ok) {
      EXPECT_EQ(err, nullptr) << c.members << ": " << err->message;
      EXPECT_EQ(registeredDirectories(), std::vector<std::string>{c.want}) << c.members;
    } else {
      ASSERT_NE(err, nullptr) << c.members;
      EXPECT_EQ(err->code, 400);
      EXPECT_EQ(err->message, c.want) << c.members;
      EXPECT_TRUE(registeredDirectories().empty()) << c.members;
    }
  }
}

TEST(RequestBodyMembers, EncryptKeyBytes) {
  const std::string k16 = std::string(16, 'a'), k32 = std::string(32, 'b');
  const std::string b16 = "\"" + hxutil::base64Encode(k16) + "\"";
  const std::string b32 = "\"" + hxutil::base64Encode(k32) + "\"";
  const Case cases[] = {
      {R"("KeyBytes":)" + b16 + R"(,"KeyBytes":null)", k16, true},
      {R"("KeyBytes":)" + b16 + R"(,"keybytes":)" + b32, k32, true},
      {R"("keybytes":)" + b32 + R"(,"KeyBytes":)" + b16, k16, true},
      // U+212A KELVIN SIGN and U+017F LATIN SMALL LETTER LONG S fold to k and s.
      {"\"\xE2\x84\xAA" "eyByte\xC5\xBF\":" + b16, k16, true},
      {R"("\u212AEYBYTE\u017F":)" + b32, k32, true},
      {R"("KeyBytes":7,"KeyBytes":)" + b16,
       "Failed to parse request body: json: cannot unmarshal number into Go struct field "
       "RequestObject.KeyBytes of type []uint8",
       false},
  };
  const std::string vc = "/srv/members/vc";
  for (const Case& c : cases) {
    removeEncryptionKey(vc);
    AppErrorPtr err = call(enableEncryptionHandler, "{" + c.members + "}", {{"VaultcasePath", vc}});
    FoundKey found = findEncryptionKey(vc + "/metadata2/ctx");
    if (c.ok) {
      EXPECT_EQ(err, nullptr) << c.members << ": " << err->message;
      EXPECT_TRUE(found.found) << c.members;
      EXPECT_EQ(found.key.bytes(), c.want) << c.members;
    } else {
      ASSERT_NE(err, nullptr) << c.members;
      EXPECT_EQ(err->code, 400);
      EXPECT_EQ(err->message, c.want) << c.members;
      EXPECT_FALSE(found.found) << c.members;
    }
  }
  removeEncryptionKey(vc);
}

}  // namespace
}  // namespace ostrel
