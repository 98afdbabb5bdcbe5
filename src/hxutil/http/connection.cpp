#include "hxutil/http/internal/connection.h"

// Asio's fences are never reached on the synchronous paths used here; GCC
// warns about them under ThreadSanitizer all the same.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <stdexcept>

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <openssl/crypto.h>

#include "hxutil/http/internal/buffered_writer.h"
#include "hxutil/http/internal/body.h"
#include "hxutil/http/server.h"
#include "hxutil/http/internal/wire.h"
#include "hxutil/http/internal/tls_context.h"

namespace hxutil {

void setBodyReadTimeout(std::chrono::milliseconds wait) {
  http_detail::bodyReadWaitMs.store(static_cast<int>(wait.count()), std::memory_order_relaxed);
}

namespace http_detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kHeaderLimit = 1u << 20;
// The connection's read buffer never holds more than this. Beyond the head,
// it bounds what the parser needs whole: a chunk-size line with its
// extensions, or the trailer block.
constexpr size_t kReadBufferLimit = kHeaderLimit + (64u << 10);

constexpr size_t kFirstReadSize = 4096;

// The connection's socket, which a TLS stream can sit on: that stream
// wants the executor and lowest layer of the Asio socket underneath. Reads
// are unbounded until a body read sets a bound.
class ServerSocket : public TimedSocket {
 public:
  using lowest_layer_type = tcp::socket::lowest_layer_type;
  using executor_type = tcp::socket::executor_type;

  explicit ServerSocket(tcp::socket& sock) : TimedSocket(sock.native_handle()), sock_(sock) {}

  lowest_layer_type& lowest_layer() { return sock_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return sock_.lowest_layer(); }
  executor_type get_executor() { return sock_.get_executor(); }

 private:
  tcp::socket& sock_;
};

bool isParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

// Overwrites a connection buffer's storage, all but the bytes not parsed
// yet (the start of a pipelined request), which move to its front.
void wipeSpentInput(beast::flat_buffer& b) {
  auto spare = b.prepare(b.capacity() - b.size());
  OPENSSL_cleanse(spare.data(), spare.size());
}

// Ends our side and gives the client a moment to read the reply before
// the socket closes, so unread input does not reset it away.
void lingeringClose(int fd) {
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

// One connection's request loop over a plain or TLS stream.
template <class Stream>
class Connection {
 public:
  Connection(Stream& stream, TimedSocket& socket, const HttpHandler& handler, std::string peer,
             std::string local)
      : stream_(stream),
        socket_(socket),
        handler_(handler),
        peer_(std::move(peer)),
        local_(std::move(local)) {
    // Reads fill what the buffer holds (at least 512 bytes): room for a
    // head and a small body lets one receive take a whole small request.
    buffer_.reserve(kFirstReadSize);
  }

  void run(const PeerCertificate& cert) {
    for (;;) {
      RequestParser parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);
      socket_.readWaitMs = TimedSocket::kNoBound;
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
      req.hasPeerCert = cert.verified;
      req.peerCommonName = cert.commonName;
      for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
      unsigned version = msg.version();
      bool keepAlive = msg.keep_alive();

      RequestBody<Stream> body(ConnectionIo<Stream>{stream_, socket_, buffer_, local_, peer_}, parser,
                               version == 11 && beast::iequals(msg[http::field::expect], "100-continue"));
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
        lingeringClose(socket_.native_handle());
        return;
      }
    }
  }

 private:
  void sendAndClose(const std::string& reply) {
    beast::error_code ec;
    asio::write(stream_, asio::buffer(reply), ec);
    if (!ec) lingeringClose(socket_.native_handle());
  }

  Stream& stream_;
  TimedSocket& socket_;
  const HttpHandler& handler_;
  std::string peer_;
  std::string local_;
  beast::flat_buffer buffer_{kReadBufferLimit};
  std::string replyHead_;
};

}  // namespace

void serveConnection(tcp::socket& sock, const std::string& peer, const std::string& local,
                     const HttpHandler& handler, TlsConfig* tls) {
  ServerSocket socket(sock);
  if (!tls) {
    Connection<ServerSocket> conn(socket, socket, handler, peer, local);
    conn.run(PeerCertificate{});
    return;
  }
  asio::ssl::stream<ServerSocket&> tlsStream(socket, tls->ctx);
  beast::error_code ec;
  tlsStream.handshake(asio::ssl::stream_base::server, ec);
  if (ec) return;
  Connection<asio::ssl::stream<ServerSocket&>> conn(tlsStream, socket, handler, peer, local);
  conn.run(peerCertificate(tlsStream.native_handle()));
}

}  // namespace http_detail
}  // namespace hxutil
