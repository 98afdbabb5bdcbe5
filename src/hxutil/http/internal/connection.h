// Inside the HTTP server: one accepted connection, served to its end.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "hxutil/http/handler.h"
#include "hxutil/http/server.h"
#include "hxutil/http/tls_config.h"

namespace hxutil::http_detail {

// Serves the connection on one of the server's I/O threads: the TLS
// handshake when `tls` is set, then its requests one after the other until
// either side ends it or a bound does.
void startConnection(HttpServer::Core& core, boost::asio::ip::tcp::socket sock, const HttpHandler& handler,
                     TlsConfig* tls);

}  // namespace hxutil::http_detail
