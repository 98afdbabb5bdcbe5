// Bounds the service puts on what a client may send it.
#pragma once

#include <cstddef>

namespace ostrel {

// The body of a context update: one revision of a context file.
inline constexpr size_t kMaxContextBody = 64u << 20;

// A read of a larger file leaves the I/O thread for a handler thread, so
// that one large context does not hold up the other connections of its
// thread: decoding 256 KiB of escaped JSON takes about half a millisecond.
inline constexpr size_t kMostReadOnIoThread = 256u << 10;
// A read of a larger file for a reply first reserves its size from the
// server's byte budget, so that replies nobody reads cannot pile up past it.
inline constexpr size_t kMostUnreservedRead = 16u << 10;

}  // namespace ostrel
