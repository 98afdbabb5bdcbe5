/*
 * Wraps a real FileSystem for tests so that chosen calls can be made to fail. Every public
 * operation first passes through enter(), which runs decide() under mu_. decide() advances the
 * per-rule and per-hook match counters, appends a Call record and returns a Verdict. Any hook
 * whose turn has come is then run outside the lock. A failing verdict returns a POSIX-style Error
 * without touching base_. A successful call that changes what is on disk is then reported through
 * note() to the PowerLossModel, but only while one is armed. Dir applies the same steps to
 * metadata-directory calls, using its owner's rules and record.
 */
#include "support/fault_fs.h"

#include <algorithm>

namespace testsupport {

// With no op and an empty pathPart the rule matches, and counts, every call. k = 0 never fires
// unless persistent, in which case every call fails.
void FaultFs::failNth(size_t k, int err, bool persistent) {
  failMatching(std::nullopt, "", k, err, persistent);
}

void FaultFs::failMatching(std::optional<FsOp> op, std::string pathPart, size_t k, int err,
                           bool persistent) {
  std::lock_guard<std::mutex> lock(mu_);
  // Each rule keeps its own seen count starting at 0. Two rules on the same path therefore count
  // independently of each other and of the order they were added.
  rules_.push_back(Rule{Kind::Fail, op, std::move(pathPart), k, persistent, err, 0});
}

void FaultFs::shortWrite(size_t maxBytes, std::string pathPart, size_t k, bool persistent) {
  std::lock_guard<std::mutex> lock(mu_);
  // Tied to FsOp::Write, so only writes advance its count. err 0 means it can only shorten a
  // write, never fail it.
  rules_.push_back(Rule{Kind::Short, FsOp::Write, std::move(pathPart), k, persistent, 0, maxBytes});
}

void FaultFs::onCall(FsOp op, std::string pathPart, std::function<void()> fn, size_t k) {
  std::lock_guard<std::mutex> lock(mu_);
  // The hook's own seen count starts at 0 here. It fires on its k-th matching call only, and only
  // if fn is non-empty.
  hooks_.push_back(Hook{op, std::move(pathPart), k, std::move(fn)});
}

void FaultFs::clearFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.clear();
  // The seen counts go with the rules. Rules added later count again from the next call, while
  // calls_ and injected_ keep the earlier history.
  hooks_.clear();
}

void FaultFs::reset() {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.clear();
  hooks_.clear();
  calls_.clear();
  injected_ = 0;
}

size_t FaultFs::callCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_.size();
}

size_t FaultFs::countOf(FsOp op) const {
  std::lock_guard<std::mutex> lock(mu_);
  // A linear scan of the record, so it counts calls of op that were injected as well as those that
  // were not.
  return static_cast<size_t>(
      std::count_if(calls_.begin(), calls_.end(), [op](const Call& c) { return c.op == op; }));
}

size_t FaultFs::injectedCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return injected_;
}

std::vector<FaultFs::Call> FaultFs::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy taken under the lock, so the caller can read it while other threads keep
  // calling.
  return calls_;
}

void FaultFs::armPowerLoss(std::vector<std::string> roots) {
  // The model is built before mu_ is taken, so the lock is not held during construction. Arming
  // again replaces, and drops, any earlier model.
  auto model = std::make_shared<PowerLossModel>(std::move(roots));
  std::lock_guard<std::mutex> lock(mu_);
  power_ = std::move(model);
}

std::vector<std::string> FaultFs::cutPower() {
  std::shared_ptr<PowerLossModel> model;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Emptying power_ under the lock ends the mode: later note() calls find no model, and a second
    // cutPower gets the message below. cut() then runs without mu_ held.
    model.swap(power_);
  }
  if (!model) return {"cutPower without armPowerLoss"};
  return model->cut();
}

FaultFs::Verdict FaultFs::enter(FsOp op, const std::string& path) {
  // Hooks are moved out by decide() and run here, after its lock is released. mu_ is a plain
  // std::mutex, so a hook that calls back into this FaultFs would deadlock if it ran inside
  // decide(). The call is already recorded, but the base operation has not run yet.
  std::vector<std::function<void()>> due;
  Verdict v = decide(op, path, due);
  for (auto& fn : due) fn();
  return v;
}

