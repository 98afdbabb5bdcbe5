// What a power cut keeps of the directories under test, modelled from the
// calls that went through the file-system seam (FaultFs's power-loss mode):
//  - a file's bytes (with its mode, owner and times) as of its last fsync,
//    or as it was created when it never was forced;
//  - a directory's entries (creations, renames, removals, new directories)
//    as of the last syncDir of that directory.
// Everything else is lost at the cut: a name whose directory was not forced
// since it appeared disappears, a rename or removal that was not forced is
// undone, and a file goes back to the bytes of its last fsync.
//
// Files are modelled as inodes of their own (not by the system's inode
// numbers, which a removal frees for reuse): a name renamed over or removed
// keeps its inode, and with it its durable bytes, for as long as a durable
// directory entry may still name it. The bytes are copied at each fsync.
//
// Whatever exists under the roots when the model is made counts as durable.
// Calls on paths outside the roots are not modelled. A change under a root
// that did not go through the seam is reported at the cut, since the model
// cannot say what of it would survive.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace testsupport {

class PowerLossModel {
 public:
  explicit PowerLossModel(std::vector<std::string> roots);

  // Each notes a call that succeeded, with the paths as the seam got them.
  void opened(const std::string& path, int flags, int fd);
  void closed(int fd);
  void fsynced(int fd);
  void renamed(const std::string& from, const std::string& to);
  void removed(const std::string& path);
  void madeDirs(const std::string& path);
  void syncedDir(const std::string& path);

  // The cut: rewrites everything under the roots to what the disk would
  // hold afterwards. Returns what went wrong (the tree had changed outside
  // the seam, a file could not be put back); empty when nothing did. The
  // model is spent afterwards.
  std::vector<std::string> cut();

 private:
  enum class Kind { File, Dir, Link };
  struct Meta {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    timespec atime{};
    timespec mtime{};
  };
  using Entries = std::map<std::string, uint64_t>;
  struct Node {
    Kind kind = Kind::File;
    Entries live;      // a directory's entries now
    Entries durable;   // ... and as of its last sync
    std::string data;  // a file's bytes as of its last fsync; a link's target
    Meta meta;         // as of the last fsync or sync, or as created
  };
  struct Loc {
    size_t root;
    std::vector<std::string> parts;  // below the root; empty for the root
  };

  static Meta metaOf(const struct stat& st);
  std::optional<Loc> locate(const std::string& path) const;
  // The directory that holds the entry `loc` names (nullopt when it is
  // not known to the model).
  std::optional<uint64_t> liveParent(const Loc& loc) const;
  std::optional<uint64_t> liveAt(const Loc& loc) const;
  uint64_t add(Node n);
  void problem(std::string text);
  // Builds the node of an existing entry and everything below it.
  uint64_t scan(const std::string& path);
  void compareWithDisk(const std::string& path, uint64_t id);
  void restore(const std::string& path, uint64_t id, int depth);

  std::mutex mu_;
  std::vector<std::string> rootPaths_;
  std::vector<uint64_t> rootIds_;
  std::unordered_map<uint64_t, Node> nodes_;
  std::unordered_map<int, uint64_t> fds_;
  uint64_t next_ = 1;
  std::vector<std::string> problems_;
  bool spent_ = false;
};

}  // namespace testsupport
