// Transactions on one context: a snapshot of its revision list in the
// rollback file "<vc>/metadata2/<context>.rollback", which a rollback writes
// back and a finish discards. A transaction is open exactly while its
// rollback file exists; the owner is recorded in the transaction table.
//
// Every operation works on the request's vaultcase handle and expects its
// caller to hold that vaultcase's lock. Failures come back as a kind and
// the seam's error; the routes word them.
#pragma once

#include <string>

#include "hxutil/status.h"

namespace ostrel {

class VaultcaseHandle;

enum class TxnFailure {
  None,
  CheckFailed,          // the rollback file could not be examined
  InProgress,           // a start found one
  NotOpen,              // a rollback or finish found none
  NotOwner,
  LoadFailed,           // the context to snapshot did not load
  ReadFailed,           // the snapshot could not be read
  UndecodableSnapshot,  // ... or decoded
  WriteFailed,          // the snapshot (start) or the context (rollback) was not written
  NotRemoved,           // the rollback file stayed after a revert or finish
  NotDurable,           // its removal was not forced to disk
};

struct TxnError {
  TxnFailure kind = TxnFailure::None;
  hxutil::Error cause{};
  explicit operator bool() const { return kind != TxnFailure::None; }
};

// Whether the rollback file exists (anything by that name counts, a link
// included, wherever it points).
hxutil::Result<bool> doesTransactionExist(VaultcaseHandle& vc, const std::string& context);

TxnError startTransaction(VaultcaseHandle& vc, const std::string& context,
                          const std::string& owner);
// After a start failed with anything but InProgress: removes the rollback
// file, whatever the outcome of the removal.
void removeRollbackOnFailure(const TxnError& result, VaultcaseHandle& vc,
                             const std::string& transactionFile);

// A snapshot that does not decode as a list of strings is refused
// (UndecodableSnapshot) and left in place with its entry, so that the owner
// can register the key again and retry, or finish.
TxnError rollbackTransaction(VaultcaseHandle& vc, const std::string& context,
                             const std::string& owner);
TxnError finishTransaction(VaultcaseHandle& vc, const std::string& context,
                           const std::string& owner);

// Reverts a rollback file that no table entry accounts for: no owner test
// and no journal change. A snapshot that does not decode is logged and
// dropped, so that an orphan never blocks later starts.
TxnError revertOrphanedTransaction(VaultcaseHandle& vc, const std::string& context);

}  // namespace ostrel
