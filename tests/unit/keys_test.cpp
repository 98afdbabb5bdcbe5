/*
 * Tests the encryption-key registry, where setEncryptionKey stores key bytes under a text,
 * removeEncryptionKey withdraws it, and findEncryptionKey chooses the key for a file path. The
 * path is cut at the first "metadata2", even one inside a longer name, back to the directory
 * before it. The result is matched exactly against registered texts first, then against each text
 * used as an unanchored regular expression, where the longest text wins and ties go to the smaller
 * text in byte order. The fixture clears the registry around each test, and keys are derived from
 * their texts so the winning text can be read back from the key found.
 */
#include "ostrel/encryption/keys.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "ostrel/service_log.h"

namespace {

class KeysTest : public ::testing::Test {
 protected:
  // Clearing in both SetUp and TearDown keeps keys registered by one test from deciding lookups in
  // another.
  void SetUp() override { ostrel::clearEncryptionKeys(); }
  void TearDown() override { ostrel::clearEncryptionKeys(); }

  // The registered text whose key applies to `file` ("" for none); each
  // registered key's bytes are its own text padded to 16 bytes.
  static std::string keyOwner(const std::string& file) {
    ostrel::FoundKey k = ostrel::findEncryptionKey(file);
    if (!k.found) return "";
    std::string s = k.key.bytes();
    // reg always pads with at least one '#', so cutting at the first '#' recovers the text,
    // provided the text holds no '#'.
    return s.substr(0, s.find('#'));
  }
  static void reg(const std::string& text) {
    std::string key = text;
    // Keys are at least 16 bytes and always one byte longer than the text. For example, "vc1"
    // gives "vc1" plus 13 '#' (16 bytes), and the 17-character "/srv/a/vc1/orders" gives 18 bytes.
    key.resize(std::max<size_t>(key.size() + 1, 16), '#');
    ostrel::setEncryptionKey(text, key);
  }

  // Captures the service log while `fn` runs.
  template <class Fn>
  static std::string captureLog(Fn fn) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // The service log goes to the pipe's write end while fn runs and is then restored to stderr.
    ostrel::setServiceLogFd(fds[1]);
    fn();
    ostrel::setServiceLogFd(STDERR_FILENO);
    // Closing the write end lets the read loop reach end of file instead of blocking.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return out;
  }
};

TEST_F(KeysTest, MetadataCutAndMatching) {
  for (const char* text : {"/srv/a/vc1", "vc1", "/srv", "/srv/a/vc1/orders", "/srv/b.vc"}) reg(text);
  struct Case {
    std::string file;
    std::string owner;
  };
  const std::vector<Case> cases = {
      {"/srv/a/vc1/metadata2/orders.backup", "/srv/a/vc1"},
      {"/srv/a/vc1/metadata2/id", "/srv/a/vc1"},
      {"vc1/metadata2/orders", "vc1"},
      {"/srv/metadata2-old/vc1/metadata2/orders", "/srv"},
      {"/metadata2/orders", ""},            // the cut reaches "/"
      {"metadata2/orders", ""},             // the cut reaches "."
      {"/srv/a/vc1/orders", "/srv/a/vc1/orders"},  // no "metadata2": whole path, exact
      {"/srv/a/vc10/metadata2/x", "/srv/a/vc1"},   // expression, longest match
      {"/x/srv/a/vc1y/metadata2/x", "/srv/a/vc1"},
      {"/srv/bXvc/metadata2/x", "/srv/b.vc"},      // "." matches any character
      {"/other/vc2/metadata2/x", ""},
  };
  // An expression is not anchored, so "/srv/a/vc1" matches inside "/x/srv/a/vc1y", and "." matches
  // any character as usual.
  for (const auto& c : cases) EXPECT_EQ(keyOwner(c.file), c.owner) << c.file;
}

TEST_F(KeysTest, UncleanTextIsNeverFoundExactly) {
  reg("/srv/a/vc1/");
  reg("/srv//q/vc");
  // Texts with a trailing or doubled slash never equal a cut path and do not match one as
  // expressions either.
  EXPECT_EQ(keyOwner("/srv/a/vc1/metadata2/orders"), "");
  EXPECT_EQ(keyOwner("/srv/q/vc/metadata2/orders"), "");
}

