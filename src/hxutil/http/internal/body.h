// Inside the HTTP server: the request body as the handler reads it, pulled
// from the connection as it is asked for.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "hxutil/status.h"
#include "hxutil/http/request.h"
#include "hxutil/http/timed_socket.h"

namespace hxutil::http_detail {

// A body read gives up after this long without data.
inline std::atomic<int> bodyReadWaitMs{60'000};
// Unread body left by a handler is drained up to this much, chunk framing
// included; beyond it the connection is closed instead.
inline constexpr size_t kMaxDrain = 256u << 10;
// The connection buffer is grown to this for a chunked body, so each read
// takes a large block.
inline constexpr size_t kBodyReadSize = 64u << 10;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// What a body reads from: one connection's stream (plain or TLS) over its
// socket, and the bytes read past what the parser has taken.
template <class Stream>
struct ConnectionIo {
  Stream& stream;
  TimedSocket& socket;  // under `stream`; its read bound is set per phase
  boost::beast::flat_buffer& buffer;
  const std::string& local;  // "ip:port" of each end, for error texts
  const std::string& peer;
};

// A Content-Length body bypasses the parser: what the head read already
// buffered is handed over first, then the socket is read straight into the
// caller's buffer, as much as it asks for at once. A chunked body goes
// through the parser, in reads of the size of the connection buffer.
template <class Stream>
class RequestBody : public BodyReader {
 public:
  RequestBody(ConnectionIo<Stream> io, RequestParser& p, bool expect)
      : expectContinue(expect), io_(io), p_(p) {
    if (!p_.is_done() && !p_.chunked()) {
      if (auto len = p_.content_length_remaining()) {
        direct_ = true;
        remaining_ = *len;
      }
    }
  }

  Result<size_t> read(char* out, size_t n) override {
    if (closed_) return {};
    return pull(out, n);
  }
  void close() override { closed_ = true; }
  size_t consumed() const override { return consumed_; }
  size_t lengthHint() const override {
    if (!direct_ || closed_) return 0;
    return static_cast<size_t>(std::min<uint64_t>(remaining_, SIZE_MAX));
  }

  // The whole body has been taken from the connection.
  bool done() const { return direct_ ? remaining_ == 0 : p_.is_done(); }

  // Reads and drops the rest of the body; false when it is too long or
  // cannot be read, and the connection must end.
  bool drain() {
    char scratch[16 * 1024];
    const size_t start = consumed_;
    while (!done()) {
      auto [n, err] = pull(scratch, sizeof scratch);
      if (err) return false;
      if (consumed_ - start > kMaxDrain) return false;
    }
    return true;
  }

  bool expectContinue;
  bool continueSent = false;
  bool broken = false;  // the stream is unusable for another request

 private:
  using error_code = boost::system::error_code;

  Result<size_t> pull(char* out, size_t n) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    Result<size_t> res;
    if (err_) {
      res.err = err_;
      return res;
    }
    if (n == 0 || done()) return res;
    if (expectContinue && !continueSent) {
      continueSent = true;
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      error_code ec;
      asio::write(io_.stream, asio::buffer(kContinue), ec);
      if (ec) return fail(ec);
    }
    io_.socket.readWaitMs = bodyReadWaitMs.load(std::memory_order_relaxed);
    if (direct_) return pullDirect(out, n);
    if (io_.buffer.capacity() < kBodyReadSize) io_.buffer.reserve(kBodyReadSize);
    for (;;) {
      auto& b = p_.get().body();
      b.data = out;
      b.size = n;
      error_code ec;
      consumed_ += http::read_some(io_.stream, io_.buffer, p_, ec);
      if (ec == http::error::need_buffer) ec = {};
      size_t got = n - b.size;
      b.data = nullptr;
      b.size = 0;
      if (ec) {
        Result<size_t> failed = fail(ec);
        if (got > 0) {
          // Hand over what arrived; the failure comes with the next read.
          res.value = got;
          return res;
        }
        return failed;
      }
      if (got > 0 || p_.is_done()) {
        res.value = got;
        return res;
      }
    }
  }

  Result<size_t> pullDirect(char* out, size_t n) {
    namespace asio = boost::asio;
    Result<size_t> res;
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
    size_t got;
    if (io_.buffer.size() > 0) {
      got = asio::buffer_copy(asio::buffer(out, want), io_.buffer.data());
      io_.buffer.consume(got);
    } else {
      error_code ec;
      got = io_.stream.read_some(asio::buffer(out, want), ec);
      if (ec) return fail(ec);
    }
    remaining_ -= got;
    consumed_ += got;
    res.value = got;
    return res;
  }

  Result<size_t> fail(const error_code& ec) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    broken = true;
    if (ec == http::error::partial_message || ec == asio::error::eof ||
        ec == http::error::end_of_stream) {
      err_ = Error::msg("unexpected EOF");
    } else if (ec == http::error::buffer_overflow) {
      // A chunk-size line or trailer block that outgrew the read buffer.
      err_ = Error::msg("http: request body too large");
    } else if (ec == asio::error::timed_out) {
      err_ = Error::withCode(ETIMEDOUT, "read tcp " + io_.local + "->" + io_.peer + ": i/o timeout");
    } else if (ec.category() == asio::error::get_system_category()) {
      err_ = Error::withCode(ec.value(), "read tcp " + io_.local + "->" + io_.peer + ": " +
                                             errnoText(ec.value()));
    } else {
      err_ = Error::msg(ec.message());
    }
    Result<size_t> res;
    res.err = err_;
    return res;
  }

  ConnectionIo<Stream> io_;
  RequestParser& p_;
  bool direct_ = false;     // a Content-Length body, read past the parser
  uint64_t remaining_ = 0;  // its bytes still to come
  size_t consumed_ = 0;     // bytes the parser took for the body, framing included
  bool closed_ = false;
  Error err_;
};

}  // namespace hxutil::http_detail
