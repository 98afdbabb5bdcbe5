/*
 * Writes JSON values as compact text and reads JSON text into nlohmann values, both with explicit
 * heap stacks instead of recursion, so deep nesting needs little call stack. The writer walks
 * containers in encodeValue, with encodeScalar and appendJsonString writing the leaves; the reader
 * is the Parser class, whose string code shares validSeqLen with the writer and toValidUtf8.
 * Parsed values reach typed destinations through the JsonTarget subclasses. ParseBodyJsonObj
 * chains these steps: it reads the body, parses it and assigns it, closing the reader on every
 * path.
 */
#include "hxutil/json.h"

#include <strings.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hxutil/base64.h"

namespace hxutil {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte
// at i does not start one (overlongs, surrogates, code points above
// U+10FFFF and cut-off sequences included): exactly one byte is then bad.
size_t validSeqLen(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  // Bytes left from i; each multi-byte branch checks this count before looking past i, so a
  // sequence cut off by the end of s gives 0.
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (at(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because every two-byte form starting with them encodes a value below
  // 0x80.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    unsigned char c1 = at(i + 1);
    // The second byte's range closes the gaps: after E0 it must be at least A0 (no overlong
    // forms), and after ED at most 9F (no surrogates). E.g. ED A0 80 gives 0.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(i + 2)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    unsigned char c1 = at(i + 1);
    // Likewise, after F0 the second byte must be at least 90, and after F4 at most 8F, which keeps
    // the code point at or below 10FFFF.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(i + 2) || !cont(i + 3)) return 0;
    return 4;
  }
  return 0;
}

// Encodes a code point in one to four bytes; callers here pass at most 10FFFF. E.g. 0x1F600 gives
// F0 9F 98 80.
void appendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | r >> 6));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | r >> 12));
    out.push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | r >> 18));
    out.push_back(static_cast<char>(0x80 | (r >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Everything but arrays and objects.
Error encodeScalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out.append("null");
      return {};
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return {};
    case Json::value_t::string:
      appendJsonString(out, v.get_ref<const std::string&>());
      return {};
    // Integers are formatted as doubles, so they follow the same plain or exponent rule: 1000000
    // is written as 1e+06.
    case Json::value_t::number_integer:
      out.append(formatNumber(static_cast<double>(v.get<int64_t>())));
      return {};
    case Json::value_t::number_unsigned:
      out.append(formatNumber(static_cast<double>(v.get<uint64_t>())));
      return {};
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // NaN and infinities have no JSON form, so encoding fails and encodeJson discards the
      // partial output.
      if (!std::isfinite(d)) {
        return Error::msg(std::string("json: unsupported value: ") +
                          (std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"));
      }
      out.append(formatNumber(d));
      return {};
    }
    // Binary values are written as a Base64 string.
    case Json::value_t::binary:
      out.push_back('"');
      out.append(base64Encode(std::string_view(
          reinterpret_cast<const char*>(v.get_binary().data()), v.get_binary().size())));
      out.push_back('"');
      return {};
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::discarded:
      break;
  }
  return Error::msg("json: unsupported value");
}

// Open arrays and objects are kept on a heap stack, not the call stack, so
// a document nested as deep as the reader allows encodes on a small stack.
Error encodeValue(std::string& out, const Json& root) {
  // One open container: where it is, the next child to write, and whether a comma must precede
  // that child.
  struct Open {
    const Json* value;
    Json::const_iterator next;
    bool first;
  };
  std::vector<Open> open;
  const Json* v = &root;
  // Each pass writes one value: a scalar completely, or only the opening bracket of a container,
  // whose children come in later passes.
  while (v != nullptr) {
    if (v->is_array() || v->is_object()) {
      out.push_back(v->is_array() ? '[' : '{');
      open.push_back(Open{v, v->cbegin(), true});
    } else if (Error err = encodeScalar(out, *v)) {
      return err;
    }
    // The next value to write, closing every container that is done.
    v = nullptr;
    // An empty container is closed here right after it opens, giving [] or {}. A scalar root
    // leaves the stack empty, so the outer loop ends after one pass.
    while (!open.empty()) {
      Open& top = open.back();
      if (top.next == top.value->cend()) {
        out.push_back(top.value->is_array() ? ']' : '}');
        open.pop_back();
        continue;
      }
      if (!top.first) out.push_back(',');
      top.first = false;
      if (top.value->is_object()) {
        // The object's map keeps its keys in byte order already.
        appendJsonString(out, top.next.key());
        out.push_back(':');
      }
      // The iterator is advanced now, while top is still valid: the child may push its own entry,
      // which can reallocate the vector.
      v = &*top.next;
      ++top.next;
      break;
    }
  }
  return {};
}

// ---- reader ----

// The character of an error text, quoted: 'x', '\'', '"', '\n', '\x01'.
std::string quoteChar(unsigned char c) {
  // Characters with a short escape get it; the others are handled by range below.
  switch (c) {
    case '\'': return "'\\''";
    case '"': return "'\"'";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  std::string out = "'";
  // Printable ASCII appears as itself; other bytes below 0x80 appear as \xHH, e.g. 0x01 gives
  // '\x01'.
  if (c >= 0x20 && c < 0x7F) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x80) {
    out.append("\\x");
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  } else if (c < 0xA1 || c == 0xAD) {
    // The byte read as a code point that is not printable.
    out.append("\\u00");
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  } else {
    // The remaining bytes, A1 to FF without AD, are taken as code points and written as UTF-8,
    // e.g. 0xE9 becomes C3 A9.
    appendUtf8(out, c);
  }
  out.push_back('\'');
  return out;
}

// The deepest nesting of arrays and objects the reader accepts; going deeper fails with "exceeded
// max depth".
constexpr int kMaxDepth = 10000;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Parses s_ as exactly one value with optional white space around it. On any error the value is
  // reset to null, so callers never see a partial document.
  Result<Json> run() {
    Result<Json> out;
    skipWs();
    if (!parseValue(out.value)) {
      out.err = Error::msg(err_);
      out.value = Json();
      return out;
    }
    skipWs();
    if (i_ < s_.size()) {
      out.err = Error::msg("invalid character " + quoteChar(cur()) + " after top-level value");
      out.value = Json();
      return out;
    }
    // Well-formed, but a number did not fit a double.
    if (!rangeErr_.empty()) {
      out.err = Error::msg(rangeErr_);
      out.value = Json();
    }
    return out;
  }

 private:
  // Callers check atEnd first; cur does not check the bound itself.
  unsigned char cur() const { return static_cast<unsigned char>(s_[i_]); }
  bool atEnd() const { return i_ >= s_.size(); }
  void skipWs() {
    // Only these four bytes count as white space; a form feed, for example, ends the skip and is
    // then reported as an invalid character.
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  // Stores the error text and returns false, so each parse step can end with return fail(...).
  bool fail(std::string text) {
    err_ = std::move(text);
    return false;
  }
  bool eof() { return fail("unexpected end of JSON input"); }
  bool badChar(const char* context) {
    return fail("invalid character " + quoteChar(cur()) + " " + context);
  }

  // One value, nested arrays and objects included. Containers in progress
  // live on a heap stack rather than the call stack, so a document nested
  // kMaxDepth deep parses on a small thread stack.
  bool parseValue(Json& out) {
    // value collects the container's elements so far; key is used only when isObject is true.
    struct Open {
      Json value;
      bool isObject;
      std::string key;  // the member whose value is being read
    };
    std::vector<Open> open;
    for (;;) {
      // The start of a value.
      Json v;
      if (atEnd()) return eof();
      const unsigned char c = cur();
      if (c == '[' || c == '{') {
        // open.size()+1 is the depth this bracket would reach, and the check comes before the
        // empty test: with 10000 containers open, another '[' fails even if it is [].
        if (open.size() + 1 > static_cast<size_t>(kMaxDepth)) return fail("exceeded max depth");
        const bool isObject = c == '{';
        ++i_;
        skipWs();
        if (atEnd()) return eof();
        // An empty container is a complete value at once and is never pushed.
        if (cur() == (isObject ? '}' : ']')) {
          ++i_;
          v = isObject ? Json::object() : Json::array();
        } else {
          open.push_back(Open{isObject ? Json::object() : Json::array(), isObject, {}});
          // For an object, the first member name and its colon are read now, so the next pass
          // starts at that member's value.
          if (isObject && !parseMemberName(open.back().key)) return false;
          continue;
        }
      } else if (!parseScalar(v)) {
        return false;
      }
      // A complete value: hand it to its container, and close every
      // container that ends here.
      for (;;) {
        // With nothing open, v is the top-level value; run checks any trailing text.
        if (open.empty()) {
          out = std::move(v);
          return true;
        }
        Open& top = open.back();
        if (top.isObject) {
          top.value[top.key] = std::move(v);  // a repeated key keeps its last value
        } else {
          top.value.push_back(std::move(v));
        }
        skipWs();
        if (atEnd()) return eof();
        // After a comma the loop breaks out to read the next element, for an object after reading
        // its name. A trailing comma therefore fails: [1,] reports ']' looking for beginning of
        // value.
        if (cur() == ',') {
          ++i_;
          skipWs();
          if (top.isObject) {
            top.key.clear();
            if (!parseMemberName(top.key)) return false;
          }
          break;
        }
        if (cur() == (top.isObject ? '}' : ']')) {
          ++i_;
          // The finished container becomes v, and the loop repeats to hand it to its parent, so
          // input like ]]] closes several levels in one pass.
          v = std::move(top.value);
          open.pop_back();
          continue;
        }
        return badChar(top.isObject ? "after object key:value pair" : "after array element");
      }
    }
  }

  // A member name, its colon and the white space after it.
  bool parseMemberName(std::string& key) {
    if (atEnd()) return eof();
    if (cur() != '"') return badChar("looking for beginning of object key string");
    // Member names follow the same string rules as values, including escapes and U+FFFD
    // replacement.
    if (!parseString(key)) return false;
    skipWs();
    if (atEnd()) return eof();
    if (cur() != ':') return badChar("after object key");
    ++i_;
    skipWs();
    return true;
  }

  bool parseScalar(Json& out) {
    // The first byte picks the kind of scalar; any other byte, a stray ']' or '}' included, is
    // reported as not starting a value.
    switch (cur()) {
      case '"': {
        std::string str;
        if (!parseString(str)) return false;
        out = std::move(str);
        return true;
      }
      case 't': return parseLiteral("true", out, Json(true));
      case 'f': return parseLiteral("false", out, Json(false));
      case 'n': return parseLiteral("null", out, Json(nullptr));
      default:
        if (cur() == '-' || (cur() >= '0' && cur() <= '9')) return parseNumber(out);
        return badChar("looking for beginning of value");
    }
  }

  bool parseLiteral(std::string_view word, Json& out, Json value) {
    // parseScalar has already matched the first letter, so the check starts at word[1]. E.g. "tru"
    // ends in eof, and "trux" fails at 'x', expecting 'e'.
    ++i_;
    for (size_t k = 1; k < word.size(); ++k, ++i_) {
      if (atEnd()) return eof();
      if (s_[i_] != word[k]) {
        return fail("invalid character " + quoteChar(cur()) + " in literal " + std::string(word) +
                    " (expecting " + quoteChar(static_cast<unsigned char>(word[k])) + ")");
      }
    }
    out = std::move(value);
    return true;
  }

  static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

  bool parseNumber(Json& out) {
    // Grammar: an optional minus, then a single 0 or a run of digits, then an optional fraction
    // and exponent that each need at least one digit. A leading zero ends the integer part, so
    // "01" reads 0 and the caller then rejects the 1.
    size_t start = i_;
    if (cur() == '-') {
      ++i_;
      if (atEnd()) return eof();
      if (!isDigit(cur())) return badChar("in numeric literal");
    }
    if (cur() == '0') {
      ++i_;
    } else {
      while (!atEnd() && isDigit(cur())) ++i_;
    }
    if (!atEnd() && cur() == '.') {
      ++i_;
      if (atEnd()) return eof();
      if (!isDigit(cur())) return badChar("after decimal point in numeric literal");
      while (!atEnd() && isDigit(cur())) ++i_;
    }
    if (!atEnd() && (cur() == 'e' || cur() == 'E')) {
      ++i_;
      if (atEnd()) return eof();
      if (cur() == '+' || cur() == '-') {
        ++i_;
        if (atEnd()) return eof();
      }
      if (!isDigit(cur())) return badChar("in exponent of numeric literal");
      while (!atEnd() && isDigit(cur())) ++i_;
    }
    // Copied because strtod needs a terminated buffer and s_ is only a view.
    std::string lit(s_.substr(start, i_ - start));
    // strtod rounds correctly, gives HUGE_VAL beyond the range of a
    // double and a (sub)normal or zero below it; the grammar above has
    // already ruled out anything it would read differently.
    double d = std::strtod(lit.c_str(), nullptr);
    // An overflowing number becomes 0 and parsing goes on; only the first such literal is named in
    // the error. E.g. 1e400 records it.
    if (std::isinf(d)) {
      if (rangeErr_.empty()) {
        rangeErr_ = "json: cannot unmarshal number " + lit + " into Go value of type float64";
      }
      d = 0;
    }
    out = d;
    return true;
  }

  // Reads exactly four hex digits in either case and moves i_ past them; e.g. "00e9" gives 0xE9.
  bool hex4(uint32_t& r) {
    r = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      if (atEnd()) return eof();
      unsigned char c = cur();
      uint32_t v;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      else return badChar("in \\u hexadecimal character escape");
      r = r << 4 | v;
    }
    return true;
  }

  bool parseString(std::string& out) {
    ++i_;  // opening quote
    for (;;) {
      if (atEnd()) return eof();
      unsigned char c = cur();
      if (c == '"') {
        ++i_;
        return true;
      }
      // Raw control bytes below 0x20 must be escaped inside strings.
      if (c < 0x20) return badChar("in string literal");
      if (c == '\\') {
        ++i_;
        if (atEnd()) return eof();
        char e = s_[i_];
        switch (e) {
          case '"': case '\\': case '/': out.push_back(e); ++i_; continue;
          case 'b': out.push_back('\b'); ++i_; continue;
          case 'f': out.push_back('\f'); ++i_; continue;
          case 'n': out.push_back('\n'); ++i_; continue;
          case 'r': out.push_back('\r'); ++i_; continue;
          case 't': out.push_back('\t'); ++i_; continue;
          case 'u': {
            ++i_;
            uint32_t r;
            if (!hex4(r)) return false;
            if (r >= 0xD800 && r < 0xDC00) {
              // A high surrogate counts only with a low one right after it.
              if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                size_t save = i_;
                i_ += 2;
                uint32_t r2;
                if (!hex4(r2)) return false;
                if (r2 >= 0xDC00 && r2 < 0xE000) {
                  appendUtf8(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
                  continue;
                }
                i_ = save;  // the second escape is read on its own
              }
              // A high surrogate with no low one after it becomes U+FFFD.
              out.append(kReplacement);
              continue;
            }
            // A low surrogate with no high one before it also becomes U+FFFD.
            if (r >= 0xDC00 && r < 0xE000) {
              out.append(kReplacement);
              continue;
            }
            appendUtf8(out, r);
            continue;
          }
          default:
            return badChar("in string escape code");
        }
      }
      if (c < 0x80) {
        // Copy the whole run of plain ASCII at once: context texts are long.
        size_t end = i_ + 1;
        while (end < s_.size()) {
          unsigned char d = static_cast<unsigned char>(s_[end]);
          if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
          ++end;
        }
        out.append(s_.data() + i_, end - i_);
        i_ = end;
        continue;
      }
      // Bytes from 0x80 up are copied as whole valid UTF-8 sequences; each byte that starts none
      // becomes one U+FFFD, so two stray bytes give two.
      size_t n = validSeqLen(s_, i_);
      if (n == 0) {
        out.append(kReplacement);
        ++i_;
      } else {
        out.append(s_.substr(i_, n));
        i_ += n;
      }
    }
  }

  // The text being parsed; only a view is kept, so the text must outlive the Parser.
  std::string_view s_;
  // Read position in s_; each parse step leaves it on the first byte it has not consumed.
  size_t i_ = 0;
  // Text of the error that stopped parsing.
  std::string err_;
  // Error for the first number that overflowed a double; it is reported only if the text is
  // otherwise well-formed.
  std::string rangeErr_;
};

// Kind words for type errors; every numeric type, and any other type, maps to "number".
const char* kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

Error typeError(const Json& v, std::string_view type) {
  return Error::msg(std::string("json: cannot unmarshal ") + kindName(v) +
                    " into Go value of type " + std::string(type));
}

// Sizes are compared first, then strncasecmp over that many bytes: "Name" and "NAME" match, "name"
// and "names" do not.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Closes the stream however the decoding ends.
struct CloseOnExit {
  // Held by reference, so the reader must outlive the guard.
  BodyReader& r;
  ~CloseOnExit() { r.close(); }
};

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '<': case '>': case '&':
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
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
    size_t n = validSeqLen(s, i);
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The mask test accepts only A8 and A9; the third byte picks which escape is written.
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string jsonString(std::string_view s) {
  std::string out;
  // Two extra bytes for the quotes; escapes may still grow the string.
  out.reserve(s.size() + 2);
  appendJsonString(out, s);
  return out;
}

std::string encodeStringList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t k = 0; k < list.size(); ++k) {
    if (k) out.push_back(',');
    appendJsonString(out, list[k]);
  }
  out.push_back(']');
  return out;
}