TEST_F(KeysTest, VaultcaseNamedLikeTheMetadataDirIsCutPastItself) {
  reg("/srv/metadata2vc");
  // The cut stops at "metadata2vc" itself, leaving "/srv", so the vaultcase's own key is not
  // found.
  EXPECT_EQ(keyOwner("/srv/metadata2vc/metadata2/orders"), "");
}

TEST_F(KeysTest, LongestTextWinsThenByteOrder) {
  reg("/srv");
  reg("/srv/a");
  reg("a/vc");
  reg("/s.v");
  EXPECT_EQ(keyOwner("/x/srv/a/vc/metadata2/f"), "/srv/a");
  // Equal lengths: the smaller text in byte order.
  EXPECT_EQ(keyOwner("/q/srv/metadata2/f"), "/s.v");
  // An exact match beats any expression, even a longer one that matches too.
  reg("/zz/srv/a/vc");
  reg("^/zz/srv/a/vc$");
  EXPECT_EQ(keyOwner("/zz/srv/a/vc/metadata2/f"), "/zz/srv/a/vc");
}

TEST_F(KeysTest, InvalidExpressionLogsAtEveryLookupAndStillMatchesExactly) {
  reg("/srv/[broken");
  reg("/srv/fine");
  std::string log = captureLog([] {
    EXPECT_EQ(keyOwner("/srv/[broken/metadata2/orders"), "/srv/[broken");  // exact: no search, no line
    EXPECT_EQ(keyOwner("/srv/other/metadata2/orders"), "");
    EXPECT_EQ(keyOwner("/srv/fine2/metadata2/orders"), "/srv/fine");
  });
  const std::string line = "[SYSTEM] - Failed to compile expression '/srv/[broken': ";
  size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  // An invalid expression is reported again at every lookup that reaches the expression search,
  // including one that a valid expression then satisfies. The exact match needs no search and logs
  // nothing, which makes exactly two lines.
  EXPECT_NE(log.find(line, first + 1), std::string::npos) << "one line per lookup";
  size_t lines = 0;
  for (char ch : log) lines += ch == '\n';
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_NE(log.find("missing ]"), std::string::npos) << log;
  // Keys contain '#' and registered texts do not, so no '#' in the log shows that no key bytes
  // were written there.
  EXPECT_EQ(log.find("#"), std::string::npos) << "key bytes never logged";
}

TEST_F(KeysTest, ReplaceAndWithdraw) {
  ostrel::setEncryptionKey("/srv/v", std::string(16, 'a'));
  // Registering the same text again replaces its key, even with a different length.
  ostrel::setEncryptionKey("/srv/v", std::string(32, 'b'));
  EXPECT_EQ(ostrel::findEncryptionKey("/srv/v/metadata2/x").key.bytes(), std::string(32, 'b'));
  ostrel::removeEncryptionKey("/srv/none");
  // Removing an unknown text, or one that differs only by a trailing slash, leaves the key in
  // place.
  ostrel::removeEncryptionKey("/srv/v/");
  EXPECT_TRUE(ostrel::findEncryptionKey("/srv/v/metadata2/x").found);
  ostrel::removeEncryptionKey("/srv/v");
  EXPECT_FALSE(ostrel::findEncryptionKey("/srv/v/metadata2/x").found);
}

TEST_F(KeysTest, SecretBytesWipe) {
  ostrel::SecretBytes a(std::string(32, 'z'));
  ostrel::SecretBytes b(std::move(a));
  // Moving from a SecretBytes leaves the source empty, and wipe empties the destination.
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(b.bytes(), std::string(32, 'z'));
  b.wipe();
  EXPECT_EQ(b.size(), 0u);
}

TEST_F(KeysTest, LookupsRaceWithChanges) {
  std::atomic<bool> stop{false};
  // Keeps re-registering "/race/0" to "/race/6" and removing some of them while four readers look
  // up a path that only "/race/6" can match. Each lookup must see either that key or none, never
  // another text's key.
  std::thread changer([&] {
    for (int i = 0; i < 300; ++i) {
      reg("/race/" + std::to_string(i % 7));
      if (i % 3 == 0) ostrel::removeEncryptionKey("/race/" + std::to_string(i % 5));
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        std::string owner = keyOwner("/x/race/6/metadata2/f");
        EXPECT_TRUE(owner.empty() || owner == "/race/6") << owner;
      }
    });
  }
  changer.join();
  for (auto& r : readers) r.join();
}

}  // namespace
