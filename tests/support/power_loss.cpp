/*
 * Keeps an in-memory tree of nodes that mirrors the roots. The constructor scans what exists and
 * counts it as durable. Each seam call then updates the live entries, while fsync and syncDir copy
 * live state into durable state. cut compares the live tree with the disk, wipes each root's
 * contents and rebuilds them from the durable state alone. Nodes are only added and never freed
 * before the cut, so an id held by a durable entry stays valid after its name is renamed over or
 * removed. Every public call takes mu_.
 */
#include "support/power_loss.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

namespace testsupport {
namespace {

namespace fsys = std::filesystem;

// An absolute path without ".", "..", repeated or final slashes.
std::string normal(const std::string& path) {
  // lexically_normal leaves a trailing slash for "dir/" and "dir/.", so it is stripped here,
  // keeping "/" itself: "a/./b/" becomes the working directory plus "/a/b".
  std::string p = fsys::absolute(fsys::path(path)).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Reads everything an open descriptor's file holds, whatever the
// descriptor was opened for and whatever the file is named now.
bool readWhole(int fd, std::string& out) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // Reopening through /proc gives a fresh read-only open, so this can read even a write-only
  // descriptor and leaves that descriptor's file offset where the caller had it.
  int rd = ::open(proc.c_str(), O_RDONLY | O_CLOEXEC);
  if (rd < 0) return false;
  out.clear();
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(rd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // n == 0 is the end of the file and the only success; an error closes the reopened file and
    // reports failure, with out partly filled.
    if (n <= 0) {
      ::close(rd);
      return n == 0;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

PowerLossModel::PowerLossModel(std::vector<std::string> roots) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::string& r : roots) {
    // Each root's normalised path and the id of its scanned node share an index, which locate,
    // liveParent and cut rely on.
    rootPaths_.push_back(normal(r));
    rootIds_.push_back(scan(rootPaths_.back()));
  }
}

PowerLossModel::Meta PowerLossModel::metaOf(const struct stat& st) {
  return Meta{st.st_mode, st.st_uid, st.st_gid, st.st_atim, st.st_mtim};
}

void PowerLossModel::problem(std::string text) { problems_.push_back(std::move(text)); }

uint64_t PowerLossModel::add(Node n) {
  const uint64_t id = next_++;
  nodes_.emplace(id, std::move(n));
  return id;
}

uint64_t PowerLossModel::scan(const std::string& path) {
  struct stat st {};
  // A path that cannot be stat'ed still gets an empty directory node, so every root has an id; the
  // failure is recorded as a problem.
  if (::lstat(path.c_str(), &st) != 0) {
    problem(errnoText("lstat", path));
    Node n;
    n.kind = Kind::Dir;
    return add(std::move(n));
  }
  Node n;
  n.meta = metaOf(st);
  if (S_ISDIR(st.st_mode)) {
    n.kind = Kind::Dir;
    std::error_code ec;
    for (const auto& e : fsys::directory_iterator(path, ec)) {
      // Recurses into each entry. live and durable start equal because whatever exists at
      // construction counts as durable.
      n.live[e.path().filename()] = scan(e.path().string());
    }
    if (ec) problem("list " + path + ": " + ec.message());
    n.durable = n.live;
  } else if (S_ISLNK(st.st_mode)) {
    n.kind = Kind::Link;
    n.data = fsys::read_symlink(path).string();
  } else if (S_ISREG(st.st_mode)) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A regular file keeps all its current bytes. Any other kind, such as a socket or device, is
    // reported and kept as an empty file node.
    if (fd < 0 || !readWhole(fd, n.data)) problem(errnoText("read", path));
    if (fd >= 0) ::close(fd);
  } else {
    problem(path + ": neither file, directory nor link");
  }
  return add(std::move(n));
}

std::optional<PowerLossModel::Loc> PowerLossModel::locate(const std::string& path) const {
  const std::string p = normal(path);
  for (size_t i = 0; i < rootPaths_.size(); ++i) {
    const std::string& root = rootPaths_[i];
    // The prefix test alone would accept "/tmp/rx" for the root "/tmp/r", so the next character
    // must be "/", and the root "/" is exempt from that check. "/tmp/r/a/b" gives that root's
    // index with parts {"a", "b"}.
    if (p.compare(0, root.size(), root) != 0) continue;
    if (p.size() == root.size()) return Loc{i, {}};
    if (p[root.size()] != '/' && root != "/") continue;
    Loc loc{i, {}};
    for (const auto& part : fsys::path(p.substr(root.size()))) {
      if (part != "/" && !part.empty()) loc.parts.push_back(part.string());
    }
    return loc;
  }
  return std::nullopt;
}

std::optional<uint64_t> PowerLossModel::liveParent(const Loc& loc) const {
  if (loc.parts.empty()) return std::nullopt;
  uint64_t id = rootIds_[loc.root];
  // Walks every part but the last through live entries only, so a name the model has not seen, or
  // a file where a directory should be, gives nullopt.
  for (size_t i = 0; i + 1 < loc.parts.size(); ++i) {
    const Node& n = nodes_.at(id);
    if (n.kind != Kind::Dir) return std::nullopt;
    auto it = n.live.find(loc.parts[i]);
    if (it == n.live.end()) return std::nullopt;
    id = it->second;
  }
  if (nodes_.at(id).kind != Kind::Dir) return std::nullopt;
  return id;
}

std::optional<uint64_t> PowerLossModel::liveAt(const Loc& loc) const {
  if (loc.parts.empty()) return rootIds_[loc.root];
  auto parent = liveParent(loc);
  if (!parent) return std::nullopt;
  const Entries& e = nodes_.at(*parent).live;
  auto it = e.find(loc.parts.back());
  if (it == e.end()) return std::nullopt;
  return it->second;
}

void PowerLossModel::opened(const std::string& path, int flags, int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  auto loc = locate(path);
  // Paths outside the roots, and a root itself, are not modelled.
  if (spent_ || !loc || loc->parts.empty()) return;
  auto parent = liveParent(*loc);
  if (!parent) {
    problem("open " + path + ": its directory is unknown to the model");
    return;
  }
  Entries& entries = nodes_.at(*parent).live;
  uint64_t id;
  // An existing name keeps its node even under O_CREAT or O_TRUNC, so a truncation shows only at
  // the next fsync, which reads the bytes back.
  if (auto it = entries.find(loc->parts.back()); it != entries.end()) {
    id = it->second;
  } else if ((flags & O_CREAT) != 0) {
    // A new inode: its name is no more durable than its directory, and it
    // holds nothing durable until it is forced.
    Node n;
    struct stat st {};
    if (::fstat(fd, &st) == 0) n.meta = metaOf(st);
    id = add(std::move(n));
    // Only the live entry is added, so the new name survives the cut only once its directory is
    // synced.
    entries[loc->parts.back()] = id;
  } else {
    problem("open " + path + ": a file unknown to the model");
    return;
  }
  // A reused descriptor number simply points at the newly opened node.
  fds_[fd] = id;
}

void PowerLossModel::closed(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  fds_.erase(fd);
}

void PowerLossModel::fsynced(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = fds_.find(fd);
  if (spent_ || it == fds_.end()) return;
  Node& n = nodes_.at(it->second);
  struct stat st {};
  std::string data;
  // The bytes are read from the descriptor rather than the path, so a rename of the path since the
  // open does not matter.
  if (::fstat(fd, &st) != 0 || !readWhole(fd, data)) {
    problem(errnoText("fsync: read back descriptor", std::to_string(fd)));
    return;
  }
  // Bytes and inode fields together, by value: the inode may be renamed
  // over or removed later, and its number reused.
  n.data = std::move(data);
  n.meta = metaOf(st);
}

void PowerLossModel::renamed(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mu_);
  if (spent_) return;
  auto a = locate(from);
  auto b = locate(to);
  std::optional<uint64_t> moved;
  // The source entry leaves its live directory even when the target lies outside the roots, so a
  // move out is modelled as a removal.
  if (a && !a->parts.empty()) {
    auto parent = liveParent(*a);
    if (parent) {
      Entries& e = nodes_.at(*parent).live;
      if (auto it = e.find(a->parts.back()); it != e.end()) {
        moved = it->second;
        e.erase(it);
      }
    }
    if (!moved) problem("rename " + from + ": an entry unknown to the model");
  }
  if (!b || b->parts.empty()) return;
  auto parent = liveParent(*b);
  if (!parent) {
    problem("rename to " + to + ": its directory is unknown to the model");
    return;
  }
  // A move in from outside would bring bytes the model never saw, so it is reported rather than
  // guessed.
  if (!moved) {
    problem("rename " + from + " " + to + ": moves in a file from outside the model");
    return;
  }
  // Whatever the name held before keeps its inode for the durable entries
  // that may still name it.
  nodes_.at(*parent).live[b->parts.back()] = *moved;
}

void PowerLossModel::removed(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  auto loc = locate(path);
  if (spent_ || !loc || loc->parts.empty()) return;
  auto parent = liveParent(*loc);
  // The node itself stays in nodes_, so a durable entry that still names it restores it at the
  // cut.
  if (!parent || nodes_.at(*parent).live.erase(loc->parts.back()) == 0) {
    problem("remove " + path + ": an entry unknown to the model");
  }
}

void PowerLossModel::madeDirs(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  auto loc = locate(path);
  if (spent_ || !loc) return;
  // Walks down from the root, reusing known directories and adding a node, with its meta read from
  // disk, for each missing one; each new one sits only in its parent's live entries. With only "a"
  // known, "a/b/c" adds "b" and "c".
  uint64_t id = rootIds_[loc->root];
  std::string cur = rootPaths_[loc->root];
  for (const std::string& part : loc->parts) {
    cur += "/" + part;
    auto found = nodes_.at(id).live.find(part);
    if (found != nodes_.at(id).live.end()) {
      id = found->second;
      if (nodes_.at(id).kind != Kind::Dir) {
        problem("mkdir " + cur + ": not a directory in the model");
        return;
      }
      continue;
    }
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      problem(errnoText("mkdir: lstat", cur));
      return;
    }
    Node n;
    n.kind = Kind::Dir;
    n.meta = metaOf(st);
    const uint64_t child = add(std::move(n));
    nodes_.at(id).live[part] = child;
    id = child;
  }
}

