/*
 * Tests hxutil's lexical path helpers. cleanPath is checked against a table and against a
 * stack-based reference on every short path. joinPath is checked as cleaning the slash-joined
 * concatenation, and dirPath and basePath as splitting a path. The expected values follow purely
 * textual rules: ".." cannot climb above the root, leading ".." elements survive in relative
 * paths, and a path that cleans to nothing becomes ".".
 */
#include "hxutil/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Cleaning element by element on a stack: slow, plainly right.
std::string referenceClean(const std::string& path) {
  // Leading slashes only set this flag; the empty elements they produce are skipped in the loop.
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> kept;
  size_t start = 0;
  // `<=` lets the text after the last slash be read as an element. For "a/", the first pass reads
  // "a" and sets start to 2. The next pass finds no slash, reads "", skips it, and sets start to
  // 3, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string e = path.substr(start, end - start);
    start = end + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." cancels a preceding name. Otherwise it is kept in a relative path and dropped at
      // the root. For "a/../../b", "a" is popped, the second ".." is kept, and the result is
      // "../b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(e);
      }
      continue;
    }
    kept.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) out += (i > 0 ? "/" : "") + kept[i];
  // Only a relative path can end with nothing kept; a rooted one has already become "/".
  return out.empty() ? "." : out;
}

TEST(Paths, Clean) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"./a/./b/.", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"..", ".."},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"/a/b/../../..", "/"},
      {"abc/def/../ghi/./jkl/", "abc/ghi/jkl"},
  };
  // Streaming c.in names the failing input in the report.
  for (const Case& c : cases) EXPECT_EQ(hxutil::cleanPath(c.in), c.out) << c.in;
}

// Every path of up to nine characters over "a", "." and "/": the cleaner
// agrees with the stack, whether it copies an already clean path or
// rebuilds one, and joining two paths cleans their concatenation.
TEST(Paths, CleanAgreesWithAStackOfElementsOnEveryShortPath) {
  // count is 3^len, so lengths 0 to 9 give 29524 paths in all.
  for (size_t len = 0, count = 1; len <= 9; ++len, count *= 3) {
    for (size_t n = 0; n < count; ++n) {
      std::string p;
      // Reads n as base-3 digits, least significant first, each picking one character. For n=5 and
      // len=2, the digit 2 gives '/' and the digit 1 gives '.', producing "/.".
      for (size_t i = 0, k = n; i < len; ++i, k /= 3) p += "a./"[k % 3];
      const std::string clean = hxutil::cleanPath(p);
      ASSERT_EQ(clean, referenceClean(p)) << p;
      // Cleaning must be idempotent: a clean path comes back unchanged.
      ASSERT_EQ(hxutil::cleanPath(clean), clean) << p;
    }
  }
  for (const char* a : {"/a/b", "a", ".", "/", "a/..", "../a", "a/"}) {
    for (const char* b : {"c", "./c", "../c", "c/", ".."}) {
      // For example, "a/.." joined with ".." is "a/../..", which cleans to "..".
      EXPECT_EQ(hxutil::joinPath({a, b}), referenceClean(std::string(a) + "/" + b)) << a << " + " << b;
    }
  }
}

// The configuration directory beneath a home directory.
TEST(Paths, JoinHomeAndConfig) {
  struct Case {
    const char* home;
    const char* config;
  } cases[] = {
      {"/srv/app", "/srv/app/config"},
      {"/srv/app/", "/srv/app/config"},
      {"/", "/config"},
      {".", "config"},
      {"data", "data/config"},
      {"/srv/old/../app", "/srv/app/config"},
  };
  for (const Case& c : cases) EXPECT_EQ(hxutil::joinPath({c.home, "config"}), c.config) << c.home;
  // A leading slash in a later element does not restart the path; the element is appended.
  EXPECT_EQ(hxutil::joinPath({"/etc/config", "/x.json"}), "/etc/config/x.json");
  EXPECT_EQ(hxutil::joinPath({"/etc/config", ""}), "/etc/config");
  // Empty elements are dropped, and with nothing left the result is "" rather than ".".
  EXPECT_EQ(hxutil::joinPath({"", ""}), "");
  EXPECT_EQ(hxutil::joinPath({"", "a/../b"}), "b");
}

TEST(Paths, DirAndBase) {
  struct Case {
    const char* in;
    const char* dir;
    const char* base;
  } cases[] = {
      {"a/b", "a", "b"},
      {"b", ".", "b"},
      {"/b", "/", "b"},
      {"/", "/", "/"},
      {"", ".", "."},
      {"/srv/vc/metadata2/ctx", "/srv/vc/metadata2", "ctx"},
      {"a/b/", "a/b", "b"},
  };
  // A trailing slash is ignored: "a/b/" splits as "a/b" and "b". The root is its own dir and base,
  // and "" gives "." for both.
  for (const Case& c : cases) {
    EXPECT_EQ(hxutil::dirPath(c.in), c.dir) << c.in;
    EXPECT_EQ(hxutil::basePath(c.in), c.base) << c.in;
  }
}

}  // namespace
