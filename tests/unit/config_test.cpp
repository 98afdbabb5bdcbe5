/*
 * Tests the toolkit's configuration helpers inside a home directory made once for the whole suite.
 * The areas covered are how names resolve, existence checks, load errors, the typed getters, and
 * saving. Saves are checked for exact bytes, kept mode and owner, and no leftover .tmp file. With
 * FaultFs installed through ScopedFileSystem, a failing open, write, sync, rename or readlink must
 * leave the old file whole. All tests share one config directory, so each uses file names of its
 * own.
 */
#include "hxutil/config.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "hxutil/fs/fs.h"
#include "hxutil/json/value.h"
#include "hxutil/log.h"
#include "support/fault_fs.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using hxutil::ConfigFile;
using hxutil::FsOp;
using hxutil::Json;
using testsupport::FaultFs;
using testsupport::ScopedFileSystem;
using testsupport::TempDir;

// The getter expectations use this value for doubles outside the int64 range, and for NaN and
// infinity.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The toolkit's start-up runs once per process, in a home of its own.
class ConfigTest : public ::testing::Test {
 protected:
  // HALVEX_HOME is set, with a trailing slash, before hxutil::init, so that, as Locations checks,
  // the config home is <home>/config.
  static void SetUpTestSuite() {
    home_ = new TempDir();
    ::setenv("HALVEX_HOME", (home_->path() + "/").c_str(), 1);
    hxutil::init();
  }
  // Removes the suite's home and every file the tests wrote there; TempDir ignores removal errors.
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }
  static std::string configDir() { return home_->path() + "/config"; }
  static std::string file(const std::string& name) { return configDir() + "/" + name; }
  // Binary streams keep bytes exact. put replaces any earlier content, and get returns an empty
  // string for a missing file.
  static void put(const std::string& name, const std::string& data) {
    std::ofstream(file(name), std::ios::binary) << data;
  }
  static std::string get(const std::string& name) {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A pointer, so the directory is made in SetUpTestSuite and removed in TearDownTestSuite rather
  // than at program start and exit.
  static TempDir* home_;
};
TempDir* ConfigTest::home_ = nullptr;

TEST_F(ConfigTest, Locations) {
  const std::string c = configDir();
  EXPECT_EQ(hxutil::GetConfigHome(), c);
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"ostrel.json", c + "/ostrel.json"},
      {"/x.json", c + "/x.json"},
      {"a/./b//c.json", c + "/a/b/c.json"},
      {"../up.json", home_->path() + "/up.json"},
      {"", c},
  };
  for (const Case& k : cases) EXPECT_EQ(hxutil::GetConfigLoc(k.name), k.path) << k.name;
}

// A dangling link and a path below a plain file count as absent. StatConfig reports every absent
// case as false with no error, while a stat failing with EIO becomes an error.
TEST_F(ConfigTest, ExistenceChecks) {
  ASSERT_EQ(::mkdir(file("adir").c_str(), 0755), 0);
  put("plain", "{}");
  ASSERT_EQ(::symlink("nowhere", file("dangling").c_str()), 0);
  EXPECT_TRUE(hxutil::DoesConfigExist("adir"));
  EXPECT_TRUE(hxutil::DoesConfigExist("plain"));
  EXPECT_FALSE(hxutil::DoesConfigExist("missing"));
  EXPECT_FALSE(hxutil::DoesConfigExist("dangling"));
  EXPECT_FALSE(hxutil::DoesConfigExist("plain/below"));

  auto present = hxutil::StatConfig("plain");
  EXPECT_TRUE(present.value);
  EXPECT_FALSE(present.err);
  for (const char* absent : {"missing", "dangling", "plain/below"}) {
    auto r = hxutil::StatConfig(absent);
    EXPECT_FALSE(r.value) << absent;
    EXPECT_FALSE(r.err) << absent << ": " << r.err.text();
  }
  FaultFs f;
  // Stat fails with EIO only while use is in scope; the error text names the operation and the
  // full path.
  f.failOp(FsOp::Stat, EIO);
  ScopedFileSystem use(f);
  auto r = hxutil::StatConfig("plain");
  EXPECT_EQ(r.err.text(), "stat " + file("plain") + ": input/output error");
  EXPECT_FALSE(r.value);
}

