// Waiting for a condition in tests: polled, never a sleep that must be long
// enough.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Polls `done` until it holds or `deadline` passes; whether it held.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testsupport
