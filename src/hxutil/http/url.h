// URL path escaping rules of the HTTP front: decoding a request path,
// the escaped text form used in log lines and redirects, and the
// multiplexer's path cleaning.
#pragma once

#include <string>
#include <string_view>

#include "hxutil/status.h"

namespace hxutil {

// Percent-decodes a request path ("+" stays "+"). A "%" not followed by two
// hexadecimal digits fails with `invalid URL escape "%zz"`.
Result<std::string> unescapePath(std::string_view escaped);

// Whether `s` is acceptable as an escaped path as sent (no byte that would
// have to be escaped, other than "%").
bool validEncodedPath(std::string_view s);

// The escaped form of a decoded path: `raw` when it is a valid encoding of
// `path`, else the standard escaping of `path`.
std::string escapedPath(std::string_view path, std::string_view raw);

// The multiplexer's cleaning: rooted, lexically clean, and a trailing "/"
// kept ("" -> "/", "/a//b/" -> "/a/b/", "/../x" -> "/x").
std::string cleanRequestPath(std::string_view path);

}  // namespace hxutil