FaultFs::Verdict FaultFs::decide(FsOp op, const std::string& path,
                                 std::vector<std::function<void()>>& due) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Hook& h : hooks_) {
    if (h.op != op || (!h.pathPart.empty() && path.find(h.pathPart) == std::string::npos)) {
      continue;
    }
    // seen only grows, so a hook matches its nth call exactly once. Moving fn out also leaves
    // nothing to run again.
    if (++h.seen == h.nth && h.fn) due.push_back(std::move(h.fn));
  }
  Verdict v;
  // Every matching rule advances its count, even after an earlier rule has already decided this
  // call's verdict.
  for (Rule& r : rules_) {
    if (r.op && *r.op != op) continue;
    if (!r.pathPart.empty() && path.find(r.pathPart) == std::string::npos) continue;
    ++r.seen;
    // With nth 3, a non-persistent rule fires on the 3rd matching call only, while a persistent
    // one fires on the 3rd, 4th and every later one.
    if (r.seen != r.nth && !(r.persistent && r.seen > r.nth)) continue;
    if (r.kind == Kind::Fail) {
      // The first firing Fail rule, in the order added, sets the errno, and the first firing Short
      // rule sets maxBytes. Both can end up set, and write() checks err first.
      if (v.err == 0) v.err = r.err;
    } else if (!v.maxBytes) {
      v.maxBytes = r.maxBytes;
    }
  }
  // A call counts as injected if it was either failed or shortened. Calls where no rule fired are
  // recorded too, with injected false.
  bool hit = v.err != 0 || v.maxBytes.has_value();
  if (hit) ++injected_;
  calls_.push_back(Call{op, path, hit});
  return v;
}

Result<FileInfo> FaultFs::stat(const std::string& path) {
  // Every wrapper follows this pattern: a failed verdict returns before base_ is reached, with the
  // op word the POSIX layer would use.
  if (int e = enter(FsOp::Stat, path).err) return {{}, Error::sys(e, "stat", path)};
  return base_.stat(path);
}

Result<FileInfo> FaultFs::lstat(const std::string& path) {
  if (int e = enter(FsOp::Lstat, path).err) return {{}, Error::sys(e, "lstat", path)};
  return base_.lstat(path);
}

Result<std::string> FaultFs::readFile(const std::string& path, uint64_t maxSize) {
  if (int e = enter(FsOp::ReadFile, path).err) return {{}, Error::sys(e, "read", path)};
  return base_.readFile(path, maxSize);
}

Result<int> FaultFs::open(const std::string& path, int flags, mode_t mode) {
  if (int e = enter(FsOp::Open, path).err) return {-1, Error::sys(e, "open", path)};
  Result<int> r = base_.open(path, flags, mode);
  // Only a successful open is told to the model, together with the descriptor base_ returned.
  if (!r.err) note([&](PowerLossModel& m) { m.opened(path, flags, r.value); });
  return r;
}

Result<size_t> FaultFs::write(int fd, const std::string& path, std::string_view data) {
  Verdict v = enter(FsOp::Write, path);
  if (v.err) return {0, Error::sys(v.err, "write", path)};
  if (v.maxBytes) {
    // maxBytes 0 reports zero bytes and no error without calling base_. For example, maxBytes 1
    // with 10 bytes of data passes 1 byte on. Writes are not reported to the model.
    if (*v.maxBytes == 0) return {0, {}};
    data = data.substr(0, std::min(*v.maxBytes, data.size()));
  }
  return base_.write(fd, path, data);
}

Error FaultFs::fsync(int fd, const std::string& path) {
  if (int e = enter(FsOp::Fsync, path).err) return Error::sys(e, "sync", path);
  Error err = base_.fsync(fd, path);
  if (!err) note([&](PowerLossModel& m) { m.fsynced(fd); });
  return err;
}

Error FaultFs::close(int fd, const std::string& path) {
  // The verdict is taken first, but base_.close and the model's closed() run whether or not a
  // fault was injected. An injected errno then takes precedence over the base's result.
  int e = enter(FsOp::Close, path).err;
  Error err = base_.close(fd, path);  // the descriptor is released either way
  note([&](PowerLossModel& m) { m.closed(fd); });
  if (e) return Error::sys(e, "close", path);
  return err;
}

Error FaultFs::rename(const std::string& from, const std::string& to) {
  // Recorded and matched as "<from> <to>", so a pathPart rule can match either name.
  std::string both = from + " " + to;
  if (int e = enter(FsOp::Rename, both).err) return Error::sys(e, "rename", both);
  Error err = base_.rename(from, to);
  if (!err) note([&](PowerLossModel& m) { m.renamed(from, to); });
  return err;
}

Error FaultFs::remove(const std::string& path) {
  if (int e = enter(FsOp::Remove, path).err) return Error::sys(e, "remove", path);
  Error err = base_.remove(path);
  if (!err) note([&](PowerLossModel& m) { m.removed(path); });
  return err;
}

Error FaultFs::mkdirAll(const std::string& path, mode_t mode) {
  if (int e = enter(FsOp::MkdirAll, path).err) return Error::sys(e, "mkdir", path);
  Error err = base_.mkdirAll(path, mode);
  if (!err) note([&](PowerLossModel& m) { m.madeDirs(path); });
  return err;
}

