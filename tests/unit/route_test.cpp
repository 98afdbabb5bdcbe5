/*
 * Tests routing. routeExpression turns a pattern into a regular expression: each ":name" becomes a
 * named group that excludes "/", "#" and "?", each "**" becomes a numbered group that may span
 * slashes, and an optional trailing slash is added. Match checks the method and then fills a
 * RouteParams table. For patterns of plain text and slash-ended parameters, newRoute keeps a list
 * of pieces and walks the path instead of running the expression, and the two must agree. verifyCN
 * applies allow and deny lists, and an invalid pattern exits the process.
 */
#include "hxutil/http/route.h"

#include <gtest/gtest.h>

namespace hxutil {
namespace {

// Does nothing, since only matching is under test.
AppErrorPtr noop(ResponseWriter&, Request&, RouteParams&) { return nullptr; }

bool matches(const urlRoute& route, const std::string& method, const std::string& path) {
  RouteParams params;
  return route.Match(method, path, params);
}

TEST(RouteExpression, ServicePatternsTranslate) {
  struct Case {
    const char* pattern;
    const char* expr;
  } cases[] = {
      {"/directories/add", "/directories/add\\/?"},
      {"/directories/delete", "/directories/delete\\/?"},
      {"/:id/init", "/(?P<id>[^/#?]+)/init\\/?"},
      {"/version", "/version\\/?"},
      {"/list", "/list\\/?"},
      {"/id", "/id\\/?"},
      {"/encrypt", "/encrypt\\/?"},
      {"/transaction/clear", "/transaction/clear\\/?"},
      {"/:id/:context", "/(?P<id>[^/#?]+)/(?P<context>[^/#?]+)\\/?"},
      {"/:context", "/(?P<context>[^/#?]+)\\/?"},
      {"/:context/transaction/start", "/(?P<context>[^/#?]+)/transaction/start\\/?"},
      {"/:context/transaction/rollback", "/(?P<context>[^/#?]+)/transaction/rollback\\/?"},
      {"/:context/transaction/finish", "/(?P<context>[^/#?]+)/transaction/finish\\/?"},
      {"/", "/\\/?"},
      {"**", "(?P<_1>[^#?]*)\\/?"},
      {"/a/**/b/**", "/a/(?P<_1>[^#?]*)/b/(?P<_2>[^#?]*)\\/?"},
      {"/x:/y", "/x:/y\\/?"},             // ":" without a name stays literal
      {"/:a.b", "/(?P<a>[^/#?]+).b\\/?"},  // "." ends a name
  };
  // Every expression ends in \/?, and the whole path must match. So "/list/" matches but "/list//"
  // does not, as the match table below confirms.
  for (const auto& c : cases) EXPECT_EQ(routeExpression(c.pattern), c.expr) << c.pattern;
}

// The parameter table answers as a map from name to value: one value per
// name, the first given on construction, found in any order.
TEST(RouteParamsTable, OneValuePerName) {
  // The repeated "b" keeps its first value "2", so the size is 2. Equality ignores the order in
  // which names were given.
  RouteParams p{{"b", "2"}, {"a", "1"}, {"b", "x"}};
  EXPECT_EQ(p.size(), 2u);
  EXPECT_EQ(p.find("b")->second, "2");
  EXPECT_EQ(p, (RouteParams{{"a", "1"}, {"b", "2"}}));
  EXPECT_TRUE(p.find("c") == p.end());
  p["a"] = "9";
  p["c"] = "3";
  p["d"];  // past the room inside the object
  // The table now holds four names. A different value, or one missing name, makes two tables
  // unequal.
  EXPECT_EQ(p, (RouteParams{{"d", ""}, {"c", "3"}, {"b", "2"}, {"a", "9"}}));
  EXPECT_FALSE(p == (RouteParams{{"d", ""}, {"c", "3"}, {"b", "2"}, {"a", "1"}}));
  EXPECT_FALSE(p == (RouteParams{{"c", "3"}, {"b", "2"}, {"a", "9"}}));
}

TEST(RouteMatch, Table) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
    RouteParams params;
  } cases[] = {
      {"/directories/add", "/directories/add", true, {}},
      {"/directories/add", "/directories/add/", true, {}},
      {"/directories/add", "/directories/addx", false, {}},
      {"/directories/delete", "/directories/delete", true, {}},
      {"/:id/init", "/abc/init", true, {{"id", "abc"}}},
      {"/:id/init", "/abc/init/", true, {{"id", "abc"}}},
      {"/:id/init", "//init", false, {}},
      {"/version", "/version", true, {}},
      {"/list", "/list", true, {}},
      {"/list", "/list/", true, {}},
      {"/list", "/lists", false, {}},
      {"/list", "/x/list", false, {}},
      {"/list", "/list//", false, {}},
      {"/list", "/List", false, {}},
      {"/id", "/id", true, {}},
      {"/encrypt", "/encrypt/", true, {}},
      {"/transaction/clear", "/transaction/clear", true, {}},
      {"/:id/:context", "/a/b", true, {{"id", "a"}, {"context", "b"}}},
      {"/:id/:context", "/a/b/", true, {{"id", "a"}, {"context", "b"}}},
      {"/:id/:context", "/a/b/c", false, {}},
      {"/:id/:context", "/a", false, {}},
      {"/:context", "/abc", true, {{"context", "abc"}}},
      {"/:context", "/abc/", true, {{"context", "abc"}}},
      {"/:context", "/", false, {}},
      {"/:context", "/abc/def", false, {}},
      {"/:context", "/abc//", false, {}},
      {"/:context", "/a?b", false, {}},  // a decoded "?" never enters a parameter
      {"/:context", "/a#b", false, {}},
      {"/:context", "/caf\xc3\xa9", true, {{"context", "caf\xc3\xa9"}}},
      {"/:context", "/\xff\xfe", true, {{"context", "\xff\xfe"}}},  // not UTF-8
      {"/:context", "/a\xe2\x82", true, {{"context", "a\xe2\x82"}}},  // cut off
      {"/:context", "/\xed\xa0\x80", true, {{"context", "\xed\xa0\x80"}}},  // surrogate
      {"/:context/transaction/start", "/c/transaction/start", true, {{"context", "c"}}},
      {"/:context/transaction/rollback", "/c/transaction/rollback/", true, {{"context", "c"}}},
      {"/:context/transaction/finish", "/c/transaction/finish", true, {{"context", "c"}}},
      {"/:context/transaction/finish", "/c/transaction/start", false, {}},
      {"/", "/", true, {}},
      {"/", "//", true, {}},
      {"/", "/a", false, {}},
      {"**", "", true, {{"_1", ""}}},
      {"**", "/a/b/", true, {{"_1", "/a/b/"}}},
      {"**", "/a?b", false, {}},
      {"**", "/a#b", false, {}},
      {"/a.c", "/abc", true, {}},  // literal text is a regular expression
      {"/a.c", "/a.c", true, {}},
      {"/(x|y)/:n", "/y/7", true, {{"n", "7"}}},  // unnamed groups add nothing
      {"/:n/:n", "/a/b", true, {{"n", "b"}}},     // the later group wins
      {"(/x/:m)|(/:n)", "/x/1", true, {{"n", ""}, {"m", "1"}}},
      {"(/x/:m)|(/:n)", "/q", true, {{"n", "q"}, {"m", ""}}},
      {"(/:n)|(/x/:m)", "/x/1", false, {}},  // the first alternative wins at "/x"
      // Leftmost-first: "/ab" is found first, so "/ab/c" is not the whole match.
      {"/a|/ab|/ab/c", "/ab/c", false, {}},
      {"/ab/c|/a", "/ab/c", true, {}},
  };
  for (const auto& c : cases) {
    auto route = newRoute("GET", c.pattern, noop);
    // The table starts with a stale entry. A successful match replaces the whole table, and a
    // failed one leaves it empty.
    RouteParams params{{"stale", "x"}};
    bool ok = route->Match("GET", c.path, params);
    EXPECT_EQ(ok, c.match) << c.pattern << " " << c.path;
    if (ok && c.match) {
      // Every named group appears, with an empty value when its alternative did not take part. For
      // example, n is empty for "/x/1" against "(/x/:m)|(/:n)".
      EXPECT_EQ(params, c.params) << c.pattern << " " << c.path;
    }
    if (!ok) {
      EXPECT_TRUE(params.empty());
    }
  }
}

