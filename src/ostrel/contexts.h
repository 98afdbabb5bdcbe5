// The context revision store: load with fallback to the backups, update,
// and crash-safe save with rotation, cold backup and recovery file.
#pragma once

#include <string>
#include <vector>

#include "hxutil/request.h"
#include "hxutil/route.h"
#include "hxutil/status.h"

namespace ostrel {

using RevisionList = std::vector<std::string>;

hxutil::Result<RevisionList> loadContext(const std::string& vcPath, const std::string& context);
RevisionList updateContext(const std::string& context, const RevisionList& contextData,
                           const std::string& json);
hxutil::Error saveContext(const std::string& vcPath, const std::string& context,
                          const RevisionList& contextData);

// The shared operations behind the context and "/version" routes; each
// takes the vaultcase lock itself.
hxutil::AppErrorPtr updateContextHandler(hxutil::Request& req, const std::string& path,
                                         hxutil::RouteParams& parsedURL);
hxutil::AppErrorPtr getContextHandler(hxutil::ResponseWriter& resp, const std::string& path,
                                      hxutil::RouteParams& parsedURL);

}  // namespace ostrel
