/*
 * Builds the raw bytes of fixed plain-text HTTP/1.1 replies, splits a request target into the
 * path, query and URL-prefix fields of a Request, and writes an IPv4 peer as text. The reply
 * builders draw on the header's inline status-text helper and its per-thread cached Date value.
 */
#include "hxutil/http_wire.h"

#include <arpa/inet.h>

#include <cctype>

#include "hxutil/url.h"

namespace hxutil::http_detail {

std::string fixedReply(int status, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status);
  // Connection: close tells the client the socket ends after this reply, so no keep-alive state is
  // needed.
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ";
  out += httpDate();
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

std::string badRequestReply(int status) {
  // The body repeats the status line's text, e.g. 404 gives the body "404 Not Found".
  return fixedReply(status, std::to_string(status) + " " + statusText(status));
}

bool parseTarget(std::string_view target, Request& r) {
  std::string_view pathPart = target;
  // Asterisk form: path and raw path are both "*", with no query.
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
    // The split is at the first '?', and hasQuery is set even for an empty query such as "/a?".
    r.hasQuery = true;
    r.rawQuery = std::string(pathPart.substr(q + 1));
    pathPart = pathPart.substr(0, q);
  }
  auto [decoded, err] = unescapePath(pathPart);
  if (err) return false;
  r.path = std::move(decoded);
  // rawPath keeps the escaped form beside the decoded path; a decoding error rejects the target
  // before either field is set.
  r.rawPath = std::string(pathPart);
  return true;
}

std::string endpointText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace hxutil::http_detail
