// A small libcurl client for tests that speak real HTTP to a server.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpResponse {
  long status = 0;  // 0 when the transfer failed; `error` then says why
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string error;  // libcurl's message when the transfer failed

  // First value of the header `name` (case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct HttpOptions {
  // TLS: trusted server CA, client certificate and key (PEM files).
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  bool verifyHost = false;  // test certificates name no host
  // Send the body with chunked transfer encoding.
  bool chunked = false;
  long timeoutSeconds = 120;
};

// One request on a fresh connection. Redirects are not followed. HEAD is
// sent without reading a body; a non-empty body is sent with any method.
// A header with an empty value is sent empty; a name ending in ":" (such as
// "Expect:") removes a header libcurl would add. Paths are sent as given.
HttpResponse httpRequest(const std::string& method, const std::string& url,
                         const std::string& body = "",
                         const std::vector<std::pair<std::string, std::string>>& headers = {});

// A client that keeps its connection open between requests (keep-alive).
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpResponse request(const std::string& method, const std::string& url,
                       const std::string& body = "",
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const HttpOptions& options = {});
  // Connections opened so far by this client.
  long connections() const { return connections_; }

 private:
  void* curl_;
  long connections_ = 0;
};

}  // namespace testsupport
