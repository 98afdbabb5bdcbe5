// The HTTP request and response as handlers see them, independent of the
// server library underneath.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hxutil/status.h"
#include "hxutil/waiting.h"

namespace hxutil {

// Header fields in arrival order; names compared without regard to case.
class Headers {
 public:
  // First value of `name`, "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  void add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

enum class SpentStorage;

// The request body as a stream.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `n` bytes; 0 means the end of the body.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // Ends use of the body; later reads return 0. Idempotent.
  virtual void close() = 0;
  // Bytes taken from the connection for the body so far: the body itself
  // and its chunk framing (size lines, extensions, trailers).
  virtual size_t consumed() const { return 0; }
  // Body bytes still to come when the framing tells ahead
  // (Content-Length); 0 when it does not.
  virtual size_t lengthHint() const { return 0; }
  // The whole body at once, when the reader holds it: more than `limit`
  // bytes (framing counted) fail with "http: request body too large". A
  // reader that does not hold it gives nullopt and is read piece by piece.
  virtual std::optional<Result<std::string>> takeWhole(size_t /*limit*/, SpentStorage /*spent*/) {
    return std::nullopt;
  }
};

// Thrown out of a handler by the server's body reader when the body has not
// arrived yet: the server then receives it without holding a thread and runs
// the handler again from the start. So a handler changes nothing, and sends
// nothing, before it reads its body; what it holds is released as it
// unwinds. Not a std::exception: nothing on the way may catch it. (The same
// holds for WouldWait, hxutil/waiting.h.)
struct BodyNotYetReceived {};


// What readAll does with storage it gives up.
enum class SpentStorage {
  keep,
  // Overwritten before it is freed: each buffer the result outgrows, the
  // scratch space, and the result on failure. For bodies that carry a
  // secret; the caller wipes the result it gets.
  wipe,
};

// Reads a body to its end, straight into the result, which is allocated
// once for a body of known length. More than `limit` bytes, counted with
// their chunk framing, fail with "http: request body too large".
Result<std::string> readAll(BodyReader& body, size_t limit = static_cast<size_t>(-1),
                            SpentStorage spent = SpentStorage::keep);

// Bound on the JSON bodies handlers read.
inline constexpr size_t kMaxJsonBody = 1u << 20;

struct Request {
  std::string method;
  std::string path;     // decoded path, no query
  std::string rawPath;  // path as the client escaped it ("" when not given)
  std::string rawQuery; // text after "?", without it
  bool hasQuery = false;  // the request target held a "?"
  std::string urlPrefix;  // "scheme://host" when the request line carried an absolute URL
  std::string remoteAddr; // "ip:port"
  Headers headers;
  BodyReader* body = nullptr;  // never null while a handler runs
  // Set by a handler whose request carried a secret: the server then wipes
  // what it buffered of the request before reusing or freeing the buffer.
  bool wipeBuffers = false;
  // True once the client has closed its side or the connection broke; for
  // handlers that wait long on their own, to stop waiting for nobody.
  std::function<bool()> clientGone;
  // When the server had the request head; the request log line's timing
  // counts from here, including any wait for the body.
  std::chrono::system_clock::time_point received{};

  // With TLS: the subject common name of the verified client leaf
  // certificate, and whether there was one.
  bool hasPeerCert = false;
  std::string peerCommonName;

  std::string header(std::string_view name) const { return headers.get(name); }
  // The URL's text form: prefix, escaped path, and "?" + raw query when sent.
  std::string urlText() const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sends the status line and headers (once; later calls are ignored).
  virtual void writeHeader(int status) = 0;
  // Writes body bytes, sending status 200 first when none was sent.
  virtual Error write(std::string_view data) = 0;
  // The same for bytes the caller hands over: a writer that buffers the
  // body may keep them instead of copying them.
  virtual Error writeOwned(std::string&& data) { return write(data); }
  // The same for `size` bytes of `data` from `offset`.
  virtual Error writeOwned(std::string&& data, size_t offset, size_t size) {
    return write(std::string_view(data).substr(offset, size));
  }
  virtual bool headerWritten() const = 0;
};

// Escapes a decoded path the standard way for a URL's text form.
std::string escapePath(std::string_view path);

}  // namespace hxutil
