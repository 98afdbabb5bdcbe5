#include "hxutil/http_server.h"

// Asio's fences are never reached on the synchronous paths used here; GCC
// warns about them under ThreadSanitizer all the same.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "hxutil/log.h"
#include "hxutil/url.h"

namespace hxutil {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct TlsConfig {
  asio::ssl::context ctx{asio::ssl::context::tls_server};
};

namespace {

constexpr size_t kHeaderLimit = 1u << 20;
// The connection's read buffer never holds more than this. Beyond the head,
// it bounds what the parser needs whole: a chunk-size line with its
// extensions, or the trailer block.
constexpr size_t kReadBufferLimit = kHeaderLimit + (64u << 10);
// A body read gives up after this long without data.
std::atomic<int> bodyWaitMs{60'000};
// Unread body left by a handler is drained up to this much, chunk framing
// included; beyond it the connection is closed instead.
constexpr size_t kMaxDrain = 256u << 10;
// The connection buffer is grown to this for a chunked body, so each read
// takes a large block.
constexpr size_t kBodyReadSize = 64u << 10;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kThreadStack = 8u << 20;
#else
constexpr size_t kThreadStack = 1u << 20;
#endif

std::string statusText(int code) {
  auto st = http::int_to_status(static_cast<unsigned>(code));
  if (st == http::status::unknown) return "status code " + std::to_string(code);
  return std::string(http::obsolete_reason(st));
}

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// "Mon, 02 Jan 2006 15:04:05 GMT", cached per second and thread.
const std::string& httpDate() {
  thread_local time_t cachedSec = 0;
  thread_local std::string cached;
  time_t now = time(nullptr);
  if (now != cachedSec || cached.empty()) {
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cachedSec = now;
  }
  return cached;
}

bool sameName(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// The reply a handler builds; sent whole when the handler returns.
class BufferedWriter : public ResponseWriter {
 public:
  explicit BufferedWriter(bool head) : head_(head) {}

  Headers& header() override { return headers_; }

  void writeHeader(int status) override {
    if (written_) return;
    // A status line needs three digits; anything else is a handler bug. An
    // interim (1xx) status would leave the client waiting for a final one
    // that never comes.
    if (status < 200 || status > 999) status = 500;
    status_ = status;
    sent_ = headers_;
    written_ = true;
  }

  Error write(std::string_view data) override {
    if (!written_) writeHeader(200);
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

  bool headerWritten() const override { return written_; }

  // Status line and header fields, ready for the wire, into `out` (whose
  // space the connection reuses from request to request).
  void serializeHead(std::string& out, bool closeAfter, unsigned version) {
    if (!written_) writeHeader(200);
    out.clear();
    size_t bodyLen = head_ ? headBytes_ : body_.size();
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
  std::string_view body() const { return head_ ? std::string_view() : std::string_view(body_); }

  // The handler asked for the connection to end after this reply.
  bool wantsClose() const {
    const Headers& h = written_ ? sent_ : headers_;
    return beast::iequals(h.get("Connection"), "close");
  }

 private:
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
  bool written_ = false;
  int status_ = 200;
  std::string body_;
  size_t headBytes_ = 0;
};

// The socket as a sync stream whose reads can be bounded in time, so a
// stalled body read fails instead of waiting for ever. TLS sits on top of
// it, so the wait covers exactly the moments that need bytes from the peer.
class TimedSocket {
 public:
  using lowest_layer_type = tcp::socket::lowest_layer_type;
  using executor_type = tcp::socket::executor_type;

  explicit TimedSocket(tcp::socket& sock) : sock_(sock), fd_(sock.native_handle()) {}

  int waitMs = -1;  // -1: wait as long as it takes

  lowest_layer_type& lowest_layer() { return sock_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return sock_.lowest_layer(); }
  executor_type get_executor() { return sock_.get_executor(); }

  // Reads straight from the socket. With a bound, a read that finds
  // nothing waits for data at most waitMs; a read that finds data never
  // waits, so a body arriving quickly costs one recv per block.
  template <class Buffers>
  size_t read_some(const Buffers& b, beast::error_code& ec) {
    ec = {};
    asio::mutable_buffer buf;
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
      buf = *it;
      if (buf.size() > 0) break;
    }
    if (buf.size() == 0) return 0;
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), waitMs >= 0 ? MSG_DONTWAIT : 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      int e = errno;
      if (e == EINTR) continue;
      if (waitMs < 0 || (e != EAGAIN && e != EWOULDBLOCK)) {
        ec = beast::error_code(e, asio::error::get_system_category());
        return 0;
      }
      pollfd pfd{fd_, POLLIN, 0};
      int rc;
      do {
        rc = ::poll(&pfd, 1, waitMs);
      } while (rc < 0 && errno == EINTR);
      if (rc == 0) {
        ec = asio::error::timed_out;
        return 0;
      }
    }
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    beast::error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& b, beast::error_code& ec) {
    return sock_.write_some(b, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    return sock_.write_some(b);
  }

 private:
  tcp::socket& sock_;
  int fd_;
};

bool isParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

// A fixed plain-text reply after which the connection ends.
std::string fixedReply(int status, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status);
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ";
  out += httpDate();
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// The reply to a request that cannot be parsed.
std::string badRequestReply(int status) {
  return fixedReply(status, std::to_string(status) + " " + statusText(status));
}

// Fills the request's path fields from the request target; false when the
// target is not acceptable.
bool parseTarget(std::string_view target, Request& r) {
  std::string_view pathPart = target;
  if (target == "*") {
    r.path = r.rawPath = "*";
    return true;
  }
  if (target.empty()) return false;
  if (target.front() != '/') {
    // Absolute form: scheme "://" authority, then path and query.
    size_t colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; i++) {
      char c = target[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) return false;
    }
    size_t authStart = colon + 3;
    size_t authEnd = target.find_first_of("/?", authStart);
    if (authEnd == std::string_view::npos) authEnd = target.size();
    std::string scheme(target.substr(0, colon));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.urlPrefix = scheme + "://" + std::string(target.substr(authStart, authEnd - authStart));
    pathPart = target.substr(authEnd);
  }
  size_t q = pathPart.find('?');
  if (q != std::string_view::npos) {
    r.hasQuery = true;
    r.rawQuery = std::string(pathPart.substr(q + 1));
    pathPart = pathPart.substr(0, q);
  }
  auto [decoded, err] = unescapePath(pathPart);
  if (err) return false;
  r.path = std::move(decoded);
  r.rawPath = std::string(pathPart);
  return true;
}

std::string endpointText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Overwrites a connection buffer's storage, all but the bytes not parsed
// yet (the start of a pipelined request), which move to its front.
void wipeSpentInput(beast::flat_buffer& b) {
  auto spare = b.prepare(b.capacity() - b.size());
  OPENSSL_cleanse(spare.data(), spare.size());
}

// One connection's request loop over a plain or TLS stream.
template <class Stream>
class Connection {
 public:
  Connection(Stream& stream, TimedSocket& timed, int fd, const HttpHandler& handler,
             std::string peer, std::string local)
      : stream_(stream),
        timed_(timed),
        fd_(fd),
        handler_(handler),
        peer_(std::move(peer)),
        local_(std::move(local)) {}

  void run(bool hasPeerCert, const std::string& peerCN) {
    for (;;) {
      http::request_parser<http::buffer_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);
      timed_.waitMs = -1;
      beast::error_code ec;
      try {
        http::read_header(stream_, buffer_, parser, ec);
      } catch (const std::length_error&) {
        // One field beyond what the parser's field table can hold (64 KiB).
        sendAndClose(badRequestReply(431));
        return;
      }
      if (ec == http::error::bad_transfer_encoding &&
          parser.get().count(http::field::transfer_encoding) > 0) {
        // A second Transfer-Encoding line: refused like a list of codings.
        sendAndClose(fixedReply(501, "Unsupported transfer encoding"));
        return;
      }
      if (ec) {
        if (isParseError(ec) && ec != http::error::end_of_stream &&
            ec != http::error::partial_message) {
          sendAndClose(badRequestReply(ec == http::error::header_limit ? 431 : 400));
        }
        return;
      }
      auto& msg = parser.get();
      // Only a single "chunked" transfer coding is understood.
      if (size_t te = msg.count(http::field::transfer_encoding);
          te > 1 || (te == 1 && !beast::iequals(msg[http::field::transfer_encoding], "chunked"))) {
        sendAndClose(fixedReply(501, "Unsupported transfer encoding"));
        return;
      }
      Request req;
      if (!parseTarget(msg.target(), req)) {
        sendAndClose(badRequestReply(400));
        return;
      }
      req.method = std::string(msg.method_string());
      req.remoteAddr = peer_;
      req.hasPeerCert = hasPeerCert;
      req.peerCommonName = peerCN;
      for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
      unsigned version = msg.version();
      bool keepAlive = msg.keep_alive();

      Body body(*this, parser, version == 11 && beast::iequals(msg[http::field::expect], "100-continue"));
      req.body = &body;
      BufferedWriter w(req.method == "HEAD");
      handler_(w, req);
      body.close();

      bool closeAfter = !keepAlive || w.wantsClose() || body.broken;
      if (!closeAfter && !body.done()) {
        // The client may not send a body it was not asked to continue.
        closeAfter = body.expectContinue && !body.continueSent ? true : !body.drain();
      }
      if (req.wipeBuffers) wipeSpentInput(buffer_);
      // Head and body leave in one gathered write.
      w.serializeHead(replyHead_, closeAfter, version);
      std::string_view replyBody = w.body();
      const std::array<asio::const_buffer, 2> reply{asio::buffer(replyHead_),
                                                    asio::buffer(replyBody.data(), replyBody.size())};
      asio::write(stream_, reply, ec);
      if (ec) return;
      if (closeAfter) {
        lingeringClose();
        return;
      }
    }
  }

 private:
  // The request body. A Content-Length body bypasses the parser: what the
  // head read already buffered is handed over first, then the socket is read
  // straight into the caller's buffer, as much as it asks for at once. A
  // chunked body goes through the parser, in reads of the size of the
  // connection buffer.
  class Body : public BodyReader {
   public:
    Body(Connection& c, http::request_parser<http::buffer_body>& p, bool expect)
        : expectContinue(expect), c_(c), p_(p) {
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
    Result<size_t> pull(char* out, size_t n) {
      Result<size_t> res;
      if (err_) {
        res.err = err_;
        return res;
      }
      if (n == 0 || done()) return res;
      if (expectContinue && !continueSent) {
        continueSent = true;
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        beast::error_code ec;
        asio::write(c_.stream_, asio::buffer(kContinue), ec);
        if (ec) return fail(ec);
      }
      c_.timed_.waitMs = bodyWaitMs.load(std::memory_order_relaxed);
      if (direct_) return pullDirect(out, n);
      if (c_.buffer_.capacity() < kBodyReadSize) c_.buffer_.reserve(kBodyReadSize);
      for (;;) {
        auto& b = p_.get().body();
        b.data = out;
        b.size = n;
        beast::error_code ec;
        consumed_ += http::read_some(c_.stream_, c_.buffer_, p_, ec);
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
      Result<size_t> res;
      size_t want = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
      size_t got;
      if (c_.buffer_.size() > 0) {
        got = asio::buffer_copy(asio::buffer(out, want), c_.buffer_.data());
        c_.buffer_.consume(got);
      } else {
        beast::error_code ec;
        got = c_.stream_.read_some(asio::buffer(out, want), ec);
        if (ec) return fail(ec);
      }
      remaining_ -= got;
      consumed_ += got;
      res.value = got;
      return res;
    }

    Result<size_t> fail(const beast::error_code& ec) {
      broken = true;
      if (ec == http::error::partial_message || ec == asio::error::eof ||
          ec == http::error::end_of_stream) {
        err_ = Error::msg("unexpected EOF");
      } else if (ec == http::error::buffer_overflow) {
        // A chunk-size line or trailer block that outgrew the read buffer.
        err_ = Error::msg("http: request body too large");
      } else if (ec == asio::error::timed_out) {
        err_ = Error::withCode(ETIMEDOUT, "read tcp " + c_.local_ + "->" + c_.peer_ + ": i/o timeout");
      } else if (ec.category() == asio::error::get_system_category()) {
        err_ = Error::withCode(ec.value(), "read tcp " + c_.local_ + "->" + c_.peer_ + ": " +
                                               errnoText(ec.value()));
      } else {
        err_ = Error::msg(ec.message());
      }
      Result<size_t> res;
      res.err = err_;
      return res;
    }

    Connection& c_;
    http::request_parser<http::buffer_body>& p_;
    bool direct_ = false;     // a Content-Length body, read past the parser
    uint64_t remaining_ = 0;  // its bytes still to come
    size_t consumed_ = 0;  // bytes the parser took for the body, framing included
    bool closed_ = false;
    Error err_;
  };

  void sendAndClose(const std::string& reply) {
    beast::error_code ec;
    asio::write(stream_, asio::buffer(reply), ec);
    if (!ec) lingeringClose();
  }

  // Ends our side and gives the client a moment to read the reply before
  // the socket closes, so unread input does not reset it away.
  void lingeringClose() {
    int fd = fd_;
    ::shutdown(fd, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    char scratch[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return;
      pollfd pfd{fd, POLLIN, 0};
      int rc = ::poll(&pfd, 1, static_cast<int>(left));
      if (rc <= 0) return;
      ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
      if (n <= 0) return;
    }
  }

  Stream& stream_;
  TimedSocket& timed_;
  int fd_;
  const HttpHandler& handler_;
  std::string peer_;
  std::string local_;
  beast::flat_buffer buffer_{kReadBufferLimit};
  std::string replyHead_;
};

}  // namespace

void setBodyReadTimeout(std::chrono::milliseconds wait) {
  bodyWaitMs.store(static_cast<int>(wait.count()), std::memory_order_relaxed);
}

// ---- TLS configuration ----

Result<std::shared_ptr<TlsConfig>> newTlsConfig(const std::string& certFile,
                                                const std::string& keyFile,
                                                const std::string& clientCAFile) {
  Result<std::shared_ptr<TlsConfig>> res;
  auto cfg = std::make_shared<TlsConfig>();
  auto& ctx = cfg->ctx;
  beast::error_code ec;
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1,
                  ec);
  auto failed = [&](const std::string& what, const std::string& file) {
    res.err = Error::msg("tls: " + what + " " + file + ": " + ec.message());
    return res;
  };
  ctx.use_certificate_chain_file(certFile, ec);
  if (ec) return failed("loading certificate", certFile);
  ctx.use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) return failed("loading key", keyFile);
  ctx.load_verify_file(clientCAFile, ec);
  if (ec) return failed("loading client CA", clientCAFile);
  if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(clientCAFile.c_str())) {
    SSL_CTX_set_client_CA_list(ctx.native_handle(), names);
  }
  // Ask for a client certificate and verify one that is given; a client
  // without one is let through for the router to refuse.
  ctx.set_verify_mode(asio::ssl::verify_peer, ec);
  static const unsigned char kSessionContext[] = "hxutil";
  SSL_CTX_set_session_id_context(ctx.native_handle(), kSessionContext, sizeof kSessionContext - 1);
  res.value = std::move(cfg);
  return res;
}

// ---- Multiplexer ----

namespace {

[[noreturn]] void stopRegistration(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Whether cleaning would leave the path as it is: rooted, with no empty,
// "." or ".." segment (a trailing "/" is kept by cleaning). Most paths are,
// and are not cleaned then.
bool alreadyClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (size_t i = 1; i < p.size();) {
    size_t j = std::min(p.find('/', i), p.size());
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

void plainError(ResponseWriter& w, std::string_view message, int code) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(code);
  std::string body(message);
  body.push_back('\n');
  (void)w.write(body);
}

}  // namespace

ServeMux::ServeMux() {
  tables_.push_back(std::make_unique<const Table>());
  current_.store(tables_.back().get(), std::memory_order_release);
}

void ServeMux::Handle(const std::string& pattern, HttpHandler handler) {
  if (pattern.empty()) stopRegistration("http: invalid pattern");
  if (!handler) stopRegistration("http: nil handler");
  std::lock_guard lock(writeMu_);
  const Table* cur = current_.load(std::memory_order_acquire);
  if (cur->exact.count(pattern)) stopRegistration("http: multiple registrations for " + pattern);
  auto next = std::make_unique<Table>(*cur);
  next->exact.emplace(pattern, handler);
  if (pattern.back() == '/') {
    auto pos = std::find_if(next->subtrees.begin(), next->subtrees.end(),
                            [&](const auto& e) { return e.first.size() < pattern.size(); });
    next->subtrees.emplace(pos, pattern, std::move(handler));
  }
  tables_.push_back(std::move(next));
  current_.store(tables_.back().get(), std::memory_order_release);
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.rawPath == "*" && r.path == "*") {
    w.header().set("Connection", "close");
    w.writeHeader(400);
    return;
  }
  if (r.method != "CONNECT" && !alreadyClean(r.path)) {
    std::string clean = cleanRequestPath(r.path);
    if (clean != r.path) {
      std::string url = escapePath(clean);
      if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
      bool hadType = w.header().has("Content-Type");
      w.header().set("Location", url);
      if (!hadType && (r.method == "GET" || r.method == "HEAD")) {
        w.header().set("Content-Type", "text/html; charset=utf-8");
      }
      w.writeHeader(301);
      if (!hadType && r.method == "GET") {
        (void)w.write("<a href=\"" + htmlEscape(url) + "\">Moved Permanently</a>.\n\n");
      }
      return;
    }
  }
  const Table* table = current_.load(std::memory_order_acquire);
  const HttpHandler* h = nullptr;
  auto it = table->exact.find(r.path);
  if (it != table->exact.end()) {
    h = &it->second;
  } else {
    for (const auto& [pattern, handler] : table->subtrees) {
      if (r.path.starts_with(pattern)) {
        h = &handler;
        break;
      }
    }
  }
  if (!h) {
    plainError(w, "404 page not found", 404);
    return;
  }
  (*h)(w, r);
}

// ---- Server ----

struct HttpServer::Io {
  asio::io_context ioc;
};

HttpServer::HttpServer(HttpHandler handler, std::shared_ptr<TlsConfig> tls)
    : handler_(std::move(handler)), tls_(std::move(tls)), io_(std::make_unique<Io>()) {}

HttpServer::~HttpServer() { Shutdown(); }

namespace {

// Go-like port parsing: digits with an optional sign (never truncated), or a
// service name.
bool parsePort(const std::string& service, long long& port, std::string& err) {
  if (service.empty()) {
    port = 0;
    return true;
  }
  std::string_view s = service;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  bool digits = true;
  for (char c : s) {
    if (c < '0' || c > '9') digits = false;
  }
  if (digits) {
    unsigned long long n = 0;
    for (char c : s) {
      n = n * 10 + static_cast<unsigned>(c - '0');
      if (n > 1'000'000) break;  // out of range either way
    }
    port = neg ? -static_cast<long long>(n) : static_cast<long long>(n);
  } else {
    struct servent se;
    struct servent* found = nullptr;
    char buf[1024];
    getservbyname_r(service.c_str(), "tcp", &se, buf, sizeof buf, &found);
    if (!found) {
      err = "lookup tcp4/" + service + ": unknown port";
      return false;
    }
    port = ntohs(static_cast<uint16_t>(found->s_port));
  }
  if (port < 0 || port > 65535) {
    err = "address " + service + ": invalid port";
    return false;
  }
  return true;
}

}  // namespace

Error HttpServer::Listen(const std::string& address) {
  auto fail = [](const std::string& reason) { return Error::msg("listen tcp4: " + reason); };
  std::string host, service;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) return fail("address " + address + ": missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return fail("address " + address + ": missing port in address");
    }
    host = address.substr(1, close - 1);
    service = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return fail("address " + address + ": missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos) {
      return fail("address " + address + ": too many colons in address");
    }
    service = address.substr(colon + 1);
  }
  long long port = 0;
  std::string perr;
  if (!parsePort(service, port, perr)) return fail(perr);

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (host.empty()) {
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    if (host.find(':') != std::string::npos) {
      return fail("address " + host + ": no suitable address found");
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* ai = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &ai) != 0 || !ai) {
      return fail("lookup " + host + ": no such host");
    }
    sa.sin_addr = reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    freeaddrinfo(ai);
  }
  std::string where = host.empty() ? ":" + std::to_string(port) : endpointText(sa);
  auto sysFail = [&](const char* op, int e) {
    return Error::withCode(e, "listen tcp4 " + where + ": " + op + ": " + errnoText(e));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysFail("socket", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return sysFail("bind", e);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return sysFail("listen", e);
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  std::lock_guard lock(mu_);
  listenFd_ = fd;
  boundPort_ = ntohs(bound.sin_port);
  listenText_ = endpointText(bound);
  return {};
}

namespace {

struct ConnTask {
  HttpServer* server;
  int fd;
  std::string peer;
  std::string local;
  std::function<void(ConnTask&)> run;
};

void* connThread(void* arg) {
  std::unique_ptr<ConnTask> task(static_cast<ConnTask*>(arg));
  task->run(*task);
  return nullptr;
}

}  // namespace

Error HttpServer::Serve() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || listenFd_ < 0) return Error::msg("http: Server closed");
    serving_ = true;
  }
  auto finish = [&](Error e) {
    std::lock_guard lock(mu_);
    serving_ = false;
    cv_.notify_all();
    return e;
  };
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      {
        std::lock_guard lock(mu_);
        if (stopping_) {
          serving_ = false;
          cv_.notify_all();
          return Error::msg("http: Server closed");
        }
      }
      if (e == EINTR || e == ECONNABORTED) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EPROTO || e == EPERM) {
        // Out of resources for now: wait and try again, as long as it takes.
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      return finish(Error::withCode(e, "accept tcp " + listenText_ + ": " + errnoText(e)));
    }
    backoff = std::chrono::milliseconds(5);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in local{};
    socklen_t llen = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        continue;
      }
      conns_.insert(fd);
      active_++;
    }
    auto* task = new ConnTask{this, fd, endpointText(peer), endpointText(local),
                              [](ConnTask& t) { t.server->connectionMain(t.fd, t.peer, t.local); }};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, connThread, task);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete task;
      std::lock_guard lock(mu_);
      conns_.erase(fd);
      ::close(fd);
      active_--;
      cv_.notify_all();
    }
  }
}

