// The JSON reader and writer: any input either fails cleanly or parses to
// a value whose encoding parses again to the same value; every string the
// writer emits is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hxutil/json/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto [value, err] = hxutil::parseJson(in);

  std::string escaped = hxutil::jsonString(in);
  auto [back, backErr] = hxutil::parseJson(escaped);
  if (backErr || !back.is_string()) abort();
  if (back.get<std::string>() != hxutil::toValidUtf8(in)) abort();

  if (err) return 0;
  auto [encoded, encErr] = hxutil::encodeJson(value);
  if (encErr) return 0;  // NaN and infinities cannot be written
  auto [again, againErr] = hxutil::parseJson(encoded);
  if (againErr) abort();
  auto [encoded2, encErr2] = hxutil::encodeJson(again);
  if (encErr2 || encoded2 != encoded) abort();
  (void)hxutil::indentJson(encoded);
  return 0;
}
