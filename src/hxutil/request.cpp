/*
 * Keeps HTTP header fields as name/value pairs in insertion order, matched by name without regard
 * to case through a linear scan. get returns the first match, and set drops every match before
 * appending one new field at the end. readAll drains a body reader in 64 KiB chunks into one
 * string, failing once the size limit is passed.
 */
#include "hxutil/request.h"

#include <strings.h>

namespace hxutil {

namespace {
bool sameName(std::string_view a, std::string_view b) {
  // Lengths are compared first, so strncasecmp never reads past the shorter name.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (sameName(k, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (sameName(f.first, name)) return true;
  }
  return false;
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

Result<std::string> readAll(BodyReader& body, size_t limit) {
  Result<std::string> out;
  char buf[64 * 1024];
  for (;;) {
    auto [n, err] = body.read(buf, sizeof buf);
    if (err) {
      out.err = err;
      out.value.clear();
      return out;
    }
    if (n == 0) return out;
    // The test comes before appending: with limit 100000, a second 65536-byte read makes 131072
    // and fails with nothing added. The value is cleared, so no partial body is returned.
    if (out.value.size() + n > limit || body.consumed() > limit) {
      out.err = Error::msg("http: request body too large");
      out.value.clear();
      return out;
    }
    out.value.append(buf, n);
  }
}

}  // namespace hxutil
