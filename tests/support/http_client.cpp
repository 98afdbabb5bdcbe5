/*
 * Wraps one libcurl easy handle per client. request resets the handle and sets every option again,
 * then sends the body either from memory or through onRead for chunked uploads, and collects the
 * reply into an HttpResponse through onBody and onHeader. curl_easy_reset keeps the handle's
 * connection cache, so consecutive requests on one HttpClient can reuse a connection, and
 * connections_ adds up how many new ones each transfer opened. globalInit runs curl_global_init
 * once per process before the first handle is made. httpRequest builds a throwaway client, so each
 * of its calls gets a handle of its own.
 */
#include "support/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace testsupport {

namespace {

void globalInit() {
  // call_once makes the global init run exactly once, even when clients are built from several
  // threads at the same time.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  // Each body piece is appended as it arrives; the full count is returned because a smaller one
  // would make libcurl abort the transfer.
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  // Called once per raw header line, terminator included. The line is trimmed of CR and LF, and
  // lines without a colon, such as the blank line that ends the block, are skipped. Only leading
  // blanks of a value are stripped, so "Name:  v " gives "v ".
  auto* resp = static_cast<HttpResponse*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 100 Continue, say): start the header list again.
    resp->headers.clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  resp->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

// Read cursor for chunked uploads: body points at the caller's string, which must outlive
// curl_easy_perform, and pos counts the bytes already handed to libcurl.
struct Upload {
  const std::string* body;
  size_t pos = 0;
};

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  // Hands out at most what the buffer holds. Once pos reaches the end, len is 0, which tells
  // libcurl the upload is over: a 10-byte body with a 4-byte buffer goes out as 4, 4, 2, then 0.
  size_t len = std::min(size * n, up->body->size() - up->pos);
  std::memcpy(buf, up->body->data() + up->pos, len);
  up->pos += len;
  return len;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The lengths are compared first so that strncasecmp over k.size() bytes cannot match a mere
    // prefix: "Content" does not match "Content-Type".
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

bool HttpResponse::hasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.first.size() == name.size() &&
        strncasecmp(h.first.data(), name.data(), name.size()) == 0) {
      return true;
    }
  }
  return false;
}

HttpClient::HttpClient() {
  globalInit();
  curl_ = curl_easy_init();
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

HttpResponse HttpClient::request(const std::string& method, const std::string& url,
                                 const std::string& body,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const HttpOptions& options) {
  CURL* c = static_cast<CURL*>(curl_);
  // Clears the previous request's headers, method and body options but keeps open connections,
  // which is what lets one client do keep-alive.
  curl_easy_reset(c);
  HttpResponse resp;
  Upload upload{&body};
  // libcurl reads errbuf, upload and body during curl_easy_perform, so all three must stay alive
  // on this frame until it returns.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, options.timeoutSeconds);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp);
  // Paths are sent exactly as given ("/a/../b" stays so).
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);

  struct curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) {
    // An empty value becomes "Name;", which libcurl sends as a header with no value. {"Expect:",
    // ""} becomes just "Expect:", which stops libcurl adding its own. A name ending in ":" drops
    // any value given with it.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    // "Name:" with no value removes a header curl would add (such as Expect).
    if (!k.empty() && k.back() == ':') line = k;
    list = curl_slist_append(list, line.c_str());
  }

  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (!body.empty() || method == "POST") {
    // A non-empty body forces a POST transfer. For any other method, CUSTOMREQUEST then only
    // rewrites the verb, so a PUT with a body goes out as "PUT" with POST body handling.
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    if (options.chunked) {
      curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(c, CURLOPT_READDATA, &upload);
      list = curl_slist_append(list, "Transfer-Encoding: chunked");
    } else {
      // The explicit size lets a body holding NUL bytes go out whole.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
  if (!options.certFile.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, options.certFile.c_str());
  if (!options.keyFile.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, options.keyFile.c_str());
  // 2 checks that the certificate names the host; 0 skips that check alone.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, options.verifyHost ? 2L : 0L);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Status 0 marks a failed transfer, and the error text prefers libcurl's detailed buffer over
    // the generic name of the code.
    resp.status = 0;
    resp.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  }
  long connects = 0;
  // Read after failed transfers as well as successful ones.
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
  connections_ += connects;
  // The header list must live until perform finishes, so it is freed only here.
  curl_slist_free_all(list);
  return resp;
}

HttpResponse httpRequest(const std::string& method, const std::string& url, const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpClient client;
  return client.request(method, url, body, headers);
}

}  // namespace testsupport
