// The owner of a vaultcase racing the service, which runs as root, over the
// names in that vaultcase: whatever it swaps in, flips or links, root's own
// files keep their owner, mode and data, another vaultcase is never written
// past its lock, and the replies tell nothing of what exists where only root
// can look.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/hostile_actor.h"
#include "support/http_client.h"
#include "support/raw_connection.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace {

using testsupport::HostileActor;
using testsupport::HttpClient;
using testsupport::HttpResponse;
using testsupport::kHostileGid;
using testsupport::kHostileUid;
using testsupport::RawConnection;
using testsupport::runAsOwner;
using testsupport::ServiceProcess;
using testsupport::slurp;
using testsupport::TempDir;
using testsupport::writeFile;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A valid context file: a load that meets it succeeds, so no loop stalls on it.
const std::string kContextData = "[\"victim\"]";

// Fixture steps fail the test with the reason.
void must(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("setup: " + what + ": " + std::strerror(errno));
}

void makeDir(const std::string& path, mode_t mode) {
  must(::mkdir(path.c_str(), mode) == 0 && ::chmod(path.c_str(), mode) == 0, "mkdir " + path);
}

void makeFile(const std::string& path, const std::string& data, mode_t mode) {
  writeFile(path, data);
  must(::chmod(path.c_str(), mode) == 0, "chmod " + path);
}

void giveToOwner(const std::string& path) {
  must(::lchown(path.c_str(), kHostileUid, kHostileGid) == 0, "chown " + path);
}

// A vaultcase with "metadata2" and the identifier `id` (0600), all of it the
// hostile owner's when `owned`.
void makeVaultcase(const std::string& vc, const std::string& id, bool owned) {
  makeDir(vc, 0755);
  makeDir(vc + "/metadata2", 0700);
  makeFile(vc + "/metadata2/id", id, 0600);
  if (owned) {
    for (const std::string& p : {vc, vc + "/metadata2", vc + "/metadata2/id"}) giveToOwner(p);
  }
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::vector<std::string> sortedNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.emplace_back(e->d_name);
      }
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

const char* kindOf(mode_t mode) {
  if (S_ISREG(mode)) return "file";
  if (S_ISDIR(mode)) return "dir";
  if (S_ISLNK(mode)) return "link";
  return "other";
}

// One line per entry at and below `path`, links not followed: name relative
// to the top, kind, owner, mode, a file's data, and with `inodes` which file
// it is. Times are left out.
void describeInto(const std::string& path, const std::string& rel, bool inodes,
                  std::string& out) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    out += rel + " missing\n";
    return;
  }
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  out += rel + " " + kindOf(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
         std::to_string(st.st_gid) + " " + mode;
  if (inodes) out += " #" + std::to_string(st.st_ino);
  if (S_ISREG(st.st_mode)) out += " " + slurp(path);
  out += "\n";
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& name : sortedNames(path)) {
      describeInto(path + "/" + name, rel + "/" + name, inodes, out);
    }
  }
}

std::string describeTree(const std::string& path, bool inodes) {
  std::string out;
  describeInto(path, ".", inodes, out);
  return out;
}

// The entries at and below `path` that belong to the hostile owner.
void ownedByOwnerInto(const std::string& path, std::vector<std::string>& out) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (st.st_uid == kHostileUid || st.st_gid == kHostileGid) out.push_back(path);
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& name : sortedNames(path)) ownedByOwnerInto(path + "/" + name, out);
  }
}

