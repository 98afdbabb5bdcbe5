// Request headers that several groups of routes read.
#include <string>
#include <utility>

#include "hxutil/http/errors.h"
#include "ostrel/routes/handlers.h"

namespace ostrel {

hxutil::AppErrorPtr requireVaultcasePath(const hxutil::Request& req, std::string& vcPath) {
  std::string value = req.header("VaultcasePath");
  if (value.empty()) {
    return hxutil::makeAppError({}, "Missing 'VaultcasePath' header for request", 400);
  }
  vcPath = std::move(value);
  return nullptr;
}

}  // namespace ostrel
