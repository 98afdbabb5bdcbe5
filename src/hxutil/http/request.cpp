#include "hxutil/http/request.h"

#include <strings.h>

#include <algorithm>

#include <openssl/crypto.h>

#include "hxutil/wipe.h"

namespace hxutil {

namespace {
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (sameName(k, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (sameName(f.first, name)) return true;
  }
  return false;
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

namespace {

// Appends `n` bytes. When they do not fit and spent storage is wiped, the
// bytes move to a larger buffer by hand, so the old one is wiped before it
// is freed.
void appendBytes(std::string& s, const char* p, size_t n, SpentStorage spent) {
  if (spent == SpentStorage::keep || s.size() + n <= s.capacity()) {
    s.append(p, n);
    return;
  }
  std::string bigger;
  bigger.reserve(std::max(s.capacity() * 2, s.size() + n));
  bigger.append(s).append(p, n);
  wipeString(s);
  s.swap(bigger);
}

}  // namespace

Result<std::string> readAll(BodyReader& body, size_t limit, SpentStorage spent) {
  // The space a body of unknown length starts with.
  constexpr size_t kFirstBlock = 64u << 10;
  // The most zeroed ahead of the data: a client that announces a large
  // body and sends little costs address space, not memory.
  constexpr size_t kStep = 1u << 20;
  // A wiped body never sits in the string's inline storage, which a move
  // copies and leaves behind.
  constexpr size_t kLeastWipedBlock = 1024;
  const bool wipe = spent == SpentStorage::wipe;
  // The most allocated before any byte has arrived, whatever the length
  // announced and the caller's limit.
  constexpr size_t kMaxFirstReserve = 64u << 20;
  if (auto whole = body.takeWhole(limit, spent)) return std::move(*whole);
  Result<std::string> out;
  std::string& s = out.value;
  char extra[16 * 1024];
  auto fail = [&](Error err) {
    out.err = std::move(err);
    if (wipe) {
      wipeString(s);
    } else {
      s.clear();
    }
    return std::move(out);
  };
  size_t expect = body.lengthHint();
  s.reserve(std::min({expect > 0 ? expect : kFirstBlock, limit, kMaxFirstReserve}));
  if (wipe && s.capacity() < kLeastWipedBlock) s.reserve(kLeastWipedBlock);
  size_t len = 0;
  for (;;) {
    size_t n;
    if (len < s.capacity()) {
      if (len == s.size()) s.resize(len + std::min(kStep, s.capacity() - len));
      Result<size_t> r = body.read(s.data() + len, s.size() - len);
      if (r.err) return fail(std::move(r.err));
      n = r.value;
    } else {
      // Full: a read that finds the end needs no more room.
      Result<size_t> r = body.read(extra, sizeof extra);
      n = r.err ? 0 : r.value;
      s.resize(len);
      appendBytes(s, extra, n, spent);
      if (wipe) OPENSSL_cleanse(extra, sizeof extra);
      if (r.err) return fail(std::move(r.err));
    }
    if (n == 0) {
      s.resize(len);
      return out;
    }
    len += n;
    if (len > limit || body.consumed() > limit) {
      return fail(Error::msg("http: request body too large"));
    }
  }
}

}  // namespace hxutil
