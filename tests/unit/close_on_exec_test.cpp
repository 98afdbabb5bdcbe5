// Every descriptor the file-system seam hands out or holds is closed on
// exec: no child started by the process keeps a file or a directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hxutil/fs/fs.h"
#include "support/files.h"
#include "support/protected_dir.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using hxutil::fs;
using testsupport::TempDir;

// File-scope object of the test-support type, constructed during static initialization and alive
// for the whole run.
const testsupport::ProtectedMetadataDir protectMetadata;

// F_GETFD returns the descriptor flags or -1; a failed call, such as on a descriptor already
// closed, counts as not close-on-exec.
bool closesOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// The descriptors of this process that refer to `path` itself.
std::vector<int> descriptorsOn(const std::string& path) {
  namespace fsys = std::filesystem;
  std::error_code ec;
  // canonical resolves links so the comparison matches the absolute targets listed in
  // /proc/self/fd; if it fails the target is empty and nothing matches.
  const fsys::path target = fsys::canonical(path, ec);
  std::vector<int> out;
  for (const auto& entry : fsys::directory_iterator("/proc/self/fd", ec)) {
    // A failed readlink sets ec, so an entry that closed during the scan is skipped rather than
    // matched.
    if (fsys::read_symlink(entry.path(), ec) == target && !ec) {
      out.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return out;
}

// Opens a descriptor once through each entry point of the seam and requires FD_CLOEXEC on it, then
// checks the descriptors the seam keeps open itself.
TEST(CloseOnExec, EveryDescriptorTheSeamHandsOut) {
  TempDir t;
  const std::string vc = t.sub("vc");
  const std::string md = vc + "/metadata2";
  ASSERT_EQ(::mkdir(vc.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(md.c_str(), 0700), 0);
  testsupport::writeFile(md + "/ctx", "[]");
  testsupport::writeFile(t.sub("file"), "x");
  // Opened directly with O_CLOEXEC, not through the seam; it only serves as the base directory for
  // the *At calls.
  const int vcFd = ::open(vc.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(vcFd, 0);
  // held keeps the metadata directory open until the test ends, which is what the later
  // descriptorsOn(md) scan must find.
  const auto held = fs().openMetadataDir(md);

  struct Case {
    const char* name;
    std::function<hxutil::Result<int>()> open;
  };
  // The creating cases use O_EXCL on paths no other case uses, so each must make a new file rather
  // than reopen one.
  const Case cases[] = {
      {"a file for reading", [&] { return fs().open(t.sub("file"), O_RDONLY, 0); }},
      {"a new temporary file",
       [&] { return fs().open(t.sub("new.tmp"), O_WRONLY | O_CREAT | O_EXCL, 0600); }},
      {"an entry of the protected directory", [&] { return fs().open(md + "/ctx", O_RDWR, 0); }},
      {"a directory to list", [&] { return fs().openDir(t.path()); }},
      {"the protected directory to list", [&] { return fs().openDir(md); }},
      {"a directory to walk from", [&] { return fs().openDirectory(vc); }},
      {"a directory inside one", [&] { return fs().openDirectoryAt(vcFd, "metadata2", md); }},
      {"a file inside a directory",
       [&] { return fs().openAt(vcFd, "new", vc + "/new", O_WRONLY | O_CREAT | O_EXCL, 0600); }},
      {"an entry of the held directory",
       [&] { return held->open(md + "/new.tmp", O_WRONLY | O_CREAT | O_EXCL, 0600); }},
      {"a kept file",
       [&] {
         hxutil::OpenFile kept;
         // The call leaves the opened file in kept, whose descriptor the case hands back for the
         // flag check. An empty result becomes an ENOSYS error so the loop fails under this case's
         // name.
         auto read = fs().readFileBeneathKept(vcFd, "metadata2/ctx", md + "/ctx", 100, kept);
         if (!read) return hxutil::Result<int>{-1, hxutil::Error::sys(ENOSYS, "open", md)};
         return hxutil::Result<int>{kept.fd, read->err};
       }},
  };
  for (const Case& c : cases) {
    auto [fd, err] = c.open();
    ASSERT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_TRUE(closesOnExec(fd)) << c.name;
    ::close(fd);
  }

  // The held directory, for as long as it is held.
  const std::vector<int> holding = descriptorsOn(md);
  // held is still alive here, so at least one descriptor must refer to md.
  ASSERT_FALSE(holding.empty());
  for (int fd : holding) EXPECT_TRUE(closesOnExec(fd)) << "the held directory";

  // The protected directory a call by path reaches its entry through, held
  // while the open of a FIFO there waits for a writer.
  const std::string fifo = md + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A read-only open of a FIFO waits for a writer, so this thread stays inside the seam's open
  // long enough for its descriptors to be seen.
  std::thread opener([&] {
    auto [fd, err] = fs().open(fifo, O_RDONLY, 0);
    if (!err) ::close(fd);
  });
  std::vector<int> during;
  // Polls for up to ten seconds until some descriptor on md appears that was not already there
  // before the opener started.
  const bool reached = testsupport::waitUntil(
      [&] {
        during = descriptorsOn(md);
        // Drops the descriptors found earlier for held, so only the ones taken by the waiting open
        // remain.
        std::erase_if(during, [&](int fd) { return std::ranges::count(holding, fd) > 0; });
        return !during.empty();
      },
      std::chrono::steady_clock::now() + std::chrono::seconds(10));
  EXPECT_TRUE(reached) << "the open by path held no descriptor on the protected directory";
  for (int fd : during) EXPECT_TRUE(closesOnExec(fd)) << "the protected directory, by path";
  // Gives the waiting opener a writer, so its open returns and the thread can be joined.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // never blocks
  opener.join();
  if (writer >= 0) ::close(writer);
  ::close(vcFd);
}

}  // namespace