std::vector<std::string> ownedByOwner(const std::string& path) {
  std::vector<std::string> out;
  ownedByOwnerInto(path, out);
  return out;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Requests sent without waiting for their replies, each on a connection of
// its own that the service closes after replying.
class Volley {
 public:
  explicit Volley(int port) : port_(port) {}
  ~Volley() {
    for (const Pending& p : open_) ::close(p.fd);
  }
  Volley(const Volley&) = delete;
  Volley& operator=(const Volley&) = delete;

  bool send(const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    for (size_t off = 0; ok && off < bytes.size();) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      ok = n > 0;
      off += ok ? static_cast<size_t>(n) : 0;
    }
    if (!ok) {
      ::close(fd);
      return false;
    }
    open_.push_back({fd, {}});
    return true;
  }

  // Collects replies until `more` further ones have ended, none is
  // outstanding, or `until` passes.
  void waitForReplies(size_t more, Clock::time_point until) {
    const size_t want = done_.size() + more;
    while (done_.size() < want && !open_.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return;
      std::vector<pollfd> fds;
      for (const Pending& p : open_) fds.push_back({p.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) continue;
      for (size_t i = fds.size(); i-- > 0;) {
        if (fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n > 0) {
          open_[i].got.append(buf, static_cast<size_t>(n));
          continue;
        }
        done_.push_back(std::move(open_[i].got));
        ::close(open_[i].fd);
        open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }

  size_t outstanding() const { return open_.size(); }
  size_t answeredWith(const std::string& statusLine) const {
    return static_cast<size_t>(std::count_if(done_.begin(), done_.end(), [&](const std::string& r) {
      return r.rfind(statusLine, 0) == 0;
    }));
  }

 private:
  struct Pending {
    int fd;
    std::string got;
  };
  int port_;
  std::vector<Pending> open_;
  std::vector<std::string> done_;
};

// A temporary directory others may enter, holding "owner" (the hostile
// owner's, with its "scratch"); the service's home lies elsewhere.
class VaultcaseRaceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testsupport::hostileActorUnavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    makeDir(owned_, 0755);
    makeDir(scratch_, 0755);
    giveToOwner(owned_);
    giveToOwner(scratch_);
  }

  TempDir home_;
  TempDir tmp_;
  const std::string owned_ = tmp_.sub("owner");
  const std::string scratch_ = owned_ + "/scratch";
};

TEST_F(VaultcaseRaceE2E, OwnerAndModeOnlyEverReachTheServicesOwnFiles) {
  struct Row {
    const char* what;
    std::vector<std::string> names;  // in the vaultcase's "metadata2"
    std::string path;
    std::string body;
    bool transaction;
  };
  const std::vector<Row> rows = {
      {"update", {"c", "c#new.backup"}, "/c", "\"u\"", false},
      {"identifier write", {"id#new.backup"}, "/id", "\"ida\"", false},
      {"transaction start", {"c.rollback", "c#rollback-new.backup"}, "/c/transaction/start", "",
       true},
  };
  ServiceProcess srv(home_.path());
  ASSERT_TRUE(srv.ready()) << srv.stderrText();

  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    const std::string vc = owned_ + "/vc" + std::to_string(i);
    makeVaultcase(vc, "ida", true);
    const std::string meta = vc + "/metadata2";
    // Root's file, which the owner may link to (others may write it).
    const std::string victim = tmp_.sub("victim" + std::to_string(i));
    makeFile(victim, kContextData, 0666);
    struct stat before;
    ASSERT_EQ(::stat(victim.c_str(), &before), 0);

    std::vector<std::string> args{victim, scratch_};
    for (const std::string& name : row.names) args.push_back(meta + "/" + name);
    HostileActor actor("swap-link", args);
    ASSERT_TRUE(actor.started()) << "actor did not start";

    const Headers headers = row.transaction
                                ? Headers{{"VaultcasePath", vc}, {"TransactionOwner", "o"}}
                                : Headers{{"VaultcasePath", vc}};
    auto victimTouched = [&] {
      struct stat st;
      return ::stat(victim.c_str(), &st) != 0 || st.st_uid != before.st_uid ||
             st.st_gid != before.st_gid || st.st_mode != before.st_mode;
    };
    HttpClient client;
    int done = 0;
    int requests = 0;
    // Bounds of the attempt only.
    const auto until = Clock::now() + std::chrono::milliseconds(1500);
    for (; requests < 2000 && Clock::now() < until && !victimTouched(); ++requests) {
      HttpResponse r = client.request("POST", srv.url(row.path), row.body, headers);
      ASSERT_NE(r.status, 0) << r.error;
      done += r.status == 200;
      if (row.transaction) {
        ASSERT_NE(client.request("POST", srv.url("/c/transaction/finish"), "", headers).status, 0);
      }
      // A rename over the temporary name makes the victim the identifier;
      // the owner's own identifier goes back, so the next write again has
      // an owner and mode to hand over.
      struct stat id;
      if (::lstat((meta + "/id").c_str(), &id) == 0 && sameFile(id, before)) {
        must(::unlink((meta + "/id").c_str()) == 0, "unlink id");
        makeFile(meta + "/id", "ida", 0600);
        giveToOwner(meta + "/id");
      }
    }
    EXPECT_GT(done, 0) << "no request succeeded: " << srv.stderrText();

    struct stat after;
    ASSERT_EQ(::stat(victim.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, 0u) << "after " << requests << " requests";
    EXPECT_EQ(after.st_gid, 0u) << "after " << requests << " requests";
    EXPECT_EQ(after.st_mode & 07777, 0666u) << "after " << requests << " requests";
    EXPECT_EQ(slurp(victim), kContextData);
  }
}

// Updates of a path that the owner flips to root's vaultcase and back: each
// one acts on the vaultcase it opened, under that vaultcase's own lock, and
// root's files stay root's and whole.
TEST_F(VaultcaseRaceE2E, AFlippedPathLeavesAnotherVaultcaseWhole) {
  // Root's vaultcase, and the owner's one with a link to root's beside it.
  const std::string victim = tmp_.sub("vcv");
  makeVaultcase(victim, "idv", false);
  makeFile(victim + "/metadata2/c", kContextData, 0600);
  const std::string mine = owned_ + "/vc";
  makeVaultcase(mine, "ida", true);
  const std::string alt = owned_ + "/alt";
  ASSERT_EQ(runAsOwner({"ln", "-s", victim, alt}), 0);

  ServiceProcess srv(home_.path());
  ASSERT_TRUE(srv.ready()) << srv.stderrText();
  auto actor = std::make_unique<HostileActor>("exchange", std::vector<std::string>{mine, alt});
  ASSERT_TRUE(actor->started()) << "actor did not start";

  // Updates of the owner's path, fired without waiting, in volleys.
  const std::string attack = "POST /c HTTP/1.1\r\nHost: 127.0.0.1\r\nVaultcasePath: " + mine +
                             "\r\nContent-Length: 6\r\nConnection: close\r\n\r\nattack";
  Volley volley(srv.port());
  int sent = 0;
  // Bounds of the attempt only.
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (sent < 400 && Clock::now() < until) {
    for (int k = 0; k < 20; ++k, ++sent) ASSERT_TRUE(volley.send(attack)) << std::strerror(errno);
    volley.waitForReplies(1, until);
  }
  volley.waitForReplies(static_cast<size_t>(sent), Clock::now() + std::chrono::seconds(20));
  EXPECT_EQ(volley.outstanding(), 0u);
  EXPECT_GT(volley.answeredWith("HTTP/1.1 200 "), 0u) << "no update went through";
  actor.reset();

  EXPECT_EQ(ownedByOwner(victim), std::vector<std::string>{});
  EXPECT_EQ(slurp(victim + "/metadata2/id"), "idv");
  // Root's context holds its own revision or whole updates, never a mix.
  const std::string now = slurp(victim + "/metadata2/c");
  EXPECT_TRUE(now == kContextData || now.rfind("[\n\t\"attack\"", 0) == 0) << now;
}

TEST_F(VaultcaseRaceE2E, LinkedSiblingsAnswerTheSameWhereverTheyPoint) {
  // Only root can see in here.
  const std::string hidden = tmp_.sub("root-only");
  makeDir(hidden, 0700);
  makeFile(hidden + "/present", "x", 0600);

  struct Row {
    const char* link;                // in "metadata2", or "metadata2" itself
    std::vector<std::string> files;  // valid context files made first
    std::string method;
    std::string path;
  };
  const std::vector<Row> rows = {
      {"c.fixme", {}, "POST", "/c"},
      {"c.backup", {"c"}, "POST", "/c"},
      {"c.backup2", {"c", "c.backup"}, "POST", "/c"},
      {"c.rollback", {"c"}, "POST", "/c/transaction/start"},
      {"c.rollback", {"c"}, "POST", "/c/transaction/rollback"},
      {"c.rollback", {"c"}, "POST", "/c/transaction/finish"},
      {"metadata2", {}, "POST", "/x/init"},
      {"id", {}, "GET", "/id"},
  };
  ServiceProcess srv(home_.path());
  ASSERT_TRUE(srv.ready()) << srv.stderrText();

  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(std::string(row.link) + ", " + row.method + " " + row.path);
    // Two vaultcases alike but for where the link leads; their paths have
    // the same length, so replies differ only in that text.
    const std::string base = owned_ + "/oracle" + std::to_string(i);
    const std::string toPresent = base + "p";
    const std::string toAbsent = base + "a";
    for (const auto& [vc, target] : {std::pair{toPresent, hidden + "/present"},
                                     std::pair{toAbsent, hidden + "/absent"}}) {
      makeDir(vc, 0755);
      giveToOwner(vc);
      if (std::string(row.link) != "metadata2") {
        makeDir(vc + "/metadata2", 0700);
        giveToOwner(vc + "/metadata2");
        if (std::string(row.link) != "id") makeFile(vc + "/metadata2/id", "ido", 0600);
        for (const std::string& f : row.files) makeFile(vc + "/metadata2/" + f, kContextData, 0600);
        for (const std::string& name : sortedNames(vc + "/metadata2")) {
          giveToOwner(vc + "/metadata2/" + name);
        }
      }
      const std::string link = std::string(row.link) == "metadata2"
                                   ? vc + "/metadata2"
                                   : vc + "/metadata2/" + row.link;
      ASSERT_EQ(runAsOwner({"ln", "-s", target, link}), 0);
    }

    const Headers owner = {{"TransactionOwner", "o"}};
    auto send = [&](const std::string& vc) {
      Headers headers = owner;
      headers.emplace_back("VaultcasePath", vc);
      return testsupport::httpRequest(row.method, srv.url(row.path), "", headers);
    };
    HttpResponse present = send(toPresent);
    HttpResponse absent = send(toAbsent);
    ASSERT_NE(present.status, 0) << present.error;
    ASSERT_NE(absent.status, 0) << absent.error;
    EXPECT_EQ(present.status, absent.status) << present.body << " / " << absent.body;
    EXPECT_EQ(replaceAll(present.body, toPresent, toAbsent), absent.body);
    EXPECT_EQ(describeTree(toPresent, false), describeTree(toAbsent, false));
  }
}

}  // namespace
