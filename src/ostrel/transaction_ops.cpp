#include "ostrel/transaction_ops.h"

#include <cerrno>
#include <vector>

#include "hxutil/fs.h"
#include "hxutil/json.h"
#include "hxutil/paths.h"
#include "ostrel/context_codec.h"
#include "ostrel/contexts.h"
#include "ostrel/layout.h"
#include "ostrel/ownership.h"
#include "ostrel/service_log.h"
#include "ostrel/transactions.h"
#include "ostrel/util/fileio.h"
#include "ostrel/vaultcase.h"

namespace ostrel {
namespace {

using hxutil::AppErrorPtr;
using hxutil::Error;
using hxutil::makeAppError;

AppErrorPtr fail(const Error& cause, const std::string& prefix, int64_t code = 500) {
  return makeAppError(cause, prefix + cause.text(), code);
}

// Forces the metadata directory's entries to disk, so that a created or
// removed rollback file stays created or removed after a power loss.
Error syncMetadataDir(const std::string& transactionFile) {
  return hxutil::fs().syncDir(hxutil::dirPath(transactionFile));
}

// The status query shared by rollback and finish.
AppErrorPtr requireOpenTransaction(const std::string& transactionFile) {
  auto [info, err] = hxutil::fs().stat(transactionFile);
  if (!err) return nullptr;
  if (err.isNotExist()) return makeAppError(err, "No transaction in progress", 404);
  return fail(err, "Failed to check for existing transactions: ");
}

Error decodeSnapshot(const std::string& data) {
  std::vector<std::string> list;
  return decodeContextFile(data, list, 0);  // null counts as an empty list
}

// Puts the snapshot in place of the context file whole: written beside it,
// forced to disk and renamed over it. Rewritten in place, a failed or
// interrupted write would cut the context file short, and loads would then
// fall back to a backup older than both the last update and the snapshot.
// An existing file's owner and mode carry over, as they would in place; a
// new file gets 0600. Encrypted when a key applies, like writeAndSync. The
// caller forces the directory to disk.
Error replaceContextFile(const std::string& contextFile, const std::string& data) {
  hxutil::FileSystem& fs = hxutil::fs();
  const std::string tmpPath = contextFile + kRestoreTempSuffix;

  auto [old, statErr] = fs.lstat(contextFile);
  if (statErr && !statErr.isNotExist()) return statErr;
  const bool exists = !statErr;
  // What an in-place rewrite would have refused.
  if (exists && old.isDir) return Error::sys(EISDIR, "open", contextFile);
  if (exists && old.isLink) return Error::sys(ELOOP, "open", contextFile);

  return replaceAndSync(contextFile, data,
                        {.tmpPath = tmpPath,
                         .keep = exists ? hxutil::KeepOwnerAndMode::FromInfo
                                        : hxutil::KeepOwnerAndMode::No,
                         .keepFrom = &old,
                         .syncDir = false});
}

enum class RevertMode { Owner, Orphan };

AppErrorPtr revert(const std::string& vcPath, const std::string& context,
                   const std::string& owner, RevertMode mode, bool* undecodableSnapshot) {
  const std::string contextFile = contextFilePath(vcPath, context);
  const std::string transactionFile = contextFile + kRollbackSuffix;

  if (auto err = requireOpenTransaction(transactionFile)) return err;
  if (mode == RevertMode::Owner && !isTransactionOwner(vcPath, context, owner)) {
    return makeAppError({}, "You are not the owner of this transaction.", 409);
  }

  auto [data, readErr] = readFile(transactionFile);
  if (readErr) return fail(readErr, "Failed to read rollback data: ");

  if (auto decodeErr = decodeSnapshot(data)) {
    if (mode == RevertMode::Owner) {
      // Most likely written under a key the service has forgotten since:
      // keep the snapshot so that it can be restored once the key is back.
      if (undecodableSnapshot != nullptr) *undecodableSnapshot = true;
      return fail(decodeErr, "Failed to read rollback data: ");
    }
    log(nullptr, {"Could not restore the snapshot of the orphaned transaction for context '" +
                      context + "' - ",
                  decodeErr});
  } else if (auto writeErr = replaceContextFile(contextFile, data)) {
    return fail(writeErr, "Failed to write rollback data: ");
  }

  // One directory sync covers the context file's rename and the removal.
  if (auto removeErr = hxutil::fs().remove(transactionFile)) {
    return fail(removeErr,
                "The transaction was reverted but the rollback data could not be deleted: ");
  }
  // The file is gone, so the transaction is over whether or not its removal
  // reached the disk: the entry goes with the file.
  Error syncErr = syncMetadataDir(transactionFile);
  if (mode == RevertMode::Owner) removeFromKnownTransactions(owner, vcPath, context);
  if (syncErr) {
    return fail(syncErr,
                "The transaction was reverted but the rollback data could not be made durable: ");
  }
  return nullptr;
}

}  // namespace

hxutil::Result<bool> doesTransactionExist(const std::string& vcPath, const std::string& context) {
  auto [info, err] = hxutil::fs().stat(rollbackFilePath(vcPath, context));
  if (!err) return {true, {}};
  if (err.isNotExist()) return {false, {}};
  return {false, err};
}

void removeRollbackOnFailure(const AppErrorPtr& result, const std::string& transactionFile) {
  if (result && result->code != 409) (void)hxutil::fs().remove(transactionFile);
}

AppErrorPtr startTransaction(const std::string& vcPath, const std::string& context,
                             const std::string& owner) {
  const std::string transactionFile = rollbackFilePath(vcPath, context);

  auto [exists, existErr] = doesTransactionExist(vcPath, context);
  if (existErr) return fail(existErr, "Failed to check for existing transactions: ");
  if (exists) return makeAppError({}, "Another transaction is in progress.", 409);

  // From here on every failure is a 500 and leaves no rollback file behind.
  AppErrorPtr result = [&]() -> AppErrorPtr {
    VaultcaseHandle vc = VaultcaseHandle::open(vcPath);
    auto [list, loadErr] = loadContext(vc, context);
    if (loadErr) return fail(loadErr, "Failed to read existing data: ");

    // Written whole or not at all, its directory entry forced to disk; an
    // existing file was ruled out above under the vaultcase lock.
    const std::string tmpPath = contextFilePath(vcPath, context) + kSnapshotTempSuffix;
    if (auto err = replaceAndSync(transactionFile, hxutil::encodeStringList(list),
                                  {.tmpPath = tmpPath})) {
      return fail(err, "Failed to write rollback data: ");
    }
    if (auto err = fixPermissions(vcPath, transactionFile)) {
      log(nullptr, {"Failed to update ownership of rollback file: " + err.text()});
    }
    addToKnownTransactions(owner, vcPath, context);
    return nullptr;
  }();
  removeRollbackOnFailure(result, transactionFile);
  return result;
}

AppErrorPtr rollbackTransaction(const std::string& vcPath, const std::string& context,
                                const std::string& owner, bool* undecodableSnapshot) {
  if (undecodableSnapshot != nullptr) *undecodableSnapshot = false;
  return revert(vcPath, context, owner, RevertMode::Owner, undecodableSnapshot);
}

AppErrorPtr revertOrphanedTransaction(const std::string& vcPath, const std::string& context) {
  return revert(vcPath, context, {}, RevertMode::Orphan, nullptr);
}

AppErrorPtr finishTransaction(const std::string& vcPath, const std::string& context,
                              const std::string& owner) {
  const std::string transactionFile = rollbackFilePath(vcPath, context);
  if (auto err = requireOpenTransaction(transactionFile)) return err;
  if (!isTransactionOwner(vcPath, context, owner)) {
    return makeAppError({}, "You are not the owner of this transaction.", 409);
  }
  if (auto removeErr = hxutil::fs().remove(transactionFile)) {
    return fail(removeErr,
                "The transaction was completed but the rollback data could not be deleted: ");
  }
  // As for a rollback: the removed file ends the transaction.
  Error syncErr = syncMetadataDir(transactionFile);
  removeFromKnownTransactions(owner, vcPath, context);
  if (syncErr) {
    return fail(syncErr,
                "The transaction was completed but the rollback data could not be made durable: ");
  }
  return nullptr;
}

}  // namespace ostrel
