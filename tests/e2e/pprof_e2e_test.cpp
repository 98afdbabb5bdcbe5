/*
 * Checks, against the real binary, that the CPU profile endpoint does not follow symbolic links
 * planted in the service's TMPDIR at the names a profile would use. The test points four links at
 * a file in a separate directory, fetches a one-second profile, and checks three things: the reply
 * holds none of that file's text, the file is unchanged, and only the planted links remain in the
 * temporary directory. A build that answers 501 skips the test.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/http_client.h"
#include "support/service_process.h"

namespace {

using testsupport::ServiceProcess;
using testsupport::TempDir;

// Another user may write into the service's temporary directory: links at
// the profile's names must neither be written through nor read back.
TEST(PprofProfileE2ETest, PlantedLinksInTheTemporaryDirectoryAreNotFollowed) {
  TempDir home, tmp, secret;
  const std::string victim = secret / "root-only";
  const std::string victimText = "root-only secret\n";
  std::ofstream(victim) << victimText;
  ServiceProcess svc(home.path(), {testsupport::kPprofOnFreePort}, true, {{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(svc.ready()) << svc.stderrText();

  std::set<std::string> planted;
  for (int n = 0; n < 4; ++n) {
    // Names are built from the service's pid and a counter, so the links cover the first four
    // names, 0 to 3.
    std::string name = "ostrel-cpu-" + std::to_string(svc.pid()) + "-" + std::to_string(n) + ".prof";
    ASSERT_EQ(::symlink(victim.c_str(), (tmp / name).c_str()), 0);
    planted.insert(name);
  }

  auto profile = testsupport::httpRequest("GET", svc.pprofUrl("/debug/pprof/profile?seconds=1"));
  if (profile.status == 501) GTEST_SKIP() << "CPU profiling is not available in this build";
  EXPECT_EQ(profile.status, 200) << profile.body;
  EXPECT_FALSE(profile.body.empty());
  EXPECT_EQ(profile.body.find("root-only secret"), std::string::npos);
  EXPECT_EQ(testsupport::slurp(victim), victimText);

  // Nothing of the profile stays behind.
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    left.insert(entry.path().filename().string());
  }
  // Equality means the profile's own file was removed, and every planted link was neither removed
  // nor replaced.
  EXPECT_EQ(left, planted);
}

}  // namespace
