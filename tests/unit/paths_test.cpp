#include "hxutil/paths.h"

#include <gtest/gtest.h>

namespace {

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
  for (const Case& c : cases) EXPECT_EQ(hxutil::cleanPath(c.in), c.out) << c.in;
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
  EXPECT_EQ(hxutil::joinPath({"/etc/config", "/x.json"}), "/etc/config/x.json");
  EXPECT_EQ(hxutil::joinPath({"/etc/config", ""}), "/etc/config");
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
  for (const Case& c : cases) {
    EXPECT_EQ(hxutil::dirPath(c.in), c.dir) << c.in;
    EXPECT_EQ(hxutil::basePath(c.in), c.base) << c.in;
  }
}

}  // namespace
