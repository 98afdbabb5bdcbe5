// The HTTP server's TLS configuration.
#pragma once

#include <memory>
#include <string>

#include "hxutil/status.h"

namespace hxutil {

// A TLS server configuration (opaque; OpenSSL underneath).
struct TlsConfig;

// Server certificate chain and key, and the CA file that client
// certificates are verified against. Clients are asked for a certificate;
// one that does not verify fails the handshake, and a client without one is
// admitted with Request::hasPeerCert false.
Result<std::shared_ptr<TlsConfig>> newTlsConfig(const std::string& certFile,
                                                const std::string& keyFile,
                                                const std::string& clientCAFile);

}  // namespace hxutil
