// The path multiplexer in front of the router.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hxutil/http/handler.h"

namespace hxutil {

// Dispatches by path pattern: a pattern ending in "/" covers its subtree,
// any other only its exact path, and the longest pattern wins. Paths that
// are not clean are redirected (301) to their clean form.
//
// The table is filled before serving starts (the router does so at
// start-up) and only read after that, by any number of threads at once:
// Handle must not be called once Serve runs.
class ServeMux {
 public:
  // Registering a pattern twice (or an empty one) ends the process.
  void Handle(const std::string& pattern, HttpHandler handler);
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  std::map<std::string, HttpHandler> exact_;
  std::vector<std::pair<std::string, HttpHandler>> subtrees_;  // longest first
};

}  // namespace hxutil
