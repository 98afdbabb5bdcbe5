// A service process's resident memory, read from /proc, for tests that
// bound what a load makes it hold.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace testsupport {

// Under a sanitizer (the service is built the same way), shadow memory and
// the quarantine of freed blocks make resident memory say little about the
// program's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentMemoryTells = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kResidentMemoryTells = false;
#else
inline constexpr bool kResidentMemoryTells = true;
#endif
#else
inline constexpr bool kResidentMemoryTells = true;
#endif

// A line of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when unread.
inline long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// The process's resident memory in KiB (VmRSS); 0 when it cannot be read.
inline long residentKiB(pid_t pid) { return statusKiB(pid, "VmRSS"); }

// The highest resident memory seen in samples.
struct PeakResident {
  pid_t pid;
  long kib = 0;
  void sample() { kib = std::max(kib, residentKiB(pid)); }
  void watchFor(std::chrono::steady_clock::duration window) {
    const auto end = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < end) {
      sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

}  // namespace testsupport
