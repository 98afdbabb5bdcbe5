#include "hxutil/http/route.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "hxutil/utf8.h"

namespace hxutil {

namespace {

// Formats of the groups that parameters and wildcards become.
constexpr std::string_view kParamGroupHead = "(?P<";
constexpr std::string_view kParamGroupTail = ">[^/#?]+)";
constexpr std::string_view kWildcardGroupHead = "(?P<_";
constexpr std::string_view kWildcardGroupTail = ">[^#?]*)";

bool isParamChar(char c) {
  switch (c) {
    case '/': case '#': case '?': case '(': case ')': case '.': case '\\':
      return false;
    default:
      return true;
  }
}

// Characters of expression syntax in a pattern's text.
constexpr std::string_view kExpressionSyntax = "\\.+*?()|[]{}^$";

// Where the name of a parameter starting at pattern[i] ends: a ":" followed
// by at least one name character; i itself when none starts there.
size_t paramNameEnd(const std::string& pattern, size_t i) {
  if (pattern[i] != ':' || i + 1 >= pattern.size() || !isParamChar(pattern[i + 1])) return i;
  size_t j = i + 1;
  while (j < pattern.size() && isParamChar(pattern[j])) j++;
  return j;
}

// ":name" -> named group, for every ":" followed by at least one name character.
std::string paramGroup(const std::string& pattern) {
  std::string out;
  out.reserve(pattern.size() + 32);
  size_t i = 0;
  while (i < pattern.size()) {
    if (size_t j = paramNameEnd(pattern, i); j != i) {
      out += kParamGroupHead;
      out.append(pattern, i + 1, j - i - 1);
      out += kParamGroupTail;
      i = j;
    } else {
      out.push_back(pattern[i++]);
    }
  }
  return out;
}

// "**" -> "_1", "_2", ... groups, left to right.
std::string wildcardGroup(const std::string& expr) {
  std::string out;
  out.reserve(expr.size() + 32);
  int counter = 0;
  size_t i = 0;
  while (i < expr.size()) {
    if (expr[i] == '*' && i + 1 < expr.size() && expr[i + 1] == '*') {
      out += kWildcardGroupHead;
      out += std::to_string(++counter);
      out += kWildcardGroupTail;
      i += 2;
    } else {
      out.push_back(expr[i++]);
    }
  }
  return out;
}

// The pieces of a pattern that a walk along the path matches exactly as
// its expression does; none when the pattern needs the expression.
std::vector<urlRoute::Piece> walkablePieces(const std::string& pattern) {
  std::vector<urlRoute::Piece> pieces;
  size_t i = 0;
  while (i < pattern.size()) {
    if (size_t j = paramNameEnd(pattern, i); j != i) {
      // The name must stand as written in the expression's group, and what
      // follows must end the parameter's run.
      for (size_t k = i + 1; k < j; ++k) {
        const char c = pattern[k];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return {};
      }
      if (j < pattern.size() && pattern[j] != '/') return {};
      pieces.push_back({true, pattern.substr(i + 1, j - i - 1)});
      i = j;
      continue;
    }
    size_t j = i;
    while (j < pattern.size() && paramNameEnd(pattern, j) == j) {
      // Expression syntax in the text: only the expression knows.
      const char c = pattern[j];
      if (kExpressionSyntax.find(c) != std::string_view::npos || c == '#') return {};
      ++j;
    }
    pieces.push_back({false, pattern.substr(i, j - i)});
    i = j;
  }
  return pieces;
}

}  // namespace

std::string routeExpression(const std::string& pattern) {
  return wildcardGroup(paramGroup(pattern)) + "\\/?";
}

std::unique_ptr<urlRoute> newRoute(std::string method, std::string pattern, routeHandler handler) {
  std::string expr = routeExpression(pattern);
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(expr, opts);
  if (!re->ok()) {
    // A pattern is fixed in the program: failing to compile it is a bug.
    std::fprintf(stderr, "regexp: Compile(`%s`): error parsing regexp: %s\n", expr.c_str(),
                 re->error().c_str());
    std::fflush(stderr);
    std::exit(1);
  }
  auto route = std::make_unique<urlRoute>();
  route->method = std::move(method);
  route->regex = std::move(re);
  RE2::Options latin1 = opts;
  latin1.set_encoding(RE2::Options::EncodingLatin1);
  auto bytes = std::make_unique<RE2>(expr, latin1);
  if (bytes->ok() && bytes->NumberOfCapturingGroups() == route->regex->NumberOfCapturingGroups()) {
    route->byteRegex = std::move(bytes);
  }
  route->literal = pattern.find_first_of(kExpressionSyntax) == std::string::npos &&
                   pattern.find(':') == std::string::npos;
  // The walk reads bytes, as the byte expression does for a path that is not
  // UTF-8; for one that is, "[^/#?]" takes whole characters over the same bytes.
  if (!route->literal && route->byteRegex) route->pieces = walkablePieces(pattern);
  route->handler = std::move(handler);
  route->pattern = std::move(pattern);
  return route;
}

// Every request tries the routes in turn: lengths decide most pairs
// before any byte is compared.
bool urlRoute::MatchMethod(const std::string& m) const {
  if (m == method) return true;
  if (method.size() == 1 && method[0] == '*') return true;
  return m.size() == 4 && method.size() == 3 && m == "HEAD" && method == "GET";
}

bool urlRoute::Match(const std::string& m, const std::string& path, RouteParams& params) const {
  params.clear();
  if (!MatchMethod(m) || !regex) return false;
  if (literal) {
    // The leftmost match of "<text>\/?" is the whole path exactly for the
    // text itself and the text followed by one "/".
    return path.size() >= pattern.size() && path.compare(0, pattern.size(), pattern) == 0 &&
           (path.size() == pattern.size() ||
            (path.size() == pattern.size() + 1 && path.back() == '/'));
  }
  if (!pieces.empty()) return walk(path, params);
  const RE2* re = regex.get();
  if (byteRegex && !isValidUtf8(path)) re = byteRegex.get();
  int groups = re->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sub(static_cast<size_t>(groups) + 1);
  if (!re->Match(path, 0, path.size(), RE2::UNANCHORED, sub.data(), groups + 1)) return false;
  // Only the leftmost-first match counts, and it must be the whole path.
  if (sub[0].data() != path.data() || sub[0].size() != path.size()) return false;
  // Ascending group index is the order of opening parentheses; a later group
  // of the same name overwrites an earlier one.
  for (const auto& [index, name] : re->CapturingGroupNames()) {
    const auto& piece = sub[static_cast<size_t>(index)];
    params[name] = piece.data() ? std::string(piece.data(), piece.size()) : std::string();
  }
  return true;
}

bool urlRoute::walk(const std::string& path, RouteParams& params) const {
  size_t pos = 0;
  const size_t n = path.size();
  auto fail = [&] {
    params.clear();
    return false;
  };
  for (const Piece& p : pieces) {
    if (!p.param) {
      if (path.compare(pos, p.text.size(), p.text) != 0) return fail();
      pos += p.text.size();
      continue;
    }
    const size_t start = pos;
    while (pos < n && path[pos] != '/' && path[pos] != '#' && path[pos] != '?') ++pos;
    if (pos == start) return fail();
    params[p.text].assign(path, start, pos - start);
  }
  // The expression's closing "\/?".
  if (pos == n || (pos + 1 == n && path[pos] == '/')) return true;
  return fail();
}

bool urlRoute::verifyCN(const std::string& commonName) const {
  if (!cnAllow.empty()) {
    for (const auto& n : cnAllow) {
      if (n == commonName) return true;
    }
    return false;
  }
  for (const auto& n : cnDeny) {
    if (n == commonName) return false;
  }
  return true;
}

}  // namespace hxutil
