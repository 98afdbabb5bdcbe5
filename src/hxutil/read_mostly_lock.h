// A reader-writer lock for data read from many threads at once and seldom
// written. A reader counts itself in a slot of its thread's, on a cache line
// of its own, so readers on different threads share no line; a writer takes
// an inner RWLock, raises its flag and waits until the slots are empty. A
// reader that meets the flag takes the inner lock shared instead, so a
// waiting writer still goes before new readers. Hold it through code that
// knows which kind of hold it took.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hxutil/rwlock.h"

namespace hxutil {

class ReadMostlyLock {
 public:
  ReadMostlyLock() = default;
  ReadMostlyLock(const ReadMostlyLock&) = delete;
  ReadMostlyLock& operator=(const ReadMostlyLock&) = delete;

  // Exclusive: waits for every reader.
  void lock() NO_THREAD_SAFETY_ANALYSIS {
    inner_.lock();
    writing_.store(true, std::memory_order_seq_cst);
    for (Slot& s : slots_) {
      for (uint32_t n = s.readers.load(std::memory_order_seq_cst); n != 0;
           n = s.readers.load(std::memory_order_seq_cst)) {
        s.readers.wait(n, std::memory_order_seq_cst);
      }
    }
  }
  // Releases an exclusive hold.
  void unlock() NO_THREAD_SAFETY_ANALYSIS {
    writing_.store(false, std::memory_order_seq_cst);
    inner_.unlock();
  }

  static constexpr int kInnerHold = -1;

  // Shared, as RWLock::lockSharedUnlessWaiting (on an I/O thread only a
  // free lock is taken, else WouldWait). Returns the slot counted in, or
  // kInnerHold; pass it to unlockShared.
  int lockSharedUnlessWaiting() NO_THREAD_SAFETY_ANALYSIS {
    const size_t i = threadSlot();
    Slot& s = slots_[i];
    s.readers.fetch_add(1, std::memory_order_seq_cst);
    if (!writing_.load(std::memory_order_seq_cst)) return static_cast<int>(i);
    leave(s);
    inner_.lockSharedUnlessWaiting();
    return kInnerHold;
  }
  void unlockShared(int hold) NO_THREAD_SAFETY_ANALYSIS {
    if (hold == kInnerHold) {
      inner_.unlock_shared();
    } else {
      leave(slots_[static_cast<size_t>(hold)]);
    }
  }

 private:
  static constexpr size_t kSlots = 8;
  struct alignas(64) Slot {
    std::atomic<uint32_t> readers{0};
  };

  // A writer that raised its flag sees this reader's count, or this reader
  // sees the flag: both sides store, then load, in one total order.
  void leave(Slot& s) {
    if (s.readers.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        writing_.load(std::memory_order_seq_cst)) {
      s.readers.notify_all();
    }
  }

  static size_t threadSlot() {
    static std::atomic<size_t> next{0};
    thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return mine;
  }

  RWLock inner_;
  std::atomic<bool> writing_{false};
  std::array<Slot, kSlots> slots_;
};

}  // namespace hxutil
