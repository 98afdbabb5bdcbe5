#include "hxutil/large_buffers.h"

#include <atomic>
#include <utility>

#include "hxutil/mutex.h"

namespace hxutil {

namespace {

using Clock = std::chrono::steady_clock;

// A buffer more than this many times the size asked for stays for a larger
// request: a small body held by a slow client would keep it from the cache.
constexpr size_t kMostWaste = 4;

struct Cached {
  std::string buffer;
  Clock::time_point given;
};

class Cache {
 public:
  std::string take(size_t size) {
    MutexLock hold(mu_);
    auto best = cached_.end();
    for (auto it = cached_.begin(); it != cached_.end(); ++it) {
      const size_t cap = it->buffer.capacity();
      if (cap < size || cap / kMostWaste > size) continue;
      if (best == cached_.end() || cap < best->buffer.capacity()) best = it;
    }
    if (best == cached_.end()) return {};
    std::string out = std::move(best->buffer);
    cached_.erase(best);
    bytes_.fetch_sub(out.capacity(), std::memory_order_relaxed);
    return out;
  }

  // A buffer of at least kLargeBufferMin (giveLargeBuffer frees smaller ones).
  void give(std::string&& buffer) {
    std::string mine = std::move(buffer);
    buffer = std::string();
    const size_t cap = mine.capacity();
    if (cap > kLargeBufferCacheBytes) return;
    mine.clear();
    std::vector<Cached> freed;
    {
      MutexLock hold(mu_);
      cached_.push_back(Cached{std::move(mine), Clock::now()});
      size_t total = bytes_.load(std::memory_order_relaxed) + cap;
      // The oldest go first: the newest are the likeliest to fit what
      // comes next, as they served what came last.
      while (total > kLargeBufferCacheBytes) {
        total -= cached_.front().buffer.capacity();
        freed.push_back(std::move(cached_.front()));
        cached_.erase(cached_.begin());
      }
      bytes_.store(total, std::memory_order_relaxed);
    }
    // `freed` returns its pages here, outside the lock.
  }

  void trim(Clock::duration idle) {
    if (bytes_.load(std::memory_order_relaxed) == 0) return;
    std::vector<Cached> freed;
    {
      MutexLock hold(mu_);
      const Clock::time_point cutoff = Clock::now() - idle;
      std::vector<Cached> kept;
      for (Cached& c : cached_) {
        if (c.given > cutoff) {
          kept.push_back(std::move(c));
        } else {
          bytes_.fetch_sub(c.buffer.capacity(), std::memory_order_relaxed);
          freed.push_back(std::move(c));
        }
      }
      cached_.swap(kept);
    }
  }

  size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  Mutex mu_;
  // Oldest first; a few entries at most, as each is at least
  // kLargeBufferMin and all fit in kLargeBufferCacheBytes.
  std::vector<Cached> cached_ GUARDED_BY(mu_);
  // Written under mu_; read without it where a stale value only delays.
  std::atomic<size_t> bytes_{0};
};

Cache& cache() {
  // Never destroyed: threads may still give buffers back while the process
  // exits.
  static Cache* c = new Cache;
  return *c;
}

}  // namespace

std::string takeLargeBuffer(size_t size) {
  if (size < kLargeBufferMin) return {};
  std::string out = cache().take(size);
  if (out.capacity() < size) {
    // Rounded up with some room, so that the buffers of one large context
    // (its body, its file, its encoding: sizes a few bytes apart) can stand
    // in for each other.
    const size_t unit = kLargeBufferMin;
    out.reserve((size + size / 64 + unit - 1) / unit * unit);
  }
  return out;
}

void giveLargeBuffer(std::string&& buffer) {
  if (buffer.capacity() < kLargeBufferMin) {
    std::string().swap(buffer);
    return;
  }
  cache().give(std::move(buffer));
}

void giveLargeBuffers(std::vector<std::string>&& buffers) {
  for (std::string& b : buffers) giveLargeBuffer(std::move(b));
  buffers.clear();
}

void trimLargeBuffers(std::chrono::steady_clock::duration idle) { cache().trim(idle); }

size_t largeBufferCacheBytes() { return cache().bytes(); }

}  // namespace hxutil
