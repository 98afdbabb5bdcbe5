// Route patterns, matching and the router.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "hxutil/http/errors.h"
#include "hxutil/http/request.h"

namespace hxutil {

using RouteParams = std::map<std::string, std::string>;
using routeHandler = std::function<AppErrorPtr(ResponseWriter&, Request&, RouteParams&)>;

struct urlRoute {
  std::string method;
  std::unique_ptr<RE2> regex;  // absent for a raw route
  routeHandler handler;
  std::string pattern;
  std::vector<std::string> cnAllow;
  std::vector<std::string> cnDeny;
  // The same expression read byte by byte, searched instead of `regex` for a
  // path that is not valid UTF-8 (so such bytes still count as characters).
  std::unique_ptr<RE2> byteRegex;
  // The pattern is plain text (no expression syntax, no parameter): the
  // search reduces to comparing with the pattern, with an optional "/".
  bool literal = false;
  // A pattern of plain text and parameters, each parameter followed by "/"
  // or by the pattern's end: every parameter then takes the whole run up
  // to the next "/", "#" or "?", so the search is a walk along the path
  // with the same result. Empty otherwise.
  struct Piece {
    bool param = false;
    std::string text;  // the plain text, or the parameter's name
  };
  std::vector<Piece> pieces = {};

  // Whether the route serves `method` and its expression matches the whole
  // decoded `path`; the parameters when it does.
  std::pair<bool, RouteParams> Match(const std::string& method, const std::string& path) const;
  bool MatchMethod(const std::string& m) const;
  std::pair<bool, RouteParams> walk(const std::string& path) const;
  bool verifyCN(const std::string& commonName) const;
};

// Translates a pattern into its route expression text ("/:id" -> "/(?P<id>[^/#?]+)\/?").
std::string routeExpression(const std::string& pattern);
// Builds a route; a pattern that does not compile ends the process.
std::unique_ptr<urlRoute> newRoute(std::string method, std::string pattern, routeHandler handler);

}  // namespace hxutil
