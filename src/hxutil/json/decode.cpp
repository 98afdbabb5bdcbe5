/*
 * Decodes a parsed, order-keeping JSON value into destinations: a string, a list of strings, or a
 * record of named fields. ParseBodyJsonObj reads a stream to its end under a size limit, parses it
 * with parseJsonOrdered and hands the value to the target's assignFrom. A RecordTarget looks up
 * each member by exact name, then by case folding, and calls that field's setter. A null value or
 * member leaves its destination unchanged.
 */
#include <openssl/crypto.h>

#include "hxutil/base64.h"
#include "hxutil/json/value.h"

namespace hxutil {

namespace {

// Any type not named in the switch counts as a number, including the integer and floating kinds.
template <class J>
const char* kindName(const J& v) {
  switch (v.type()) {
    case J::value_t::string: return "string";
    case J::value_t::boolean: return "bool";
    case J::value_t::array: return "array";
    case J::value_t::object: return "object";
    case J::value_t::null: return "null";
    default: return "number";
  }
}

template <class J>
Error typeError(const J& v, std::string_view type) {
  return Error::msg(std::string("json: cannot unmarshal ") + kindName(v) +
                    " into Go value of type " + std::string(type));
}

template <class J>
Error assignStringList(const J& value, std::vector<std::string>& dest) {
  if (value.is_null()) return {};
  if (!value.is_array()) return typeError(value, "[]string");
  std::vector<std::string> list;
  list.reserve(value.size());
  for (const J& e : value) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.template get<std::string>());
    } else {
      return typeError(e, "string");
    }
  }
  dest = std::move(list);
  return {};
}

// The next character of a name, folded for matching: ASCII letters in lower
// case, and the two non-ASCII letters whose case folding reaches an ASCII
// one, U+017F (long s) and U+212A (Kelvin sign), as that letter. Field names
// are ASCII, so no other character can fold onto one of theirs; any other
// byte stands for itself and never equals an ASCII character.
char32_t nextFolded(std::string_view s, size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  }
  if (s.substr(i, 2) == "\xC5\xBF") {
    i += 2;
    return 's';
  }
  if (s.substr(i, 3) == "\xE2\x84\xAA") {
    i += 3;
    return 'k';
  }
  ++i;
  // The 0x100 offset keeps any other byte, such as a lone 0xC5, from equaling an ASCII character.
  return 0x100 + c;
}

bool foldEquals(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (nextFolded(a, i) != nextFolded(b, j)) return false;
  }
  // Both strings must run out together, so "ab" against "a" fails. U+017F, two bytes, against "s"
  // advances i by 2 and j by 1 and matches.
  return i == a.size() && j == b.size();
}

// Closes the stream however the decoding ends.
struct CloseOnExit {
  // Held by reference, so the reader must outlive the guard.
  BodyReader& r;
  ~CloseOnExit() { r.close(); }
};

}  // namespace

const char* jsonKindName(const OrderedJson& v) { return kindName(v); }

Error StringTarget::assignFrom(const OrderedJson& value) {
  if (value.is_null()) return {};
  if (!value.is_string()) return typeError(value, "string");
  dest_ = value.get<std::string>();
  return {};
}

Error StringListTarget::assignFrom(const OrderedJson& value) {
  return assignStringList(value, dest_);
}

Error StringListTarget::assignFrom(const Json& value) { return assignStringList(value, dest_); }

RecordTarget& RecordTarget::text(std::string name, std::string& dest) {
  std::string what = "Go struct field " + typeName_ + "." + name + " of type string";
  // Rejects every non-string, null included. assignMembers drops null members before any setter
  // runs, so null still leaves dest unchanged.
  return field(std::move(name), [&dest, what = std::move(what)](const OrderedJson& v) -> Error {
    if (!v.is_string()) {
      return Error::msg(std::string("json: cannot unmarshal ") + kindName(v) + " into " + what);
    }
    dest = v.get_ref<const std::string&>();
    return {};
  });
}

RecordTarget& RecordTarget::bytes(std::string name, std::string& dest) {
  std::string what = "Go struct field " + typeName_ + "." + name + " of type []uint8";
  return field(std::move(name), [&dest, what = std::move(what)](const OrderedJson& v) -> Error {
    if (!v.is_string()) {
      return Error::msg(std::string("json: cannot unmarshal ") + kindName(v) + " into " + what);
    }
    // A Base64 error returns before dest is touched.
    auto [decoded, err] = base64Decode(v.get_ref<const std::string&>());
    if (err) return err;
    // Byte fields carry keys: a repeated member must not free the earlier
    // value unwiped.
    OPENSSL_cleanse(dest.data(), dest.size());
    dest = std::move(decoded);
    return {};
  });
}

RecordTarget& RecordTarget::field(std::string name, Setter set) {
  fields_.push_back(Field{std::move(name), std::move(set)});
  return *this;
}

// The exact search runs over every field before the folded one. Member "id" therefore picks a
// field "id" even when a field "ID" was added before it.
const RecordTarget::Field* RecordTarget::find(std::string_view member) const {
  for (const Field& f : fields_) {
    if (f.name == member) return &f;
  }
  for (const Field& f : fields_) {
    if (foldEquals(member, f.name)) return &f;
  }
  return nullptr;
}

Error RecordTarget::assignFrom(const OrderedJson& value) {
  if (value.is_null()) return {};
  if (!value.is_object()) return typeError(value, typeName_);
  return assignMembers(value);
}

Error RecordTarget::assignMembers(const OrderedJson& object) const {
  for (auto it = object.begin(); it != object.end(); ++it) {
    const Field* f = find(it.key());
    if (f == nullptr || it.value().is_null()) continue;
    if (Error err = f->set(it.value())) return err;
  }
  return {};
}

Error ParseBodyJsonObj(BodyReader& reader, JsonTarget& obj, size_t limit) {
  // Declared before the read so the stream is closed on every return, including read and parse
  // errors.
  CloseOnExit closer{reader};
  auto [body, readErr] = readAll(reader, limit);
  if (readErr) return readErr;
  auto [value, parseErr] = parseJsonOrdered(body);
  if (parseErr) return parseErr;
  return obj.assignFrom(value);
}

Error ParseJsonObj(Request& req, JsonTarget& obj) {
  // A missing body gives the same error as an empty one.
  if (req.body == nullptr) return Error::msg("unexpected end of JSON input");
  return ParseBodyJsonObj(*req.body, obj);
}

}  // namespace hxutil
