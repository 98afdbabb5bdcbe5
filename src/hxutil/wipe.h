// Overwriting a secret before its storage is let go.
#pragma once

#include <string>

namespace hxutil {

// Overwrites the whole of a string's storage, not just its live bytes (a
// moved-from short string may still hold a copy inline), then empties it.
void wipeString(std::string& s);

}  // namespace hxutil
