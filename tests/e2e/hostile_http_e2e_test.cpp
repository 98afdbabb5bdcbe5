// Hostile HTTP against the real binary, over raw sockets so that every byte
// is ours: broken request lines, oversized heads and bodies, slow and
// abandoned bodies, NUL bytes and odd percent-encodings, bad chunking,
// absurd Content-Length values, HTTP/0.9 and HTTP/2 lines, and mutated
// requests. Each is refused (400, 413, 431, 301, a route's own failure) or
// its connection ends; never a crash or a hang. Meanwhile a well-behaved
// client keeps being served, and afterwards no vaultcase lock is held.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hxutil/paths.h"
#include "support/http_client.h"
#include "support/service_process.h"

namespace {

using testsupport::HttpClient;
using testsupport::HttpOptions;
using testsupport::HttpResponse;
using testsupport::ServiceProcess;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::string_literals;

constexpr int kVaultcases = 64;
constexpr int kRequests = 1000;
constexpr int kWorkers = 16;

// What a case sends and how long it waits.
struct Case {
  std::string name;
  std::vector<std::string> pieces;  // sent in order, gapMs apart
  int gapMs = 0;
  bool dropAfterSend = false;  // abandon the connection without reading
  // The server may rightly wait for bytes that never come (a body shorter
  // than announced): after waitMs the client gives up and closes.
  bool mayWait = false;
  int waitMs = 8000;
  std::set<int> allowed;       // acceptable statuses of the first reply
  std::string mustNotContain;  // in the reply, when set
};

struct Outcome {
  int status = 0;  // first final reply's status; 0 for none
  bool closed = false;
  bool timedOut = false;
  std::string reply;  // what arrived, cut short
};

// The reply's status once a whole first response (after any 100 Continue)
// has arrived; 0 while incomplete.
int completeStatus(std::string& buf) {
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    if (buf.size() < 12 || buf.compare(0, 5, "HTTP/") != 0) return -1;
    int status = std::atoi(buf.c_str() + 9);
    if (status == 100) {
      buf.erase(0, end + 4);
      continue;
    }
    std::string head = buf.substr(0, end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t cl = head.find("\r\ncontent-length:");
    size_t want = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 17, nullptr, 10);
    return buf.size() >= end + 4 + want ? status : 0;
  }
}

Outcome exchange(int port, const Case& c) {
  Outcome out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) ::close(fd);
    out.status = -2;  // could not even connect: the service is gone
    return out;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string buf;
  bool eof = false;
  auto readSome = [&] {
    char tmp[16384];
    for (;;) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf.append(tmp, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) eof = true;
      return;
    }
  };
  // Sends every piece, reading whatever the server answers meanwhile (it
  // may refuse a huge head before it has all of it).
  bool sendFailed = false;
  for (size_t p = 0; p < c.pieces.size() && !sendFailed && !eof; p++) {
    if (p > 0 && c.gapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
    std::string_view rest = c.pieces[p];
    const auto sendDeadline = Clock::now() + std::chrono::seconds(10);
    while (!rest.empty() && !eof) {
      pollfd pfd{fd, POLLIN | POLLOUT, 0};
      ::poll(&pfd, 1, 100);
      if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) readSome();
      if (pfd.revents & POLLOUT) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n > 0) {
          rest.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          sendFailed = true;
          break;
        }
      }
      if (Clock::now() > sendDeadline) break;  // the server stopped reading
    }
  }
  if (c.dropAfterSend) {
    ::close(fd);
    out.closed = true;
    return out;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(c.waitMs);
  int status = completeStatus(buf);
  while (status == 0 && !eof) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      out.timedOut = true;
      break;
    }
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left)) > 0) readSome();
    status = completeStatus(buf);
  }
  if (status == 0) status = completeStatus(buf);
  out.status = std::max(status, 0);
  out.closed = eof || sendFailed;
  out.reply = buf.substr(0, 600);
  ::close(fd);
  return out;
}

