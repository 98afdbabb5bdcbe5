/*
 * Keeps the process-wide table of known transactions (owner to key to entry) and its journal in
 * the home directory. Each add or remove takes transactionsLock, changes the map, then rewrites
 * the whole journal through saveKnownTransactionsLocked, which encodes the table itself and
 * replaces the file by way of a temporary file. loadKnownTransactions empties the table and
 * refills it with whatever decodes from the journal, keeping readable entries past malformed ones.
 */
#include "ostrel/store/transactions.h"

#include <utility>

#include "hxutil/fs/durable_write.h"
#include "hxutil/fs/fs.h"
#include "hxutil/json/value.h"
#include "hxutil/log.h"
#include "hxutil/paths.h"
#include "ostrel/service_log.h"
#include "ostrel/encryption/fileio.h"

namespace ostrel {

// Every function here that reads or changes the table holds transactionsLock;
// saveKnownTransactionsLocked leaves taking it to its caller.
TransactionTable transactions;
hxutil::Mutex transactionsLock;

namespace {

// Type names used only in error texts, as in "json: cannot unmarshal <kind> into value of type
// map[string]TransactionInfo".
constexpr const char* kTableType = "map[string]map[string]TransactionInfo";
constexpr const char* kOwnerType = "map[string]TransactionInfo";
constexpr const char* kEntryType = "TransactionInfo";

hxutil::Error typeError(const hxutil::OrderedJson& v, const std::string& into) {
  return hxutil::Error::msg(std::string("json: cannot unmarshal ") + hxutil::jsonKindName(v) +
                            " into value of type " + into);
}

// The setter accepts only a JSON string, and its error names the field. It captures `dest` by
// reference, so the target must outlive the setter.
hxutil::RecordTarget::Setter textField(const char* field, std::string& dest) {
  return [field, &dest](const hxutil::OrderedJson& v) -> hxutil::Error {
    if (!v.is_string()) {
      return hxutil::Error::msg(std::string("json: cannot unmarshal ") + hxutil::jsonKindName(v) +
                                " into field TransactionInfo." + field + " of type string");
    }
    dest = v.get<std::string>();
    return {};
  };
}

// A null entry is accepted as a default TransactionInfo. An object has its members assigned
// through RecordTarget, and StartTime must be a string that parses as RFC 3339.
hxutil::Error decodeEntry(const hxutil::OrderedJson& v, TransactionInfo& info) {
  if (v.is_null()) return {};  // all fields empty
  if (!v.is_object()) return typeError(v, kEntryType);
  hxutil::RecordTarget entry(kEntryType);
  entry.field("Owner", textField("Owner", info.Owner))
      .field("Context", textField("Context", info.Context))
      .field("StartTime", [&info](const hxutil::OrderedJson& start) -> hxutil::Error {
        if (!start.is_string()) {
          return hxutil::Error::msg("Time.UnmarshalJSON: input is not a JSON string");
        }
        auto [ts, err] = hxutil::parseRfc3339(start.get<std::string>());
        if (err) return err;
        info.StartTime = ts;
        return {};
      });
  return entry.assignMembers(v);
}

// Built again on each call from the current home directory.
std::string journalPath() { return hxutil::joinPath({hxutil::GetHomeDir(), transactionsFile}); }

void logSaveFailure(const hxutil::Error& err) {
  log(nullptr, {"Failed to record known transactions.  This may result in stuck/lost transactions: " +
                err.text()});
}

}  // namespace

// Joined with a single colon: "/srv/vc" and "ctx" give "/srv/vc:ctx".
std::string transactionKey(std::string_view vcPath, std::string_view context) {
  std::string key;
  key.reserve(vcPath.size() + 1 + context.size());
  key.append(vcPath);
  key.push_back(':');
  key.append(context);
  return key;
}

// Owners and keys come out in map order, which is byte order. One timestamp that fails to format
// abandons the whole encoding with that error. An empty table gives "{}", and an owner without
// entries gives "owner":{}.
hxutil::Result<std::string> encodeKnownTransactions(const TransactionTable& table) {
  std::string out;
  out.push_back('{');
  bool firstOwner = true;
  for (const auto& [owner, entries] : table) {
    if (!firstOwner) out.push_back(',');
    firstOwner = false;
    hxutil::appendJsonString(out, owner);
    out += ":{";
    bool firstEntry = true;
    for (const auto& [key, info] : entries) {
      if (!firstEntry) out.push_back(',');
      firstEntry = false;
      auto [when, err] = hxutil::formatRfc3339(info.StartTime);
      if (err) return {{}, err};
      hxutil::appendJsonString(out, key);
      out += ":{\"Owner\":";
      hxutil::appendJsonString(out, info.Owner);
      out += ",\"Context\":";
      hxutil::appendJsonString(out, info.Context);
      out += ",\"StartTime\":\"";
      out += when;  // digits, "-", ":", "T", ".", "+", "Z" need no escaping
      out += "\"}";
    }
    out.push_back('}');
  }
  out.push_back('}');
  return {std::move(out), {}};
}

// Decodes into `table` without clearing it first. A null document leaves the table unchanged.
hxutil::Error decodeKnownTransactions(std::string_view text, TransactionTable& table) {
  auto [doc, parseErr] = hxutil::parseJsonOrdered(text);
  if (parseErr) return parseErr;
  if (doc.is_null()) return {};
  if (!doc.is_object()) return typeError(doc, kTableType);

  // Members apply in document order, a repeated name replacing what came
  // before it. Keep going past a bad owner or entry so that everything
  // readable stays; the first problem is reported.
  hxutil::Error first;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const hxutil::OrderedJson& ownerValue = it.value();
    // An owner value that is neither null nor an object erases that owner, including what an
    // earlier member of the same name put there.
    if (!ownerValue.is_null() && !ownerValue.is_object()) {
      if (!first) first = typeError(ownerValue, kOwnerType);
      table.erase(it.key());
      continue;
    }
    auto& entries = table[it.key()];
    // Cleared so that a repeated owner name replaces the earlier one rather than merging with it.
    entries.clear();
    if (ownerValue.is_null()) continue;
    for (auto e = ownerValue.begin(); e != ownerValue.end(); ++e) {
      TransactionInfo info;
      if (auto err = decodeEntry(e.value(), info)) {
        if (!first) first = err;
        // Erased so that a bad entry also drops an earlier entry that had the same key.
        entries.erase(e.key());
        continue;
      }
      entries[e.key()] = std::move(info);
    }
  }
  return first;
}

