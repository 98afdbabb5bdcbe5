// The context-file codec done the plain way, to check and time the fast
// one against: the encoder takes one character at a time into a compact
// text that is then re-indented; the decoder has the generic reader build a
// JSON value and copies its strings out. The encoder uses nothing of the
// service's: its UTF-8 check and its indentation are its own, so a fault in
// the service's cannot hide in both. Header-only and free of the test
// framework, so the benchmarks can use it too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hxutil/json/value.h"

namespace testsupport {

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when there
// is none. The lead byte gives the length and the payload bits; every other
// byte must be 10xxxxxx; the code point must need that length (no overlong
// form), lie outside the surrogates D800-DFFF and not pass U+10FFFF.
inline size_t referenceUtf8SeqLen(std::string_view s, size_t i) {
  const unsigned char lead = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  uint32_t smallest;
  if (lead < 0x80) {
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    n = 2, cp = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3, cp = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4, cp = lead & 0x07, smallest = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3F);
  }
  if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// `s` with each byte that belongs to no valid sequence replaced by U+FFFD.
inline std::string referenceToValidUtf8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = referenceUtf8SeqLen(s, i);
    out.append(n ? s.substr(i, n) : std::string_view("\xEF\xBF\xBD"));
    i += n ? n : 1;
  }
  return out;
}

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
    const size_t n = referenceUtf8SeqLen(s, i);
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

// Compact JSON arrays of strings re-indented with an empty prefix and one
// tab per level: "[", then each element on a line of its own, indented one
// tab deeper than its array, with a comma after all but the last, then "]"
// on a line of its own at the array's depth. An empty array stays "[]".
inline std::string referenceIndent(std::string_view compact) {
  std::string out;
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (inString) {
      out.push_back(c);
      if (c == '\\' && i + 1 < compact.size()) {
        out.push_back(compact[++i]);  // an escaped quote does not end the string
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      out.push_back(c);
    } else if (c == '[' && i + 1 < compact.size() && compact[i + 1] == ']') {
      out += "[]";
      ++i;
    } else if (c == '[') {
      out += "[\n" + std::string(++depth, '\t');
    } else if (c == ']') {
      out += "\n" + std::string(--depth, '\t') + "]";
    } else if (c == ',') {
      out += ",\n" + std::string(depth, '\t');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A context file's bytes: the compact array, indented.
inline std::string referenceContextFile(const std::vector<std::string>& list) {
  return referenceIndent(referenceCompactList(list));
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
