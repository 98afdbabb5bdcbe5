// The context-file codec done the plain way, to check and time the fast
// one against: the encoder takes one character at a time into a compact
// text that is then re-indented; the decoder has the generic reader build a
// JSON value and copies its strings out. Header-only and free of the test
// framework, so the benchmarks can use it too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hxutil/json_value.h"
#include "hxutil/utf8.h"

namespace testsupport {

// Appends `s` as a JSON string literal, one character at a time.
inline void referenceAppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t n = hxutil::validUtf8SeqLen(s, i);
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// The compact array of `list`: ["a","b"].
inline std::string referenceCompactList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t k = 0; k < list.size(); ++k) {
    if (k) out.push_back(',');
    referenceAppendJsonString(out, list[k]);
  }
  out.push_back(']');
  return out;
}

// A context file's bytes: the compact array, indented.
inline std::string referenceContextFile(const std::vector<std::string>& list) {
  return hxutil::indentJson(referenceCompactList(list));
}

// A context file read through the generic reader: the list, or an error
// (when `list` is left empty).
inline hxutil::Error referenceDecodeContextFile(std::string_view text,
                                               std::vector<std::string>& list) {
  list.clear();
  auto [value, err] = hxutil::parseJson(text);
  if (err) return err;
  hxutil::StringListTarget target(list);
  if (hxutil::Error e = target.assignFrom(value)) {
    list.clear();
    return e;
  }
  return {};
}

}  // namespace testsupport