// Patterns of text and parameters are matched by a walk along the path
// instead of their expression: on every path up to a length, both agree.
TEST(RouteMatch, WalkAgreesWithTheExpression) {
  // Each of these patterns gets a list of pieces. "x:/:y" tests a literal colon, and ":only" has a
  // parameter with no leading slash.
  const char* patterns[] = {"/:id/:context", "/:context", "/:id/init",
                            "/:context/transaction/start", "/:n/:n", "/a/:x",
                            "x:/:y", ":only"};
  // The alphabet has the separator, letters of the route text, "?" and "#" which never enter a
  // parameter, the two bytes of UTF-8 "é", and a byte that is never valid UTF-8.
  const char alphabet[] = {'/', 'a', 'i', '?', '#', '\xc3', '\xa9', '\xff'};
  const size_t k = sizeof alphabet;
  for (const char* pattern : patterns) {
    auto walked = newRoute("GET", pattern, noop);
    ASSERT_FALSE(walked->pieces.empty()) << pattern;
    auto searched = newRoute("GET", pattern, noop);
    // With its pieces cleared, this route falls back to the expression, which gives the reference
    // answer for the walk.
    searched->pieces.clear();
    std::vector<std::string> paths = {"/a/init", "/ab/transaction/start", "/a/transaction/start/",
                                      "x:/a", "x:/a/"};
    // Enumerates every string of length 0 to 5 over the 8 symbols, with count equal to 8^len. Each
    // code is read as base-8 digits, lowest first. So len 2 with code 9 gives alphabet[1] twice:
    // "aa".
    for (size_t len = 0, count = 1; len <= 5; ++len, count *= k) {
      for (size_t code = 0; code < count; ++code) {
        std::string path;
        for (size_t c = code, i = 0; i < len; ++i, c /= k) path.push_back(alphabet[c % k]);
        paths.push_back(std::move(path));
      }
    }
    for (const std::string& path : paths) {
      RouteParams a, b;
      const bool walkedOk = walked->Match("GET", path, a);
      EXPECT_EQ(walkedOk, searched->Match("GET", path, b)) << pattern << " " << path;
      // The tables must also agree, including which value wins for "/:n/:n" and the empty table
      // after a failure.
      EXPECT_EQ(a, b) << pattern << " " << path;
    }
  }
  // Expression syntax, wildcards or a parameter not followed by "/" keep
  // the expression.
  for (const char* pattern : {"/a.c", "/:a.b", "/(x|y)/:n", "**", "/a/**", "/:a/b.c", "/list"}) {
    EXPECT_TRUE(newRoute("GET", pattern, noop)->pieces.empty()) << pattern;
  }
}