void PowerLossModel::syncedDir(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  auto loc = locate(path);
  if (spent_ || !loc) return;
  auto id = liveAt(*loc);
  if (!id || nodes_.at(*id).kind != Kind::Dir) {
    problem("sync " + path + ": no directory the model knows");
    return;
  }
  Node& n = nodes_.at(*id);
  // Only this directory's entries become durable. The nodes they name keep their own durable bytes
  // and entries, so a subdirectory needs its own sync.
  n.durable = n.live;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    n.meta = metaOf(st);
  }
}

// Checks existence, kind and directory listings only, not file bytes: a name present on one side
// only means something changed outside the seam.
void PowerLossModel::compareWithDisk(const std::string& path, uint64_t id) {
  const Node& n = nodes_.at(id);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    problem(path + ": in the model, not on disk");
    return;
  }
  // Anything that is not a directory or a link counts as a file here.
  const Kind kind = S_ISDIR(st.st_mode) ? Kind::Dir : S_ISLNK(st.st_mode) ? Kind::Link : Kind::File;
  if (kind != n.kind) {
    problem(path + ": of another kind on disk than in the model");
    return;
  }
  if (kind != Kind::Dir) return;
  std::set<std::string> onDisk;
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(path, ec)) onDisk.insert(e.path().filename());
  for (const std::string& name : onDisk) {
    if (!n.live.count(name)) problem(path + "/" + name + ": made outside the seam");
  }
  for (const auto& [name, child] : n.live) {
    if (onDisk.count(name)) {
      compareWithDisk(path + "/" + name, child);
    } else {
      problem(path + "/" + name + ": removed outside the seam");
    }
  }
}