// Statuses that refuse a request: the server's own and the routes' own.
const std::set<int> kRefusals = {301, 400, 404, 405, 413, 414, 431, 500, 501, 505};

std::set<int> refusalsAnd(std::initializer_list<int> more) {
  std::set<int> s = kRefusals;
  s.insert(more);
  return s;
}

class HostileHttpE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < kVaultcases; i++) {
      std::string p = hxutil::cleanPath(root_.sub("hv" + std::to_string(i)));
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
      // A metadata directory is all the context routes need.
      if (i > 0) {
        ASSERT_EQ(::mkdir((p + "/metadata2").c_str(), 0700), 0);
      }
      vcs_.push_back(p);
    }
    service_ = std::make_unique<ServiceProcess>(home_.path());
    ASSERT_TRUE(service_->ready()) << service_->stderrText();
    HttpClient c;
    ASSERT_EQ(c.request("POST", service_->url("/directories/add"),
                        "{\"Path\":\"" + root_.path() + "\"}")
                  .status,
              200);
    ASSERT_EQ(c.request("POST", service_->url("/hostile-0/init"), "", {{"VaultcasePath", vcs_[0]}})
                  .status,
              200);
    ASSERT_EQ(c.request("POST", service_->url("/sec"), "secret-ctx", {{"VaultcasePath", vcs_[0]}})
                  .status,
              200);
  }

  // Every vaultcase still takes an update by either of its texts, promptly:
  // no request left its lock held.
  void expectNoLockHeld() {
    HttpClient c;
    HttpOptions quick;
    quick.timeoutSeconds = 10;
    for (const auto& vc : vcs_) {
      for (const std::string& text : {vc, vc + "/"}) {
        HttpResponse r = c.request("POST", service_->url("/after"), "fine", {{"VaultcasePath", text}}, quick);
        EXPECT_EQ(r.status, 200) << text << ": " << r.body << r.error;
      }
    }
  }

  testsupport::TempDir home_;
  testsupport::TempDir root_;
  std::vector<std::string> vcs_;
  std::unique_ptr<ServiceProcess> service_;
};

std::string request(const std::string& line, const std::string& vc, const std::string& extra = "",
                    const std::string& body = "") {
  std::string r = line + "\r\nHost: localhost\r\n";
  if (!vc.empty()) r += "VaultcasePath: " + vc + "\r\n";
  r += extra + "\r\n" + body;
  return r;
}

