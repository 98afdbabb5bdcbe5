#include <cmath>
#include <cstdlib>
#include <vector>

#include "hxutil/json.h"
#include "hxutil/json_scan.h"
#include "hxutil/utf8.h"

namespace hxutil {

namespace jsonscan {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

std::string quoteChar(unsigned char c) {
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
    appendUtf8(out, c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace jsonscan

namespace {

using jsonscan::kMaxDepth;
using jsonscan::quoteChar;

// One parse of a complete text into J: Json, whose objects keep the last
// value of a repeated name, or OrderedJson, whose objects keep every member
// in document order.
template <class J>
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<J> run() {
    Result<J> out;
    skipWs();
    if (!parseValue(out.value)) {
      out.err = Error::msg(err_);
      out.value = J();
      return out;
    }
    skipWs();
    if (i_ < s_.size()) {
      out.err = Error::msg("invalid character " + quoteChar(cur()) + " after top-level value");
      out.value = J();
      return out;
    }
    // Well-formed, but a number did not fit a double.
    if (!rangeErr_.empty()) {
      out.err = Error::msg(rangeErr_);
      out.value = J();
    }
    return out;
  }

 private:
  unsigned char cur() const { return static_cast<unsigned char>(s_[i_]); }
  bool atEnd() const { return i_ >= s_.size(); }
  void skipWs() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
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
  bool parseValue(J& out) {
    struct Open {
      J value;
      bool isObject;
      std::string key;  // the member whose value is being read
    };
    std::vector<Open> open;
    for (;;) {
      // The start of a value.
      J v;
      if (atEnd()) return eof();
      const unsigned char c = cur();
      if (c == '[' || c == '{') {
        if (open.size() + 1 > static_cast<size_t>(kMaxDepth)) return fail("exceeded max depth");
        const bool isObject = c == '{';
        ++i_;
        skipWs();
        if (atEnd()) return eof();
        if (cur() == (isObject ? '}' : ']')) {
          ++i_;
          v = isObject ? J::object() : J::array();
        } else {
          open.push_back(Open{isObject ? J::object() : J::array(), isObject, {}});
          if (isObject && !parseMemberName(open.back().key)) return false;
          continue;
        }
      } else if (!parseScalar(v)) {
        return false;
      }
      // A complete value: hand it to its container, and close every
      // container that ends here.
      for (;;) {
        if (open.empty()) {
          out = std::move(v);
          return true;
        }
        Open& top = open.back();
        if (top.isObject) {
          addMember(top.value, top.key, std::move(v));
        } else {
          top.value.push_back(std::move(v));
        }
        skipWs();
        if (atEnd()) return eof();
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
    if (!parseString(key)) return false;
    skipWs();
    if (atEnd()) return eof();
    if (cur() != ':') return badChar("after object key");
    ++i_;
    skipWs();
    return true;
  }

  bool parseScalar(J& out) {
    switch (cur()) {
      case '"': {
        std::string str;
        if (!parseString(str)) return false;
        out = std::move(str);
        return true;
      }
      case 't': return parseLiteral("true", out, J(true));
      case 'f': return parseLiteral("false", out, J(false));
      case 'n': return parseLiteral("null", out, J(nullptr));
      default:
        if (cur() == '-' || (cur() >= '0' && cur() <= '9')) return parseNumber(out);
        return badChar("looking for beginning of value");
    }
  }

  bool parseLiteral(std::string_view word, J& out, J value) {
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

  bool parseNumber(J& out) {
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
    std::string lit(s_.substr(start, i_ - start));
    // strtod rounds correctly, gives HUGE_VAL beyond the range of a
    // double and a (sub)normal or zero below it; the grammar above has
    // already ruled out anything it would read differently.
    double d = std::strtod(lit.c_str(), nullptr);
    if (std::isinf(d)) {
      if (rangeErr_.empty()) {
        rangeErr_ = "json: cannot unmarshal number " + lit + " into Go value of type float64";
      }
      d = 0;
    }
    out = d;
    return true;
  }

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

  // An upper bound of the decoded size of the string starting at i_: every
  // raw byte yields at most three (an invalid byte becomes U+FFFD), so the
  // text is allocated once and never regrows. No freed partial copy is left
  // behind, which matters for key texts.
  size_t decodedBound() const {
    size_t n = 0;
    size_t high = 0;
    for (size_t k = i_; k < s_.size(); ++k, ++n) {
      const auto c = static_cast<unsigned char>(s_[k]);
      if (c == '"') break;
      if (c == '\\') {
        ++k;
        ++n;
      } else if (c >= 0x80) {
        ++high;
      }
    }
    return n + 2 * high;
  }

  bool parseString(std::string& out) {
    ++i_;  // opening quote
    out.reserve(out.size() + decodedBound());
    for (;;) {
      if (atEnd()) return eof();
      unsigned char c = cur();
      if (c == '"') {
        ++i_;
        return true;
      }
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
              out.append(kReplacementChar);
              continue;
            }
            if (r >= 0xDC00 && r < 0xE000) {
              out.append(kReplacementChar);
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
      size_t n = validUtf8SeqLen(s_, i_);
      if (n == 0) {
        out.append(kReplacementChar);
        ++i_;
      } else {
        out.append(s_.substr(i_, n));
        i_ += n;
      }
    }
  }

  static void addMember(Json& object, std::string& key, Json&& v) {
    object[key] = std::move(v);  // a repeated name keeps its last value
  }
  static void addMember(OrderedJson& object, std::string& key, OrderedJson&& v) {
    // Appended past ordered_map's check for a repeated name: every member
    // stays, in document order.
    auto& members = object.get_ref<OrderedJson::object_t&>();
    static_cast<OrderedJson::object_t::Container&>(members).emplace_back(std::move(key),
                                                                        std::move(v));
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string err_;
  std::string rangeErr_;
};

}  // namespace

Result<Json> parseJson(std::string_view text) { return Parser<Json>(text).run(); }

Result<OrderedJson> parseJsonOrdered(std::string_view text) {
  return Parser<OrderedJson>(text).run();
}

}  // namespace hxutil
