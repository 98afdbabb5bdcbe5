// Route patterns, matching and the router.
#pragma once

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <re2/re2.h>

#include "hxutil/http/errors.h"
#include "hxutil/http/request.h"

namespace hxutil {

// The parameters a route's pattern took from a path, by name. A pattern has
// few, so they sit in a short list inside the object: matching a route
// allocates nothing for the first two.
class RouteParams {
 public:
  using value_type = std::pair<std::string, std::string>;
  using Items = boost::container::small_vector<value_type, 2>;
  using iterator = Items::iterator;
  using const_iterator = Items::const_iterator;

  RouteParams() = default;
  // Of names given twice, the first counts.
  RouteParams(std::initializer_list<value_type> items) {
    for (const value_type& item : items) {
      if (find(item.first) == end()) items_.push_back(item);
    }
  }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  void clear() { items_.clear(); }

  iterator find(std::string_view name) {
    return std::find_if(items_.begin(), items_.end(), [&](const value_type& e) { return e.first == name; });
  }
  const_iterator find(std::string_view name) const {
    return std::find_if(items_.begin(), items_.end(), [&](const value_type& e) { return e.first == name; });
  }
  // The value of `name`, added empty when absent.
  std::string& operator[](std::string_view name) {
    if (auto it = find(name); it != end()) return it->second;
    return items_.emplace_back(std::string(name), std::string()).second;
  }

  // The same names with the same values, in any order.
  friend bool operator==(const RouteParams& a, const RouteParams& b) {
    if (a.size() != b.size()) return false;
    for (const value_type& e : a) {
      auto it = b.find(e.first);
      if (it == b.end() || it->second != e.second) return false;
    }
    return true;
  }

 private:
  Items items_;
};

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
  // decoded `path`. `params` then holds the parameters, and is empty
  // otherwise: the router passes one table along its routes, so a route
  // passed over builds and frees nothing.
  bool Match(const std::string& method, const std::string& path, RouteParams& params) const;
  bool MatchMethod(const std::string& m) const;
  bool walk(const std::string& path, RouteParams& params) const;
  bool verifyCN(const std::string& commonName) const;
};

// Translates a pattern into its route expression text ("/:id" -> "/(?P<id>[^/#?]+)\/?").
std::string routeExpression(const std::string& pattern);
// Builds a route; a pattern that does not compile ends the process.
std::unique_ptr<urlRoute> newRoute(std::string method, std::string pattern, routeHandler handler);

}  // namespace hxutil
