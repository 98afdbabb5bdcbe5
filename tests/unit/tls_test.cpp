// The router over TLS: client certificates made here, admitted per route by
// their common name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "hxutil/log.h"
#include "hxutil/http/router.h"
#include "support/http_client.h"
#include "support/router_harness.h"
#include "support/temp_dir.h"

namespace hxutil {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testsupport::HttpClient;
using testsupport::HttpOptions;
using testsupport::LogCapture;
using testsupport::ServedRouter;

// The unique_ptr deleters free the key and certificate with OpenSSL's own calls, so a KeyPair is
// move-only and makeCert hands it back by move.
struct KeyPair {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
};

// The value is OpenSSL config-style text; the context links issuer and subject for extensions that
// refer to either. X509_add_ext stores its own copy, which is why the extension is freed right
// after.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A P-256 key and a certificate for `cn`, signed by `issuer` (self-signed
// when null). The name is a UTF8String unless `cnType` names another ASN.1
// string type; `cn` then holds bytes already in that type's encoding.
KeyPair makeCert(const std::string& cn, const KeyPair* issuer, bool ca, long serial,
                 int cnType = MBSTRING_UTF8) {
  KeyPair kp;
  kp.key.reset(EVP_EC_gen("P-256"));
  kp.cert.reset(X509_new());
  X509* c = kp.cert.get();
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Validity runs from an hour back to a day ahead, so small clock skew can't make a certificate
  // not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24);
  X509_set_pubkey(c, kp.key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("hxutil tests"), -1, -1, 0);
  // The length is passed explicitly because BMP and Universal names contain NUL bytes, and -1
  // would stop at the first one.
  X509_NAME_add_entry_by_txt(name, "CN", cnType, reinterpret_cast<const unsigned char*>(cn.data()),
                             static_cast<int>(cn.size()), -1, 0);
  // A null issuer makes the certificate self-signed: the issuer name is its own subject, and it is
  // signed with its own key.
  X509* issuerCert = issuer ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuerCert));
  if (ca) {
    addExt(c, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c, issuerCert, NID_basic_constraints, "CA:FALSE");
    // Leaf certificates carry both usages, so one maker serves the server and every client; the IP
    // entry matches the loopback address the server listens on.
    addExt(c, issuerCert, NID_ext_key_usage, "serverAuth,clientAuth");
    addExt(c, issuerCert, NID_subject_alt_name, "IP:127.0.0.1");
  }
  X509_sign(c, issuer ? issuer->key.get() : kp.key.get(), EVP_sha256());
  return kp;
}

