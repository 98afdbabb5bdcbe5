// Decoding a list of strings without building a JSON value: the reader's
// grammar and error texts, checked in one pass over the text, with the
// kept elements decoded straight into their strings. Large context files go
// through here; the generic reader would copy every string twice and grow
// each one a run at a time.
#include <string>
#include <vector>

#include "hxutil/json/json.h"
#include "hxutil/json/internal/cursor.h"
#include "hxutil/large_buffers.h"

namespace hxutil {

namespace {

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

// The same walk as the generic reader, with a stack of open containers and
// the same error at the same byte, but values are only classified: the top
// one and the elements of a top-level array.
class ListScanner : jsonscan::Cursor {
 public:
  ListScanner(std::string_view text, size_t keep, bool firstInPlace = false)
      : Cursor(text), keep_(keep), firstInPlace_(firstInPlace) {}

  Error runFirst(FirstString& out) {
    std::vector<std::string> list;
    if (Error err = run(list)) return err;
    out = FirstString{};
    if (list.empty()) return {};
    out.found = true;
    if (firstAt_ != kNone) {
      out.inText = true;
      out.at = firstAt_;
      out.size = firstSize_;
    } else {
      out.decoded = std::move(list.front());
    }
    return {};
  }

  Error run(std::vector<std::string>& out) {
    skipWs();
    const bool read = parseValue();
    if (Error err = finish(read)) return err;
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
    // Per open container, 1 for an object: a string, so that the few
    // levels of a context file fit in it without an allocation.
    std::string open;
    for (;;) {
      if (atEnd()) return eof();
      const unsigned char c = cur();
      const bool inArray = !open.empty() && open.back() == 0;
      if (c == '[' || c == '{') {
        const bool isObject = c == '{';
        noteValue(open.size(), inArray, isObject ? Kind::Object : Kind::Array);
        const Next next = Cursor::open(isObject, open.size());
        if (next == Next::Fail) return false;
        if (next == Next::Value) {
          open.push_back(isObject ? char{1} : char{0});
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
        const Next next = afterElement(isObject);
        if (next == Next::Fail) return false;
        if (next == Next::Value) {
          if (isObject && !parseMemberName()) return false;
          break;
        }
        open.pop_back();
      }
    }
  }

  bool parseMemberName() {
    jsonscan::SkipSink skip;
    return memberNameStart() && scanString(skip) && memberNameEnd();
  }

  bool parseScalar(size_t depth, bool inArray) {
    switch (cur()) {
      case '"': {
        if (!noteValue(depth, inArray, Kind::String)) {
          jsonscan::SkipSink skip;
          return scanString(skip);
        }
        // Counted first, so the string is allocated once at its size.
        const size_t start = i_;
        jsonscan::CountSink count;
        if (!scanString(count)) return false;
        std::string& dest = list_.emplace_back();
        // Without an escape the only change decoding makes is U+FFFD for a
        // byte of invalid UTF-8, which always lengthens the text: a text of
        // unchanged length is copied as it is.
        const std::string_view raw = s_.substr(start + 1, i_ - start - 2);
        if (firstInPlace_ && list_.size() == 1 && !count.escaped && raw.size() == count.n) {
          firstAt_ = start + 1;
          firstSize_ = count.n;
          return true;
        }
        dest = takeLargeBuffer(count.n + jsonscan::kWriteSlack);
        if (!count.escaped && raw.size() == count.n) {
          dest.assign(raw);
          return true;
        }
        i_ = start;
        dest.resize(count.n + jsonscan::kWriteSlack);
        jsonscan::WriteSink write{{dest.data()}};
        scanString(write);
        dest.resize(count.n);
        return true;
      }
      case 't':
        noteValue(depth, inArray, Kind::Bool);
        return scanLiteral("true");
      case 'f':
        noteValue(depth, inArray, Kind::Bool);
        return scanLiteral("false");
      case 'n':
        noteValue(depth, inArray, Kind::Null);
        return scanLiteral("null");
      default:
        if (cur() == '-' || (cur() >= '0' && cur() <= '9')) {
          noteValue(depth, inArray, Kind::Number);
          double ignored;
          return scanNumber(ignored);
        }
        return badChar("looking for beginning of value");
    }
  }

  static constexpr size_t kNone = static_cast<size_t>(-1);

  size_t keep_;
  // The first element, when the text holds it unchanged, is only located.
  bool firstInPlace_;
  size_t firstAt_ = kNone;
  size_t firstSize_ = 0;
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

Error decodeFirstString(std::string_view text, FirstString& out) {
  return ListScanner(text, 1, true).runFirst(out);
}

}  // namespace hxutil
