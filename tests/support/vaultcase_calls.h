// The stores' calls for a vaultcase named by its text, each on a handle of
// its own opened under the file system in force, as one request opens one.
#pragma once

#include <cstddef>
#include <string>

#include "hxutil/status.h"
#include "hxutil/http/request.h"
#include "hxutil/http/route.h"
#include "ostrel/store/contexts.h"
#include "ostrel/routes/handlers.h"
#include "ostrel/store/identity.h"
#include "ostrel/store/vaultcase.h"

namespace testsupport {

// Each wrapper opens its own handle from vcPath at call time, so a file system swapped in just
// before the call is the one used. The handle is a local, destroyed when the wrapper returns. Here
// source defaults to null and keep to size_t(-1), the largest size_t.
inline hxutil::Result<ostrel::RevisionList> loadContext(
    const std::string& vcPath, const std::string& context,
    ostrel::ContextSource* source = nullptr, size_t keep = static_cast<size_t>(-1)) {
  auto vc = ostrel::VaultcaseHandle::open(vcPath);
  return ostrel::loadContext(vc, context, source, keep);
}

// loadedFrom defaults to ContextSource::Context and is passed to the store's saveContext
// unchanged, together with the list and the freshly opened handle.
inline hxutil::Error saveContext(const std::string& vcPath, const std::string& context,
                                 const ostrel::RevisionList& list,
                                 ostrel::ContextSource loadedFrom = ostrel::ContextSource::Context) {
  auto vc = ostrel::VaultcaseHandle::open(vcPath);
  return ostrel::saveContext(vc, context, list, loadedFrom);
}

inline hxutil::Result<std::string> readVaultcaseID(const std::string& vcPath) {
  auto vc = ostrel::VaultcaseHandle::open(vcPath);
  return ostrel::readVaultcaseID(vc);
}

// Lets a test drive the route handler by path instead of by handle; the request and the route
// parameters pass straight through.
inline hxutil::AppErrorPtr updateContextHandler(hxutil::Request& req, const std::string& vcPath,
                                               hxutil::RouteParams& params) {
  auto vc = ostrel::VaultcaseHandle::open(vcPath);
  return ostrel::updateContextHandler(req, vc, params);
}

// Same adaptation for the read handler: the response writer and params go through as given, with a
// handle opened just for this call.
inline hxutil::AppErrorPtr getContextHandler(hxutil::ResponseWriter& resp,
                                            const std::string& vcPath,
                                            hxutil::RouteParams& params) {
  auto vc = ostrel::VaultcaseHandle::open(vcPath);
  return ostrel::getContextHandler(resp, vc, params);
}

}  // namespace testsupport
