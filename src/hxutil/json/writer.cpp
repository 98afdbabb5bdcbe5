/*
 * Encodes JSON values and strings as text. encodeValue walks a Json tree without recursion,
 * writing scalars through encodeScalar and every string and object key through appendJsonString.
 * encodeStringBody does the escaping and runs twice per string: once with a counting sink to get
 * the exact size, then with a raw writer into a buffer of that size plus kJsonWriteSlack, which is
 * trimmed afterwards. formatNumber renders doubles as plain decimals for exponents -4 through 5
 * and in scientific form otherwise. indentJson reflows text that is already encoded, using tabs.
 */
#include <charconv>
#include <cmath>
#include <vector>

#include "hxutil/base64.h"
#include "hxutil/json/value.h"
#include "hxutil/json/internal/scan.h"
#include "hxutil/utf8.h"

namespace hxutil {

namespace {

constexpr char kHex[] = "0123456789abcdef";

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
    case Json::value_t::number_integer:
      // Integers use the same double formatting as floats, so 1000000 is written "1e+06" because
      // its exponent is above 5.
      out.append(formatNumber(static_cast<double>(v.get<int64_t>())));
      return {};
    case Json::value_t::number_unsigned:
      out.append(formatNumber(static_cast<double>(v.get<uint64_t>())));
      return {};
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // NaN and the infinities have no JSON form, so the error names which one it got; negative
      // infinity gives "-Inf".
      if (!std::isfinite(d)) {
        return Error::msg(std::string("json: unsupported value: ") +
                          (std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"));
      }
      out.append(formatNumber(d));
      return {};
    }
    // Binary values are written as a quoted base64 string.
    case Json::value_t::binary:
      out.push_back('"');
      out.append(base64Encode(std::string_view(
          reinterpret_cast<const char*>(v.get_binary().data()), v.get_binary().size())));
      out.push_back('"');
      return {};
    // Containers are not scalars, and discarded values cannot be written; all of them end in the
    // generic error below.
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
  struct Open {
    const Json* value;
    Json::const_iterator next;
    bool first;
  };
  std::vector<Open> open;
  const Json* v = &root;
  while (v != nullptr) {
    if (v->is_array() || v->is_object()) {
      out.push_back(v->is_array() ? '[' : '{');
      // The container stays open with its iterator at its first member; the loop below writes each
      // member in turn.
      open.push_back(Open{v, v->cbegin(), true});
    } else if (Error err = encodeScalar(out, *v)) {
      return err;
    }
    // The next value to write, closing every container that is done.
    v = nullptr;
    while (!open.empty()) {
      Open& top = open.back();
      // An exhausted container is closed and popped, and the loop goes on with its parent, so
      // several closers can be written in a row.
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
      // The iterator advances before the loop is left, because the child may push onto `open` and
      // move the entry that `top` refers to.
      v = &*top.next;
      ++top.next;
      break;
    }
  }
  return {};
}

}  // namespace

namespace {

// The contents of a JSON string literal for `s`, passed to `sink` (a
// jsonscan::RawWriter or Counter): once to count the size, once to write.
template <class Sink>
void encodeStringBody(std::string_view s, Sink& sink) {
  using namespace jsonscan;
  const char* const base = s.data();
  const char* const end = base + s.size();
  const char* p = base;
  for (;;) {
    // Copies the run of bytes that need no escaping and stops at the first byte in one of the
    // named classes.
    p = copyToStop<kQuoteBackslashControl | kNonAscii | kHtml>(p, end, sink);
    if (p == end) return;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const size_t n = validUtf8SeqLen(s, static_cast<size_t>(p - base));
      if (n == 0) {
        sink.copy("\\ufffd", 6);
        ++p;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
                 (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8) {
        // U+2028 and U+2029 break JavaScript string literals.
        sink.copy(static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p += 3;
      } else {
        sink.copy(p, n);
        p += n;
      }
      continue;
    }
    switch (c) {
      case '"': sink.copy("\\\"", 2); break;
      case '\\': sink.copy("\\\\", 2); break;
      case '\n': sink.copy("\\n", 2); break;
      case '\r': sink.copy("\\r", 2); break;
      case '\t': sink.copy("\\t", 2); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        sink.copy(esc, 6);
      }
    }
    ++p;
  }
}

}  // namespace

// Buffers sized here with kJsonWriteSlack are filled by jsonscan's writer, which counts on
// jsonscan::kWriteSlack spare bytes, so the two values must agree.
static_assert(kJsonWriteSlack == jsonscan::kWriteSlack);

size_t jsonStringSize(std::string_view s) {
  jsonscan::Counter count;
  encodeStringBody(s, count);
  // Two more bytes are counted for the quotes that writeJsonString adds.
  return count.n + 2;
}

char* writeJsonString(char* out, std::string_view s) {
  jsonscan::RawWriter w{out};
  w.byte('"');
  encodeStringBody(s, w);
  w.byte('"');
  return w.o;
}

void appendJsonString(std::string& out, std::string_view s) {
  const size_t at = out.size();
  const size_t n = jsonStringSize(s);
  // The string grows by the exact size plus the slack so the writer has room, and is then cut back
  // to at + n.
  out.resize(at + n + kJsonWriteSlack);
  writeJsonString(out.data() + at, s);
  out.resize(at + n);
}

std::string jsonString(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

std::string encodeStringList(const std::vector<std::string>& list) {
  // Two brackets plus one comma between each pair of elements. An empty list gives 2, which is
  // "[]"; three elements give 2 + 2.
  size_t size = 2 + (list.empty() ? 0 : list.size() - 1);
  for (const std::string& e : list) size += jsonStringSize(e);
  std::string out(size + kJsonWriteSlack, '\0');
  char* o = out.data();
  *o++ = '[';
  for (size_t k = 0; k < list.size(); ++k) {
    if (k) *o++ = ',';
    o = writeJsonString(o, list[k]);
  }
  *o = ']';
  out.resize(size);
  return out;
}

Result<std::string> encodeJson(const Json& value) {
  Result<std::string> out;
  if (Error err = encodeValue(out.value, value)) {
    out.err = err;
    // On an error the partial text is dropped, so a failed encode returns an empty string with err
    // set.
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
  // Infinities and NaN come out of to_chars as words with no 'e', so they are returned unchanged.
  if (epos == std::string_view::npos) return std::string(sci);  // not finite
  int exp = 0;
  // The '+' is skipped because from_chars does not accept a leading plus; a '-' is parsed with the
  // digits.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // Values outside this range stay scientific: 1234567 has exponent 6 and stays "1.234567e+06".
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
  // For -1.2345e+03, digits is "12345" and intLen is 4, which gives "-1234.5"; for 1.2e+02, intLen
  // 3 pads "12" to "120".
  if (exp >= 0) {
    size_t intLen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out.append(digits).append(intLen - digits.size(), '0');
    } else {
      out.append(digits, 0, intLen).push_back('.');
      out.append(digits, intLen);
    }
  } else {
    // For 1.5e-03, this writes "0.", then two zeros, then "15", giving "0.0015".
    out.append("0.").append(static_cast<size_t>(-exp - 1), '0').append(digits);
  }
  return out;
}

std::string indentJson(std::string_view json) {
  std::string out;
  out.reserve(json.size() + json.size() / 4);
  int depth = 0;
  auto newline = [&](int d) {
    out.push_back('\n');
    // Depth is clamped at zero, so a stray closer adds no negative indent.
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
      // Empty containers stay on one line as "[]" or "{}", even when there was white space between
      // the brackets.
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

}  // namespace hxutil
