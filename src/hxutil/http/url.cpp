/*
 * Percent-encoding for request paths: unescapePath decodes a target, escapePath and escapedPath
 * give the text used in log lines and redirects, and cleanRequestPath gives the multiplexer's
 * redirect target; shouldEscape is the one table escaping and validation share.
 */
#include "hxutil/http/url.h"

#include "hxutil/paths.h"
#include "hxutil/http/request.h"

namespace hxutil {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a byte must be escaped in a path.
bool shouldEscape(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return false;
    default:
      return true;  // '?' included
  }
}

}  // namespace

Result<std::string> unescapePath(std::string_view s) {
  Result<std::string> out;
  out.value.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.value.push_back(s[i]);
      continue;
    }
    // A missing digit near the end counts as invalid, and the message shows at most three bytes,
    // e.g. "%4" at the end.
    int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      std::string_view bad = s.substr(i, 3);
      out.value.clear();
      out.err = Error::msg("invalid URL escape \"" + std::string(bad) + "\"");
      return out;
    }
    // Two digits make one byte, e.g. "%2F" gives '/', so a decoded path can hold a slash that was
    // escaped.
    out.value.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

bool validEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      // These reserved bytes may appear unescaped in a sent path although escapePath would encode
      // them.
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(c)) return false;
    }
  }
  return true;
}

std::string escapePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (shouldEscape(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string escapedPath(std::string_view path, std::string_view raw) {
  if (!raw.empty() && validEncodedPath(raw)) {
    auto [decoded, err] = unescapePath(raw);
    // Keeps the client's spelling when it decodes to the same path, e.g. raw "/a%2Fb" for path
    // "/a/b" is returned as is.
    if (!err && decoded == path) return std::string(raw);
  }
  return escapePath(path);
}

std::string cleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p.front() != '/') {
    rooted = "/";
    rooted.append(p);
    p = rooted;
  }
  std::string np = cleanPath(p);
  // A trailing "/" on the input is appended unless the result is the root, which would otherwise
  // become "//".
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

std::string Request::urlText() const {
  std::string out = urlPrefix;
  out += escapedPath(path, rawPath);
  // hasQuery decides, not rawQuery, so a bare "?" with an empty query is kept.
  if (hasQuery) {
    out.push_back('?');
    out += rawQuery;
  }
  return out;
}

}  // namespace hxutil
