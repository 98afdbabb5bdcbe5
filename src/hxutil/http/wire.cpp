#include "hxutil/http/internal/wire.h"

#include <arpa/inet.h>

namespace hxutil::http_detail {

std::string fixedReply(int status, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status);
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ";
  out += httpDate();
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

std::string badRequestReply(int status) {
  return fixedReply(status, std::to_string(status) + " " + statusText(status));
}

std::string endpointText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace hxutil::http_detail
