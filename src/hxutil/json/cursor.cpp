/*
 * Implements the non-template parts of Cursor: quoting a byte for error texts, the checks after
 * the top value, container punctuation, literals and numbers. Each method advances i_ over what it
 * accepts. On a fault it stores the text in err_ through fail and returns false or Next::Fail. A
 * reader calls open at each '[' or '{', memberNameStart and memberNameEnd around each key, and
 * afterElement after each value, then finish once. finish turns err_ or rangeErr_ into the
 * returned Error.
 */
#include "hxutil/json/internal/cursor.h"

#include <cmath>
#include <cstdlib>

namespace hxutil::jsonscan {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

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

// The value's own error wins over trailing bytes, and trailing bytes win over a range error, so
// "1e400 x" reports the x.
Error Cursor::finish(bool valueRead) {
  if (!valueRead) return Error::msg(err_);
  skipWs();
  if (!atEnd()) {
    return Error::msg("invalid character " + quoteChar(cur()) + " after top-level value");
  }
  if (!rangeErr_.empty()) return Error::msg(rangeErr_);
  return {};
}

Cursor::Next Cursor::open(bool isObject, size_t depth) {
  // depth counts the containers already open, so with kMaxDepth 10000 a depth of 9999 may open the
  // 10000th container and a depth of 10000 fails.
  if (depth + 1 > static_cast<size_t>(kMaxDepth)) {
    fail("exceeded max depth");
    return Next::Fail;
  }
  // Steps past the bracket and white space before looking for the closer, so "[ ]" is read as an
  // empty array.
  ++i_;
  skipWs();
  if (atEnd()) {
    eof();
    return Next::Fail;
  }
  if (cur() == (isObject ? '}' : ']')) {
    ++i_;
    return Next::Close;
  }
  return Next::Value;
}

Cursor::Next Cursor::afterElement(bool inObject) {
  skipWs();
  if (atEnd()) {
    eof();
    return Next::Fail;
  }
  // White space after the comma is skipped here, so the caller finds the next value or key at i_.
  // A trailing comma, as in [1,], then fails in that reader.
  if (cur() == ',') {
    ++i_;
    skipWs();
    return Next::Value;
  }
  if (cur() == (inObject ? '}' : ']')) {
    ++i_;
    return Next::Close;
  }
  badChar(inObject ? "after object key:value pair" : "after array element");
  return Next::Fail;
}

bool Cursor::memberNameStart() {
  if (atEnd()) return eof();
  if (cur() != '"') return badChar("looking for beginning of object key string");
  return true;
}

bool Cursor::memberNameEnd() {
  skipWs();
  if (atEnd()) return eof();
  if (cur() != ':') return badChar("after object key");
  ++i_;
  skipWs();
  return true;
}

// The caller's dispatch already matched word[0], so comparison starts at word[1]. For "nul" at the
// end of the text, k reaches 3 at the end and reports end of input.
bool Cursor::scanLiteral(std::string_view word) {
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

bool Cursor::scanNumber(double& value) {
  const size_t start = i_;
  if (cur() == '-') {
    ++i_;
    if (atEnd()) return eof();
    if (!isDigit(cur())) return badChar("in numeric literal");
  }
  // A leading zero takes no more integer digits: "01" stops after the 0, and finish reports the 1
  // as a character after the top-level value.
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
  const std::string lit(s_.substr(start, i_ - start));
  // strtod rounds correctly, gives HUGE_VAL beyond the range of a double
  // and a (sub)normal or zero below it; the grammar above has already
  // ruled out anything it would read differently.
  value = std::strtod(lit.c_str(), nullptr);
  // 1e400 reads as 0 and the parse goes on, so a later syntax error is still reported first. Only
  // the first such literal is kept in rangeErr_.
  if (std::isinf(value)) {
    if (rangeErr_.empty()) {
      rangeErr_ = "json: cannot unmarshal number " + lit + " into Go value of type float64";
    }
    value = 0;
  }
  return true;
}

}  // namespace hxutil::jsonscan
