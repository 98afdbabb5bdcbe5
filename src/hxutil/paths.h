// Path joining and lexical cleaning: no doubled "/", no "." segment, ".."
// removes the segment before it, no trailing "/", and "" cleans to ".".
// Links are never resolved.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace hxutil {

std::string cleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result ("" when all are empty).
std::string joinPath(std::initializer_list<std::string_view> elements);

// The directory part of a path, cleaned ("a/b" -> "a", "b" -> ".", "/b" -> "/").
std::string dirPath(std::string_view path);

// The last element of a path ("" -> ".", "/" -> "/", trailing slashes ignored).
std::string basePath(std::string_view path);

}  // namespace hxutil
