// What the HTTP server and the multiplexer call for each request.
#pragma once

#include <functional>

#include "hxutil/http/request.h"

namespace hxutil {

using HttpHandler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace hxutil
