// Inside the HTTP server: the reply a handler builds, sent whole when the
// handler returns. Inline: every request goes through it.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

#include <boost/beast/core/string.hpp>

#include "hxutil/http/internal/wire.h"
#include "hxutil/http/request.h"
#include "hxutil/large_buffers.h"

namespace hxutil::http_detail {

class BufferedWriter : public ResponseWriter {
 public:
  explicit BufferedWriter(bool head) : head_(head) {}
  ~BufferedWriter() override { giveLargeBuffer(std::move(body_)); }
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // After the status is written the fields may still be changed, to no
  // effect on the reply: they are copied back only for a caller that asks.
  Headers& header() override {
    if (written_ && headersMoved_) {
      headers_ = sent_;
      headersMoved_ = false;
    }
    return headers_;
  }

  void writeHeader(int status) override {
    if (written_) return;
    // A status line needs three digits; anything else is a handler bug. An
    // interim (1xx) status would leave the client waiting for a final one
    // that never comes.
    if (status < 200 || status > 999) status = 500;
    status_ = status;
    sent_ = std::move(headers_);
    headers_ = Headers{};
    headersMoved_ = true;
    written_ = true;
  }

  Error write(std::string_view data) override {
    if (!written_) writeHeader(200);
    if (bodyFrom_ != 0 || bodySize_ != std::string_view::npos) {
      // What follows a kept slice is appended to the slice alone.
      body_ = std::string(body());
      bodyFrom_ = 0;
      bodySize_ = std::string_view::npos;
    }
    if (!bodyAllowedForStatus(status_)) {
      return Error::msg("http: request method or response status code does not allow body");
    }
    if (head_) {
      headBytes_ += data.size();
    } else {
      body_.append(data);
    }
    return {};
  }

  Error writeOwned(std::string&& data) override {
    if (head_ || !body_.empty()) return write(data);
    if (!written_) writeHeader(200);
    if (!bodyAllowedForStatus(status_)) return write(data);  // its error
    // Usually the whole body (a context's revision): kept, not copied.
    body_ = std::move(data);
    return {};
  }

  Error writeOwned(std::string&& data, size_t offset, size_t size) override {
    if (head_ || !body_.empty() || offset > data.size()) {
      return write(std::string_view(data).substr(std::min(offset, data.size()), size));
    }
    if (Error err = writeOwned(std::move(data))) return err;
    bodyFrom_ = offset;
    bodySize_ = std::min(size, body_.size() - offset);
    return {};
  }

  bool headerWritten() const override { return written_; }

  // Status line and header fields, ready for the wire, into `out` (whose
  // space the connection reuses from request to request).
  void serializeHead(std::string& out, bool closeAfter, unsigned version) {
    if (!written_) writeHeader(200);
    out.clear();
    size_t bodyLen = head_ ? headBytes_ : body().size();
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    char num[24];
    auto [end, ec] = std::to_chars(num, num + sizeof num, status_);
    (void)ec;
    out.append(num, end);
    out.push_back(' ');
    out += statusText(status_);
    out += "\r\n";
    bool hasDate = false;
    for (const auto& [k, v] : sent_.fields()) {
      if (sameName(k, "Content-Length") || sameName(k, "Transfer-Encoding") ||
          sameName(k, "Connection")) {
        continue;
      }
      if (sameName(k, "Date")) hasDate = true;
      appendField(out, k, v);
    }
    if (closeAfter) {
      if (version >= 11) out += "Connection: close\r\n";
    } else if (version == 10) {
      out += "Connection: keep-alive\r\n";
    }
    if (!hasDate) appendField(out, "Date", httpDate());
    if (bodyAllowedForStatus(status_)) {
      out += "Content-Length: ";
      end = std::to_chars(num, num + sizeof num, bodyLen).ptr;
      out.append(num, end);
      out += "\r\n";
    }
    out += "\r\n";
  }

  // The bytes to send after the head.
  std::string_view body() const {
    return head_ ? std::string_view() : std::string_view(body_).substr(bodyFrom_, bodySize_);
  }

  // The handler asked for the connection to end after this reply.
  bool wantsClose() const {
    const Headers& h = written_ ? sent_ : headers_;
    return sameName(h.get("Connection"), "close");
  }

 private:
  static bool sameName(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

  static void appendField(std::string& out, std::string_view k, std::string_view v) {
    out += k;
    out += ": ";
    // A value never breaks the header block.
    size_t at = out.size();
    out += v;
    for (char* c = out.data() + at; c != out.data() + out.size(); ++c) {
      if (*c == '\r' || *c == '\n') *c = ' ';
    }
    out += "\r\n";
  }

  bool head_;
  Headers headers_;
  Headers sent_;
  bool headersMoved_ = false;  // sent_ holds what header() would show
  bool written_ = false;
  int status_ = 200;
  std::string body_;
  // The part of body_ that is the body: all of it unless a slice was kept.
  size_t bodyFrom_ = 0;
  size_t bodySize_ = std::string_view::npos;
  size_t headBytes_ = 0;
};

}  // namespace hxutil::http_detail
