// A home for a service under test: its configuration directory, and a
// registered directory of vaultcases, each with "metadata2" and an "id".
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace testsupport {

// Makes <tmp>/home and <tmp>/vcs/<name> for each (name, identifier) of
// `vaultcases`, registers <tmp>/vcs, and returns the home; "" on failure.
inline std::string makeServiceHome(TempDir& tmp,
                                   const std::vector<std::pair<std::string, std::string>>& vaultcases) {
  const std::string home = tmp.sub("home");
  const std::string vcs = tmp.sub("vcs");
  if (::mkdir(home.c_str(), 0755) != 0 || ::mkdir((home + "/config").c_str(), 0700) != 0 ||
      ::mkdir(vcs.c_str(), 0755) != 0) {
    return "";
  }
  for (const auto& [name, id] : vaultcases) {
    const std::string vc = vcs + "/" + name;
    if (::mkdir(vc.c_str(), 0755) != 0 || ::mkdir((vc + "/metadata2").c_str(), 0700) != 0) return "";
    std::ofstream(vc + "/metadata2/id") << id;
  }
  std::ofstream(home + "/config/ostrel.json") << R"({"directories":[")" + vcs + R"("]})";
  return home;
}

// A test with such a home in home_: one vaultcase "one" with identifier
// "id1", unless SetUp is overridden to call useHome with others.
class ServiceHomeTest : public ::testing::Test {
 protected:
  void SetUp() override { useHome({{"one", "id1"}}); }

  void useHome(const std::vector<std::pair<std::string, std::string>>& vaultcases) {
    home_ = makeServiceHome(tmp_, vaultcases);
    ASSERT_FALSE(home_.empty());
  }

  // Updates each (path, body) of `contexts` through a service of its own,
  // stopped before the test starts the one it examines.
  void storeFirst(const std::vector<std::pair<std::string, std::string>>& contexts) {
    ServiceProcess writer(home_);
    ASSERT_TRUE(writer.ready()) << writer.stderrText();
    for (const auto& [path, body] : contexts) {
      ASSERT_EQ(httpRequest("POST", writer.url(path), body).status, 200) << path;
    }
  }

  TempDir tmp_;
  std::string home_;
};

}  // namespace testsupport
