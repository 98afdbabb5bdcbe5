// The bytes of a context file: a JSON array of strings, newest revision
// first, written with one tab per level:
//   [
//   <tab>"newest",
//   <tab>"older"
//   ]
// with "[]" for the empty list; read in any valid JSON layout, null being
// the empty list.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "hxutil/json/json.h"
#include "hxutil/status.h"

namespace ostrel {

inline constexpr size_t kAllRevisions = static_cast<size_t>(-1);

// Checks that the whole of `content` is a valid context file and puts its
// first `keep` revisions into `out` (which is left alone on failure). The
// revisions past `keep` are checked, never decoded.
hxutil::Error decodeContextFile(std::string_view content, std::vector<std::string>& out,
                                size_t keep = kAllRevisions);

// Checks the whole of `content` as decodeContextFile does and gives only its
// newest revision: located in `content` where it needs no decoding, else
// decoded (hxutil::FirstString).
hxutil::Error decodeNewestRevision(std::string_view content, hxutil::FirstString& out);

// The tab-indented file of `list`, built at its final size in one buffer.
std::string encodeContextFile(const std::vector<std::string>& list);

}  // namespace ostrel
