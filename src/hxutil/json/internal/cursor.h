// The grammar the JSON readers share: a position in the text, with white
// space, literals, numbers, strings and the punctuation of arrays and
// objects read at it, each fault failing with the reader's error text.
// A reader derives from Cursor and keeps its own stack of open containers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "hxutil/json/internal/scan.h"
#include "hxutil/status.h"
#include "hxutil/utf8.h"

namespace hxutil::jsonscan {

// The deepest nesting of arrays and objects the readers accept.
inline constexpr int kMaxDepth = 10000;

// The character of a reader's error text, quoted: 'x', '\\'', '"', '\\n', '\\x01'.
std::string quoteChar(unsigned char c);

// Where scanString puts a string's decoded bytes. A sink with kDecodes
// false is only told nothing: the string is checked, not decoded.
struct SkipSink {
  static constexpr bool kDecodes = false;
  void copy(const char*, size_t) {}
  void byte(char) {}
  void codePoint(uint32_t) {}
};

// Counts the decoded size, to allocate a string once, and notes whether a
// backslash escape was decoded (only escapes reach byte and codePoint).
struct CountSink : Counter {
  static constexpr bool kDecodes = true;
  bool escaped = false;
  void byte(char) {
    ++n;
    escaped = true;
  }
  void codePoint(uint32_t r) {
    n += utf8Width(r);
    escaped = true;
  }
};

// Writes into a buffer with room for the decoded size and kWriteSlack more.
struct WriteSink : RawWriter {
  static constexpr bool kDecodes = true;
  void codePoint(uint32_t r) { o += encodeUtf8(o, r); }
};

class Cursor {
 protected:
  explicit Cursor(std::string_view text) : s_(text) {}

  unsigned char cur() const { return static_cast<unsigned char>(s_[i_]); }
  bool atEnd() const { return i_ >= s_.size(); }
  void skipWs() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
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

  // The outcome once the top value is read: its error, else the fault of
  // anything but white space after it, else that of a number beyond the
  // range of a double (reported only for an otherwise well-formed text).
  Error finish(bool valueRead);

  // What follows a value or an opening bracket.
  enum class Next { Fail, Value, Close };
  // The '[' or '{' at i_ and the white space after it: Close (and past it)
  // when the container is empty, else Value. `depth` counts the containers
  // already open.
  Next open(bool isObject, size_t depth);
  // After a value inside a container: Value past a comma and white space,
  // or Close past the container's end.
  Next afterElement(bool inObject);
  // A member name's opening quote must be at i_.
  bool memberNameStart();
  // The colon after a member name, with the white space around it.
  bool memberNameEnd();

  // The literal `word` ("true", "false", "null") whose first byte is at i_.
  bool scanLiteral(std::string_view word);
  // The number whose first byte ('-' or a digit) is at i_, and its value;
  // one beyond the range of a double reads as 0 and sets rangeErr_ (the
  // first such number only).
  bool scanNumber(double& value);

  // One string from its opening quote at i_: plain runs go to the sink
  // whole; escapes and bytes of invalid UTF-8 (each one U+FFFD) one at a
  // time. A check needs no look at UTF-8, which never makes a text invalid.
  template <class Sink>
  bool scanString(Sink& sink) {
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
        const bool valid = n != 0;
        sink.copy(valid ? p : kReplacementChar.data(), valid ? n : kReplacementChar.size());
        p += valid ? n : 1;
        continue;
      }
      i_ = static_cast<size_t>(p - base);
      if (c < 0x20) return badChar("in string literal");
      if (!scanEscape(sink)) return false;
      p = base + i_;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string err_;
  std::string rangeErr_;

 private:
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

  // The \u escape whose 'u' is at i_: a code point, a surrogate pair, or
  // U+FFFD for a surrogate on its own.
  bool unicodeEscape(uint32_t& r) {
    constexpr uint32_t kReplacement = 0xFFFD;
    ++i_;
    if (!hex4(r)) return false;
    if (r >= 0xD800 && r < 0xDC00) {
      // A high surrogate counts only with a low one right after it.
      if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
        const size_t save = i_;
        i_ += 2;
        uint32_t r2;
        if (!hex4(r2)) return false;
        if (r2 >= 0xDC00 && r2 < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
          return true;
        }
        i_ = save;  // the second escape is read on its own
      }
      r = kReplacement;
    } else if (r >= 0xDC00 && r < 0xE000) {
      r = kReplacement;
    }
    return true;
  }

  // The escape whose backslash is at i_.
  template <class Sink>
  bool scanEscape(Sink& sink) {
    ++i_;
    if (atEnd()) return eof();
    const char e = s_[i_];
    switch (e) {
      case '"': case '\\': case '/': sink.byte(e); break;
      case 'b': sink.byte('\b'); break;
      case 'f': sink.byte('\f'); break;
      case 'n': sink.byte('\n'); break;
      case 'r': sink.byte('\r'); break;
      case 't': sink.byte('\t'); break;
      case 'u': {
        uint32_t r;
        if (!unicodeEscape(r)) return false;
        sink.codePoint(r);
        return true;
      }
      default: return badChar("in string escape code");
    }
    ++i_;
    return true;
  }
};

}  // namespace hxutil::jsonscan
