// Bounds the service puts on what a client may send it.
#pragma once

#include <cstddef>

namespace ostrel {

// The body of a context update: one revision of a context file.
inline constexpr size_t kMaxContextBody = 64u << 20;

}  // namespace ostrel
