// Path cleaning: the result is clean, cleaning is idempotent, and a rooted
// path stays rooted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hxutil/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string out = hxutil::cleanPath(in);
  if (out.empty()) abort();
  if (hxutil::cleanPath(out) != out) abort();
  if (out.find("//") != std::string::npos) abort();
  if (out.size() > 1 && out.back() == '/') abort();
  if (!in.empty() && in[0] == '/' && out[0] != '/') abort();
  if (out.find("/./") != std::string::npos || out.ends_with("/.")) abort();
  if (out[0] == '/' && (out.find("/../") != std::string::npos || out == "/.." ||
                        out.starts_with("/../")))
    abort();
  return 0;
}
