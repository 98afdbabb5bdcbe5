// Inside the HTTP server: the bytes that request bodies being received and
// replies being sent may hold, all connections together.
#pragma once

#include <atomic>
#include <cstddef>

namespace hxutil::http_detail {

class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}

  // Takes `n` when it fits. When all that is taken is the caller's own
  // (`mine` of it) it always fits: a bound below one body's size must not
  // stall that body for ever.
  bool tryTake(size_t n, size_t mine = 0) {
    size_t used = used_.load(std::memory_order_relaxed);
    for (;;) {
      if (used != mine && (used + n > limit_ || used + n < used)) return false;
      if (used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed)) return true;
    }
  }
  // Takes `n` whatever is left: a reply's bytes exist already.
  void take(size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  void give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  bool hasRoom(size_t n, size_t mine = 0) const {
    size_t used = used_.load(std::memory_order_relaxed);
    return used == mine || (used + n <= limit_ && used + n >= used);
  }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

}  // namespace hxutil::http_detail
