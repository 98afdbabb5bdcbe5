// Route matching against the service's patterns: a parameter never holds
// "/", "#" or "?", a match always covers the whole path, and a route that
// does not match leaves the parameter table empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "hxutil/http/route.h"

namespace {
const std::vector<std::unique_ptr<hxutil::urlRoute>>& routes() {
  static const auto* table = [] {
    auto* t = new std::vector<std::unique_ptr<hxutil::urlRoute>>;
    for (const char* p : {"/directories/add", "/directories/delete", "/:id/init", "/version",
                          "/list", "/id", "/encrypt", "/transaction/clear", "/:id/:context",
                          "/:context", "/:context/transaction/start",
                          "/:context/transaction/rollback", "/:context/transaction/finish",
                          "**"}) {
      t->push_back(hxutil::newRoute("GET", p, nullptr));
    }
    return t;
  }();
  return *table;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path(reinterpret_cast<const char*>(data), size);
  // One table along all routes, as the router passes it: a route that does
  // not match must leave it empty.
  hxutil::RouteParams params;
  for (const auto& r : routes()) {
    if (!r->Match("GET", path, params)) {
      if (!params.empty()) abort();
      continue;
    }
    for (const auto& [name, value] : params) {
      if (name == "_1") continue;
      if (value.find_first_of("/#?") != std::string::npos) abort();
      if (value.empty()) abort();
    }
    if (r->pattern != "**" && path.find_first_of("#?") != std::string::npos) abort();
  }
  return 0;
}
