// Inside the HTTP server: the texts of the wire that the connection and the
// reply share: status texts, the Date value, fixed replies and the request
// target. The helpers of every request are inline.
#pragma once

#include <netinet/in.h>

#include <cctype>
#include <ctime>
#include <string>
#include <string_view>

#include <boost/beast/http/status.hpp>

#include "hxutil/http/request.h"
#include "hxutil/http/url.h"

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
inline bool parseTarget(std::string_view target, Request& r) {
  std::string_view pathPart = target;
  if (target == "*") {
    r.path = r.rawPath = "*";
    return true;
  }
  if (target.empty()) return false;
  if (target.front() != '/') {
    // Absolute form: scheme "://" authority, then path and query.
    size_t colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; i++) {
      char c = target[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) return false;
    }
    size_t authStart = colon + 3;
    size_t authEnd = target.find_first_of("/?", authStart);
    if (authEnd == std::string_view::npos) authEnd = target.size();
    std::string scheme(target.substr(0, colon));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.urlPrefix = scheme + "://" + std::string(target.substr(authStart, authEnd - authStart));
    pathPart = target.substr(authEnd);
  }
  size_t q = pathPart.find('?');
  if (q != std::string_view::npos) {
    r.hasQuery = true;
    r.rawQuery = std::string(pathPart.substr(q + 1));
    pathPart = pathPart.substr(0, q);
  }
  auto [decoded, err] = unescapePath(pathPart);
  if (err) return false;
  r.path = std::move(decoded);
  r.rawPath = std::string(pathPart);
  return true;
}

// "ip:port" of an IPv4 address, or of the IPv4 address an IPv6 one maps;
// "[ip6]:port" otherwise.
std::string endpointText(const sockaddr* a);

}  // namespace hxutil::http_detail
