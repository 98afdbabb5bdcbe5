/*
 * Pushes a whole text through write, retrying on EINTR, resuming after short writes, and quitting
 * quietly on failure.
 */
#include "hxutil/fd_write.h"

#include <unistd.h>

#include <cerrno>

namespace hxutil {

void writeAllBestEffort(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace hxutil