std::string post(const std::string& path, const std::string& vc, const std::string& body,
                 const std::string& extra = "") {
  return request("POST " + path + " HTTP/1.1", vc,
                 "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra, body);
}

std::vector<Case> buildCases(const std::vector<std::string>& vcs, const std::string& root) {
  std::vector<Case> cases;
  size_t next = 0;
  auto vc = [&] { return vcs[next++ % vcs.size()]; };
  auto add = [&](std::string name, std::vector<std::string> pieces, std::set<int> allowed) -> Case& {
    Case c;
    c.name = std::move(name);
    c.pieces = std::move(pieces);
    c.allowed = std::move(allowed);
    cases.push_back(std::move(c));
    return cases.back();
  };

  // Broken request lines.
  const std::vector<std::string> lines = {
      "GET",
      "GET /",
      "GET  /list HTTP/1.1",
      "GET /list HTTP/1.1 extra",
      " GET /list HTTP/1.1",
      "GET\t/list\tHTTP/1.1",
      "GET /list HTTP/1.1\n",
      "GET /list HTTP/1.1\r",
      "GET /list HTTP/1.",
      "GET /list HTTP/",
      "GET /list HTTPS/1.1",
      "GET /list http/1.1",
      "GET /list HTTP/1.1.1",
      "GET /list HTTP/01.1",
      "GET /list HTTP/1.10",
      "GET list HTTP/1.1",
      "GET ?x HTTP/1.1",
      "GET # HTTP/1.1",
      "GET * HTTP/1.1",
      "GET http:// HTTP/1.1",
      "GET ://x/ HTTP/1.1",
      "GET 1http://x/list HTTP/1.1",
      "CONNECT localhost:1 HTTP/1.1",
      "OPTIONS * HTTP/1.1",
      "G\x01T /list HTTP/1.1",
      "GET /li\x7fst HTTP/1.1",
      "GET /li st HTTP/1.1",
      "GET /\x80\xff HTTP/1.1",
      std::string(4096, 'G') + " /list HTTP/1.1",
      "get /list HTTP/1.1",
      "GET /list HTTP/1.1\x00"s,
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s,
      "",
      "\r\n",
      "GET /list\x00 HTTP/1.1"s,
      "DELETE /list HTTP/1.1",
      "BREW /list HTTP/1.1",
      "POST /list HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}\r\nGARBAGE",
  };
  for (const auto& l : lines) {
    // Without the header, with it (some lines are valid requests then, and
    // the listing is a fair answer), and the line alone, unfinished.
    add("request line " + l.substr(0, 40), {request(l, "")}, refusalsAnd({200})).mayWait =
        l.empty() || l == "\r\n";
    add("request line " + l.substr(0, 40), {request(l, vc())}, refusalsAnd({200})).mayWait =
        l.empty() || l == "\r\n";
    Case& alone = add("unfinished request line " + l.substr(0, 40), {l}, kRefusals);
    alone.mayWait = true;
    alone.waitMs = 150;
  }

  // HTTP/0.9 and HTTP/2 lines, and other versions.
  const std::vector<std::string> versions = {"GET /list\r\n",
                                             "GET /list HTTP/0.9",
                                             "GET /list HTTP/2.0",
                                             "GET /list HTTP/2",
                                             "GET /list HTTP/3.0",
                                             "GET /list HTTP/1.2",
                                             "GET /list HTTP/9.9",
                                             "GET /list HTTP/1.9999999999",
                                             "PRI * HTTP/2.0\r\n\r\nSM\r\n",
                                             "GET /list HTTP/-1.1"};
  for (const auto& v : versions) {
    for (int k = 0; k < 3; k++) add("version " + v, {request(v, vc())}, refusalsAnd({200}));
  }
  add("HTTP/2 preface alone", {std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")}, kRefusals);

  // Odd percent-encodings and NUL bytes in paths, by header and by id.
  const std::vector<std::string> paths = {
      "%00",        "ctx%00",        "ctx%00.rollback", "ctx%00%00",   "%2F",        "a%2Fb",
      "ctx%2F..%2F..%2Fid", "%2e%2e",  "%2e",            "..%2F..%2Fetc%2Fpasswd", "%zz",
      "%",          "%4",            "%%",              "%C0%AF",      "%E0%80%AF",  "%F0%80%80%AF",
      "%ED%A0%80",  "%FF%FE",        "ctx%C2",          "%252F",       "%u002F",     "ctx%0D%0AX:%20y",
      "%0A",        "%09",           "%20",             "+",           "ctx%3Fq",    "ctx%23h",
      "ctx;x",      "ctx?%00=%zz",   std::string(300, 'a'), std::string(5000, 'b'), "ctx%2500",
      "metadata2",  "..",            ".",               "ctx%00/transaction/start",
  };
  for (const auto& p : paths) {
    const std::string v = vc();
    add("GET by path /" + p.substr(0, 30), {request("GET /" + p + " HTTP/1.1", v)},
        refusalsAnd({200}));
    add("POST by path /" + p.substr(0, 30), {post("/" + p, v, "\"hostile\"")}, refusalsAnd({200}));
    add("GET by id /" + p.substr(0, 30), {request("GET /hostile-0/" + p + " HTTP/1.1", "")},
        refusalsAnd({200}));
    add("POST by id /" + p.substr(0, 30), {post("/hostile-0/" + p, "", "\"x\"")}, refusalsAnd({200}));
  }
  // A NUL byte must never reach a file name: the context "sec" is not read
  // through "sec\0.rollback".
  for (const std::string p : {"sec%00.rollback", "sec%00", "sec%00.backup", "sec%00/"}) {
    Case& c = add("NUL read /" + p, {request("GET /" + p + " HTTP/1.1", vcs[0])}, {404, 500});
    c.mustNotContain = "secret-ctx";
  }

  // Headers: NUL bytes, odd names, folding, odd values of VaultcasePath.
  const std::vector<std::string> headerLines = {
      std::string("X: a\0b", 6),
      std::string("X\0: b", 5),
      std::string("VaultcasePath: ") + root + std::string("/hv1\0/x", 7),
      "VaultcasePath: " + root + "/hv1%00",
      "VaultcasePath: " + root + "/hv1%2F..%2F",
      "VaultcasePath: \x80\xff\xfe",
      "VaultcasePath: ../../../../tmp",
      "VaultcasePath:",
      "VaultcasePath: \t ",
      "Host",
      ": no-name",
      "X :y",
      " folded: line",
      "X: \x7f\x01",
      "X: a\rb",
      "Content-Type: \xc0\xaf",
      "TransactionOwner: " + std::string(1, '\0'),
      "Expect: 100-continue",
      "Expect: 999-nonsense",
      "Connection: close, keep-alive, upgrade",
      "Upgrade: h2c",
      "Transfer-Encoding: chunked",
  };
  for (const auto& h : headerLines) {
    for (const std::string line : {"GET /ctx HTTP/1.1", "POST /ctx/transaction/start HTTP/1.1"}) {
      Case& c = add("header " + h.substr(0, 30), {line + "\r\n" + h + "\r\n\r\n"}, refusalsAnd({200}));
      // A chunked POST without its chunks waits for them.
      c.mayWait = h == "Transfer-Encoding: chunked";
      c.waitMs = c.mayWait ? 200 : c.waitMs;
    }
  }

  // Heads over the 1 MiB bound: one huge header, many headers, a huge target.
  add("huge header", {request("GET /list HTTP/1.1", vc(), "X: " + std::string(1100u << 10, 'a') + "\r\n")},
      {400, 431});
  {
    std::string many;
    for (int i = 0; i < 40000; i++) many += "X-" + std::to_string(i) + ": " + std::string(20, 'v') + "\r\n";
    add("many headers", {request("GET /list HTTP/1.1", vc(), many)}, {400, 431});
  }
  add("huge target", {request("GET /" + std::string(1100u << 10, 'p') + " HTTP/1.1", vc())},
      {400, 414, 431});
  add("header field under the field bound", {request("GET /list HTTP/1.1", vc(), "X: " + std::string(60000, 'a') + "\r\n")},
      refusalsAnd({200}));

  // Bodies over the bounds. A context update may take 64 MiB: announce
  // more and send only part (a body over the bound is the route's failure
  // to read it, 500, once its bytes are in). JSON bodies stop at 1 MiB:
  // send more.
  for (int k = 0; k < 3; k++) {
    Case& c = add("context body announced over the bound",
                  {request("POST /ctx HTTP/1.1", vc(), "Content-Length: " + std::to_string((64u << 20) + 1 + k) + "\r\n",
                           std::string(64u << 10, 'z'))},
                  {500});
    c.mayWait = true;
    c.waitMs = 300;
  }
  const std::string bigJson = "{\"Path\":\"" + std::string((1u << 20) + 100, 'j') + "\"}";
  add("oversized JSON to /directories/add", {post("/directories/add", "", bigJson)}, {400, 413});
  add("oversized JSON to /id", {post("/id", vc(), "\"" + std::string((1u << 20) + 100, 'i') + "\"")},
      {400, 413, 500});
  add("oversized JSON to /encrypt", {post("/encrypt", vc(), bigJson)}, {400, 413});
  add("deeply nested JSON to /directories/add",
      {post("/directories/add", "", std::string(10000, '[') + std::string(10000, ']'))}, {400});
  add("too deeply nested JSON to /id",
      {post("/id", vc(), std::string(10001, '[') + std::string(10001, ']'))}, {400, 500});

  // Absurd Content-Length values.
  const std::vector<std::string> lengths = {
      "-1", "abc", "1e3", "0x10", "+5", "5 5", "5, 5", "5,6", "99999999999999999999999",
      "18446744073709551616", "18446744073709551615", " ", "",
  };
  const std::vector<std::string> bodyRoutes = {"/ctx", "/id", "/directories/add", "/encrypt"};
  for (const auto& len : lengths) {
    for (const auto& route : bodyRoutes) {
      Case& c = add("Content-Length '" + len + "' " + route,
                    {request("POST " + route + " HTTP/1.1", vc(), "Content-Length: " + len + "\r\n", "hello")},
                    refusalsAnd({200}));
      // The largest 64-bit length is a length all the same: the body is awaited.
      c.mayWait = len == "18446744073709551615";
      if (c.mayWait) c.waitMs = 200;
    }
  }
  for (const auto& route : bodyRoutes) {
    add("two Content-Lengths " + route,
        {request("POST " + route + " HTTP/1.1", vc(), "Content-Length: 5\r\nContent-Length: 6\r\n", "hello!")},
        kRefusals);
    add("Content-Length with chunked " + route,
        {request("POST " + route + " HTTP/1.1", vc(), "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n",
                 "3\r\nabc\r\n0\r\n\r\n")},
        kRefusals);
    Case& c = add("huge valid Content-Length " + route,
                  {request("POST " + route + " HTTP/1.1", vc(), "Content-Length: 9223372036854775807\r\n", "ab")},
                  {400, 413, 500});
    c.mayWait = true;
    c.waitMs = 200;
  }

  // Bad chunked encodings.
  const std::vector<std::string> chunks = {
      "zz\r\nabc\r\n0\r\n\r\n",
      "FFFFFFFFFFFFFFFFFFFF\r\nabc\r\n0\r\n\r\n",
      "-1\r\nabc\r\n0\r\n\r\n",
      "3\r\nabcXX0\r\n\r\n",
      "3;a=\x01\r\nabc\r\n0\r\n\r\n",
      "3\r\nabc\r\n0\r\nX\0: y\r\n\r\n"s,
      "3 \r\nabc\r\n0\r\n\r\n",
      "0x3\r\nabc\r\n0\r\n\r\n",
      "\r\n\r\n",
      "3\nabc\n0\n\n",
      "3\r\nab",
  };
  for (const auto& ch : chunks) {
    for (const auto& route : bodyRoutes) {
      Case& c = add("chunked " + route + " " + ch.substr(0, 12), {request("POST " + route + " HTTP/1.1", vc(), "Transfer-Encoding: chunked\r\n", ch)},
                    refusalsAnd({200}));
      // Unfinished, or framed with bare line feeds, which the parser may
      // take as unfinished.
      c.mayWait = ch == "3\r\nab" || ch == "\r\n\r\n" || ch == "3\nabc\n0\n\n";
      c.waitMs = c.mayWait ? 200 : c.waitMs;
    }
  }
  for (const std::string te : {"chunked, chunked", "identity", "xchunked", "chunked;q=1"}) {
    for (const auto& route : bodyRoutes) {
      Case& c = add("Transfer-Encoding " + te + " " + route,
                    {request("POST " + route + " HTTP/1.1", vc(), "Transfer-Encoding: " + te + "\r\n",
                             "3\r\nabc\r\n0\r\n\r\n")},
                    refusalsAnd({200}));
      c.mayWait = true;
      c.waitMs = 200;
    }
  }

  // Connections dropped mid-body, at several cut points, and slow bodies.
  for (const auto& route : {"/ctx", "/id", "/directories/add", "/encrypt", "/ctx/transaction/start"}) {
    const std::string full = post(route, vc(), "{\"Path\":\"/nowhere\",\"KeyBytes\":\"" + std::string(200, 'A') + "\"}");
    for (int cut = 1; cut <= 16; cut++) {
      Case& c = add(std::string("dropped mid-request ") + route, {full.substr(0, full.size() * cut / 17)}, {});
      c.dropAfterSend = true;
    }
    Case& slow = add(std::string("slow body, then gone ") + route, {}, {});
    for (size_t i = 0; i < full.size() - 10; i += full.size() / 6) slow.pieces.push_back(full.substr(i, full.size() / 6));
    slow.pieces.resize(slow.pieces.size() - 1);
    slow.gapMs = 30;
    slow.dropAfterSend = true;
    Case& idle = add(std::string("stalled body ") + route, {full.substr(0, full.size() - 5)}, {});
    idle.mayWait = true;
    idle.waitMs = 300;
  }
  {
    // A slow but complete body is simply served.
    const std::string full = post("/slow", vc(), "\"slow and steady\"");
    Case& c = add("slow complete body", {}, {200});
    for (size_t i = 0; i < full.size(); i += 8) c.pieces.push_back(full.substr(i, 8));
    c.gapMs = 5;
  }

  // Mutations of valid requests fill the rest: flipped bytes, inserted
  // NUL, CR, LF and "%", cuts and repeats.
  std::mt19937 rng(20240601);
  const std::vector<std::string> templates = {
      post("/ctx", vcs[1], "\"text\""),
      request("GET /ctx HTTP/1.1", vcs[2]),
      request("GET /list HTTP/1.1", vcs[3]),
      post("/hostile-0/mutated", "", "\"by id\""),
      post("/ctx/transaction/start", vcs[4], "", "TransactionOwner: m\r\n"),
      post("/id", vcs[5], "\"hostile-5\""),
      request("POST /ctx HTTP/1.1", vcs[6], "Transfer-Encoding: chunked\r\n", "4\r\ntext\r\n0\r\n\r\n"),
  };
  while (cases.size() < static_cast<size_t>(kRequests)) {
    std::string r = templates[rng() % templates.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !r.empty(); e++) {
      size_t at = rng() % r.size();
      switch (rng() % 6) {
        case 0: r[at] = static_cast<char>(rng()); break;
        case 1: r.insert(at, 1, '\0'); break;
        case 2: r.insert(at, rng() % 2 ? "\r" : "\n"); break;
        case 3: r.insert(at, "%"); break;
        case 4: r.resize(at); break;
        case 5: r.insert(at, r.substr(at, rng() % 32)); break;
      }
    }
    Case& c = add("mutation", {r}, refusalsAnd({200, 409}));
    // A cut or a changed length can leave the server waiting for the rest.
    c.mayWait = true;
    c.waitMs = 300;
  }
  return cases;
}

}  // namespace

TEST_F(HostileHttpE2E, MalformedAndAbusiveRequestsAreRefused) {
  const std::vector<Case> cases = buildCases(vcs_, root_.path());
  std::vector<Outcome> outcomes(cases.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> stopNormal{false};
  std::atomic<long> normalOk{0}, normalBad{0};
  std::mutex badMu;
  std::string firstBad;
  const int port = service_->port();
  const std::string base = service_->url("");

  // A well-behaved client, on a vaultcase of its own, all along.
  const std::string calm = hxutil::cleanPath(root_.sub("calm"));
  ASSERT_EQ(::mkdir(calm.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((calm + "/metadata2").c_str(), 0700), 0);
  std::thread normal([&] {
    HttpClient c;
    HttpOptions quick;
    quick.timeoutSeconds = 15;
    for (int n = 0; !stopNormal.load(); n++) {
      HttpResponse w = c.request("POST", base + "/calm", std::to_string(n), {{"VaultcasePath", calm}}, quick);
      HttpResponse r = c.request("GET", base + "/calm", "", {{"VaultcasePath", calm}}, quick);
      if (w.status == 200 && r.status == 200 && r.body == std::to_string(n)) {
        normalOk++;
      } else {
        normalBad++;
        std::lock_guard lock(badMu);
        if (firstBad.empty()) firstBad = std::to_string(w.status) + "/" + std::to_string(r.status) + " " + r.body + r.error;
      }
    }
  });

  const auto started = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; w++) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < cases.size(); i = next++) outcomes[i] = exchange(port, cases[i]);
    });
  }
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  stopNormal = true;
  normal.join();

  std::map<std::string, int> tally;
  int failures = 0;
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    const Outcome& o = outcomes[i];
    tally[o.status ? std::to_string(o.status) : o.timedOut ? "client gave up" : "closed"]++;
    bool ok;
    if (c.dropAfterSend) {
      ok = true;
    } else if (o.status > 0) {
      ok = c.allowed.count(o.status) != 0;
    } else {
      ok = o.status == 0 && (o.closed || (o.timedOut && c.mayWait));
    }
    if (ok && !c.mustNotContain.empty()) ok = o.reply.find(c.mustNotContain) == std::string::npos;
    if (!ok && ++failures <= 25) {
      ADD_FAILURE() << "case " << i << " (" << c.name << "): status " << o.status
                    << (o.timedOut ? ", no reply in time" : "") << (o.closed ? ", closed" : "")
                    << "\n  reply: " << o.reply.substr(0, 300);
    }
  }
  std::cout << "hostile: " << cases.size() << " requests in " << seconds << " s;";
  for (const auto& [k, n] : tally) std::cout << " " << k << "=" << n;
  std::cout << "; calm client " << normalOk.load() << " ok" << std::endl;
  EXPECT_EQ(failures, 0);

  EXPECT_EQ(normalBad.load(), 0) << firstBad;
  EXPECT_GT(normalOk.load(), 0);
  ASSERT_TRUE(service_->running()) << service_->stderrText();

  // Still serving: ordinary requests on every route family succeed.
  HttpClient c;
  EXPECT_EQ(c.request("GET", service_->url("/hostile-0/sec")).body, "secret-ctx");
  EXPECT_EQ(c.request("GET", service_->url("/list"), "", {{"VaultcasePath", vcs_[0]}}).status, 200);
  EXPECT_EQ(c.request("POST", service_->url("/id"), "\"hostile-0\"", {{"VaultcasePath", vcs_[0]}}).status, 200);
  expectNoLockHeld();

  const std::string err = service_->stderrText();
  EXPECT_EQ(err.find("WARNING: ThreadSanitizer"), std::string::npos) << err.substr(0, 4000);
  EXPECT_EQ(err.find("ERROR: AddressSanitizer"), std::string::npos) << err.substr(0, 4000);
  EXPECT_EQ(err.find("runtime error:"), std::string::npos);
  EXPECT_TRUE(service_->running());
}

