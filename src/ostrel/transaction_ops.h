// Transactions on one context: a snapshot of its revision list in the
// rollback file "<vc>/metadata2/<context>.rollback", which a rollback writes
// back and a finish discards. A transaction is open exactly while its
// rollback file exists; the owner is recorded in the transaction table.
//
// Every operation expects its caller to hold the vaultcase lock of vcPath.
#pragma once

#include <string>

#include "hxutil/errors.h"
#include "hxutil/status.h"

namespace ostrel {

// Whether the rollback file exists (anything by that name counts).
hxutil::Result<bool> doesTransactionExist(const std::string& vcPath, const std::string& context);

hxutil::AppErrorPtr startTransaction(const std::string& vcPath, const std::string& context,
                                     const std::string& owner);
// After a start failed with anything but 409: removes the rollback file,
// whatever the outcome of the removal.
void removeRollbackOnFailure(const hxutil::AppErrorPtr& result, const std::string& transactionFile);

// A snapshot that does not decode as a list of strings is refused with 500
// "Failed to read rollback data: ..." and left in place with its entry, so
// that the owner can register the key again and retry, or finish.
// `undecodableSnapshot`, when given, is set when that is why it failed.
hxutil::AppErrorPtr rollbackTransaction(const std::string& vcPath, const std::string& context,
                                        const std::string& owner,
                                        bool* undecodableSnapshot = nullptr);
hxutil::AppErrorPtr finishTransaction(const std::string& vcPath, const std::string& context,
                                      const std::string& owner);

// Reverts a rollback file that no table entry accounts for: no owner test
// and no journal change. A snapshot that does not decode is logged and
// dropped, so that an orphan never blocks later starts.
hxutil::AppErrorPtr revertOrphanedTransaction(const std::string& vcPath,
                                              const std::string& context);

}  // namespace ostrel
