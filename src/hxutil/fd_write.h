// Writing a whole text to a descriptor the process does not own the fate of
// (standard output, the service log): best effort, never an error value.
#pragma once

#include <string_view>

namespace hxutil {

// Writes all of `text` to `fd`, continuing after interrupted and partial
// writes; stops silently at the first failure or a write that makes no
// progress.
void writeAllBestEffort(int fd, std::string_view text);

}  // namespace hxutil
