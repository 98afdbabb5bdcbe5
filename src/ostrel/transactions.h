// The table of known transactions (who started which transaction) and its
// journal "knownTransactions.json" in the home directory, rewritten whole
// after every change and loaded once at start-up.
//
// Lock order: a vaultcase lock may be held when transactionsLock is taken,
// never the other way round; the key-registry lock is never taken under it.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "hxutil/rfc3339.h"
#include "hxutil/status.h"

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

// GUARDED_BY(transactionsLock); so are both journal files.
extern TransactionTable transactions;
extern std::mutex transactionsLock;

inline constexpr const char* transactionsFile = "knownTransactions.json";

// vcPath + ":" + context, the vaultcase path exactly as the caller gave it.
std::string transactionKey(std::string_view vcPath, std::string_view context);

bool isTransactionOwner(const std::string& vcPath, const std::string& context,
                        const std::string& owner);
// Both do nothing for an empty owner; a failed save is logged, never returned.
void addToKnownTransactions(const std::string& owner, const std::string& vcPath,
                            const std::string& context);
void removeFromKnownTransactions(const std::string& owner, const std::string& vcPath,
                                 const std::string& context);
// Replaces the table with the journal's content. An absent journal is no error.
hxutil::Error loadKnownTransactions();
// Writes the whole table; `locked` tells whether the caller holds transactionsLock.
hxutil::Error saveKnownTransactions(bool locked);
// After a failed rename: extends `err` with the failed removal of the
// temporary journal, if it failed.
void noteTempJournalLeftBehind(hxutil::Error& err, const hxutil::Error& removeErr);

// The journal's bytes for a table (compact, sorted, no final line feed).
hxutil::Result<std::string> encodeKnownTransactions(const TransactionTable& table);
// Decodes a journal into `table`. A document of the wrong shape keeps the
// entries that decoded and returns the first problem.
hxutil::Error decodeKnownTransactions(std::string_view text, TransactionTable& table);

}  // namespace ostrel