Result<int> FaultFs::openDir(const std::string& path) {
  if (int e = enter(FsOp::OpenDir, path).err) return {-1, Error::sys(e, "open", path)};
  return base_.openDir(path);
}

Result<std::vector<std::string>> FaultFs::readDirNames(int fd, const std::string& path) {
  if (int e = enter(FsOp::ReadDirNames, path).err) {
    return {{}, Error::sys(e, "readdirent", path)};
  }
  return base_.readDirNames(fd, path);
}

Error FaultFs::syncDir(const std::string& path) {
  if (int e = enter(FsOp::SyncDir, path).err) return Error::sys(e, "sync", path);
  Error err = base_.syncDir(path);
  if (!err) note([&](PowerLossModel& m) { m.syncedDir(path); });
  return err;
}

Result<std::string> FaultFs::readLink(const std::string& path) {
  if (int e = enter(FsOp::ReadLink, path).err) return {{}, Error::sys(e, "readlink", path)};
  return base_.readLink(path);
}

Result<int> FaultFs::openDirectory(const std::string& path) {
  // Recorded as OpenDir, like openDir(), so a rule on OpenDir catches both.
  if (int e = enter(FsOp::OpenDir, path).err) return {-1, Error::sys(e, "open", path)};
  return base_.openDirectory(path);
}

Result<int> FaultFs::openDirectoryAt(int dirfd, const std::string& name, const std::string& path) {
  if (int e = enter(FsOp::OpenDir, path).err) return {-1, Error::sys(e, "open", path)};
  return base_.openDirectoryAt(dirfd, name, path);
}

Result<FileInfo> FaultFs::statAt(int dirfd, const std::string& name, const std::string& path,
                                 bool follow) {
  // Recorded as Stat whatever the value of follow, so lstat-style calls made through here match
  // Stat rules, not Lstat ones.
  if (int e = enter(FsOp::Stat, path).err) return {{}, Error::sys(e, "stat", path)};
  return base_.statAt(dirfd, name, path, follow);
}

Result<FileInfo> FaultFs::fstat(int fd, const std::string& path) {
  if (int e = enter(FsOp::Fstat, path).err) return {{}, Error::sys(e, "stat", path)};
  return base_.fstat(fd, path);
}

Result<std::string> FaultFs::readFileAt(int dirfd, const std::string& name,
                                        const std::string& path, uint64_t maxSize) {
  if (int e = enter(FsOp::ReadFile, path).err) return {{}, Error::sys(e, "read", path)};
  return base_.readFileAt(dirfd, name, path, maxSize);
}

std::optional<Result<std::string>> FaultFs::readFileBeneath(int dirfd, const std::string& rel,
                                                            const std::string& path,
                                                            uint64_t maxSize) {
  // An injected failure returns an engaged optional. Otherwise the base's answer is passed
  // through, and it may be empty.
  if (int e = enter(FsOp::ReadFile, path).err) {
    return Result<std::string>{{}, Error::sys(e, "read", path)};
  }
  return base_.readFileBeneath(dirfd, rel, path, maxSize);
}

std::optional<Result<std::string>> FaultFs::readFileBeneathKept(int dirfd, const std::string& rel,
                                                                const std::string& path,
                                                                uint64_t maxSize,
                                                                hxutil::OpenFile& kept) {
  // Two calls are recorded. If the Open fails, the ReadFile is never entered, so it neither counts
  // nor advances any rule.
  if (int e = enter(FsOp::Open, path).err) {
    return Result<std::string>{{}, Error::sys(e, "open", path)};
  }
  if (int e = enter(FsOp::ReadFile, path).err) {
    return Result<std::string>{{}, Error::sys(e, "read", path)};
  }
  return base_.readFileBeneathKept(dirfd, rel, path, maxSize, kept);
}

Result<FileInfo> FaultFs::statBeneath(int dirfd, const std::string& rel, const std::string& path) {
  if (int e = enter(FsOp::Stat, path).err) return {{}, Error::sys(e, "stat", path)};
  return base_.statBeneath(dirfd, rel, path);
}

Result<std::string> FaultFs::readOpenFile(int fd, uint64_t size, const std::string& path,
                                          uint64_t maxSize) {
  if (int e = enter(FsOp::ReadFile, path).err) return {{}, Error::sys(e, "read", path)};
  return base_.readOpenFile(fd, size, path, maxSize);
}

Result<int> FaultFs::openAt(int dirfd, const std::string& name, const std::string& path,
                            int flags, mode_t mode) {
  if (int e = enter(FsOp::Open, path).err) return {-1, Error::sys(e, "open", path)};
  Result<int> r = base_.openAt(dirfd, name, path, flags, mode);
  if (!r.err) note([&](PowerLossModel& m) { m.opened(path, flags, r.value); });
  return r;
}

