// Writes that run out of space, against the real binary: the vaultcases
// live on a small tmpfs that the test mounts in a mount namespace of its
// own, filled until a write fails with ENOSPC. A failed update must leave
// the context and both of its backups as they were, and a failed init must
// leave nothing that stops a later one from finishing.
//
// Needs root (or CAP_SYS_ADMIN) to mount; skipped with the reason otherwise.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/http_client.h"
#include "support/service_process.h"
#include "support/wait_until.h"

namespace {

using testsupport::httpRequest;
using testsupport::HttpResponse;
using testsupport::ServiceProcess;
using testsupport::slurp;
using testsupport::TempDir;
using Headers = std::vector<std::pair<std::string, std::string>>;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs `body` on a thread of its own that has a private mount namespace with
// a tmpfs of `size` mounted at `dir`. What the thread starts (the service)
// shares the namespace; nothing outside it sees the mount, and it goes away
// with the namespace when the thread ends, however the body ends. Returns
// why the mount could not be made, or "" once the body has run.
std::string onSmallTmpfs(const std::string& dir, const std::string& size,
                         const std::function<void()>& body) {
  if (::geteuid() != 0) return "mounting a tmpfs needs root";
  std::string refused;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      refused = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      refused = std::string("making / private: ") + std::strerror(errno);
      return;
    }
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      refused = "mount -t tmpfs " + dir + ": " + std::strerror(errno);
      return;
    }
    body();
    ::umount2(dir.c_str(), MNT_DETACH);
  });
  t.join();
  return refused;
}

// Fills the file system that holds `path` with the file `path`, then frees
// `room` bytes of it again: a write of more than that fails with ENOSPC.
void fillLeaving(const std::string& path, off_t room) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string block(64 * 1024, 'f');
  off_t written = 0;
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n > 0) {
      written += n;
      continue;
    }
    ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
    break;
  }
  ASSERT_GE(written, room);
  ASSERT_EQ(::ftruncate(fd, written - room), 0) << std::strerror(errno);
  ::close(fd);
}

class OperatorFaultsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(disk_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((home_.path() + "/config").c_str(), 0700), 0);
  }

  static Headers at(const std::string& vc) { return {{"VaultcasePath", vc}}; }

  TempDir home_;
  TempDir tmp_;
  const std::string disk_ = tmp_.sub("disk");  // the tmpfs mount point
};