bool isTransactionOwner(const std::string& vcPath, const std::string& context,
                        const std::string& owner) {
  hxutil::MutexLock guard(transactionsLock);
  auto it = transactions.find(owner);
  if (it == transactions.end()) return false;
  return it->second.count(transactionKey(vcPath, context)) != 0;
}

void addToKnownTransactions(const std::string& owner, const std::string& vcPath,
                            const std::string& context) {
  if (owner.empty()) return;
  hxutil::MutexLock guard(transactionsLock);
  TransactionInfo info;
  info.Owner = owner;
  info.Context = context;
  // An existing entry with the same owner and key is overwritten, which resets its start time.
  info.StartTime = hxutil::nowLocal();
  transactions[owner][transactionKey(vcPath, context)] = std::move(info);
  if (auto err = saveKnownTransactionsLocked()) logSaveFailure(err);
}

void removeFromKnownTransactions(const std::string& owner, const std::string& vcPath,
                                 const std::string& context) {
  if (owner.empty()) return;
  hxutil::MutexLock guard(transactionsLock);
  auto it = transactions.find(owner);
  if (it == transactions.end()) return;
  // The owner stays even when its map becomes empty, so the journal can keep "owner":{}.
  it->second.erase(transactionKey(vcPath, context));  // the owner's table stays
  if (auto err = saveKnownTransactionsLocked()) logSaveFailure(err);
}

hxutil::Error loadKnownTransactions() {
  hxutil::MutexLock guard(transactionsLock);
  // Cleared before the read, so a read failure leaves the table empty.
  transactions.clear();
  const std::string path = journalPath();
  // Read as plain bytes: the journal is never encrypted.
  auto [data, readErr] = hxutil::fs().readFile(path);
  if (readErr) {
    if (readErr.isNotExist()) return {};
    return readErr.prefixed("Failed to read file '" + path + "': ");
  }
  TransactionTable table;
  hxutil::Error err = decodeKnownTransactions(data, table);
  // Installed even when decoding failed, so the entries that did decode are kept.
  transactions = std::move(table);
  if (err) return err.prefixed("Failed to parse known transactions: ");
  return {};
}

// Keeps err's code and only appends to its text, and only when the removal failed.
void noteTempJournalLeftBehind(hxutil::Error& err, const hxutil::Error& removeErr) {
  if (removeErr) {
    err = hxutil::Error::withCode(
        err.code(), err.text() + ".  Also, I failed to remove the temporary file afterwards: " +
                        removeErr.text());
  }
}

hxutil::Error saveKnownTransactions() {
  hxutil::MutexLock guard(transactionsLock);
  return saveKnownTransactionsLocked();
}

hxutil::Error saveKnownTransactionsLocked() {
  const std::string path = journalPath();
  const std::string tmpFile = path + ".tmp";

  auto [data, encodeErr] = encodeKnownTransactions(transactions);
  if (encodeErr) return encodeErr.prefixed("Failed to marshal known transaction data: ");

  // Never encrypted: written as the table's plain bytes.
  hxutil::ReplaceResult saved = hxutil::replaceFileDurably(
      path, data, {.tmpPath = tmpFile, .shortWriteText = kShortWriteText});
  switch (saved.failedAt) {
    case hxutil::ReplaceStep::None: return {};
    // Prepare and Write both report against the temporary file.
    case hxutil::ReplaceStep::Prepare:
    case hxutil::ReplaceStep::Write:
      return saved.err.prefixed("Failed to write known transaction data to '" + tmpFile + "': ");
    case hxutil::ReplaceStep::Rename: {
      hxutil::Error err =
          saved.err.prefixed("Failed to rename '" + tmpFile + "' to '" + path + "': ");
      noteTempJournalLeftBehind(err, saved.cleanupErr);
      return err;
    }
    case hxutil::ReplaceStep::SyncDir:
      // The rename is durable only once the directory entry is on disk.
      return saved.err.prefixed("Failed to sync directory '" + hxutil::dirPath(path) + "': ");
  }
  // Reached only for a step value that no case lists.
  return saved.err;
}

}  // namespace ostrel
