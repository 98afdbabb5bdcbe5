// In-memory request and response for calling route handlers directly.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hxutil/request.h"

namespace testsupport {

// A body served from a string; optionally fails after its bytes.
class FakeBody : public hxutil::BodyReader {
 public:
  explicit FakeBody(std::string data = "", hxutil::Error failAtEnd = {})
      : data_(std::move(data)), failAtEnd_(std::move(failAtEnd)) {}

  hxutil::Result<size_t> read(char* buf, size_t n) override {
    if (closed_) return {0, {}};
    size_t k = std::min(n, data_.size() - pos_);
    if (k == 0 && failAtEnd_) return {0, failAtEnd_};
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return {k, {}};
  }
  void close() override { closed_ = true; }
  bool closed() const { return closed_; }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  hxutil::Error failAtEnd_;
  size_t pos_ = 0;
  bool closed_ = false;
};

class FakeResponse : public hxutil::ResponseWriter {
 public:
  hxutil::Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (written) return;
    written = true;
    status = s;
  }
  hxutil::Error write(std::string_view data) override {
    writeHeader(200);
    body.append(data);
    return {};
  }
  bool headerWritten() const override { return written; }

  hxutil::Headers headers;
  int status = 0;  // 0: nothing sent
  bool written = false;
  std::string body;
};

// A request with the given method, path, headers and body.
struct FakeRequest {
  FakeBody body;
  hxutil::Request req;

  FakeRequest(std::string method, std::string path,
              const std::vector<std::pair<std::string, std::string>>& headers = {},
              std::string bodyText = "", hxutil::Error bodyError = {})
      : body(std::move(bodyText), std::move(bodyError)) {
    req.method = std::move(method);
    req.path = std::move(path);
    req.remoteAddr = "127.0.0.1:40000";
    for (const auto& [k, v] : headers) req.headers.add(k, v);
    req.body = &body;
  }
  FakeRequest(const FakeRequest&) = delete;
  FakeRequest& operator=(const FakeRequest&) = delete;
};

}  // namespace testsupport