// Exact error texts: empty or blank input ends unexpectedly, a second top-level value is refused,
// and 1e999 overflows a float64. Any top-level value other than an object is refused by its type.
TEST_F(ConfigTest, LoadFailures) {
  struct Case {
    const char* content;
    const char* err;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n ", "unexpected end of JSON input"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"{\"a\":1e999}", "json: cannot unmarshal number 1e999 into Go value of type float64"},
      {"[]", "json: cannot unmarshal array into Go value of type hxutil.ConfigFile"},
      {"\"x\"", "json: cannot unmarshal string into Go value of type hxutil.ConfigFile"},
      {"12", "json: cannot unmarshal number into Go value of type hxutil.ConfigFile"},
      {"true", "json: cannot unmarshal bool into Go value of type hxutil.ConfigFile"},
      {"null", "json: cannot unmarshal null into Go value of type hxutil.ConfigFile"},
  };
  for (const Case& c : cases) {
    put("bad.json", c.content);
    auto r = hxutil::LoadConfigFile("bad.json");
    EXPECT_EQ(r.err.text(), c.err) << c.content;
  }
  // A missing file is a load error, not an empty configuration.
  EXPECT_EQ(hxutil::LoadConfigFile("none.json").err.text(),
            "open " + file("none.json") + ": no such file or directory");
}

// One file feeds every getter table. It has a duplicated key, where the later value wins (dup
// reads "last"), and numbers outside int64 range.
TEST_F(ConfigTest, Getters) {
  put("g.json", R"({"s":"text","n":2.9e3,"z":null,"arr":["a","b"],"mixed":["a",1],
    "empty":[],"m":{"k":1},"numstr":"5","b":true,"dup":1,"dup":"last",
    "big":1e19,"neg":-1e19,"e18":1e18,"frac":-2.9,"half":-0.5,"p63":9223372036854775808,
    "m63":-9223372036854775808})");
  auto [cfg, err] = hxutil::LoadConfigFile("g.json");
  ASSERT_FALSE(err) << err.text();

  struct StrCase {
    const char* key;
    const char* value;
    const char* err;
  } strs[] = {
      {"s", "text", ""},          {"dup", "last", ""},
      {"absent", "", "Does not exist"}, {"z", "", "Does not exist"},
      {"n", "", "Not a string value"},  {"b", "", "Not a string value"},
  };
  // A null value reads as absent, so z gives Does not exist like a missing key; a number or a bool
  // gives Not a string value.
  for (const StrCase& c : strs) {
    auto r = cfg.GetString(c.key);
    EXPECT_EQ(r.value, c.value) << c.key;
    EXPECT_EQ(r.err.text(), c.err) << c.key;
  }

  struct IntCase {
    const char* key;
    int64_t value;
    const char* err;
  } ints[] = {
      {"n", 2900, ""},
      {"big", kMin, ""},
      {"neg", kMin, ""},
      {"e18", 1000000000000000000, ""},
      {"frac", -2, ""},
      {"half", 0, ""},
      {"p63", kMin, ""},
      {"m63", kMin, ""},
      {"absent", 0, "Does not exist"},
      {"z", 0, "Does not exist"},
      {"numstr", 0, "Not a number value"},
      {"b", 0, "Not a number value"},
      {"arr", 0, "Not a number value"},
  };
  // Numbers are truncated toward zero: 2.9e3 gives 2900, -2.9 gives -2, -0.5 gives 0. Values
  // outside int64, such as 1e19, -1e19 and 2^63, come back as kMin with no error, and GetInt and
  // GetInt64 must agree on every case.
  for (const IntCase& c : ints) {
    auto r = cfg.GetInt(c.key);
    auto r64 = cfg.GetInt64(c.key);
    EXPECT_EQ(r.value, c.value) << c.key;
    EXPECT_EQ(r.err.text(), c.err) << c.key;
    EXPECT_EQ(r64.value, c.value) << c.key;
    EXPECT_EQ(r64.err.text(), c.err) << c.key;
  }
  // NaN and infinity are not in the parsed file, so they go into a configuration built in memory;
  // both read as kMin.
  ConfigFile own;
  own.data()["nan"] = std::nan("");
  own.data()["inf"] = std::numeric_limits<double>::infinity();
  own.data()["i"] = 7;
  EXPECT_EQ(own.GetInt("nan").value, kMin);
  EXPECT_EQ(own.GetInt("inf").value, kMin);
  EXPECT_EQ(own.GetInt("i").value, 7);

  struct ListCase {
    const char* key;
    std::vector<std::string> value;
    const char* err;
  } lists[] = {
      {"arr", {"a", "b"}, ""},
      {"empty", {}, ""},
      {"mixed", {}, "Array contained a non-string value"},
      {"s", {}, "Not a string array"},
      {"z", {}, "Does not exist"},
      {"absent", {}, "Does not exist"},
  };
  for (const ListCase& c : lists) {
    auto r = cfg.GetStringArray(c.key);
    EXPECT_EQ(r.value, c.value) << c.key;
    EXPECT_EQ(r.err.text(), c.err) << c.key;
  }

  auto m = cfg.GetMap("m");
  ASSERT_FALSE(m.err);
  ASSERT_NE(m.value, nullptr);
  (*m.value)["added"] = "x";  // shared with the configuration, not a copy
  EXPECT_EQ(cfg.data()["m"]["added"], "x");
  // A missing key gives a null map with no error, while a null, a string or an array value gives
  // null with an error.
  auto absent = cfg.GetMap("absent");
  EXPECT_EQ(absent.value, nullptr);
  EXPECT_FALSE(absent.err);
  for (const char* key : {"z", "s", "arr"}) {
    auto r = cfg.GetMap(key);
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(r.err.text(), "Failed to convert to map value") << key;
  }
}

