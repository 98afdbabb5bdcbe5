#include "ostrel/store/transaction_ops.h"

#include <cerrno>
#include <vector>

#include "hxutil/fs/fs.h"
#include "hxutil/json/json.h"
#include "hxutil/paths.h"
#include "ostrel/store/context_codec.h"
#include "ostrel/store/contexts.h"
#include "ostrel/store/layout.h"
#include "ostrel/service_log.h"
#include "ostrel/store/transactions.h"
#include "ostrel/encryption/fileio.h"
#include "ostrel/store/vaultcase.h"

namespace ostrel {
namespace {

using hxutil::Error;

TxnError failure(TxnFailure kind, Error cause = {}) { return TxnError{kind, std::move(cause)}; }

// Forces the metadata directory's entries to disk, so that a created or
// removed rollback file stays created or removed after a power loss.
Error syncMetadataDir(VaultcaseHandle& vc) { return vc.meta().syncDir(vc.metadataPath()); }

// The status query shared by rollback and finish; a link counts as there.
TxnError requireOpenTransaction(VaultcaseHandle& vc, const std::string& transactionFile) {
  auto [info, err] = vc.meta().stat(transactionFile);
  if (!err) return {};
  if (err.isNotExist()) return failure(TxnFailure::NotOpen, err);
  return failure(TxnFailure::CheckFailed, err);
}

Error decodeSnapshot(const std::string& data) {
  std::vector<std::string> list;
  return decodeContextFile(data, list, 0);  // null counts as an empty list
}

// Puts the snapshot in place of the context file whole: written beside it,
// forced to disk and renamed over it. Rewritten in place, a failed or
// interrupted write would cut the context file short, and loads would then
// fall back to a backup older than both the last update and the snapshot.
// An existing file's owner and mode carry over (through the new file's
// descriptor), as they would in place; a new file gets 0600. Encrypted
// when a key applies. The caller forces the directory to disk.
Error replaceContextFile(VaultcaseHandle& vc, const std::string& contextFile,
                         const std::string& data) {
  const std::string tmpPath = contextFile + kRestoreTempSuffix;

  auto [old, statErr] = vc.meta().lstat(contextFile);
  if (statErr && !statErr.isNotExist()) return statErr;
  const bool exists = !statErr;
  // What an in-place rewrite would have refused.
  if (exists && old.isDir) return Error::sys(EISDIR, "open", contextFile);
  if (exists && old.isLink) return Error::sys(ELOOP, "open", contextFile);

  return writeAndSync(vc, contextFile, data,
                        {.tmpPath = tmpPath,
                         .keep = exists ? hxutil::KeepOwnerAndMode::FromInfo
                                        : hxutil::KeepOwnerAndMode::No,
                         .keepFrom = &old,
                         .syncDir = false})
      .err;
}

enum class RevertMode { Owner, Orphan };

TxnError revert(VaultcaseHandle& vc, const std::string& context, const std::string& owner,
                RevertMode mode) {
  const std::string& vcPath = vc.text();
  const std::string contextFile = contextFilePath(vcPath, context);
  const std::string transactionFile = contextFile + kRollbackSuffix;

  if (TxnError err = requireOpenTransaction(vc, transactionFile)) return err;
  if (mode == RevertMode::Owner && !isTransactionOwner(vcPath, context, owner)) {
    return failure(TxnFailure::NotOwner);
  }

  auto [data, readErr] = readFile(vc, transactionFile);
  if (readErr) return failure(TxnFailure::ReadFailed, readErr);

  if (auto decodeErr = decodeSnapshot(data)) {
    if (mode == RevertMode::Owner) {
      // Most likely written under a key the service has forgotten since:
      // keep the snapshot so that it can be restored once the key is back.
      return failure(TxnFailure::UndecodableSnapshot, decodeErr);
    }
    log(nullptr, {"Could not restore the snapshot of the orphaned transaction for context '" +
                      context + "' - ",
                  decodeErr});
  } else if (auto writeErr = replaceContextFile(vc, contextFile, data)) {
    return failure(TxnFailure::WriteFailed, writeErr);
  }

  // One directory sync covers the context file's rename and the removal.
  if (auto removeErr = vc.meta().remove(transactionFile)) {
    return failure(TxnFailure::NotRemoved, removeErr);
  }
  // The file is gone, so the transaction is over whether or not its removal
  // reached the disk: the entry goes with the file.
  Error syncErr = syncMetadataDir(vc);
  if (mode == RevertMode::Owner) removeFromKnownTransactions(owner, vcPath, context);
  if (syncErr) return failure(TxnFailure::NotDurable, syncErr);
  return {};
}

}  // namespace

hxutil::Result<bool> doesTransactionExist(VaultcaseHandle& vc, const std::string& context) {
  auto [info, err] = vc.meta().stat(rollbackFilePath(vc.text(), context));
  if (!err) return {true, {}};
  if (err.isNotExist()) return {false, {}};
  return {false, err};
}

void removeRollbackOnFailure(const TxnError& result, VaultcaseHandle& vc,
                             const std::string& transactionFile) {
  if (result && result.kind != TxnFailure::InProgress) (void)vc.meta().remove(transactionFile);
}

TxnError startTransaction(VaultcaseHandle& vc, const std::string& context,
                          const std::string& owner) {
  const std::string& vcPath = vc.text();
  const std::string transactionFile = rollbackFilePath(vcPath, context);

  auto [exists, existErr] = doesTransactionExist(vc, context);
  if (existErr) return failure(TxnFailure::CheckFailed, existErr);
  if (exists) return failure(TxnFailure::InProgress);

  // From here on every failure leaves no rollback file behind.
  TxnError result = [&]() -> TxnError {
    auto [list, loadErr] = loadContext(vc, context);
    if (loadErr) return failure(TxnFailure::LoadFailed, loadErr);

    // Written whole or not at all, its directory entry forced to disk, and
    // handed to the vaultcase's owner through its descriptor before the
    // rename; an existing file was ruled out above under the vaultcase lock.
    const std::string tmpPath = contextFilePath(vcPath, context) + kSnapshotTempSuffix;
    auto [vcOwner, ownerErr] = vc.owner();
    hxutil::ReplaceResult written =
        writeAndSync(vc, transactionFile, hxutil::encodeStringList(list),
                       {.tmpPath = tmpPath, .giveTo = ownerErr ? nullptr : &vcOwner});
    if (written.err) return failure(TxnFailure::WriteFailed, written.err);
    if (Error err = ownerErr ? ownerErr : written.ownerErr) {
      log(nullptr, {"Failed to update ownership of rollback file: " + err.text()});
    }
    addToKnownTransactions(owner, vcPath, context);
    return {};
  }();
  removeRollbackOnFailure(result, vc, transactionFile);
  return result;
}

TxnError rollbackTransaction(VaultcaseHandle& vc, const std::string& context,
                             const std::string& owner) {
  return revert(vc, context, owner, RevertMode::Owner);
}

TxnError revertOrphanedTransaction(VaultcaseHandle& vc, const std::string& context) {
  return revert(vc, context, {}, RevertMode::Orphan);
}

TxnError finishTransaction(VaultcaseHandle& vc, const std::string& context,
                           const std::string& owner) {
  const std::string& vcPath = vc.text();
  const std::string transactionFile = rollbackFilePath(vcPath, context);
  if (TxnError err = requireOpenTransaction(vc, transactionFile)) return err;
  if (!isTransactionOwner(vcPath, context, owner)) return failure(TxnFailure::NotOwner);
  if (auto removeErr = vc.meta().remove(transactionFile)) {
    return failure(TxnFailure::NotRemoved, removeErr);
  }
  // As for a rollback: the removed file ends the transaction.
  Error syncErr = syncMetadataDir(vc);
  removeFromKnownTransactions(owner, vcPath, context);
  if (syncErr) return failure(TxnFailure::NotDurable, syncErr);
  return {};
}

}  // namespace ostrel
