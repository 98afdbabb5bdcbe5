// Standard Base64 (RFC 4648 section 4, with padding).
#pragma once

#include <string>
#include <string_view>

#include "hxutil/status.h"

namespace hxutil {

std::string base64Encode(std::string_view bytes);
// Padding required; line feeds and carriage returns are skipped, other
// white space is an error. Errors read
// "illegal base64 data at input byte N".
Result<std::string> base64Decode(std::string_view text);

}  // namespace hxutil
