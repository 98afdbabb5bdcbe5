// The table of known transactions (who started which transaction) and its
// journal "knownTransactions.json" in the home directory, rewritten whole
// after every change and loaded once at start-up.
// Locking: see lock_order.h.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "hxutil/rfc3339.h"
#include "hxutil/status.h"
#include "hxutil/thread_annotations.h"
#include "ostrel/lock_order.h"

namespace ostrel {

struct TransactionInfo {
  std::string Owner;
  std::string Context;  // the context name alone; the vaultcase path is in the key
  // Local wall-clock time of the record, with its zone offset.
  hxutil::Timestamp StartTime;
};

// owner -> (vcPath + ":" + context) -> entry. Keys are compared byte for
// byte, so the journal lists them in byte order.
using TransactionTable = std::map<std::string, std::map<std::string, TransactionInfo>>;

// transactionsLock also guards both journal files.
extern TransactionTable transactions GUARDED_BY(transactionsLock);

inline constexpr const char* transactionsFile = "knownTransactions.json";

// vcPath + ":" + context, the vaultcase path exactly as the caller gave it.
std::string transactionKey(std::string_view vcPath, std::string_view context);

bool isTransactionOwner(const std::string& vcPath, const std::string& context,
                        const std::string& owner) EXCLUDES(transactionsLock);
// Both do nothing for an empty owner; a failed save is logged, never returned.
void addToKnownTransactions(const std::string& owner, const std::string& vcPath,
                            const std::string& context) EXCLUDES(transactionsLock);
void removeFromKnownTransactions(const std::string& owner, const std::string& vcPath,
                                 const std::string& context) EXCLUDES(transactionsLock);
// Replaces the table with the journal's content. An absent journal is no error.
hxutil::Error loadKnownTransactions() EXCLUDES(transactionsLock);
// Writes the whole table.
hxutil::Error saveKnownTransactionsLocked() REQUIRES(transactionsLock);
// The same, taking transactionsLock for the write.
hxutil::Error saveKnownTransactions() EXCLUDES(transactionsLock);
// After a failed rename: extends `err` with the failed removal of the
// temporary journal, if it failed.
void noteTempJournalLeftBehind(hxutil::Error& err, const hxutil::Error& removeErr);

// The journal's bytes for a table (compact, sorted, no final line feed).
hxutil::Result<std::string> encodeKnownTransactions(const TransactionTable& table);
// Decodes a journal into `table`. A document of the wrong shape keeps the
// entries that decoded and returns the first problem.
hxutil::Error decodeKnownTransactions(std::string_view text, TransactionTable& table);

}  // namespace ostrel
