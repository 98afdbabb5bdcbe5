// Inside the HTTP server: the texts of the wire that the connection and the
// reply share: status texts, the Date value, fixed replies and the request
// target. The helpers of every request are inline.
#pragma once

#include <netinet/in.h>

#include <ctime>
#include <string>
#include <string_view>

#include <boost/beast/http/status.hpp>

#include "hxutil/request.h"

namespace hxutil::http_detail {

inline std::string statusText(int code) {
  namespace http = boost::beast::http;
  auto st = http::int_to_status(static_cast<unsigned>(code));
  if (st == http::status::unknown) return "status code " + std::to_string(code);
  return std::string(http::obsolete_reason(st));
}

inline bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// "Mon, 02 Jan 2006 15:04:05 GMT", cached per second and thread.
inline const std::string& httpDate() {
  thread_local time_t cachedSec = 0;
  thread_local std::string cached;
  time_t now = time(nullptr);
  if (now != cachedSec || cached.empty()) {
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cachedSec = now;
  }
  return cached;
}

// A fixed plain-text reply after which the connection ends.
std::string fixedReply(int status, const std::string& body);

// The reply to a request that cannot be parsed.
std::string badRequestReply(int status);

// Fills the request's path fields from the request target; false when the
// target is not acceptable.
bool parseTarget(std::string_view target, Request& r);

// "ip:port".
std::string endpointText(const sockaddr_in& a);

}  // namespace hxutil::http_detail
