/*
 * Builds the fixed plain-text replies sent before a connection is closed, and formats socket
 * addresses as "ip:port" text.
 */
#include "hxutil/http/internal/wire.h"

#include <arpa/inet.h>

namespace hxutil::http_detail {

std::string fixedReply(int status, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status);
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ";
  out += httpDate();
  // Content-Length is the body's byte count; with Connection: close the client expects no further
  // reply on this connection.
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

std::string badRequestReply(int status) {
  return fixedReply(status, std::to_string(status) + " " + statusText(status));
}

std::string endpointText(const sockaddr* a) {
  char ip[INET6_ADDRSTRLEN] = {0};
  // Any family other than AF_INET6 is read as sockaddr_in.
  if (a->sa_family != AF_INET6) {
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(a);
    inet_ntop(AF_INET, &a4->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a4->sin_port));
  }
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(a);
  const std::string port = std::to_string(ntohs(a6->sin6_port));
  if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
    // An IPv4 client of a dual-stack listener.
    inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], ip, sizeof ip);
    return std::string(ip) + ":" + port;
  }
  inet_ntop(AF_INET6, &a6->sin6_addr, ip, sizeof ip);
  return "[" + std::string(ip) + "]:" + port;
}

}  // namespace hxutil::http_detail
