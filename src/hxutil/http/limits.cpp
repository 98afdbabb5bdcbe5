/*
 * Keeps the process-wide HTTP limits behind one mutex and turns a "key=value,..." text into limits
 * over a base. The body read timeout also lives in its own atomic, so it can be read and changed
 * without the lock while servers run; httpLimits copies it back into the limits it returns. The
 * default byte budget and connection cap come from physical memory and the open-file limit.
 */
#include "hxutil/http/limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <string>

namespace hxutil {

namespace {

std::mutex limitsMu;
HttpLimits current;
// setHttpLimits keeps this equal to current.body; setBodyReadTimeout changes only this, so
// httpLimits reports the newer value.
std::atomic<int64_t> bodyWaitMs{60'000};

// The whole text must be unsigned decimal digits: "", "12x", "+5" and "-1" all fail.
bool parseCount(std::string_view text, uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool parseDuration(std::string_view text, std::chrono::milliseconds& out) {
  uint64_t n = 0;
  // "ms" is tried first because "500ms" also ends with "s"; a failed "ms" parse falls to the
  // seconds branch, where the leftover "m" fails the count.
  if (text.ends_with("ms") && parseCount(text.substr(0, text.size() - 2), n)) {
    out = std::chrono::milliseconds(n);
    return n > 0;
  }
  // The seconds bound keeps the conversion to milliseconds within range; zero is refused.
  if (text.ends_with("s") && parseCount(text.substr(0, text.size() - 1), n) && n < (1ull << 40)) {
    out = std::chrono::seconds(n);
    return n > 0;
  }
  return false;
}

bool parseSize(std::string_view text, size_t& out) {
  static constexpr std::pair<std::string_view, int> kUnits[] = {{"GiB", 30}, {"MiB", 20}, {"KiB", 10}};
  int shift = 0;
  for (auto [unit, bits] : kUnits) {
    if (text.ends_with(unit)) {
      text.remove_suffix(unit.size());
      shift = bits;
      break;
    }
  }
  uint64_t n = 0;
  // The shift check refuses values that would overflow: "64MiB" gives shift 20, n 64, so 67108864
  // bytes. A space before the unit fails.
  if (!parseCount(text, n) || n == 0 || n > (UINT64_MAX >> shift)) return false;
  out = static_cast<size_t>(n << shift);
  return true;
}

}  // namespace

void setHttpLimits(const HttpLimits& limits) {
  std::lock_guard lock(limitsMu);
  current = limits;
  bodyWaitMs.store(limits.body.count(), std::memory_order_relaxed);
}

HttpLimits httpLimits() {
  std::lock_guard lock(limitsMu);
  HttpLimits out = current;
  out.body = std::chrono::milliseconds(bodyWaitMs.load(std::memory_order_relaxed));
  return out;
}

void setBodyReadTimeout(std::chrono::milliseconds wait) {
  bodyWaitMs.store(wait.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds bodyReadTimeout() {
  return std::chrono::milliseconds(bodyWaitMs.load(std::memory_order_relaxed));
}

size_t defaultByteBudget() {
  constexpr size_t kLeast = 64u << 20;
  constexpr size_t kMost = 1u << 30;
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return kLeast;
  size_t physical = static_cast<size_t>(pages) * static_cast<size_t>(pageSize);
  // For example, 8 GiB of memory gives 512 MiB, and 32 GiB is held to 1 GiB.
  return std::clamp(physical / 16, kLeast, kMost);
}

size_t defaultConnectionCap() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1u << 20;
  size_t limit = static_cast<size_t>(rl.rlim_cur);
  // For example, a soft limit of 1024 reserves 128 and gives 896; 65536 reserves 8192 and gives
  // 57344; a limit of 100 gives 16.
  size_t reserve = std::max<size_t>(128, limit / 8);
  return limit > reserve + 16 ? limit - reserve : 16;
}

void raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

Result<HttpLimits> parseHttpLimits(std::string_view text, HttpLimits base) {
  Result<HttpLimits> out;
  out.value = base;
  HttpLimits& l = out.value;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // A trailing comma ends the loop with no error, but an empty item between two commas has no
    // '=' and is reported as bad.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    size_t eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    bool ok = eq != std::string_view::npos;
    uint64_t count = 0;
    // An item with no '=' skips the key checks and reaches the "bad HTTP limit" error, which names
    // the whole item.
    if (!ok) {
    } else if (key == "head") {
      ok = parseDuration(value, l.head);
    } else if (key == "idle") {
      ok = parseDuration(value, l.idle);
    } else if (key == "body") {
      ok = parseDuration(value, l.body);
    } else if (key == "grace") {
      ok = parseDuration(value, l.bodyGrace);
    } else if (key == "rate") {
      ok = parseSize(value, l.bodyMinRate);
    } else if (key == "reply") {
      ok = parseDuration(value, l.reply);
    } else if (key == "budget") {
      ok = parseSize(value, l.budget);
    } else if (key == "conns") {
      ok = parseCount(value, count) && count > 0;
      l.connections = static_cast<size_t>(count);
    } else {
      out.err = Error::msg("unknown HTTP limit \"" + std::string(key) + "\"");
      return out;
    }
    if (!ok) {
      out.err = Error::msg("bad HTTP limit \"" + std::string(item) + "\"");
      return out;
    }
  }
  return out;
}

}  // namespace hxutil
