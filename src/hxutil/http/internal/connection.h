// Inside the HTTP server: one accepted connection, served to its end.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "hxutil/http/handler.h"
#include "hxutil/http/tls_config.h"

namespace hxutil::http_detail {

// The TLS handshake when `tls` is set, then the connection's requests one
// after the other until either side ends it. `peer` and `local` are the
// ends' "ip:port". The caller keeps and closes the socket.
void serveConnection(boost::asio::ip::tcp::socket& sock, const std::string& peer,
                     const std::string& local, const HttpHandler& handler, TlsConfig* tls);

}  // namespace hxutil::http_detail
