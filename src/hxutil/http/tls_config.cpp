#include "hxutil/http/tls_config.h"

#include <boost/system/error_code.hpp>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "hxutil/http/internal/tls_context.h"

namespace hxutil {

Result<std::shared_ptr<TlsConfig>> newTlsConfig(const std::string& certFile,
                                                const std::string& keyFile,
                                                const std::string& clientCAFile) {
  namespace ssl = boost::asio::ssl;
  Result<std::shared_ptr<TlsConfig>> res;
  auto cfg = std::make_shared<TlsConfig>();
  auto& ctx = cfg->ctx;
  boost::system::error_code ec;
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                  ec);
  auto failed = [&](const std::string& what, const std::string& file) {
    res.err = Error::msg("tls: " + what + " " + file + ": " + ec.message());
    return res;
  };
  ctx.use_certificate_chain_file(certFile, ec);
  if (ec) return failed("loading certificate", certFile);
  ctx.use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return failed("loading key", keyFile);
  ctx.load_verify_file(clientCAFile, ec);
  if (ec) return failed("loading client CA", clientCAFile);
  if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(clientCAFile.c_str())) {
    SSL_CTX_set_client_CA_list(ctx.native_handle(), names);
  }
  // Ask for a client certificate and verify one that is given; a client
  // without one is let through for the router to refuse.
  ctx.set_verify_mode(ssl::verify_peer, ec);
  static const unsigned char kSessionContext[] = "hxutil";
  SSL_CTX_set_session_id_context(ctx.native_handle(), kSessionContext, sizeof kSessionContext - 1);
  res.value = std::move(cfg);
  return res;
}

namespace http_detail {

PeerCertificate peerCertificate(SSL* ssl) {
  PeerCertificate peer;
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return peer;
  peer.verified = SSL_get_verify_result(ssl) == X509_V_OK;
  X509_NAME* subject = X509_get_subject_name(cert);
  // With several common names the last one counts.
  int idx = -1;
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    idx = i;
  }
  if (idx >= 0) {
    // The name may be encoded as any ASN.1 string type (BMPString is
    // UTF-16); compare its text, not its bytes. A name that does not
    // convert cannot be checked against the lists: no certificate then.
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len >= 0) {
      peer.commonName.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
      OPENSSL_free(utf8);
    } else {
      peer.verified = false;
    }
  }
  X509_free(cert);
  if (!peer.verified) peer.commonName.clear();
  return peer;
}

}  // namespace http_detail
}  // namespace hxutil