Result<std::string> encodeJson(const Json& value) {
  Result<std::string> out;
  if (Error err = encodeValue(out.value, value)) {
    out.err = err;
    // The partial text is cleared, so the value is empty whenever err is set.
    out.value.clear();
  }
  return out;
}

std::string formatNumber(double d) {
  // Shortest round-trip digits in scientific form: "-1.2345e+06".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t epos = sci.find('e');
  if (epos == std::string_view::npos) return std::string(sci);  // not finite
  int exp = 0;
  // The exponent is parsed after 'e', skipping a '+' sign because from_chars accepts only '-'.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // Outside [-4, 5] the scientific text is kept; e.g. 1234567 stays 1.234567e+06.
  if (exp < -4 || exp > 5) return std::string(sci);

  std::string_view mant = sci.substr(0, epos);
  std::string out;
  if (!mant.empty() && mant[0] == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char ch : mant) {
    if (ch != '.') digits.push_back(ch);
  }
  // For exp >= 0, the first exp+1 digits form the integer part, padded with zeros if too few:
  // 1.2345e+02 gives 123.45, and 1e+02 gives 100.
  if (exp >= 0) {
    size_t intLen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out.append(digits).append(intLen - digits.size(), '0');
    } else {
      out.append(digits, 0, intLen).push_back('.');
      out.append(digits, intLen);
    }
  } else {
    // For a negative exp, -exp-1 zeros follow the point: 1.2e-04 gives 0.00012.
    out.append("0.").append(static_cast<size_t>(-exp - 1), '0').append(digits);
  }
  return out;
}