namespace {

// One connection: the TLS handshake when configured, then its requests.
void serveConnection(tcp::socket& sock, int fd, const std::string& peer, const std::string& local,
                     const HttpHandler& handler, TlsConfig* tls) {
  TimedSocket timed(sock);
  if (!tls) {
    Connection<TimedSocket> conn(timed, timed, fd, handler, peer, local);
    conn.run(false, {});
    return;
  }
  asio::ssl::stream<TimedSocket&> tlsStream(timed, tls->ctx);
  beast::error_code ec;
  tlsStream.handshake(asio::ssl::stream_base::server, ec);
  if (ec) return;
  SSL* ssl = tlsStream.native_handle();
  bool verified = false;
  std::string cn;
  if (X509* cert = SSL_get1_peer_certificate(ssl)) {
    verified = SSL_get_verify_result(ssl) == X509_V_OK;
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
        cn.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
        OPENSSL_free(utf8);
      } else {
        verified = false;
      }
    }
    X509_free(cert);
  }
  Connection<asio::ssl::stream<TimedSocket&>> conn(tlsStream, timed, fd, handler, peer, local);
  conn.run(verified, verified ? cn : std::string());
}

}  // namespace

void HttpServer::connectionMain(int fd, std::string peer, std::string local) {
  {
    beast::error_code ec;
    tcp::socket sock(io_->ioc);
    sock.assign(tcp::v4(), fd, ec);
    if (ec) {
      std::lock_guard lock(mu_);
      conns_.erase(fd);
      ::close(fd);
    } else {
      try {
        serveConnection(sock, fd, peer, local, handler_, tls_.get());
      } catch (const std::exception& e) {
        // A failure inside one connection ends that connection only.
        LogError("http: panic serving " + peer + ": " + e.what());
      }
      {
        std::lock_guard lock(mu_);
        conns_.erase(fd);
      }
      sock.close(ec);
    }
  }
  std::lock_guard lock(mu_);
  active_--;
  cv_.notify_all();
}

void HttpServer::Shutdown() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  cv_.wait(lock, [&] { return !serving_ && active_ == 0; });
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

}  // namespace hxutil
