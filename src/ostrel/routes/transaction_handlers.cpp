// The transaction routes: start (after reverting an orphan), rollback,
// finish, and clearing every transaction of one owner.
//
// Lock order: see lock_order.h.
#include <string>
#include <utility>
#include <vector>

#include "hxutil/paths.h"
#include "ostrel/routes/handlers.h"
#include "ostrel/store/layout.h"
#include "ostrel/service_log.h"
#include "ostrel/store/transaction_ops.h"
#include "ostrel/store/transactions.h"
#include "ostrel/store/vaultcase.h"

namespace ostrel {
namespace {

constexpr const char* kOwnerHeader = "TransactionOwner";

// What the transaction ended by a revert or finish was doing, for the texts
// of failures after its rollback file was dealt with.
enum class Ending { Revert, Finish };

// The reply to a failed transaction operation.
AppErrorPtr reply(const TxnError& e, Ending ending = Ending::Revert) {
  auto fail = [&](const std::string& prefix, int64_t code = 500) {
    return hxutil::makeAppError(e.cause, prefix + e.cause.text(), code);
  };
  const std::string done = ending == Ending::Revert ? "The transaction was reverted"
                                                    : "The transaction was completed";
  switch (e.kind) {
    case TxnFailure::None: return nullptr;
    case TxnFailure::CheckFailed: return fail("Failed to check for existing transactions: ");
    case TxnFailure::InProgress:
      return hxutil::makeAppError({}, "Another transaction is in progress.", 409);
    case TxnFailure::NotOpen: return hxutil::makeAppError(e.cause, "No transaction in progress", 404);
    case TxnFailure::NotOwner:
      return hxutil::makeAppError({}, "You are not the owner of this transaction.", 409);
    case TxnFailure::LoadFailed: return fail("Failed to read existing data: ");
    case TxnFailure::ReadFailed:
    case TxnFailure::UndecodableSnapshot: return fail("Failed to read rollback data: ");
    case TxnFailure::WriteFailed: return fail("Failed to write rollback data: ");
    case TxnFailure::NotRemoved: return fail(done + " but the rollback data could not be deleted: ");
    case TxnFailure::NotDurable:
      return fail(done + " but the rollback data could not be made durable: ");
  }
  return fail("");
}

struct EntryTarget {
  std::string vcPath;
  std::string context;
};

// The vaultcase path and context of a table entry: the key less ":" and the
// entry's Context, so that a path holding ":" splits right. A key that does
// not end that way (a journal edited by hand) splits at its first ":"; a
// key without ":" gives nothing.
bool splitEntryKey(const std::string& key, const std::string& entryContext, EntryTarget& out) {
  const std::string suffix = ":" + entryContext;
  if (key.size() >= suffix.size() &&
      key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) {
    out.vcPath = key.substr(0, key.size() - suffix.size());
    out.context = entryContext;
    return true;
  }
  const size_t colon = key.find(':');
  if (colon == std::string::npos) return false;
  out.vcPath = key.substr(0, colon);
  const size_t next = key.find(':', colon + 1);
  out.context = key.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
  return true;
}

// Whether any owner's entry accounts for the rollback file of vcPath and
// context: under the same key, or under another text of the same vaultcase
// ("/vc" and "/vc/", a relative spelling, a link to the directory), which
// names the same rollback file. `vc` is the identity of vcPath.
bool heldByAnyOwner(const std::string& vcPath, const VaultcaseId& vc, const std::string& context) {
  const std::string key = transactionKey(vcPath, context);
  const std::string file = hxutil::joinPath({metadataName, context});
  // Paths of entries on the same context; compared outside the table lock,
  // since telling their directories takes a stat each.
  std::vector<std::string> others;
  {
    hxutil::MutexLock guard(transactionsLock);
    for (const auto& [owner, entries] : transactions) {
      if (entries.count(key) != 0) return true;
      for (const auto& [entryKey, info] : entries) {
        EntryTarget target;
        if (splitEntryKey(entryKey, info.Context, target) && !target.vcPath.empty() &&
            hxutil::joinPath({metadataName, target.context}) == file) {
          others.push_back(std::move(target.vcPath));
        }
      }
    }
  }
  for (const std::string& other : others) {
    if (identityOfPath(other) == vc) return true;
  }
  return false;
}

// Reverts a rollback file that no entry of the table accounts for, so that
// a new transaction can start on the context.
AppErrorPtr clearOrphanedTransaction(VaultcaseHandle& vc, const std::string& context,
                                     RouteParams& parsedURL) {
  // The table is read under the vaultcase lock: a start that completes
  // between a scan and the lock would otherwise be taken for an orphan.
  // Every spelling of the vaultcase shares that lock.
  VaultcaseLock lock(vc);
  if (heldByAnyOwner(vc.text(), lock.id(), context)) return nullptr;

  auto [exists, err] = doesTransactionExist(vc, context);
  if (err) {
    return hxutil::makeAppError(err, "Failed to check for existing transactions: " + err.text(), 500);
  }
  if (!exists) return nullptr;

  log(&parsedURL, {"Clearing orphaned transaction for context '" + context + "'"});
  return reply(revertOrphanedTransaction(vc, context));
}

std::string ownerOrUnknown(const Request& req) {
  std::string owner = req.header(kOwnerHeader);
  return owner.empty() ? "UNKNOWN" : owner;
}

}  // namespace

AppErrorPtr startTransactionHandler(ResponseWriter&, Request& req, RouteParams& parsedURL) {
  const std::string context = parsedURL["context"];
  std::string vcPath;
  if (auto err = requireVaultcasePath(req, vcPath)) return err;

  VaultcaseHandle vc = VaultcaseHandle::open(std::move(vcPath));
  if (auto err = clearOrphanedTransaction(vc, context, parsedURL)) return err;

  const std::string owner = req.header(kOwnerHeader);
  if (owner.empty()) {
    return hxutil::makeAppError({}, "Missing 'TransactionOwner' header for request", 400);
  }

  VaultcaseLock lock(vc);
  if (auto err = reply(startTransaction(vc, context, owner))) {
    log(&parsedURL,
        {"Failed to start transaction for '" + vc.text() + "' - ", err->GetErrorString()});
    return err;
  }
  return nullptr;
}

AppErrorPtr rollbackTransactionHandler(ResponseWriter&, Request& req, RouteParams& parsedURL) {
  const std::string context = parsedURL["context"];
  std::string vcPath;
  if (auto err = requireVaultcasePath(req, vcPath)) return err;
  const std::string owner = ownerOrUnknown(req);

  VaultcaseHandle vc = VaultcaseHandle::open(std::move(vcPath));
  VaultcaseLock lock(vc);
  if (auto err = reply(rollbackTransaction(vc, context, owner))) {
    log(&parsedURL, {"Failed to rollback transaction - ", err->GetErrorString()});
    return err;
  }
  return nullptr;
}

AppErrorPtr finishTransactionHandler(ResponseWriter&, Request& req, RouteParams& parsedURL) {
  const std::string context = parsedURL["context"];
  std::string vcPath;
  if (auto err = requireVaultcasePath(req, vcPath)) return err;
  const std::string owner = ownerOrUnknown(req);

  VaultcaseHandle vc = VaultcaseHandle::open(std::move(vcPath));
  VaultcaseLock lock(vc);
  if (auto err = reply(finishTransaction(vc, context, owner), Ending::Finish)) {
    log(&parsedURL, {"Failed to finish transaction - ", err->GetErrorString()});
    return err;
  }
  return nullptr;
}

AppErrorPtr clearTransactionsHandler(ResponseWriter&, Request& req, RouteParams& parsedURL) {
  const std::string owner = req.header(kOwnerHeader);
  if (owner.empty()) {
    return hxutil::makeAppError({}, "Missing 'TransactionOwner' header value", 400);
  }
  log(&parsedURL, {"Clearing transactions for '" + owner + "'"});

  // Copy the owner's entries, then let go of the table before any
  // vaultcase lock is taken.
  std::vector<std::pair<std::string, std::string>> keys;  // key, entry Context
  {
    hxutil::MutexLock guard(transactionsLock);
    auto it = transactions.find(owner);
    if (it == transactions.end()) return nullptr;
    for (const auto& [key, info] : it->second) keys.emplace_back(key, info.Context);
  }

  // Failures are ignored (another request may have finished the entry in
  // the meantime), except a snapshot that cannot be decoded: it is kept,
  // and the owner must hear that it was not restored.
  AppErrorPtr undecodable;
  for (const auto& [key, entryContext] : keys) {
    EntryTarget target;
    if (!splitEntryKey(key, entryContext, target) || target.vcPath.empty()) continue;
    TxnError err;
    {
      VaultcaseHandle vc = VaultcaseHandle::open(target.vcPath);
      VaultcaseLock lock(vc);
      err = rollbackTransaction(vc, target.context, owner);
    }
    if (err.kind == TxnFailure::UndecodableSnapshot && !undecodable) undecodable = reply(err);
  }
  if (undecodable) {
    log(&parsedURL, {"Failed to clear transactions for '" + owner + "' - ",
                     undecodable->GetErrorString()});
  }
  return undecodable;
}

}  // namespace ostrel