// Drops all white space outside strings and rebuilds the layout: a newline and tabs after each
// opening bracket and comma and before each closing bracket, and one space after each colon. Depth
// is only counted, so the input must be valid JSON.
std::string indentJson(std::string_view json) {
  std::string out;
  out.reserve(json.size() + json.size() / 4);
  int depth = 0;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d < 0 ? 0 : d), '\t');
  };
  auto isWs = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t i = 0;
  while (i < json.size()) {
    char c = json[i];
    if (isWs(c)) {
      ++i;
      continue;
    }
    if (c == '"') {
      size_t j = i + 1;
      while (j < json.size() && json[j] != '"') j += json[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, json.size());
      out.append(json.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '[' || c == '{') {
      out.push_back(c);
      size_t k = i + 1;
      while (k < json.size() && isWs(json[k])) ++k;
      char close = c == '[' ? ']' : '}';
      // An opening bracket whose next non-space byte closes it is written as [] or {}, with no
      // newline and no depth change.
      if (k < json.size() && json[k] == close) {
        out.push_back(close);
        i = k + 1;
        continue;
      }
      newline(++depth);
      ++i;
      continue;
    }
    if (c == ']' || c == '}') {
      newline(--depth);
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == ',') {
      out.push_back(',');
      newline(depth);
      ++i;
      continue;
    }
    if (c == ':') {
      out.append(": ");
      ++i;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = validSeqLen(s, i);
    if (n == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// A fresh Parser for each call; the view of text is used only during the call.
Result<Json> parseJson(std::string_view text) { return Parser(text).run(); }

Error StringTarget::assignFrom(const Json& value) {
  // Null keeps dest_ as it was; any other non-string kind is a type error that names its kind.
  if (value.is_null()) return {};
  if (!value.is_string()) return typeError(value, "string");
  dest_ = value.get<std::string>();
  return {};
}

Error StringListTarget::assignFrom(const Json& value) {
  if (value.is_null()) return {};
  if (!value.is_array()) return typeError(value, "[]string");
  // Elements are gathered in a local list, so dest_ is replaced only after every element passes;
  // null elements become empty strings.
  std::vector<std::string> list;
  list.reserve(value.size());
  for (const Json& e : value) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return typeError(e, "string");
    }
  }
  dest_ = std::move(list);
  return {};
}

// Keeps a pointer to dest, which must outlive this target; each call returns *this so that calls
// can chain.
RecordTarget& RecordTarget::text(std::string name, std::string& dest) {
  fields_.push_back(Field{std::move(name), false, &dest});
  return *this;
}

RecordTarget& RecordTarget::bytes(std::string name, std::string& dest) {
  fields_.push_back(Field{std::move(name), true, &dest});
  return *this;
}

// Visits the object's members in turn; for each, an exact name match over all fields is tried
// before a case-folded one. Unmatched and null members are skipped. The first wrong kind or Base64
// failure ends decoding, and fields already written for earlier members keep their new values.
Error RecordTarget::assignFrom(const Json& value) {
  if (value.is_null()) return {};
  if (!value.is_object()) return typeError(value, typeName_);
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Field* field = nullptr;
    for (const Field& f : fields_) {
      if (f.name == key) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      for (const Field& f : fields_) {
        if (equalFold(f.name, key)) {
          field = &f;
          break;
        }
      }
    }
    if (field == nullptr) continue;
    const Json& v = it.value();
    if (v.is_null()) continue;
    if (!v.is_string()) {
      return Error::msg(std::string("json: cannot unmarshal ") + kindName(v) +
                        " into Go struct field " + typeName_ + "." + field->name + " of type " +
                        (field->isBytes ? "[]uint8" : "string"));
    }
    const std::string& text = v.get_ref<const std::string&>();
    if (field->isBytes) {
      // Bytes fields carry standard Base64 text; the decoded bytes replace the destination.
      auto [decoded, err] = base64Decode(text);
      if (err) return err;
      *field->dest = std::move(decoded);
    } else {
      *field->dest = text;
    }
  }
  return {};
}

Error ParseBodyJsonObj(BodyReader& reader, JsonTarget& obj, size_t limit) {
  // Built first, so the reader is closed on every return below, a failed read included.
  CloseOnExit closer{reader};
  // limit caps the read; readAll's own error is returned as is.
  auto [body, readErr] = readAll(reader, limit);
  if (readErr) return readErr;
  auto [value, parseErr] = parseJson(body);
  if (parseErr) return parseErr;
  return obj.assignFrom(value);
}

Error ParseJsonObj(Request& req, JsonTarget& obj) {
  // A request with no body fails with the same text as empty input.
  if (req.body == nullptr) return Error::msg("unexpected end of JSON input");
  return ParseBodyJsonObj(*req.body, obj);
}

}  // namespace hxutil
