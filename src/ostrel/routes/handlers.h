// The handlers of the service's 18 routes, in the order the route table
// registers them, and the header check most of them start with.
#pragma once

#include <string>

#include "hxutil/http/route.h"

namespace ostrel {

using hxutil::AppErrorPtr;
using hxutil::Request;
using hxutil::ResponseWriter;
using hxutil::RouteParams;

AppErrorPtr addDirectory(ResponseWriter& resp, Request& req, RouteParams& parsedURL);
AppErrorPtr removeDirectory(ResponseWriter& resp, Request& req, RouteParams& parsedURL);
AppErrorPtr initializeMetadataHandler(ResponseWriter& resp, Request& req, RouteParams& parsedURL);
AppErrorPtr setVersionByPathHandler(ResponseWriter& resp, Request& req, RouteParams& parsedURL);
AppErrorPtr getVersionByPathHandler(ResponseWriter& resp, Request& req, RouteParams& parsedURL);
AppErrorPtr listAvailableContexts(ResponseWriter& resp, Request& req, RouteParams& parsedURL);
AppErrorPtr getIDForPath(ResponseWriter& resp, Request& req, RouteParams& parsedURL);
AppErrorPtr setIDForPath(ResponseWriter& resp, Request& req, RouteParams& parsedURL);
AppErrorPtr enableEncryptionHandler(ResponseWriter& resp, Request& req, RouteParams& parsedURL);
AppErrorPtr deleteEncryptionHandler(ResponseWriter& resp, Request& req, RouteParams& parsedURL);
AppErrorPtr clearTransactionsHandler(ResponseWriter& resp, Request& req, RouteParams& parsedURL);
AppErrorPtr updateContextByIdHandler(ResponseWriter& resp, Request& req, RouteParams& parsedURL);
AppErrorPtr getContextByIdHandler(ResponseWriter& resp, Request& req, RouteParams& parsedURL);
AppErrorPtr updateContextByPathHandler(ResponseWriter& resp, Request& req, RouteParams& parsedURL);
AppErrorPtr getContextByPathHandler(ResponseWriter& resp, Request& req, RouteParams& parsedURL);
AppErrorPtr startTransactionHandler(ResponseWriter& resp, Request& req, RouteParams& parsedURL);
AppErrorPtr rollbackTransactionHandler(ResponseWriter& resp, Request& req, RouteParams& parsedURL);
AppErrorPtr finishTransactionHandler(ResponseWriter& resp, Request& req, RouteParams& parsedURL);

// The VaultcasePath header check: sets vcPath, or returns the 400.
class VaultcaseHandle;
// The shared operations behind the context and "/version" routes, on the
// request's vaultcase; each takes the vaultcase lock itself.
AppErrorPtr updateContextHandler(Request& req, VaultcaseHandle& vc, RouteParams& parsedURL);
AppErrorPtr getContextHandler(ResponseWriter& resp, VaultcaseHandle& vc, RouteParams& parsedURL);

AppErrorPtr requireVaultcasePath(const Request& req, std::string& vcPath);

}  // namespace ostrel
