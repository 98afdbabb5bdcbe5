// JSON writer and reader rules of the service's wire and file formats.
//
// Writer: compact; object keys in byte order; strings escaped with
// <, >, & as \u003c \u003e \u0026, U+2028/9 as \u2028 \u2029, other control
// bytes as \u00xx (lower case) except \n \r \t, each invalid UTF-8 byte as
// \ufffd; numbers in the shortest round-trip form, plain when the decimal
// exponent lies in [-4, 5], else d.ddde±XX (1e+06, 1e-05).
//
// Reader: exactly one value with optional white space; an empty text fails
// with "unexpected end of JSON input"; each invalid UTF-8 byte inside a
// string becomes U+FFFD; numbers are doubles (one beyond the double range
// fails); a repeated key keeps its last value, except where decoding into a
// destination applies every member in document order.
//
// The value types are only declared here; hxutil/json/value.h defines them
// for the few files that build or read a value tree.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "hxutil/http/request.h"
#include "hxutil/status.h"
#include "hxutil/utf8.h"

namespace hxutil {

using Json = nlohmann::json;

// Appends `s` as a JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view s);
// The size appendJsonString adds for `s`, quotes included.
size_t jsonStringSize(std::string_view s);
// Writes the literal of `s` at `out`, which has room for jsonStringSize(s)
// bytes and kJsonWriteSlack more (written over, then not counted); returns
// the end of the literal. For encoders that size their output once.
inline constexpr size_t kJsonWriteSlack = 16;
char* writeJsonString(char* out, std::string_view s);
std::string jsonString(std::string_view s);
// Compact array of strings: ["a","b"]; [] when empty.
std::string encodeStringList(const std::vector<std::string>& list);
// Compact encoding of a generic value. Fails for NaN and infinities
// ("json: unsupported value: NaN").
Result<std::string> encodeJson(const Json& value);
// Formats a double the way encodeJson writes numbers.
std::string formatNumber(double d);
// Re-indents valid compact or spaced JSON with an empty prefix and one tab
// per level; empty arrays and objects stay "[]" and "{}".
std::string indentJson(std::string_view json);

// Parses one complete JSON text.
Result<Json> parseJson(std::string_view text);

// Decodes one complete JSON text as a list of strings, with the outcome of
// parseJson and StringListTarget together (null: the empty list; a null
// element: ""; the same error for the same text), but builds no value: only
// the first `keep` elements are decoded, each straight into its string, and
// the rest are only checked. `out` is replaced only on success.
Error decodeStringList(std::string_view text, std::vector<std::string>& out,
                       size_t keep = static_cast<size_t>(-1));

// The first element of a list that decodeStringList accepts, for a caller
// that needs no other: where the text holds it unchanged, `at` and `size`
// locate it there and nothing is copied; else `decoded` holds it. `found`
// is false for null and the empty list.
struct FirstString {
  bool found = false;
  bool inText = false;
  size_t at = 0;
  size_t size = 0;
  std::string decoded;
};
Error decodeFirstString(std::string_view text, FirstString& out);

// A parsed value whose objects keep every member in document order,
// repeated names included: what decoding into a destination reads. Read the
// members by iterating; find() and operator[] see only the first of a name.
using OrderedJson = nlohmann::ordered_json;
// Parses like parseJson, keeping every member of every object.
Result<OrderedJson> parseJsonOrdered(std::string_view text);

// The kind of a value as decoding errors name it: "string", "number",
// "bool", "array", "object" or "null".
const char* jsonKindName(const OrderedJson& v);

// A destination of decoding. JSON null leaves the destination unchanged;
// a value of the wrong kind is an error.
class JsonTarget {
 public:
  virtual ~JsonTarget() = default;
  virtual Error assignFrom(const OrderedJson& value) = 0;
};

// A JSON string into a text.
class StringTarget : public JsonTarget {
 public:
  explicit StringTarget(std::string& dest) : dest_(dest) {}
  Error assignFrom(const OrderedJson& value) override;

 private:
  std::string& dest_;
};

// A list of strings (null leaves it unchanged, a null element is "").
class StringListTarget : public JsonTarget {
 public:
  explicit StringListTarget(std::vector<std::string>& dest) : dest_(dest) {}
  Error assignFrom(const OrderedJson& value) override;
  // The same from a value parseJson gave.
  Error assignFrom(const Json& value);

 private:
  std::vector<std::string>& dest_;
};

// A record: named fields, each filled from the object member that names it.
// Field names are ASCII.
class RecordTarget : public JsonTarget {
 public:
  // Stores a member's value (never null) in its field, or says why it does
  // not fit.
  using Setter = std::function<Error(const OrderedJson& value)>;

  explicit RecordTarget(std::string typeName) : typeName_(std::move(typeName)) {}
  RecordTarget& text(std::string name, std::string& dest);
  // Bytes given as standard Base64 text.
  RecordTarget& bytes(std::string name, std::string& dest);
  RecordTarget& field(std::string name, Setter set);

  // null leaves every field unchanged; an object has its members applied;
  // any other value is an error naming the record's type.
  Error assignFrom(const OrderedJson& value) override;
  // Applies the members of `object` in document order. A member sets the
  // field whose name it matches exactly, else the one it matches without
  // regard to case (ASCII letters, and U+017F and U+212A as the s and k they
  // fold to); a later member overwrites an earlier one; null leaves the
  // field unchanged; a member that names no field is ignored. The first
  // member whose value does not fit its field ends the decoding with that
  // error, whatever follows it.
  Error assignMembers(const OrderedJson& object) const;

 private:
  struct Field {
    std::string name;
    Setter set;
  };
  const Field* find(std::string_view member) const;

  std::string typeName_;
  std::vector<Field> fields_;
};

// Reads the stream to its end (closing it whatever the outcome) and
// decodes one JSON text into `obj`. Errors come back unchanged.
Error ParseBodyJsonObj(BodyReader& reader, JsonTarget& obj, size_t limit = kMaxJsonBody);
Error ParseJsonObj(Request& req, JsonTarget& obj);

}  // namespace hxutil