// A head under the 1 MiB bound may still hold a field larger than the
// parser's own field bound (64 KiB): it must be refused like any oversized
// head, never end the service. The same goes for a chunked body's trailer.
TEST_F(HostileHttpE2E, OversizedHeaderFieldsAreRefused) {
  const std::string big(100u << 10, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"value", request("GET /list HTTP/1.1", vcs_[1], "X: " + big + "\r\n")},
      {"name", request("GET /list HTTP/1.1", vcs_[1], big + ": x\r\n")},
      {"VaultcasePath", request("GET /list HTTP/1.1", "/" + big)},
      {"target", request("GET /" + big + " HTTP/1.1", vcs_[1])},
      {"trailer", request("POST /ctx HTTP/1.1", vcs_[1], "Transfer-Encoding: chunked\r\n",
                          "3\r\nabc\r\n0\r\nX: " + big + "\r\n\r\n")},
  };
  for (const auto& [what, bytes] : cases) {
    Case c;
    c.pieces = {bytes};
    c.waitMs = 3000;
    Outcome o = exchange(service_->port(), c);
    EXPECT_TRUE(kRefusals.count(o.status) || o.status == 200 || (o.status == 0 && o.closed))
        << what << ": " << o.status << " " << o.reply;
    ASSERT_TRUE(service_->running()) << what << " ended the service:\n"
                                     << service_->stderrText().substr(0, 3000);
  }
  expectNoLockHeld();
}