TEST_F(ConfigTest, SaveBytesAndModes) {
  EXPECT_FALSE(ConfigFile().SaveConfigFile("empty.json"));
  EXPECT_EQ(get("empty.json"), "{}");
  // umask is read by setting it and restoring it at once; the new file's mode must be 0644 limited
  // by that mask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(file("empty.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  put("rt.json", "{ \"b\": 1000000, \"a\": \"x<y\", \"c\": [0.0001, 123456, 1e-5, true, null],"
                 " \"d\": {\"z\": 12.5, \"y\": {}} }");
  auto [cfg, err] = hxutil::LoadConfigFile("rt.json");
  ASSERT_FALSE(err);
  ASSERT_EQ(::chmod(file("rt.json").c_str(), 0600), 0);
  // Handing a file to another user needs root, so the owner part runs only when the test runs as
  // root; the save must keep uid and gid 65534.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file("rt.json").c_str(), 65534, 65534), 0);
  }
  ASSERT_FALSE(cfg.SaveConfigFile("rt.json"));
  EXPECT_EQ(get("rt.json"),
            R"({"a":"x\u003cy","b":1e+06,"c":[0.0001,123456,1e-05,true,null],"d":{"y":{},"z":12.5}})");
  ASSERT_EQ(::stat(file("rt.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  // A successful save must leave no rt.json.tmp beside the file.
  EXPECT_NE(::access(file("rt.json.tmp").c_str(), F_OK), 0);

  // A value JSON cannot hold: an error, and the file is not touched.
  cfg.data()["bad"] = std::nan("");
  EXPECT_EQ(cfg.SaveConfigFile("rt.json").text(), "json: unsupported value: NaN");
  // The file's first 16 bytes still match the earlier output, showing the failed save left it in
  // place.
  EXPECT_EQ(get("rt.json").substr(0, 16), R"({"a":"x\u003cy",)");
}

// A crash or failure at any point of a save leaves the old or the new
// content, never a cut-off file.
TEST_F(ConfigTest, SaveFailuresKeepTheOldFile) {
  ConfigFile cfg;
  cfg.data()["directories"] = Json::array({"/srv/a"});
  put("keep.json", R"({"directories":[]})");
  struct Case {
    FsOp op;
    const char* text;
  } cases[] = {
      {FsOp::Open, "open "},
      {FsOp::Write, "write "},
      {FsOp::Fsync, "sync "},
      {FsOp::Rename, "rename "},
  };
  // Each fault is installed in turn with ENOSPC. The error must start with the failing operation's
  // name, keep.json must keep its old bytes, and no keep.json.tmp may remain.
  for (const Case& c : cases) {
    FaultFs f;
    f.failOp(c.op, ENOSPC);
    ScopedFileSystem use(f);
    auto err = cfg.SaveConfigFile("keep.json");
    // rfind(prefix, 0) == 0 is a starts-with check.
    EXPECT_EQ(err.text().rfind(c.text, 0), 0u) << err.text();
    EXPECT_EQ(get("keep.json"), R"({"directories":[]})");
    EXPECT_NE(::access(file("keep.json.tmp").c_str(), F_OK), 0);
  }
  // With no fault installed the same save succeeds, and the file reloads to the new list.
  EXPECT_FALSE(cfg.SaveConfigFile("keep.json"));
  EXPECT_EQ(get("keep.json"), R"({"directories":["/srv/a"]})");
  auto [back, err] = hxutil::LoadConfigFile("keep.json");
  ASSERT_FALSE(err);
  EXPECT_EQ(back.GetStringArray("directories").value, std::vector<std::string>{"/srv/a"});
}

// An operator who links the configuration file elsewhere keeps the link:
// a save replaces the link's final target (made when missing) through a
// temporary file beside it, with the target's mode kept.
TEST_F(ConfigTest, SaveThroughALinkKeepsTheLink) {
  ConfigFile cfg;
  cfg.data()["directories"] = Json::array({"/srv/a"});
  const std::string expected = R"({"directories":["/srv/a"]})";
  const std::string shared = home_->path() + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  // linkTo removes any earlier link first, since symlink refuses an existing name; every case
  // reuses linked.json.
  auto linkTo = [](const std::string& target, const std::string& link) {
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  };
  auto isLink = [](const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  };

  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string target;  // the file that gets the content
  };
  const std::vector<Case> cases = {
      {"absolute", [&] { linkTo(shared + "/abs.json", file("linked.json")); }, shared + "/abs.json"},
      {"relative", [&] { linkTo("../shared/rel.json", file("linked.json")); }, shared + "/rel.json"},
      {"chain",
       [&] {
         linkTo("hop.json", file("linked.json"));
         linkTo(shared + "/end.json", file("hop.json"));
       },
       shared + "/end.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    // Dangling first: the save creates the target, as an in-place open would.
    ::unlink(c.target.c_str());
    ASSERT_FALSE(cfg.SaveConfigFile("linked.json"));
    EXPECT_TRUE(isLink(file("linked.json")));
    EXPECT_EQ(testsupport::slurp(c.target), expected);
    // Existing target: replaced, its mode kept, no temporary file left.
    std::ofstream(c.target, std::ios::trunc) << "{}";
    ASSERT_EQ(::chmod(c.target.c_str(), 0640), 0);
    ASSERT_FALSE(cfg.SaveConfigFile("linked.json"));
    EXPECT_TRUE(isLink(file("linked.json")));
    EXPECT_EQ(testsupport::slurp(c.target), expected);
    struct stat st;
    ASSERT_EQ(::stat(c.target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_NE(::access((c.target + ".tmp").c_str(), F_OK), 0);
    EXPECT_NE(::access(file("linked.json.tmp").c_str(), F_OK), 0);
  }

  // A loop of links: the system's error, nothing written.
  linkTo("loop.json", file("linked.json"));
  linkTo("linked.json", file("loop.json"));
  EXPECT_EQ(cfg.SaveConfigFile("linked.json").code(), ELOOP);
  EXPECT_TRUE(isLink(file("linked.json")));
  // A link that cannot be read: its error, the link untouched.
  linkTo(shared + "/abs.json", file("linked.json"));
  FaultFs f;
  // readlink fails with EIO only inside the block below; the save returns that error naming
  // linked.json, and linked.json is still a link afterwards.
  f.failOp(FsOp::ReadLink, EIO);
  {
    ScopedFileSystem use(f);
    EXPECT_EQ(cfg.SaveConfigFile("linked.json").text(),
              "readlink " + file("linked.json") + ": input/output error");
  }
  EXPECT_TRUE(isLink(file("linked.json")));
}

}  // namespace
