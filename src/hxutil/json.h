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
// fails); a repeated key keeps its last value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hxutil/request.h"
#include "hxutil/status.h"

namespace hxutil {

using Json = nlohmann::json;

// Appends `s` as a JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view s);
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

// Replaces each byte that is not part of a valid UTF-8 sequence with U+FFFD.
std::string toValidUtf8(std::string_view s);

// Parses one complete JSON text.
Result<Json> parseJson(std::string_view text);

// A destination of decoding. JSON null leaves the destination unchanged;
// a value of the wrong kind is an error.
class JsonTarget {
 public:
  virtual ~JsonTarget() = default;
  virtual Error assignFrom(const Json& value) = 0;
};

// A JSON string into a text.
class StringTarget : public JsonTarget {
 public:
  explicit StringTarget(std::string& dest) : dest_(dest) {}
  Error assignFrom(const Json& value) override;

 private:
  std::string& dest_;
};

// A list of strings (null leaves it unchanged).
class StringListTarget : public JsonTarget {
 public:
  explicit StringListTarget(std::vector<std::string>& dest) : dest_(dest) {}
  Error assignFrom(const Json& value) override;

 private:
  std::vector<std::string>& dest_;
};

// A record: members matched to fields without regard to case (an exact
// match wins over a case-folded one); other members ignored.
class RecordTarget : public JsonTarget {
 public:
  explicit RecordTarget(std::string typeName) : typeName_(std::move(typeName)) {}
  RecordTarget& text(std::string name, std::string& dest);
  // Bytes given as standard Base64 text.
  RecordTarget& bytes(std::string name, std::string& dest);
  Error assignFrom(const Json& value) override;

 private:
  struct Field {
    std::string name;
    bool isBytes;
    std::string* dest;
  };
  std::string typeName_;
  std::vector<Field> fields_;
};

// Reads the stream to its end (closing it whatever the outcome) and
// decodes one JSON text into `obj`. Errors come back unchanged.
Error ParseBodyJsonObj(BodyReader& reader, JsonTarget& obj, size_t limit = kMaxJsonBody);
Error ParseJsonObj(Request& req, JsonTarget& obj);

}  // namespace hxutil