// The key is written without a cipher, so the server and client load it with no passphrase. A
// failed ASSERT returns only from this helper.
void writePem(const KeyPair& kp, const std::string& certPath, const std::string& keyPath) {
  FILE* f = std::fopen(certPath.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, kp.cert.get());
  std::fclose(f);
  f = std::fopen(keyPath.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_PrivateKey(f, kp.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

class TlsRouter : public testing::Test {
 protected:
  void SetUp() override {
    KeyPair ca = makeCert("hxutil test CA", nullptr, true, 1);
    // This second root is never written to ca.pem, so the certificate it signs ("stranger") can't
    // be verified by the server.
    KeyPair other = makeCert("someone else's CA", nullptr, true, 2);
    writePem(ca, dir_ / "ca.pem", dir_ / "ca.key");
    writePem(makeCert("server", &ca, false, 10), dir_ / "server.pem", dir_ / "server.key");
    long serial = 20;
    // The empty common name is stored under the file name "empty"; serial numbers go up by one for
    // each certificate.
    for (const char* cn : {"alice", "bob", "Quintaro", "Velloric", ""}) {
      std::string name = *cn ? cn : "empty";
      writePem(makeCert(cn, &ca, false, serial++), dir_ / (name + ".pem"), dir_ / (name + ".key"));
    }
    writePem(makeCert("alice", &other, false, 99), dir_ / "stranger.pem", dir_ / "stranger.key");
    // The same names as UTF-16 (BMPString) and UTF-32 (UniversalString).
    for (const char* cn : {"alice", "Quintaro", "Velloric"}) {
      std::string bmp, universal;
      for (const char* c = cn; *c; c++) {
        // Each ASCII character is widened with leading zero bytes, one for BMP and three for
        // UniversalString: "alice" becomes 10 and 20 bytes, the raw encoding makeCert expects for
        // these types.
        bmp += std::string(1, '\0') + *c;
        universal += std::string(3, '\0') + *c;
      }
      std::string name = cn;
      writePem(makeCert(bmp, &ca, false, serial++, V_ASN1_BMPSTRING), dir_ / (name + "-bmp.pem"),
               dir_ / (name + "-bmp.key"));
      writePem(makeCert(universal, &ca, false, serial++, V_ASN1_UNIVERSALSTRING),
               dir_ / (name + "-ucs4.pem"), dir_ / (name + "-ucs4.key"));
    }

    // Port 0 lets the system choose a free port.
    auto router = NewRouter("127.0.0.1:0");
    auto text = [](std::string t) {
      return [t](ResponseWriter& w, Request&, RouteParams&) {
        (void)w.write(t);
        return AppErrorPtr();
      };
    };
    router->AddRoute("GET", "/open", text("open"));
    // Both lists name alice, and AdmitsByCommonName expects alice admitted and bob, Quintaro and
    // Velloric refused on this route.
    router->AddRouteWithCNs("GET", "/admin", text("admin"), {"alice"}, {"alice"});
    // Empty lists admit Quintaro here, although /open refuses it under the default deny list.
    router->AddRouteWithCNs("GET", "/any", text("any"), {}, {});
    // Registered after the fixed paths; in the tests a two-segment path gets the router's 404
    // instead of this route.
    router->AddRoute("GET", "/:context", text("context"));
    router->AddRoute("POST", "/echo", [](ResponseWriter& w, Request& r, RouteParams&) {
      auto [body, err] = readAll(*r.body);
      if (err) return makeAppError(err, "Failed to read body: " + err.text(), 400);
      (void)w.write(std::to_string(std::hash<std::string>{}(body)));
      return AppErrorPtr();
    });
    // An empty Error means success; ca.pem is the authority that client certificates are checked
    // against.
    ASSERT_FALSE(router->SetTLSConfig(dir_ / "server.pem", dir_ / "server.key", dir_ / "ca.pem"));
    server_ = std::make_unique<ServedRouter>(std::move(router));
  }

  testsupport::HttpResponse get(const std::string& path, const std::string& who) {
    HttpOptions o;
    o.caFile = dir_ / "ca.pem";
    // An empty `who` sends no client certificate; the server itself is always verified against
    // ca.pem.
    if (!who.empty()) {
      o.certFile = dir_ / (who + ".pem");
      o.keyFile = dir_ / (who + ".key");
    }
    HttpClient client;
    return client.request("GET", server_->url(path, "https"), "", {}, o);
  }

  testsupport::TempDir dir_;
  std::unique_ptr<ServedRouter> server_;
};

TEST_F(TlsRouter, AdmitsByCommonName) {
  LogCapture logs;
  // The log level is global, so it is raised only for these cases and set back to info below.
  SetLogLevel(LevelDebug);
  struct Case {
    const char* path;
    const char* who;
    long status;
    const char* body;
  } cases[] = {
      {"/open", "alice", 200, "open"},
      {"/open", "bob", 200, "open"},
      {"/open", "empty", 200, "open"},
      {"/open", "Quintaro", 403, "Forbidden\n"},  // the default deny list
      {"/open", "Velloric", 403, "Forbidden\n"},
      {"/admin", "alice", 200, "admin"},  // the allow list alone decides
      {"/admin", "bob", 403, "Forbidden\n"},
      {"/admin", "Quintaro", 403, "Forbidden\n"},
      {"/any", "Quintaro", 200, "any"},
      {"/nothing/here", "Quintaro", 404, "404 Not Found\n"},  // the fallback has no check
      // The first matching route decides, with no later route tried.
      {"/admin", "Velloric", 403, "Forbidden\n"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path, c.who);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.who << " " << r.error;
    EXPECT_EQ(r.body, c.body) << c.path << " " << c.who;
    if (c.status == 403) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  SetLogLevel(LevelInfo);

  auto rejects = logs.grep("Rejecting request from ");
  // Five refusals, in order: Quintaro and Velloric on /open, then bob, Quintaro and Velloric on
  // /admin.
  ASSERT_EQ(rejects.size(), 5u) << logs.text();
  EXPECT_THAT(rejects[0], MatchesRegex("ERROR: .* router\\.cpp:[0-9]+: Rejecting request from "
                                       "127\\.0\\.0\\.1:[0-9]+ with CN Quintaro for route: /open"));
  EXPECT_THAT(rejects[2], HasSubstr(" with CN bob for route: /admin"));
  EXPECT_THAT(rejects[4], HasSubstr(" with CN Velloric for route: /admin"));
  // Refused requests leave no request line; admitted ones do.
  EXPECT_EQ(logs.grep(" - 403 - ").size(), 0u);
  // Five admitted cases are logged: alice, bob and empty on /open, alice on /admin and Quintaro on
  // /any.
  EXPECT_EQ(logs.grep(" - 200 - ").size(), 5u);
  EXPECT_EQ(logs.grep(" - 404 - ").size(), 1u);
}

TEST_F(TlsRouter, CommonNamesAreComparedAsText) {
  LogCapture logs;
  struct Case {
    const char* path;
    const char* who;
    long status;
  } cases[] = {
      {"/open", "Quintaro-bmp", 403}, {"/open", "Velloric-ucs4", 403},
      {"/open", "alice-bmp", 200},    {"/admin", "alice-bmp", 200},
      {"/admin", "alice-ucs4", 200},  {"/admin", "Quintaro-ucs4", 403},
  };
  // The BMP and UCS-4 names are turned into text before the lists are checked, so they match the
  // same entries as the UTF-8 names, and the log shows them as plain text.
  for (const auto& c : cases) {
    auto r = get(c.path, c.who);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.who << " " << r.error;
  }
  auto rejects = logs.grep("Rejecting request from ");
  ASSERT_EQ(rejects.size(), 3u) << logs.text();
  EXPECT_THAT(rejects[0], HasSubstr(" with CN Quintaro for route: /open"));
  EXPECT_THAT(rejects[1], HasSubstr(" with CN Velloric for route: /open"));
  EXPECT_THAT(rejects[2], HasSubstr(" with CN Quintaro for route: /admin"));
}

TEST_F(TlsRouter, ClientWithoutCertificateIsRefused) {
  LogCapture logs;
  // Without a certificate the handshake still completes and the refusal comes over HTTP as a 403,
  // with a single log line.
  auto r = get("/any", "");
  EXPECT_EQ(r.status, 403) << r.error;
  EXPECT_EQ(r.body, "Forbidden\n");
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u) << logs.text();
  EXPECT_THAT(lines[0], MatchesRegex("ERROR: .* router\\.cpp:[0-9]+: Rejecting request from "
                                     "127\\.0\\.0\\.1:[0-9]+: The request did not have any "
                                     "certificates in the certificate chain"));
}

TEST_F(TlsRouter, CertificateFromAnotherAuthorityFailsTheHandshake) {
  auto r = get("/any", "stranger");
  // Status 0 means no HTTP response at all, because the handshake failed.
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(get("/any", "alice").status, 200);  // the server carries on
}

// Bodies come through the TLS layer whole, by length and chunked, on one
// connection.
TEST_F(TlsRouter, BodiesArriveWhole) {
  std::string big(5u << 20, '\0');
  // Truncating (i*131)>>7 to a char gives varied bytes: i=1 gives 1, i=100 gives 102.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 131) >> 7);
  HttpOptions o;
  o.caFile = dir_ / "ca.pem";
  o.certFile = dir_ / "alice.pem";
  o.keyFile = dir_ / "alice.key";
  HttpClient client;
  for (bool chunked : {false, true}) {
    o.chunked = chunked;
    for (const std::string& body : {std::string("hello"), big}) {
      auto r = client.request("POST", server_->url("/echo", "https"), body, {}, o);
      EXPECT_EQ(r.status, 200) << chunked << " " << body.size() << " " << r.error;
      EXPECT_EQ(r.body, std::to_string(std::hash<std::string>{}(body))) << chunked << " " << body.size();
    }
  }
  // Four requests, both bodies sent by length and chunked, all on one connection; this shows each
  // body was read to its end, including after 5 MiB.
  EXPECT_EQ(client.connections(), 1);
}

TEST(TlsConfig, MissingFilesAreErrors) {
  auto router = NewRouter("127.0.0.1:0");
  Error err = router->SetTLSConfig("/nonexistent/cert.pem", "/nonexistent/key.pem", "/x");
  EXPECT_TRUE(err);
  // A failed load leaves no TLS configuration behind.
  EXPECT_EQ(router->tlsConfig, nullptr);
}

}  // namespace
}  // namespace hxutil
