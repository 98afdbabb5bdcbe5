#include <vector>

#include "hxutil/json/value.h"
#include "hxutil/json/internal/cursor.h"

namespace hxutil {

namespace {

// One parse of a complete text into J: Json, whose objects keep the last
// value of a repeated name, or OrderedJson, whose objects keep every member
// in document order.
template <class J>
class Parser : jsonscan::Cursor {
 public:
  explicit Parser(std::string_view text) : Cursor(text) {}

  Result<J> run() {
    Result<J> out;
    skipWs();
    const bool read = parseValue(out.value);
    out.err = finish(read);
    if (out.err) out.value = J();
    return out;
  }

 private:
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
        const bool isObject = c == '{';
        const Next next = Cursor::open(isObject, open.size());
        if (next == Next::Fail) return false;
        if (next == Next::Close) {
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
        const Next next = afterElement(top.isObject);
        if (next == Next::Fail) return false;
        if (next == Next::Value) {
          if (top.isObject) {
            top.key.clear();
            if (!parseMemberName(top.key)) return false;
          }
          break;
        }
        v = std::move(top.value);
        open.pop_back();
      }
    }
  }

  // A member name, its colon and the white space after it.
  bool parseMemberName(std::string& key) {
    return memberNameStart() && parseString(key) && memberNameEnd();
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
        if (cur() == '-' || (cur() >= '0' && cur() <= '9')) {
          double d;
          if (!scanNumber(d)) return false;
          out = d;
          return true;
        }
        return badChar("looking for beginning of value");
    }
  }

  bool parseLiteral(std::string_view word, J& out, J value) {
    if (!scanLiteral(word)) return false;
    out = std::move(value);
    return true;
  }

  // An upper bound of the decoded size of the string whose opening quote
  // is at i_: every raw byte yields at most three (an invalid byte becomes
  // U+FFFD), so the text is allocated once and never regrows. No freed
  // partial copy is left behind, which matters for key texts.
  size_t decodedBound() const {
    size_t n = 0;
    size_t high = 0;
    for (size_t k = i_ + 1; k < s_.size(); ++k, ++n) {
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

  // The string at i_, in place of what `out` held.
  bool parseString(std::string& out) {
    out.resize(decodedBound() + jsonscan::kWriteSlack);
    jsonscan::WriteSink write{{out.data()}};
    if (!scanString(write)) return false;
    out.resize(static_cast<size_t>(write.o - out.data()));
    return true;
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
};

}  // namespace

Result<Json> parseJson(std::string_view text) { return Parser<Json>(text).run(); }

Result<OrderedJson> parseJsonOrdered(std::string_view text) {
  return Parser<OrderedJson>(text).run();
}

}  // namespace hxutil
