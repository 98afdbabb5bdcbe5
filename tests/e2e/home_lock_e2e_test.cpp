// One service per home: a second one on the same home stops before it
// listens or writes, and a killed service does not leave the home blocked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/http_client.h"
#include "support/service_process.h"

namespace {

using testsupport::httpRequest;
using testsupport::runOstrel;
using testsupport::ServiceProcess;
using testsupport::slurp;
using testsupport::TempDir;
using Headers = std::vector<std::pair<std::string, std::string>>;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The exit status of a process expected to end by itself; one still running
// after `seconds` is killed and reported as -1.
int statusWithin(ServiceProcess& p, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (p.running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      p.kill(SIGKILL);
      p.wait();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return p.wait();
}

std::string lockedMessage(const std::string& home) {
  return "Failed to lock home directory '" + home + "': the lock file '" + home +
         "/ostrel.lock' is held by another ostrel service on this home\n";
}

TEST(HomeLockE2E, SecondServiceOnTheSameHomeStopsBeforeTouchingIt) {
  TempDir home;
  TempDir root;
  const std::string vc = root.sub("vc1");
  ASSERT_EQ(mkdir(vc.c_str(), 0700), 0);
  const std::string configFile = home.sub("config/ostrel.json");
  const std::string journal = home.sub("knownTransactions.json");
  const Headers byPath = {{"VaultcasePath", vc}};
  const Headers owner = {{"VaultcasePath", vc}, {"TransactionOwner", "agent-7"}};

  ServiceProcess first(home.path());
  ASSERT_TRUE(first.ready()) << first.stderrText();
  auto req = [&](const std::string& method, const std::string& path, const std::string& body,
                 const Headers& headers = {}) {
    return httpRequest(method, first.url(path), body, headers).status;
  };
  // The first service's configuration and journal, both with content.
  ASSERT_EQ(req("POST", "/directories/add", "{\"Path\":\"" + root.path() + "\"}"), 200);
  ASSERT_EQ(req("POST", "/vc-1/init", "", byPath), 200);
  ASSERT_EQ(req("POST", "/settings", "v1", byPath), 200);
  ASSERT_EQ(req("POST", "/settings/transaction/start", "", owner), 200);
  const std::string configBefore = slurp(configFile);
  const std::string journalBefore = slurp(journal);
  ASSERT_NE(configBefore, "");
  ASSERT_NE(journalBefore.find("agent-7"), std::string::npos) << journalBefore;

  ServiceProcess second(home.path());
  ASSERT_FALSE(second.ready()) << "a second service listens on the same home";
  EXPECT_EQ(statusWithin(second, 30), 1);
  EXPECT_EQ(second.stderrText(), lockedMessage(home.path()));
  // It stopped before the configuration: no directory list was printed.
  EXPECT_EQ(second.stdoutText().find("Directories containing vaultcases"), std::string::npos)
      << second.stdoutText();
  EXPECT_EQ(slurp(configFile), configBefore);
  EXPECT_EQ(slurp(journal), journalBefore);
  EXPECT_FALSE(exists(journal + ".tmp"));

  // Option errors and help are still answered first, with their status.
  struct OptionCase {
    std::string arg;
    std::string errPrefix;
  };
  for (const OptionCase& c : {OptionCase{"-h", "Usage of "},
                              OptionCase{"-x", "flag provided but not defined: -x\n"}}) {
    auto r = runOstrel({c.arg}, {{"HALVEX_HOME", home.path()}});
    EXPECT_EQ(r.status, 2) << c.arg;
    EXPECT_EQ(r.err.rfind(c.errPrefix, 0), 0u) << c.arg << ": " << r.err;
    EXPECT_EQ(r.err.find("Failed to lock"), std::string::npos) << c.arg;
  }

  // The first one still serves, and its changes still land.
  EXPECT_EQ(req("POST", "/settings/transaction/finish", "", owner), 200);
  EXPECT_EQ(slurp(journal), "{\"agent-7\":{}}");
  EXPECT_EQ(req("POST", "/directories/add", "{\"Path\":\"/elsewhere\"}"), 200);
  EXPECT_EQ(slurp(configFile), "{\"directories\":[\"" + root.path() + "\",\"/elsewhere\"]}");
}

TEST(HomeLockE2E, KilledServiceLeavesALockFileThatDoesNotBlock) {
  TempDir home;
  const std::string lockFile = home.sub("ostrel.lock");
  {
    ServiceProcess first(home.path());
    ASSERT_TRUE(first.ready()) << first.stderrText();
    first.kill(SIGKILL);
    EXPECT_EQ(first.wait(), 128 + SIGKILL);
  }
  struct stat st {};
  ASSERT_EQ(lstat(lockFile.c_str(), &st), 0) << "no lock file in the home";
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ServiceProcess next(home.path());
  ASSERT_TRUE(next.ready()) << next.stderrText();
  EXPECT_EQ(httpRequest("GET", next.url("/")).status, 404);
  // The lock is taken again, on the file that was left behind.
  ServiceProcess another(home.path());
  ASSERT_FALSE(another.ready());
  EXPECT_EQ(statusWithin(another, 30), 1);
  EXPECT_EQ(another.stderrText(), lockedMessage(home.path()));
}

// The lock is the service's alone: a child it started would keep the lock
// file open, and the home locked, past the service's end.
TEST(HomeLockE2E, TheLockFileIsClosedOnExec) {
  namespace fsys = std::filesystem;
  TempDir home;
  ServiceProcess service(home.path());
  ASSERT_TRUE(service.ready()) << service.stderrText();
  const std::string proc = "/proc/" + std::to_string(service.pid());
  std::vector<unsigned long> flags;  // the open flags of each descriptor on the lock file
  std::error_code ec;
  for (const auto& fd : fsys::directory_iterator(proc + "/fd", ec)) {
    if (fsys::read_symlink(fd.path(), ec) != home.sub("ostrel.lock") || ec) continue;
    const std::string info = slurp(proc + "/fdinfo/" + fd.path().filename().string());
    const size_t at = info.find("flags:");
    ASSERT_NE(at, std::string::npos) << info;
    flags.push_back(std::stoul(info.substr(at + 6), nullptr, 8));
  }
  ASSERT_EQ(flags.size(), 1u) << "the lock file is held by one descriptor";
  EXPECT_NE(flags.front() & O_CLOEXEC, 0u) << std::oct << flags.front();
}

TEST(HomeLockE2E, LinkInPlaceOfTheLockFileStopsStartUp) {
  TempDir home;
  TempDir elsewhere;
  const std::string lockFile = home.sub("ostrel.lock");
  const std::string target = elsewhere.sub("planted");
  ASSERT_EQ(symlink(target.c_str(), lockFile.c_str()), 0);

  auto r = runOstrel({"-port=" + std::to_string(testsupport::freePort())}, {{"HALVEX_HOME", home.path()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to lock home directory '" + home.path() + "': the lock file '" + lockFile +
                       "' is a symbolic link\n");
  EXPECT_FALSE(exists(target)) << "the link was followed";
  struct stat st {};
  ASSERT_EQ(lstat(lockFile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A home that cannot hold files cannot hold any service's configuration or
// journal either: nothing to guard, so the service serves as it always did.
TEST(HomeLockE2E, HomeThatCannotHoldFilesStillServes) {
  TempDir dir;
  const std::string home = dir.sub("home-is-a-file");
  {
    std::FILE* f = std::fopen(home.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  ServiceProcess s(home);
  ASSERT_TRUE(s.ready()) << s.stderrText();
  EXPECT_EQ(httpRequest("GET", s.url("/")).status, 404);
  EXPECT_TRUE(s.waitForStdout("serving without the lock")) << s.stdoutText();
}

}  // namespace
