// Inside the HTTP server: the TLS configuration's definition and what a
// handshake tells about the client.
#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "hxutil/http/tls_config.h"

namespace hxutil {

struct TlsConfig {
  boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_server};
};

namespace http_detail {

// The client certificate of a finished handshake.
struct PeerCertificate {
  bool verified = false;   // one was given and it verified
  std::string commonName;  // its subject common name ("" when not verified)
};

PeerCertificate peerCertificate(SSL* ssl);

}  // namespace http_detail
}  // namespace hxutil
