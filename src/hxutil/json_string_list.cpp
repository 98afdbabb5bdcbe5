// Decoding a list of strings without building a JSON value: the reader's
// grammar and error texts, checked in one pass over the text, with the
// kept elements decoded straight into their strings. Large context files go
// through here; the generic reader would copy every string twice and grow
// each one a run at a time.
#include <cmath>
#include <cstdlib>
#include <vector>

#include "hxutil/json.h"
#include "hxutil/json_scan.h"
#include "hxutil/utf8.h"

namespace hxutil {

namespace {

using jsonscan::kMaxDepth;
using jsonscan::quoteChar;

enum class Kind { String, Number, Bool, Array, Object, Null };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::String: return "string";
    case Kind::Number: return "number";
    case Kind::Bool: return "bool";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    case Kind::Null: return "null";
  }
  return "null";
}

size_t utf8Size(uint32_t r) { return r < 0x80 ? 1 : r < 0x800 ? 2 : r < 0x10000 ? 3 : 4; }

// Where a string's decoded bytes go: nowhere (a check), into a count (the
// size to allocate) or into the destination.
struct SkipSink {
  static constexpr bool kDecodes = false;
  void copy(const char*, size_t) {}
  void byte(char) {}
  void codePoint(uint32_t) {}
};

struct CountSink : jsonscan::Counter {
  static constexpr bool kDecodes = true;
  void codePoint(uint32_t r) { n += utf8Size(r); }
};