Error FaultFs::renameAt(int dirfd, const std::string& from, const std::string& to,
                        const std::string& fromPath, const std::string& toPath) {
  std::string both = fromPath + " " + toPath;
  if (int e = enter(FsOp::Rename, both).err) return Error::sys(e, "rename", both);
  Error err = base_.renameAt(dirfd, from, to, fromPath, toPath);
  if (!err) note([&](PowerLossModel& m) { m.renamed(fromPath, toPath); });
  return err;
}

Error FaultFs::removeAt(int dirfd, const std::string& name, const std::string& path) {
  if (int e = enter(FsOp::Remove, path).err) return Error::sys(e, "remove", path);
  Error err = base_.removeAt(dirfd, name, path);
  if (!err) note([&](PowerLossModel& m) { m.removed(path); });
  return err;
}

Error FaultFs::mkdirAt(int dirfd, const std::string& name, const std::string& path, mode_t mode) {
  // Recorded as Mkdir, not MkdirAll, so a rule on one op does not catch the other. Both tell the
  // model madeDirs().
  if (int e = enter(FsOp::Mkdir, path).err) return Error::sys(e, "mkdir", path);
  Error err = base_.mkdirAt(dirfd, name, path, mode);
  if (!err) note([&](PowerLossModel& m) { m.madeDirs(path); });
  return err;
}

Error FaultFs::fchown(int fd, const std::string& path, uid_t uid, gid_t gid) {
  if (int e = enter(FsOp::Chown, path).err) return Error::sys(e, "chown", path);
  return base_.fchown(fd, path, uid, gid);
}

Error FaultFs::fchmod(int fd, const std::string& path, mode_t mode) {
  if (int e = enter(FsOp::Chmod, path).err) return Error::sys(e, "chmod", path);
  return base_.fchmod(fd, path, mode);
}

Error FaultFs::syncDir(int fd, const std::string& path) {
  if (int e = enter(FsOp::SyncDir, path).err) return Error::sys(e, "sync", path);
  Error err = base_.syncDir(fd, path);
  if (!err) note([&](PowerLossModel& m) { m.syncedDir(path); });
  return err;
}

class FaultFs::Dir final : public hxutil::MetadataDir {
 public:
  // Holds a reference to its owner, so it must not be used after that FaultFs is gone. Each method
  // runs the owner's enter() and note() around the base directory's call, just as the FaultFs
  // method of the same name does.
  Dir(FaultFs& owner, std::unique_ptr<hxutil::MetadataDir> base)
      : f_(owner), base_(std::move(base)) {}

  Result<FileInfo> stat(const std::string& path) override {
    if (int e = f_.enter(FsOp::Stat, path).err) return {{}, Error::sys(e, "stat", path)};
    return base_->stat(path);
  }
  Result<FileInfo> lstat(const std::string& path) override {
    if (int e = f_.enter(FsOp::Lstat, path).err) return {{}, Error::sys(e, "lstat", path)};
    return base_->lstat(path);
  }
  Result<std::string> readFile(const std::string& path, uint64_t maxSize) override {
    if (int e = f_.enter(FsOp::ReadFile, path).err) return {{}, Error::sys(e, "read", path)};
    return base_->readFile(path, maxSize);
  }
  Result<int> open(const std::string& path, int flags, mode_t mode) override {
    if (int e = f_.enter(FsOp::Open, path).err) return {-1, Error::sys(e, "open", path)};
    Result<int> r = base_->open(path, flags, mode);
    if (!r.err) f_.note([&](PowerLossModel& m) { m.opened(path, flags, r.value); });
    return r;
  }
  Error rename(const std::string& from, const std::string& to) override {
    std::string both = from + " " + to;
    if (int e = f_.enter(FsOp::Rename, both).err) return Error::sys(e, "rename", both);
    Error err = base_->rename(from, to);
    if (!err) f_.note([&](PowerLossModel& m) { m.renamed(from, to); });
    return err;
  }
  Error remove(const std::string& path) override {
    if (int e = f_.enter(FsOp::Remove, path).err) return Error::sys(e, "remove", path);
    Error err = base_->remove(path);
    if (!err) f_.note([&](PowerLossModel& m) { m.removed(path); });
    return err;
  }
  Error syncDir(const std::string& path) override {
    if (int e = f_.enter(FsOp::SyncDir, path).err) return Error::sys(e, "sync", path);
    Error err = base_->syncDir(path);
    if (!err) f_.note([&](PowerLossModel& m) { m.syncedDir(path); });
    return err;
  }

 private:
  FaultFs& f_;
  std::unique_ptr<hxutil::MetadataDir> base_;
};

std::unique_ptr<hxutil::MetadataDir> FaultFs::openMetadataDir(const std::string& path) {
  // Opening the directory does not go through enter(), so it is neither recorded nor failable.
  return std::make_unique<Dir>(*this, base_.openMetadataDir(path));
}

}  // namespace testsupport
