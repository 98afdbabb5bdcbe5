#include "hxutil/http/internal/connection.h"

// GCC warns about Asio's fences under ThreadSanitizer, which sees the
// mutexes and atomics they stand beside.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <openssl/crypto.h>

#include "hxutil/http/internal/buffered_writer.h"
#include "hxutil/http/internal/core.h"
#include "hxutil/http/internal/tls_context.h"
#include "hxutil/http/internal/wire.h"
#include "hxutil/large_buffers.h"
#include "hxutil/log.h"
#include "hxutil/waiting.h"
#include "hxutil/wipe.h"

namespace hxutil::http_detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr size_t kHeaderLimit = 1u << 20;
// The connection's read buffer never holds more than this. Beyond the head,
// it bounds what the parser needs whole: a chunk-size line with its
// extensions, or the trailer block.
constexpr size_t kReadBufferLimit = kHeaderLimit + (64u << 10);
// What the read buffer may hold without asking the byte budget: a head of
// this size, or a chunk-size line, costs a connection nothing more. Past it
// the buffer grows, doubling, only by what the budget grants first.
constexpr size_t kReadBufferBase = 8u << 10;
// Room for a head and a small body, so one receive takes a whole small
// request; a connection that has sent nothing yet has no buffer at all.
constexpr size_t kFirstReadSize = 4096;
// A chunked body is parsed out of reads of this size.
constexpr size_t kBodyReadSize = 64u << 10;
// The room made ready for a body's next reads: an eighth of what has
// arrived, within these bounds, never past its announced length or the
// handler's bound.
constexpr size_t kBodyStep = 64u << 10;
constexpr size_t kMostBodyStep = 1u << 20;
// The most address space set aside at once for a body of announced length.
constexpr size_t kMostFirstReserve = 64u << 20;
// A handler that reads with no bound of its own gets at most this much.
constexpr size_t kMostHeldBody = 1u << 30;
// Unread body left by a handler is drained up to this much, chunk framing
// included; beyond it the connection is closed instead.
constexpr size_t kMaxDrain = 256u << 10;
// How long a handler thread looks for the next request of the connection it
// just answered.
constexpr std::chrono::nanoseconds kAwaitNextHere{200'000};
// The thread runs a handler pool job, and the connection whose next request
// it runs when the job's handler has unwound. Per thread: once a handler
// returns, its connection may already be another thread's.
thread_local bool onHandlerThread = false;
thread_local const void* nextHere = nullptr;
// Requests of one connection run back to back, already read, before the
// next goes behind the other work of its thread.
constexpr unsigned kPipelinedPerTurn = 16;
// After the last reply, how long the client may go on sending before the
// socket closes under it.
constexpr std::chrono::milliseconds kLinger{500};

using RequestParser = http::request_parser<http::buffer_body>;

bool isParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

// Overwrites a connection buffer's storage, all but the bytes not parsed
// yet (the start of a pipelined request), which move to its front.
void wipeSpentInput(beast::flat_buffer& b) {
  auto spare = b.prepare(b.capacity() - b.size());
  OPENSSL_cleanse(spare.data(), spare.size());
}

template <bool kTls>
class Connection final : public ConnectionBase, private RoomReserver {
 public:
  using Stream = std::conditional_t<kTls, asio::ssl::stream<tcp::socket>, tcp::socket>;

  Connection(HttpServer::Core& core, IoThread& io, tcp::socket sock, const HttpHandler& handler,
             TlsConfig* tls, std::string peer, std::string local)
      : ConnectionBase(core, io, sock.native_handle()),
        stream_(makeStream(std::move(sock), tls)),
        handler_(handler),
        peer_(std::move(peer)),
        local_(std::move(local)) {}

  ~Connection() override {
    detach();
    releaseBody();
    giveReserved();
    if (readCharged_ > 0) core_.budget->give(readCharged_);
  }

  void start() override {
    if constexpr (kTls) {
      deadline = ticksAfter(core_.limits.head);
      stream_.async_handshake(asio::ssl::stream_base::server, [self = self()](const error_code& ec) {
        self->deadline = 0;
        if (ec) return;
        self->cert_ = peerCertificate(self->stream_.native_handle());
        self->nextRequest();
      });
    } else {
      nextRequest();
    }
  }

  void resumeAfterRoom() override {
    const std::shared_ptr<Connection> keep = std::move(waitingSelf_);
    deadline = 0;
    switch (roomFor_) {
      case RoomFor::Reply:
        if (timedOut.load()) return noRoom("a reply to", "reply");
        return runOnPool();
      case RoomFor::Head:
        if (timedOut.load()) return noRoom("the request head from", "head");
        return parseHead();
      case RoomFor::Body: {
        const int64_t now = nowTicks();
        bodyStart_ += now - roomWaitStart_;
        receivingSince = now;
        if (timedOut.load()) return bodyFailed(asio::error::timed_out);
        return bodyStep();
      }
    }
  }

 private:
  // The request body as the handler sees it: whole once received, or the
  // signal to give the thread back while it is received.
  class Body : public BodyReader {
   public:
    explicit Body(Connection& c) : c_(c) {}

    Result<size_t> read(char* out, size_t n) override {
      Result<size_t> res;
      if (closed || n == 0) return res;
      if (!c_.bodyReady_) {
        if (c_.bodyDone()) return res;
        if (c_.bodyCameWithHead()) {
          res.value = c_.takeBuffered(out, n);
          return res;
        }
        c_.notYetReceived(SIZE_MAX, SpentStorage::keep);
      }
      if (pos_ < c_.held_) {
        res.value = std::min(n, c_.held_ - pos_);
        std::memcpy(out, c_.bodyData_.data() + pos_, res.value);
        pos_ += res.value;
        return res;
      }
      if (c_.tooLarge()) res.err = Error::msg("http: request body too large");
      if (c_.bodyErr_) res.err = c_.bodyErr_;
      return res;
    }

    std::optional<Result<std::string>> takeWhole(size_t limit, SpentStorage spent) override {
      Result<std::string> out;
      if (closed) return out;
      if (!c_.bodyReady_) {
        if (c_.bodyDone()) return out;
        if (c_.bodyCameWithHead() && c_.remaining_ <= limit) {
          // No wait, no copy to a held body.
          out.value.resize(c_.remaining_);
          c_.takeBuffered(out.value.data(), out.value.size());
          return out;
        }
        c_.notYetReceived(limit, spent);
      }
      closed = true;
      if (c_.held_ > limit || c_.consumed_ > limit) {
        out.err = Error::msg("http: request body too large");
      } else if (c_.bodyErr_) {
        out.err = c_.bodyErr_;
      } else {
        c_.bodyData_.resize(c_.held_);
        out.value = std::move(c_.bodyData_);
      }
      c_.releaseBody();
      return out;
    }

    void close() override { closed = true; }
    size_t consumed() const override { return c_.consumed_; }
    size_t lengthHint() const override {
      return c_.direct_ && !closed ? static_cast<size_t>(std::min<uint64_t>(c_.remaining_, SIZE_MAX)) : 0;
    }

    bool closed = false;

   private:
    Connection& c_;
    size_t pos_ = 0;
  };

  static Stream makeStream(tcp::socket sock, TlsConfig* tls) {
    if constexpr (kTls) {
      return Stream(std::move(sock), tls->ctx);
    } else {
      (void)tls;
      return sock;
    }
  }

  std::shared_ptr<Connection> self() { return std::static_pointer_cast<Connection>(shared_from_this()); }
  tcp::socket& socket() { return beast::get_lowest_layer(stream_); }
  asio::io_context& ioc() { return io_.ioc; }

  // ---- the request head ----

  void nextRequest() {
    if (buffer_.size() > 0) {
      // A request read already runs at once, but every few go behind the
      // thread's other work: a client that pipelines many neither holds
      // the thread nor deepens its stack for more than a few.
      if (++pipelined_ % kPipelinedPerTurn != 0) return readHead();
      asio::post(ioc(), [self = self()] { self->readHead(); });
      return;
    }
    if (buffer_.capacity() > 2 * kFirstReadSize) buffer_.shrink_to_fit();
    if (readCharged_ > 0) {
      buffer_.shrink_to_fit();
      buffer_.max_size(kReadBufferBase);
      core_.budget->give(readCharged_);
      readCharged_ = 0;
    }
    enterIdle();
    deadline = ticksAfter(core_.limits.idle);
    // Bytes may wait inside the TLS layer: the head read itself waits. So
    // does a connection that kept its buffer from the last request: a read
    // left waiting costs no call until bytes come, where a readiness wait
    // re-arms the socket each time.
    if (kTls || buffer_.capacity() >= kFirstReadSize) {
      waitingFirstByte_ = true;
      readHead();
    } else {
      socket().async_wait(tcp::socket::wait_read, [self = self()](const error_code& ec) {
        self->leaveIdle();
        self->deadline = 0;
        if (ec) return;
        self->readHead();
      });
    }
  }

  void readHead() {
    if (!waitingFirstByte_) {
      deadline = ticksAfter(core_.limits.head);
      receivingSince = nowTicks();
    }
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    if (buffer_.capacity() < kFirstReadSize) buffer_.reserve(kFirstReadSize);
    parseHead();
  }

  void parseHead() {
    if (buffer_.size() > 0) {
      error_code ec;
      size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::length_error&) {
        // One field beyond what the parser's field table can hold (64 KiB).
        return sendAndClose(badRequestReply(431));
      }
      buffer_.consume(used);
      if (ec == http::error::need_more) ec = {};
      if (ec) return headFailed(ec);
      if (parser_->is_header_done()) return onHead();
    }
    if (buffer_.size() >= buffer_.max_size()) {
      if (buffer_.max_size() >= kReadBufferLimit) return sendAndClose(badRequestReply(431));
      if (!growReadBuffer()) return waitForRoom(RoomFor::Head, readBufferStep());
    }
    size_t room = std::min(std::max<size_t>(512, buffer_.capacity() - buffer_.size()),
                           buffer_.max_size() - buffer_.size());
    stream_.async_read_some(buffer_.prepare(std::min<size_t>(room, 65536)),
                            [self = self()](const error_code& ec, size_t n) {
                              self->buffer_.commit(n);
                              if (self->waitingFirstByte_ && n > 0) {
                                self->waitingFirstByte_ = false;
                                self->leaveIdle();
                                self->deadline = ticksAfter(self->core_.limits.head);
                              }
                              if (n > 0) self->receivingSince = nowTicks();
                              if (ec) {
                                self->deadline = 0;
                                return;  // gone, cut off or out of time: no reply
                              }
                              self->parseHead();
                            });
  }

  void headFailed(const error_code& ec) {
    deadline = 0;
    if (ec == http::error::bad_transfer_encoding && parser_->get().count(http::field::transfer_encoding) > 0) {
      // A second Transfer-Encoding line: refused like a list of codings.
      return sendAndClose(fixedReply(501, "Unsupported transfer encoding"));
    }
    if (isParseError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
      sendAndClose(badRequestReply(ec == http::error::header_limit ? 431 : 400));
    }
  }

  void onHead() {
    deadline = 0;
    receivingSince = 0;
    bodyStart_ = 0;
    auto& msg = parser_->get();
    // Only a single "chunked" transfer coding is understood.
    if (size_t te = msg.count(http::field::transfer_encoding);
        te > 1 || (te == 1 && !beast::iequals(msg[http::field::transfer_encoding], "chunked"))) {
      return sendAndClose(fixedReply(501, "Unsupported transfer encoding"));
    }
    req_ = Request{};
    if (!parseTarget(msg.target(), req_)) return sendAndClose(badRequestReply(400));
    req_.method = std::string(msg.method_string());
    req_.remoteAddr = peer_;
    req_.hasPeerCert = cert_.verified;
    req_.peerCommonName = cert_.commonName;
    req_.received = std::chrono::system_clock::now();
    for (const auto& f : msg) req_.headers.add(std::string(f.name_string()), std::string(f.value()));
    version_ = msg.version();
    keepAlive_ = msg.keep_alive();
    expectContinue_ = version_ == 11 && beast::iequals(msg[http::field::expect], "100-continue");
    continueSent_ = false;
    broken_ = false;
    direct_ = false;
    remaining_ = 0;
    consumed_ = 0;
    bodyReady_ = false;
    bodyErr_ = {};
    if (!parser_->is_done() && !parser_->chunked()) {
      if (auto len = parser_->content_length_remaining()) {
        direct_ = true;
        remaining_ = *len;
      }
    }
    // On the handler thread that answered the last request: the next runs
    // there too, once that one has unwound (runOnPool's loop).
    if (onHandlerThread) {
      nextHere = this;
      return;
    }
    // A request that changes nothing runs here at once; should it need to
    // wait, it runs again on a handler thread.
    if (req_.method == "GET" || req_.method == "HEAD") return runHandler(true);
    runOnPool();
  }

  // ---- the handler ----

  void runOnPool() {
    readOnlyDeadline = false;
    core_.pool->post([self = self()] {
      onHandlerThread = true;
      do {
        nextHere = nullptr;
        self->runHandler(false);
      } while (nextHere == self.get());
      nextHere = nullptr;
      onHandlerThread = false;
    });
  }

  // Runs the handler on a handler thread, or on this I/O thread (`onIo`).
  void runHandler(bool onIo) {
    writer_.emplace(req_.method == "HEAD");
    Body body(*this);
    req_.body = &body;
    req_.clientGone = [this] { return peerGone(); };
    // What the handler may ask of the thread it runs on: whether it may
    // wait, and room for a reply (asked by a request that changes nothing).
    struct HandlerMarks {
      HandlerMarks(bool onIo, RoomReserver* room) {
        setOnIoThread(onIo);
        setRoomReserver(room);
      }
      ~HandlerMarks() {
        setOnIoThread(false);
        setRoomReserver(nullptr);
      }
    };
    const bool readOnly = req_.method == "GET" || req_.method == "HEAD";
    try {
      HandlerMarks marks(onIo, readOnly ? this : nullptr);
      handler_(*writer_, req_);
    } catch (const WouldWait&) {
      unwound();
      runOnPool();
      return;
    } catch (const BodyNotYetReceived&) {
      unwound();
      if (onIo) return receiveBody();
      asio::post(ioc(), [self = self()] { self->receiveBody(); });
      return;
    } catch (const NoRoomYet& wanted) {
      unwound();
      return waitForRoom(RoomFor::Reply, wanted.bytes);
    } catch (const std::exception& e) {
      // A failure inside one connection ends that connection only.
      LogError("http: panic serving " + peer_ + ": " + e.what());
      return;
    }
    req_.body = nullptr;
    req_.clientGone = nullptr;
    closeAfter_ = !keepAlive_ || writer_->wantsClose() || broken_;
    if (!closeAfter_ && !bodyDone()) {
      // The client may not send a body it was not asked to continue.
      if (expectContinue_ && !continueSent_) {
        closeAfter_ = true;
      } else {
        drained_ = 0;
        asio::post(ioc(), [self = self()] { self->drainStep(); });
        return;
      }
    }
    sendReply();
  }

  // The handler unwound to run again: what it held and asked for is let go.
  void unwound() {
    req_.body = nullptr;
    writer_.reset();
    giveReserved();
  }

  // ---- room for a reply ----

  void reserve(size_t bytes) override {
    if (core_.budget->tryTake(bytes, held())) {
      reserved_ += bytes;
      return;
    }
    throw NoRoomYet{bytes};
  }

  void giveReserved() {
    if (reserved_ > 0) core_.budget->give(reserved_);
    reserved_ = 0;
  }

  // What a connection waits for room in the byte budget for, and so how
  // it goes on: the body read, the head read, or the handler run again.
  enum class RoomFor { Body, Head, Reply };

  // Waits, holding no thread, for `bytes` of room (from the thread that
  // asked). No operation is under way to keep the connection: it keeps
  // itself until the sweep resumes it, once there is room or the wait's
  // bound has passed. A body's wait is not its client's: only the body
  // bound applies, and the rate's clock stops. A head waits under the head
  // bound already running; a reply, under the reply bound.
  void waitForRoom(RoomFor what, size_t bytes) {
    roomFor_ = what;
    roomWanted = bytes;
    roomHeld = held();
    waitingSelf_ = self();
    receivingSince = 0;
    if (what == RoomFor::Body) {
      readOnlyDeadline = true;
      deadline = ticksAfter(bodyReadTimeout());
      roomWaitStart_ = nowTicks();
    } else if (what == RoomFor::Reply) {
      readOnlyDeadline = false;
      deadline = ticksAfter(core_.limits.reply);
    }
    waitingForRoom = true;
  }

  // The bound of a wait for room passed: `what` and `bound` name them.
  void noRoom(const char* what, const char* bound) {
    LogError(std::string("http: no room for ") + what + " " + peer_ + " within the " + bound +
             " bound");
    sendAndClose(fixedReply(503, "Service Unavailable\n"));
  }

  bool peerGone() const {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  // ---- the body ----

  [[noreturn]] void notYetReceived(size_t limit, SpentStorage spent) {
    bodyLimit_ = std::min(limit, kMostHeldBody);
    wipeBody_ = spent == SpentStorage::wipe;
    throw BodyNotYetReceived{};
  }

  // A body read fails after the body bound without data, or once it is
  // behind the minimum rate: past the grace period, fewer bytes than the
  // rate allows for the time since the body began.
  void setBodyDeadline() {
    readOnlyDeadline = true;
    int64_t d = ticksAfter(bodyReadTimeout());
    const HttpLimits& l = core_.limits;
    if (bodyStart_ != 0 && l.bodyMinRate > 0) {
      constexpr uint64_t kNanos = 1'000'000'000;
      const uint64_t r = l.bodyMinRate;
      const auto earned = static_cast<int64_t>(consumed_ / r * kNanos + consumed_ % r * kNanos / r);
      const int64_t grace = std::chrono::duration_cast<std::chrono::nanoseconds>(l.bodyGrace).count();
      d = std::min(d, bodyStart_ + grace + earned);
    }
    deadline = d;
  }

  bool bodyDone() const { return direct_ ? remaining_ == 0 : parser_->is_done(); }
  // The rest of a body of announced length is in the read buffer already.
  bool bodyCameWithHead() const { return direct_ && buffer_.size() >= remaining_; }
  bool tooLarge() const { return held_ > bodyLimit_ || consumed_ > bodyLimit_; }

  // Copies a body that came whole with the head out of the read buffer.
  size_t takeBuffered(char* out, size_t n) {
    size_t got = std::min<uint64_t>(std::min(n, buffer_.size()), remaining_);
    asio::buffer_copy(asio::buffer(out, got), buffer_.data());
    buffer_.consume(got);
    remaining_ -= got;
    consumed_ += got;
    return got;
  }

  void receiveBody() {
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      deadline = ticksAfter(core_.limits.reply);
      asio::async_write(stream_, asio::buffer(kContinue), [self = self()](const error_code& ec, size_t) {
        self->deadline = 0;
        if (ec) return self->bodyFailed(ec);
        self->bodyStep();
      });
      return;
    }
    bodyStep();
  }

  // More room for the body, drawn from the byte budget; false when the
  // budget has none: the read waits, unread, for the sweep to resume it.
  // A body of announced length gets its address space at once, which costs
  // no memory until bytes land in it, so it is never moved; the room made
  // ready for the next reads grows with what has arrived.
  bool grow() {
    if (bodyData_.capacity() <= held_ && direct_ && !wipeBody_) {
      const size_t whole = std::min<uint64_t>({held_ + remaining_, bodyLimit_ + 1, kMostFirstReserve});
      std::string room = takeLargeBuffer(whole);
      if (room.capacity() >= whole) {
        room.assign(bodyData_.data(), held_);
        giveLargeBuffer(std::move(bodyData_));
        bodyData_.swap(room);
      }
      bodyData_.reserve(whole);
    }
    size_t want = held_ + std::clamp(held_ / 8, kBodyStep, kMostBodyStep);
    if (direct_) want = std::min<uint64_t>(want, held_ + remaining_);
    want = std::min(want, bodyLimit_ + 1);
    want = std::max(want, held_ + 1);
    size_t delta = want - bodyData_.size();
    if (!core_.budget->tryTake(delta, held())) {
      waitForRoom(RoomFor::Body, delta);
      return false;
    }
    charged_ += delta;
    if (wipeBody_ && want > bodyData_.capacity()) {
      // A body that carries a secret never leaves a copy behind.
      std::string bigger;
      bigger.reserve(std::max(want, 2 * bodyData_.capacity()));
      bigger.assign(bodyData_.data(), held_);
      bigger.resize(want);
      wipeString(bodyData_);
      bodyData_.swap(bigger);
    } else {
      bodyData_.resize(want);
    }
    return true;
  }

  // What the read buffer's next growth asks of the budget: it doubles,
  // within its limit.
  size_t readBufferStep() const {
    return std::min(buffer_.max_size(), kReadBufferLimit - buffer_.max_size());
  }

  // Grows what the read buffer may hold by readBufferStep(), from the byte
  // budget; false when the budget has no room.
  bool growReadBuffer() {
    const size_t more = readBufferStep();
    if (!core_.budget->tryTake(more, held())) return false;
    readCharged_ += more;
    buffer_.max_size(buffer_.max_size() + more);
    return true;
  }

  // All this connection holds of the byte budget.
  size_t held() const { return charged_ + reserved_ + readCharged_; }

  void bodyStep() {
    if (bodyDone() || tooLarge()) return bodyReceived();
    if (bodyStart_ == 0) {
      bodyStart_ = nowTicks();
      receivingSince = bodyStart_;
    }
    if (held_ == bodyData_.size() && !grow()) return;
    char* room = bodyData_.data() + held_;
    size_t roomSize = bodyData_.size() - held_;
    setBodyDeadline();
    if (direct_) {
      roomSize = std::min<uint64_t>(roomSize, remaining_);
      if (buffer_.size() > 0) {
        size_t got = takeBuffered(room, roomSize);
        held_ += got;
        return bodyStep();
      }
      stream_.async_read_some(asio::buffer(room, roomSize), [self = self()](const error_code& ec, size_t n) {
        self->deadline = 0;
        if (n > 0) self->receivingSince = nowTicks();
        self->held_ += n;
        self->remaining_ -= n;
        self->consumed_ += n;
        if (ec) return self->bodyFailed(ec);
        self->bodyStep();
      });
      return;
    }
    // A chunked body is parsed here out of the read buffer, which holds a
    // chunk-size line or the trailers whole: past what the budget granted,
    // the buffer waits for room like the body itself.
    auto& b = parser_->get().body();
    b.data = room;
    b.size = roomSize;
    if (buffer_.size() > 0) {
      error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      held_ += roomSize - b.size;
      consumed_ += used;
      b.data = nullptr;
      b.size = 0;
      if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
      if (ec) return bodyFailed(ec);
      if (used > 0 || parser_->is_done()) return bodyStep();
    }
    b.data = nullptr;
    b.size = 0;
    if (buffer_.size() >= buffer_.max_size()) {
      if (buffer_.max_size() >= kReadBufferLimit) return bodyFailed(http::error::buffer_overflow);
      if (!growReadBuffer()) return waitForRoom(RoomFor::Body, readBufferStep());
    }
    if (buffer_.capacity() < kBodyReadSize) buffer_.reserve(std::min(kBodyReadSize, buffer_.max_size()));
    const size_t want = std::min({std::max<size_t>(512, buffer_.capacity() - buffer_.size()),
                                  buffer_.max_size() - buffer_.size(), kBodyReadSize});
    stream_.async_read_some(buffer_.prepare(want), [self = self()](const error_code& ec, size_t n) {
      self->deadline = 0;
      self->buffer_.commit(n);
      if (n > 0) self->receivingSince = nowTicks();
      if (ec) return self->bodyFailed(ec);
      self->bodyStep();
    });
  }

  void bodyFailed(const error_code& ec) {
    broken_ = true;
    if (ec == http::error::partial_message || ec == asio::error::eof || ec == http::error::end_of_stream) {
      bodyErr_ = timedOut.load() ? timeoutError() : Error::msg("unexpected EOF");
    } else if (ec == http::error::buffer_overflow) {
      // A chunk-size line or trailer block that outgrew the read buffer.
      bodyErr_ = Error::msg("http: request body too large");
    } else if (ec == asio::error::timed_out || timedOut.load()) {
      bodyErr_ = timeoutError();
    } else if (ec.category() == asio::error::get_system_category()) {
      bodyErr_ = Error::withCode(ec.value(), "read tcp " + local_ + "->" + peer_ + ": " + errnoText(ec.value()));
    } else {
      bodyErr_ = Error::msg(ec.message());
    }
    bodyReceived();
  }

  Error timeoutError() const {
    return Error::withCode(ETIMEDOUT, "read tcp " + local_ + "->" + peer_ + ": i/o timeout");
  }

  void bodyReceived() {
    deadline = 0;
    receivingSince = 0;
    bodyReady_ = true;
    runOnPool();
  }

  void releaseBody() {
    if (wipeBody_) {
      wipeString(bodyData_);
      bodyData_ = std::string();
    } else {
      giveLargeBuffer(std::move(bodyData_));
    }
    held_ = 0;
    if (charged_ > 0) core_.budget->give(charged_);
    charged_ = 0;
  }

  // Reads and drops what the handler left of the body, up to kMaxDrain.
  void drainStep() {
    if (bodyDone() || drained_ > kMaxDrain || broken_) {
      readOnlyDeadline = false;
      if (!bodyDone()) closeAfter_ = true;
      return sendReply();
    }
    if (scratch_.empty()) scratch_.resize(16 * 1024);
    setBodyDeadline();
    if (direct_) {
      if (buffer_.size() > 0) {
        size_t got = std::min<uint64_t>(buffer_.size(), remaining_);
        buffer_.consume(got);
        remaining_ -= got;
        drained_ += got;
        return drainStep();
      }
      size_t want = std::min<uint64_t>(scratch_.size(), remaining_);
      stream_.async_read_some(asio::buffer(scratch_.data(), want), [self = self()](const error_code& ec, size_t n) {
        self->deadline = 0;
        self->remaining_ -= n;
        self->drained_ += n;
        if (ec) self->broken_ = true;
        self->drainStep();
      });
      return;
    }
    auto& b = parser_->get().body();
    b.data = scratch_.data();
    b.size = scratch_.size();
    http::async_read_some(stream_, buffer_, *parser_, [self = self()](error_code ec, size_t consumed) {
      self->deadline = 0;
      auto& body = self->parser_->get().body();
      body.data = nullptr;
      body.size = 0;
      self->drained_ += consumed;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) self->broken_ = true;
      self->drainStep();
    });
  }

  // ---- the reply ----

  void sendReply() {
    if (req_.wipeBuffers) wipeSpentInput(buffer_);
    writer_->serializeHead(replyHead_, closeAfter_, version_);
    replyBody_ = writer_->body();
    startWrite();
  }

  void sendAndClose(std::string reply) {
    deadline = 0;
    closeAfter_ = true;
    replyHead_ = std::move(reply);
    replyBody_ = {};
    startWrite();
  }

  std::array<asio::const_buffer, 2> unsent() const {
    size_t head = std::min(sent_, replyHead_.size());
    size_t body = sent_ - head;
    return {asio::buffer(replyHead_.data() + head, replyHead_.size() - head),
            asio::buffer(replyBody_.data() + body, replyBody_.size() - body)};
  }

  bool allSent() const { return sent_ == replyHead_.size() + replyBody_.size(); }

  void startWrite() {
    sent_ = 0;
    if constexpr (!kTls) {
      // Most replies fit the socket's buffer: sent at once from the thread
      // that has them, with no hand-over.
      for (;;) {
        auto bufs = unsent();
        iovec iov[2];
        int count = 0;
        for (const auto& b : bufs) {
          if (b.size() > 0) iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          sent_ += static_cast<size_t>(n);
          if (allSent()) return replySent(true);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return replySent(false);
      }
    }
    // The reply waits for its client: its bytes count against the budget
    // until it is sent. One sent at once is never held, and does not touch
    // the count that every thread shares.
    // Room reserved for it counts; only what passes that is taken now.
    const size_t total = replyHead_.size() + replyBody_.size();
    const size_t more = total > reserved_ ? total - reserved_ : 0;
    core_.budget->take(more);
    replyCharged_ = reserved_ + more;
    reserved_ = 0;
    writeMore();
  }

  void writeMore() {
    deadline = ticksAfter(core_.limits.reply);
    stream_.async_write_some(unsent(), [self = self()](const error_code& ec, size_t n) {
      self->deadline = 0;
      self->sent_ += n;
      if (ec) return self->replySent(false);
      if (self->allSent()) return self->replySent(true);
      self->writeMore();
    });
  }

  void replySent(bool ok) {
    if (replyCharged_ > 0) core_.budget->give(replyCharged_);
    replyCharged_ = 0;
    giveReserved();
    writer_.reset();
    replyBody_ = {};
    req_ = Request{};
    releaseBody();
    wipeBody_ = false;
    if (!ok) return;
    if (closeAfter_) return lingeringClose();
    if (onHandlerThread && awaitNextHere()) return readHead();
    nextRequest();
  }

  // On a handler thread, after a reply: a client that sends its next
  // request at once (a sequence of updates) finds this thread still
  // there, and skips the hand-over from the I/O thread. The wait is short
  // and bounded, so no client holds the thread.
  bool awaitNextHere() {
    if constexpr (kTls) {
      return false;
    } else {
      if (buffer_.size() > 0) return true;
      pollfd pfd{fd_, POLLIN, 0};
      timespec wait{0, kAwaitNextHere.count()};
      if (::ppoll(&pfd, 1, &wait, nullptr) != 1 || (pfd.revents & POLLIN) == 0) return false;
      if (buffer_.capacity() < kFirstReadSize) buffer_.reserve(kFirstReadSize);
      auto room = buffer_.prepare(buffer_.capacity() - buffer_.size());
      ssize_t n = ::recv(fd_, room.data(), room.size(), MSG_DONTWAIT);
      if (n <= 0) return false;  // the I/O thread's read sees the end or the error
      buffer_.commit(static_cast<size_t>(n));
      return true;
    }
  }

  // Ends our side and gives the client a moment to read the reply before
  // the socket closes, so unread input does not reset it away.
  void lingeringClose() {
    error_code ec;
    socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    deadline = ticksAfter(kLinger);
    buffer_.consume(buffer_.size());
    lingerRead();
  }

  void lingerRead() {
    socket().async_read_some(buffer_.prepare(std::min<size_t>(4096, buffer_.max_size())),
                             [self = self()](const error_code& ec, size_t n) {
                               if (ec || n == 0) {
                                 self->deadline = 0;
                                 return;
                               }
                               self->lingerRead();
                             });
  }

  Stream stream_;
  const HttpHandler& handler_;
  const std::string peer_;
  const std::string local_;
  PeerCertificate cert_;
  beast::flat_buffer buffer_{kReadBufferBase};
  size_t readCharged_ = 0;  // of the byte budget, for buffer_ past its base
  std::optional<RequestParser> parser_;
  bool waitingFirstByte_ = false;
  unsigned pipelined_ = 0;  // requests taken from the read buffer as it was

  Request req_;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool broken_ = false;  // the stream is unusable for another request
  bool closeAfter_ = false;

  // The body: a Content-Length body is read past the parser, straight into
  // the held body; a chunked one goes through the parser.
  bool direct_ = false;
  uint64_t remaining_ = 0;  // bytes of a Content-Length body still on the wire
  size_t consumed_ = 0;     // bytes taken for the body, framing included
  int64_t bodyStart_ = 0;   // ticks when it began, moved on by waits for room
  int64_t roomWaitStart_ = 0;
  bool bodyReady_ = false;  // received, for the handler's second run
  size_t bodyLimit_ = 0;
  bool wipeBody_ = false;
  std::string bodyData_;  // its first held_ bytes are the body
  size_t held_ = 0;
  size_t charged_ = 0;  // of the byte budget, for bodyData_
  std::shared_ptr<Connection> waitingSelf_;  // while waiting for budget room
  Error bodyErr_;
  size_t drained_ = 0;
  std::string scratch_;

  std::optional<BufferedWriter> writer_;
  std::string replyHead_;
  std::string_view replyBody_;
  size_t sent_ = 0;
  size_t replyCharged_ = 0;
  size_t reserved_ = 0;  // of the budget, asked by the handler for its reply
  RoomFor roomFor_ = RoomFor::Body;  // what the last wait for room was for
};

}  // namespace

void startConnection(HttpServer::Core& core, tcp::socket sock, const HttpHandler& handler, TlsConfig* tls) {
  IoThread* io = nullptr;
  for (auto& t : core.io) {
    if (&t->ioc == &sock.get_executor().context()) io = t.get();
  }
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  sock.non_blocking(true, ec);
  std::string peer = endpointText(sock.remote_endpoint(ec).data());
  std::string local = endpointText(sock.local_endpoint(ec).data());
  std::shared_ptr<ConnectionBase> conn;
  if (tls) {
    conn = std::make_shared<Connection<true>>(core, *io, std::move(sock), handler, tls, std::move(peer),
                                              std::move(local));
  } else {
    conn = std::make_shared<Connection<false>>(core, *io, std::move(sock), handler, nullptr, std::move(peer),
                                               std::move(local));
  }
  conn->attach();
  asio::post(io->ioc, [conn] { conn->start(); });
}

}  // namespace hxutil::http_detail