// An update whose new list does not fit on the disk fails before it has
// moved any file: the context keeps its list, ".backup" and ".backup2" keep
// theirs (a cold backup due for refresh included), and once there is room
// again updates go on as before.
TEST_F(OperatorFaultsE2E, UpdateThatRunsOutOfSpaceKeepsBothBackups) {
  const std::string why = onSmallTmpfs(disk_, "2m", [&] {
    const std::string vc = disk_ + "/vc";
    const std::string meta = vc + "/metadata2";
    ASSERT_EQ(::mkdir(vc.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(meta.c_str(), 0700), 0);
    testsupport::writeFile(meta + "/id", "small-disk");
    ServiceProcess svc(home_.path());
    ASSERT_TRUE(svc.ready()) << svc.stderrText();

    struct Case {
      const char* context;
      bool coldBackupDue;  // its data older than half an hour
    };
    const std::vector<Case> cases = {{"fresh", false}, {"due", true}};
    for (const Case& c : cases) {
      for (const char* text : {"v1", "v2", "v3"}) {
        ASSERT_EQ(httpRequest("POST", svc.url(std::string("/") + c.context), text, at(vc)).status,
                  200);
      }
      if (c.coldBackupDue) {
        const std::string cold = meta + "/" + c.context + ".backup2";
        const timespec old{::time(nullptr) - 2 * 3600, 0};
        const timespec times[2] = {old, old};
        ASSERT_EQ(::utimensat(AT_FDCWD, cold.c_str(), times, 0), 0);
      }
    }
    ASSERT_NO_FATAL_FAILURE(fillLeaving(disk_ + "/filler", 96 * 1024));

    const std::string large(200 * 1024, 'L');
    for (const Case& c : cases) {
      SCOPED_TRACE(c.context);
      const std::string file = meta + "/" + c.context;
      const std::string backup = slurp(file + ".backup");
      const std::string cold = slurp(file + ".backup2");
      ASSERT_NE(backup, "");
      ASSERT_NE(cold, "");

      HttpResponse r = httpRequest("POST", svc.url(std::string("/") + c.context), large, at(vc));
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body.rfind("Failed to save data - Failed to write updated context '" +
                                 std::string(c.context) + "': ",
                             0),
                0u)
          << r.body;
      EXPECT_NE(r.body.find("no space left on device"), std::string::npos) << r.body;

      EXPECT_EQ(slurp(file + ".backup"), backup) << "the backup did not survive";
      EXPECT_EQ(slurp(file + ".backup2"), cold) << "the cold backup did not survive";
      EXPECT_FALSE(exists(file + ".fixme"));
      EXPECT_FALSE(exists(file + "#new.backup"));
      r = httpRequest("GET", svc.url(std::string("/") + c.context), "", at(vc));
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "v3");

      // A small update still fits, and rotates as usual.
      r = httpRequest("POST", svc.url(std::string("/") + c.context), "v4", at(vc));
      ASSERT_EQ(r.status, 200) << r.body;
      r = httpRequest("GET", svc.url(std::string("/") + c.context), "", at(vc));
      EXPECT_EQ(r.body, "v4");
      EXPECT_EQ(slurp(file + ".backup2"), c.coldBackupDue ? backup : cold);
      EXPECT_NE(slurp(file + ".backup").find("v3"), std::string::npos);
    }
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

// An init that cannot write the identifier leaves no "metadata2" behind, so
// the same init finishes once there is room and the identifier reads back.
TEST_F(OperatorFaultsE2E, InitThatRunsOutOfSpaceCanBeRepeated) {
  const std::string why = onSmallTmpfs(disk_, "1m", [&] {
    const std::string vc = disk_ + "/vc";
    const std::string meta = vc + "/metadata2";
    ASSERT_EQ(::mkdir(vc.c_str(), 0755), 0);
    ServiceProcess svc(home_.path());
    ASSERT_TRUE(svc.ready()) << svc.stderrText();
    ASSERT_NO_FATAL_FAILURE(fillLeaving(disk_ + "/filler", 0));

    HttpResponse r = httpRequest("POST", svc.url("/fresh-id/init"), "", at(vc));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body.rfind("Failed to write vaultcase ID to metadata (" + meta + ") - ", 0), 0u)
        << r.body;
    EXPECT_NE(r.body.find("no space left on device"), std::string::npos) << r.body;
    EXPECT_FALSE(exists(meta)) << "a failed init left metadata behind";
    EXPECT_EQ(httpRequest("GET", svc.url("/id"), "", at(vc)).status, 500);

    ASSERT_EQ(::unlink((disk_ + "/filler").c_str()), 0);
    r = httpRequest("POST", svc.url("/fresh-id/init"), "", at(vc));
    EXPECT_EQ(r.status, 200) << r.body;
    r = httpRequest("GET", svc.url("/id"), "", at(vc));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "\"fresh-id\"");
    // Nothing of the failed attempt is left beside the metadata.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(vc)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"metadata2"});
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

// The service keeps no vaultcase open for long: moments after reads of a
// disk's vaultcases, the disk can be unmounted.
TEST_F(OperatorFaultsE2E, ADiskCanBeUnmountedMomentsAfterItsVaultcasesWereRead) {
  const std::string why = onSmallTmpfs(disk_, "1m", [&] {
    const std::string vc = disk_ + "/vc";
    ASSERT_EQ(::mkdir(vc.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((vc + "/metadata2").c_str(), 0700), 0);
    testsupport::writeFile(vc + "/metadata2/id", "on-disk");
    testsupport::writeFile(home_.path() + "/config/ostrel.json",
                           "{\"directories\":[\"" + disk_ + "\"]}");
    ServiceProcess svc(home_.path());
    ASSERT_TRUE(svc.ready()) << svc.stderrText();
    ASSERT_EQ(httpRequest("POST", svc.url("/c"), "v1", at(vc)).status, 200);
    for (int i = 0; i < 20; ++i) {
      HttpResponse r = httpRequest("GET", svc.url("/on-disk/c"));
      ASSERT_EQ(r.status, 200);
      ASSERT_EQ(r.body, "v1");
      ASSERT_EQ(httpRequest("GET", svc.url("/c"), "", at(vc)).body, "v1");
    }
    bool unmounted = false;
    int err = 0;
    testsupport::waitUntil(
        [&] {
          unmounted = ::umount2(disk_.c_str(), 0) == 0;
          err = unmounted ? 0 : errno;
          return err != EBUSY;
        },
        std::chrono::steady_clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(unmounted) << "umount " << disk_ << ": " << std::strerror(err);
    EXPECT_TRUE(svc.running());
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

}  // namespace
