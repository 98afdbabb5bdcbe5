// In-memory request and response for calling route handlers directly.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hxutil/http/request.h"

namespace testsupport {

// A request body served from a string. It can end in an error instead of
// the end of the stream, and it can stop at an offset until the test
// releases it (a client that stalls mid-body). Thread-safe: a stalled
// reader waits on one thread while the test releases it from another.
class FakeBody : public hxutil::BodyReader {
 public:
  explicit FakeBody(std::string data = "", hxutil::Error failAtEnd = {})
      : data_(std::move(data)), failAtEnd_(std::move(failAtEnd)) {}

  // Reads stop at `offset` until release(). The deadline only ends a wait
  // that would otherwise never end (a failing test); a passing run never
  // reaches it.
  void stallAt(size_t offset) {
    std::lock_guard<std::mutex> lock(mu_);
    stallAt_ = offset;
  }
  void waitUntilStalled() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return stalled_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // A stalled read gave up waiting for release().
  bool timedOut() const {
    std::lock_guard<std::mutex> lock(mu_);
    return timedOut_;
  }

  hxutil::Result<size_t> read(char* buf, size_t n) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (closes_ > 0) return {0, {}};
    if (stallAt_ && pos_ == *stallAt_ && !released_) {
      stalled_ = true;
      cv_.notify_all();
      if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; })) {
        timedOut_ = true;
        return {0, hxutil::Error::msg("stalled client gave up")};
      }
    }
    const size_t end = stallAt_ && !released_ ? std::min(*stallAt_, data_.size()) : data_.size();
    const size_t k = std::min(n, end - pos_);
    if (k == 0 && failAtEnd_) return {0, failAtEnd_};
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return {k, {}};
  }
  void close() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++closes_;
  }
  bool closed() const { return closeCount() > 0; }
  int closeCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closes_;
  }
  size_t consumed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pos_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const std::string data_;
  const hxutil::Error failAtEnd_;
  std::optional<size_t> stallAt_;
  size_t pos_ = 0;
  int closes_ = 0;
  bool stalled_ = false;
  bool released_ = false;
  bool timedOut_ = false;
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

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

// A request with the given method, path, headers and body.
struct FakeRequest {
  FakeBody body;
  hxutil::Request req;

  FakeRequest(std::string method, std::string path,
              const FakeHeaders& headers = {},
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