TEST(RouteMatch, EachMatchReplacesTheTable) {
  auto route = newRoute("GET", "/:context", noop);
  RouteParams params;
  ASSERT_TRUE(route->Match("GET", "/a", params));
  params["extra"] = "x";
  ASSERT_TRUE(route->Match("GET", "/b", params));
  EXPECT_EQ(params, (RouteParams{{"context", "b"}}));
  // A walk that fails part way leaves nothing of what it took.
  auto two = newRoute("GET", "/:id/init", noop);
  // The walk takes "a" as id before "other" fails to match "init", and that entry must not remain.
  EXPECT_FALSE(two->Match("GET", "/a/other", params));
  EXPECT_TRUE(params.empty());
}

TEST(RouteMatch, MethodComesFirst) {
  auto get = newRoute("GET", "/list", noop);
  // A GET route also answers HEAD. Method names are compared case-sensitively, a HEAD route does
  // not answer GET, and "*" accepts any method text.
  EXPECT_TRUE(matches(*get, "HEAD", "/list"));
  EXPECT_FALSE(matches(*get, "POST", "/list"));
  EXPECT_FALSE(matches(*get, "get", "/list"));
  auto any = newRoute("*", "/list", noop);
  for (const char* m : {"GET", "POST", "DELETE", "HEAD", "PATCH", "brew"}) {
    EXPECT_TRUE(matches(*any, m, "/list")) << m;
  }
  auto head = newRoute("HEAD", "/list", noop);
  EXPECT_FALSE(matches(*head, "GET", "/list"));
  auto post = newRoute("POST", "/list", noop);
  EXPECT_FALSE(post->MatchMethod("HEAD"));
}

TEST(RouteVerifyCN, Lists) {
  auto route = newRoute("GET", "/x", noop);
  // With both lists empty, every name passes, the empty name included.
  EXPECT_TRUE(route->verifyCN("anyone"));
  EXPECT_TRUE(route->verifyCN(""));

  // Denied names are compared exactly and case-sensitively, so a lower-case spelling still passes.
  route->cnDeny = {"Quintaro", "Velloric"};
  EXPECT_FALSE(route->verifyCN("Quintaro"));
  EXPECT_FALSE(route->verifyCN("Velloric"));
  EXPECT_TRUE(route->verifyCN("quintaro"));
  EXPECT_TRUE(route->verifyCN(""));

  // Once the allow list is non-empty, only its names pass. Listing "" lets the empty name through.
  route->cnAllow = {"alice", ""};
  EXPECT_TRUE(route->verifyCN("alice"));
  EXPECT_TRUE(route->verifyCN(""));
  EXPECT_FALSE(route->verifyCN("bob"));
  route->cnDeny = {"alice"};  // the allow list alone decides
  EXPECT_TRUE(route->verifyCN("alice"));
}

TEST(NewRouteDeathTest, InvalidPatternStopsTheProcess) {
  // The threadsafe style runs the test binary again for each death check instead of only forking
  // the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // newRoute exits with code 1 when the expression does not compile, and stderr must contain the
  // given text. "-" ends up inside a group name, and an unbalanced "(" or "[" is reported as
  // missing its closing bracket.
  EXPECT_EXIT(newRoute("GET", "/:a-b", noop), testing::ExitedWithCode(1),
              "/\\(\\?P<a-b>.*invalid named capture group");
  EXPECT_EXIT(newRoute("GET", "/:a:b", noop), testing::ExitedWithCode(1), "a:b");
  EXPECT_EXIT(newRoute("GET", "/(x", noop), testing::ExitedWithCode(1), "missing \\)");
  EXPECT_EXIT(newRoute("GET", "/[x", noop), testing::ExitedWithCode(1), "missing \\]");
}

}  // namespace
}  // namespace hxutil
