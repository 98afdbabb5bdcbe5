#include "ostrel/encryption/keys.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

#include "hxutil/paths.h"
#include "hxutil/wipe.h"
#include "ostrel/service_log.h"
#include "ostrel/store/layout.h"

namespace ostrel {

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.wipe();
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.wipe();
  }
  return *this;
}

void SecretBytes::wipe() { hxutil::wipeString(bytes_); }

hxutil::RWLock encryptionLock;
std::map<std::string, SecretBytes> encryptionKeys;

namespace {

// The registered texts compiled as expressions, rebuilt at each change of
// the registry so lookups only read.
struct CompiledKeys {
  // Texts that compile, ordered longest first, then by bytes: the first
  // match in this order is the one that applies.
  std::vector<std::string> texts;
  std::vector<std::unique_ptr<RE2>> regexes;
  // All of `texts` in one automaton; null when it could not be built.
  std::unique_ptr<RE2::Set> set;
  // Texts that do not compile, with the parser's error.
  std::vector<std::pair<std::string, std::string>> invalid;
};
CompiledKeys compiled GUARDED_BY(encryptionLock);

// Whether any key is registered, set with each rebuild: a lookup with none
// registered, the common case, neither cuts its path nor takes the lock that
// every request would share.
std::atomic<bool> anyKeys{false};

RE2::Options regexOptions() {
  RE2::Options opts;
  opts.set_log_errors(false);
  return opts;
}

void rebuildCompiled() REQUIRES(encryptionLock) {
  CompiledKeys next;
  std::vector<std::string> texts;
  for (const auto& entry : encryptionKeys) texts.push_back(entry.first);
  std::sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a < b;
  });
  const RE2::Options opts = regexOptions();
  for (auto& text : texts) {
    auto re = std::make_unique<RE2>(text, opts);
    if (!re->ok()) {
      next.invalid.emplace_back(text, re->error());
      continue;
    }
    next.texts.push_back(std::move(text));
    next.regexes.push_back(std::move(re));
  }
  if (!next.texts.empty()) {
    RE2::Options setOpts = regexOptions();
    setOpts.set_max_mem(int64_t{64} << 20);
    auto set = std::make_unique<RE2::Set>(setOpts, RE2::UNANCHORED);
    bool ok = true;
    for (const auto& text : next.texts) {
      if (set->Add(text, nullptr) < 0) {
        ok = false;
        break;
      }
    }
    if (ok && set->Compile()) next.set = std::move(set);
  }
  compiled = std::move(next);
  anyKeys.store(!encryptionKeys.empty(), std::memory_order_release);
}

// Index into compiled.texts of the first text (in its order) whose
// expression is found in `path`; -1 for none.
int firstMatch(const std::string& path) REQUIRES_SHARED(encryptionLock) {
  if (compiled.texts.empty()) return -1;
  if (compiled.set) {
    std::vector<int> hits;
    RE2::Set::ErrorInfo info{};
    if (compiled.set->Match(path, &hits, &info)) {
      return *std::min_element(hits.begin(), hits.end());
    }
    if (info.kind == RE2::Set::kNoError) return -1;
    // The automaton ran out of memory: search one expression at a time.
  }
  for (size_t i = 0; i < compiled.regexes.size(); ++i) {
    if (RE2::PartialMatch(path, *compiled.regexes[i])) return static_cast<int>(i);
  }
  return -1;
}


}  // namespace

void setEncryptionKey(const std::string& vcPath, std::string_view key) {
  hxutil::WriterLock guard(encryptionLock);
  auto it = encryptionKeys.find(vcPath);
  if (it != encryptionKeys.end()) {
    it->second = SecretBytes(key);  // the old bytes are wiped
    return;
  }
  encryptionKeys.emplace(vcPath, SecretBytes(key));
  rebuildCompiled();
}

void removeEncryptionKey(const std::string& vcPath) {
  hxutil::WriterLock guard(encryptionLock);
  auto it = encryptionKeys.find(vcPath);
  if (it == encryptionKeys.end()) return;
  encryptionKeys.erase(it);  // ~SecretBytes wipes
  rebuildCompiled();
}

void clearEncryptionKeys() {
  hxutil::WriterLock guard(encryptionLock);
  encryptionKeys.clear();
  rebuildCompiled();
}

bool anyEncryptionKeys() { return anyKeys.load(std::memory_order_acquire); }

FoundKey findEncryptionKey(const std::string& filename) {
  if (!anyEncryptionKeys()) return {};
  // The cut depends on the path alone; only the registry needs the lock,
  // and lookups share it.
  std::string p = filename;
  while (p.find(metadataName) != std::string::npos) {
    p = hxutil::dirPath(p);
    if (p == "." || p == "/" || p.empty()) return {};
  }
  hxutil::ReaderLock guard(encryptionLock);
  if (encryptionKeys.empty()) return {};
  auto exact = encryptionKeys.find(p);
  if (exact != encryptionKeys.end()) return {exact->second, true};

  for (const auto& [text, reason] : compiled.invalid) {
    log(nullptr, {"Failed to compile expression '" + text + "': " + reason});
  }
  int hit = firstMatch(p);
  if (hit < 0) return {};
  return {encryptionKeys.at(compiled.texts[static_cast<size_t>(hit)]), true};
}

}  // namespace ostrel
