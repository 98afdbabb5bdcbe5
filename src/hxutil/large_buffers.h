// A small process-wide cache of large byte buffers (std::string storage).
//
// A fresh buffer of many megabytes comes from the kernel as untouched pages,
// and each page costs a fault on first write: for a 16 MiB context that is
// thousands of faults per request, more than the copy itself. Buffers given
// back here keep their pages and serve the next large read, body or reply,
// whichever thread it runs on.
//
// Bounded: at most kLargeBufferCacheBytes of capacity is held, and a buffer
// left unused for kLargeBufferIdle is freed by trimLargeBuffers(), which the
// server calls from its periodic sweep. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace hxutil {

// Buffers smaller than this are left to the allocator, which reuses them
// cheaply already.
inline constexpr size_t kLargeBufferMin = size_t{1} << 20;
inline constexpr size_t kLargeBufferCacheBytes = size_t{64} << 20;
inline constexpr std::chrono::seconds kLargeBufferIdle{5};

// An empty string with room for at least `size` bytes: the smallest cached
// buffer that fits, else a new one with a little room to spare. A request
// below kLargeBufferMin gets an empty string, to size as the caller would.
std::string takeLargeBuffer(size_t size);

// Gives `buffer`'s storage back for reuse; `buffer` is left empty. A buffer
// below kLargeBufferMin, or one that would not fit beside the newer ones,
// is freed. Its content is not wiped: never give a buffer that held a secret.
void giveLargeBuffer(std::string&& buffer);

// The same for each string of `buffers`, which is left empty.
void giveLargeBuffers(std::vector<std::string>&& buffers);

// Frees the buffers given back more than `idle` ago.
void trimLargeBuffers(std::chrono::steady_clock::duration idle = kLargeBufferIdle);

// The capacity the cache holds now, for tests and benchmarks.
size_t largeBufferCacheBytes();

}  // namespace hxutil