// A transfer coding the server does not implement leaves the body's length
// unknown: the request must be refused (400, or 501 "Unsupported transfer
// encoding" as Go answers), never served with an empty body.
TEST_F(HostileHttpE2E, UnsupportedTransferCodingIsRefused) {
  for (const std::string te : {"gzip", "identity", "chunked, gzip"}) {
    Case c;
    c.pieces = {request("POST /ctx HTTP/1.1", vcs_[0], "Transfer-Encoding: " + te + "\r\n", "abc")};
    c.waitMs = 3000;
    Outcome o = exchange(service_->port(), c);
    EXPECT_TRUE(o.status == 400 || o.status == 501 || (o.status == 0 && o.closed))
        << te << ": " << o.reply;
  }
  HttpClient http;
  EXPECT_EQ(http.request("GET", service_->url("/hostile-0/sec")).body, "secret-ctx");
}

// Chunk framing that never ends (an extension, a size line, a trailer) is
// cut off at the connection's buffer bound with a refusal and a close; the
// server never holds it all. Several such connections run at once.
TEST_F(HostileHttpE2E, EndlessChunkFramingIsCutOff) {
  const std::string te = "Transfer-Encoding: chunked\r\n";
  const std::string flood(4u << 20, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"extension", request("POST /directories/delete HTTP/1.1", "", te, "1;e=" + flood)},
      {"size line", request("POST /ctx HTTP/1.1", vcs_[1], te, std::string(4u << 20, '0'))},
      {"trailer", request("POST /ctx HTTP/1.1", vcs_[2], te, "3\r\nabc\r\n0\r\nX: " + flood)},
  };
  std::vector<std::thread> threads;
  std::vector<Outcome> outcomes(cases.size() * 2);
  for (size_t i = 0; i < outcomes.size(); i++) {
    threads.emplace_back([&, i] {
      Case c;
      c.pieces = {cases[i % cases.size()].second};
      c.waitMs = 15000;
      outcomes[i] = exchange(service_->port(), c);
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < outcomes.size(); i++) {
    const Outcome& o = outcomes[i];
    const std::string& what = cases[i % cases.size()].first;
    // The route's own failure for a body it could not read, then the end.
    EXPECT_TRUE(o.status == 400 || o.status == 413 || o.status == 500) << what << ": " << o.reply;
    EXPECT_NE(o.reply.find("request body too large"), std::string::npos) << what << ": " << o.reply;
    EXPECT_NE(o.reply.find("\r\nConnection: close\r\n"), std::string::npos) << what << ": " << o.reply;
  }
  // An ordinary chunked body is still served.
  HttpClient http;
  HttpOptions chunked;
  chunked.chunked = true;
  EXPECT_EQ(http.request("POST", service_->url("/chunky"), "in chunks", {{"VaultcasePath", vcs_[3]}}, chunked)
                .status,
            200);
  EXPECT_EQ(http.request("GET", service_->url("/chunky"), "", {{"VaultcasePath", vcs_[3]}}).body, "in chunks");
  EXPECT_TRUE(service_->running());
}