struct WriteSink : jsonscan::RawWriter {
  static constexpr bool kDecodes = true;
  void codePoint(uint32_t r) {
    if (r < 0x80) {
      byte(static_cast<char>(r));
    } else if (r < 0x800) {
      byte(static_cast<char>(0xC0 | r >> 6));
      byte(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
      byte(static_cast<char>(0xE0 | r >> 12));
      byte(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
      byte(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
      byte(static_cast<char>(0xF0 | r >> 18));
      byte(static_cast<char>(0x80 | (r >> 12 & 0x3F)));
      byte(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
      byte(static_cast<char>(0x80 | (r & 0x3F)));
    }
  }
};

// The same walk as the generic reader, with a stack of open containers and
// the same error at the same byte, but values are only classified: the top
// one and the elements of a top-level array.
class ListScanner {
 public:
  ListScanner(std::string_view text, size_t keep) : s_(text), keep_(keep) {}

  Error run(std::vector<std::string>& out) {
    skipWs();
    if (!parseValue()) return Error::msg(err_);
    skipWs();
    if (i_ < s_.size()) {
      return Error::msg("invalid character " + quoteChar(cur()) + " after top-level value");
    }
    if (!rangeErr_.empty()) return Error::msg(rangeErr_);
    if (top_ == Kind::Null) {
      out.clear();
      return {};
    }
    if (top_ != Kind::Array) return typeError(top_, "[]string");
    if (hasBadElement_) return typeError(badElement_, "string");
    out = std::move(list_);
    return {};
  }

 private:
  static Error typeError(Kind k, const char* type) {
    return Error::msg(std::string("json: cannot unmarshal ") + kindName(k) +
                      " into Go value of type " + type);
  }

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

  // Records a value that starts at depth `depth` (0: the top value; 1 in a
  // top-level array: an element). Says whether it is a string to decode.
  bool noteValue(size_t depth, bool inArray, Kind kind) {
    if (depth == 0) {
      top_ = kind;
      return false;
    }
    if (depth != 1 || !inArray || top_ != Kind::Array) return false;
    const bool kept = elements_++ < keep_;
    if (kind == Kind::String) return kept;
    if (kind == Kind::Null) {
      if (kept) list_.emplace_back();
    } else if (!hasBadElement_) {
      hasBadElement_ = true;
      badElement_ = kind;
    }
    return false;
  }

  bool parseValue() {
    std::vector<char> open;  // per open container: 1 for an object
    for (;;) {
      if (atEnd()) return eof();
      const unsigned char c = cur();
      const bool inArray = !open.empty() && open.back() == 0;
      if (c == '[' || c == '{') {
        if (open.size() + 1 > static_cast<size_t>(kMaxDepth)) return fail("exceeded max depth");
        const bool isObject = c == '{';
        noteValue(open.size(), inArray, isObject ? Kind::Object : Kind::Array);
        ++i_;
        skipWs();
        if (atEnd()) return eof();
        if (cur() == (isObject ? '}' : ']')) {
          ++i_;
        } else {
          open.push_back(isObject ? 1 : 0);
          if (isObject && !parseMemberName()) return false;
          continue;
        }
      } else if (!parseScalar(open.size(), inArray)) {
        return false;
      }
      // A complete value: close every container that ends here.
      for (;;) {
        if (open.empty()) return true;
        const bool isObject = open.back() != 0;
        skipWs();
        if (atEnd()) return eof();
        if (cur() == ',') {
          ++i_;
          skipWs();
          if (isObject && !parseMemberName()) return false;
          break;
        }
        if (cur() == (isObject ? '}' : ']')) {
          ++i_;
          open.pop_back();
          continue;
        }
        return badChar(isObject ? "after object key:value pair" : "after array element");
      }
    }
  }

  bool parseMemberName() {
    if (atEnd()) return eof();
    if (cur() != '"') return badChar("looking for beginning of object key string");
    SkipSink skip;
    if (!scanString(skip)) return false;
    skipWs();
    if (atEnd()) return eof();
    if (cur() != ':') return badChar("after object key");
    ++i_;
    skipWs();
    return true;
  }

  bool parseScalar(size_t depth, bool inArray) {
    switch (cur()) {
      case '"': {
        if (!noteValue(depth, inArray, Kind::String)) {
          SkipSink skip;
          return scanString(skip);
        }
        // Counted first, so the string is allocated once at its size.
        const size_t start = i_;
        CountSink count;
        if (!scanString(count)) return false;
        i_ = start;
        std::string& dest = list_.emplace_back();
        dest.resize(count.n + jsonscan::kWriteSlack);
        WriteSink write{{dest.data()}};
        scanString(write);
        dest.resize(count.n);
        return true;
      }
      case 't':
        noteValue(depth, inArray, Kind::Bool);
        return parseLiteral("true");
      case 'f':
        noteValue(depth, inArray, Kind::Bool);
        return parseLiteral("false");
      case 'n':
        noteValue(depth, inArray, Kind::Null);
        return parseLiteral("null");
      default:
        if (cur() == '-' || (cur() >= '0' && cur() <= '9')) {
          noteValue(depth, inArray, Kind::Number);
          return parseNumber();
        }
        return badChar("looking for beginning of value");
    }
  }

  bool parseLiteral(std::string_view word) {
    ++i_;
    for (size_t k = 1; k < word.size(); ++k, ++i_) {
      if (atEnd()) return eof();
      if (s_[i_] != word[k]) {
        return fail("invalid character " + quoteChar(cur()) + " in literal " + std::string(word) +
                    " (expecting " + quoteChar(static_cast<unsigned char>(word[k])) + ")");
      }
    }
    return true;
  }

  static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

  bool parseNumber() {
    const size_t start = i_;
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
    // Only a number beyond the range of a double is an error, reported
    // after the whole text proved well-formed.
    if (rangeErr_.empty()) {
      std::string lit(s_.substr(start, i_ - start));
      if (std::isinf(std::strtod(lit.c_str(), nullptr))) {
        rangeErr_ = "json: cannot unmarshal number " + lit + " into Go value of type float64";
      }
    }
    return true;
  }

  bool hex4(uint32_t& r) {
    r = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      if (atEnd()) return eof();
      const unsigned char c = cur();
      uint32_t v;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      else return badChar("in \\u hexadecimal character escape");
      r = r << 4 | v;
    }
    return true;
  }

  // One string from its opening quote: plain runs go to the sink whole;
  // escapes and bytes of invalid UTF-8 (each one U+FFFD) one at a time.
  // A check needs no look at UTF-8, which never makes a text invalid.
  template <class Sink>
  bool scanString(Sink& sink) {
    using namespace jsonscan;
    const char* const base = s_.data();
    const char* const end = base + s_.size();
    const char* p = base + i_ + 1;  // past the opening quote
    for (;;) {
      if constexpr (Sink::kDecodes) {
        p = copyToStop<kNonAscii>(p, end, sink);
      } else {
        p = findStop<0>(p, end);
      }
      if (p == end) {
        i_ = s_.size();
        return eof();
      }
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        i_ = static_cast<size_t>(p - base) + 1;
        return true;
      }
      if (c >= 0x80) {
        // No valid sequence holds a quote, backslash or control byte, so
        // none reaches past the string's end.
        const size_t n = validUtf8SeqLen(s_, static_cast<size_t>(p - base));
        if (n != 0) {
          sink.copy(p, n);
          p += n;
        } else {
          sink.copy(kReplacementChar.data(), kReplacementChar.size());
          ++p;
        }
        continue;
      }
      i_ = static_cast<size_t>(p - base);
      if (c < 0x20) return badChar("in string literal");
      if (!scanEscape(sink)) return false;
      p = base + i_;
    }
  }

  // The escape whose backslash is at i_.
  template <class Sink>
  bool scanEscape(Sink& sink) {
    ++i_;
    if (atEnd()) return eof();
    const char e = s_[i_];
    switch (e) {
      case '"': case '\\': case '/': sink.byte(e); ++i_; return true;
      case 'b': sink.byte('\b'); ++i_; return true;
      case 'f': sink.byte('\f'); ++i_; return true;
      case 'n': sink.byte('\n'); ++i_; return true;
      case 'r': sink.byte('\r'); ++i_; return true;
      case 't': sink.byte('\t'); ++i_; return true;
      case 'u': break;
      default: return badChar("in string escape code");
    }
    ++i_;
    uint32_t r;
    if (!hex4(r)) return false;
    if (r >= 0xD800 && r < 0xDC00) {
      // A high surrogate counts only with a low one right after it.
      if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
        const size_t save = i_;
        i_ += 2;
        uint32_t r2;
        if (!hex4(r2)) return false;
        if (r2 >= 0xDC00 && r2 < 0xE000) {
          sink.codePoint(0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
          return true;
        }
        i_ = save;  // the second escape is read on its own
      }
      sink.copy(kReplacementChar.data(), kReplacementChar.size());
      return true;
    }
    if (r >= 0xDC00 && r < 0xE000) {
      sink.copy(kReplacementChar.data(), kReplacementChar.size());
      return true;
    }
    sink.codePoint(r);
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  size_t keep_;
  std::string err_;
  std::string rangeErr_;
  Kind top_ = Kind::Null;
  size_t elements_ = 0;
  bool hasBadElement_ = false;
  Kind badElement_ = Kind::Null;
  std::vector<std::string> list_;
};

}  // namespace

Error decodeStringList(std::string_view text, std::vector<std::string>& out, size_t keep) {
  return ListScanner(text, keep).run(out);
}

}  // namespace hxutil