void PowerLossModel::restore(const std::string& path, uint64_t id, int depth) {
  const Node& n = nodes_.at(id);
  // More than 64 levels below a root's children is reported and not rebuilt, which bounds the
  // recursion.
  if (depth > 64) {
    problem(path + ": directories nested too deep to restore");
    return;
  }
  const Meta& m = n.meta;
  const timespec times[2] = {m.atime, m.mtime};
  switch (n.kind) {
    case Kind::Link:
      if (::symlink(n.data.c_str(), path.c_str()) != 0) problem(errnoText("symlink", path));
      return;
    case Kind::Dir:
      // Created 0700 so the children can be made inside; the real mode is set after them, below.
      if (::mkdir(path.c_str(), 0700) != 0) {
        problem(errnoText("mkdir", path));
        return;
      }
      for (const auto& [name, child] : n.durable) restore(path + "/" + name, child, depth + 1);
      break;
    case Kind::File: {
      // O_EXCL relies on cut having removed everything under the root first.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        problem(errnoText("create", path));
        return;
      }
      std::string_view rest = n.data;
      while (!rest.empty()) {
        ssize_t w = ::write(fd, rest.data(), rest.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          problem(errnoText("write", path));
          break;
        }
        rest.remove_prefix(static_cast<size_t>(w));
      }
      ::close(fd);
      break;
    }
  }
  // Owner before mode: a change of owner may clear set-id bits.
  if (::lchown(path.c_str(), m.uid, m.gid) != 0 && errno != EPERM)
    problem(errnoText("chown", path));
  // lchown's EPERM is tolerated above, so a run without root still restores bytes and modes; the
  // file-type bits are masked off for chmod.
  if (::chmod(path.c_str(), m.mode & 07777) != 0) problem(errnoText("chmod", path));
  // Times are set last, since writing the file or adding children would move mtime again.
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    problem(errnoText("utimensat", path));
  }
}

std::vector<std::string> PowerLossModel::cut() {
  std::lock_guard<std::mutex> lock(mu_);
  // A second cut is refused because the first one cleared the nodes.
  if (spent_) return {"the power was cut twice"};
  spent_ = true;
  // All roots are checked against the live model before any is wiped, so the report describes the
  // disk as the code left it.
  for (size_t i = 0; i < rootPaths_.size(); ++i) compareWithDisk(rootPaths_[i], rootIds_[i]);
  for (size_t i = 0; i < rootPaths_.size(); ++i) {
    const std::string& root = rootPaths_[i];
    std::error_code ec;
    for (const auto& e : fsys::directory_iterator(root, ec)) {
      std::error_code rec;
      // Each root is emptied but kept, so its own mode, owner and times are not restored.
      fsys::remove_all(e.path(), rec);
      if (rec) problem("remove " + e.path().string() + ": " + rec.message());
    }
    if (ec) problem("list " + root + ": " + ec.message());
    for (const auto& [name, child] : nodes_.at(rootIds_[i]).durable) {
      restore(root + "/" + name, child, 0);
    }
  }
  // The problems are moved out and the model is left empty; the recording calls that check spent_
  // return at once from now on.
  nodes_.clear();
  fds_.clear();
  return std::move(problems_);
}

}  // namespace testsupport
