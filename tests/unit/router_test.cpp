/*
 * Exercises the HTTP router end to end: each test builds a Router with NewRouter, registers
 * handlers with AddRoute or AddRawRoute, serves it through ServedRouter, and talks to it with
 * httpRequest, HttpClient or a RawConnection that sends bytes verbatim. The assertions cover route
 * matching order, status codes, reply headers and bodies, and the one log line written per
 * request. They also cover how bodies are framed and skipped on keep-alive connections, and how
 * malformed input is refused. LogCapture collects log output, and LevelGuard sets the global level
 * for one test. Tests that change process-wide settings (the body read timeout, the log level) set
 * them back before they end, and death tests check that misconfiguration exits with status 1.
 */
#include "hxutil/http/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "hxutil/log.h"
#include "support/http_client.h"
#include "support/router_harness.h"

namespace hxutil {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using testsupport::HttpClient;
using testsupport::httpRequest;
using testsupport::LogCapture;
using testsupport::RawConnection;
using testsupport::ServedRouter;

// The write's result is discarded and a null AppErrorPtr is returned, so the handler always
// reports success.
AppErrorPtr writeText(ResponseWriter& w, const std::string& text) {
  (void)w.write(text);
  return nullptr;
}

// A raw reply without its Date field, whose value changes.
std::string withoutDate(std::string reply) {
  // Erases from the CRLF before "Date: " up to, but not including, the CRLF that ends the field,
  // so the neighbouring lines stay joined by one CRLF. For example, "A\r\nDate: x\r\nB" becomes
  // "A\r\nB".
  if (size_t at = reply.find("\r\nDate: "); at != std::string::npos) {
    reply.erase(at, reply.find("\r\n", at + 2) - at);
  }
  // A reply with no Date field comes back unchanged.
  return reply;
}

// Sets the global log level for a scope and restores the previous one in the destructor, so an
// ASSERT that returns early still leaves the level as it found it.
class LevelGuard {
 public:
  explicit LevelGuard(Level l) : saved_(GetLogLevel()) { SetLogLevel(l); }
  ~LevelGuard() { SetLogLevel(saved_); }

 private:
  // The level read at construction, before the new one is applied.
  Level saved_;
};

// The routes most tests share.
std::unique_ptr<Router> basicRouter() {
  // Port 0 on loopback lets the system pick a free port, so tests can run side by side.
  auto router = NewRouter("127.0.0.1:0");
  router->AddRoute("GET", "/list", [](ResponseWriter& w, Request&, RouteParams&) {
    w.header().set("X-Route", "list");
    return writeText(w, "the list");
  });
  // Two routes share "/:context", and FirstMatchWinsAndNo405 expects the one registered first to
  // answer.
  router->AddRoute("GET", "/:context", [](ResponseWriter& w, Request&, RouteParams& p) {
    return writeText(w, "ctx:" + p["context"]);
  });
  // The duplicate pattern: reaching this handler would mean matching no longer stops at the first
  // hit.
  router->AddRoute("GET", "/:context", [](ResponseWriter& w, Request&, RouteParams&) {
    return writeText(w, "second");
  });
  router->AddRoute("GET", "/:id/:context", [](ResponseWriter& w, Request&, RouteParams& p) {
    return writeText(w, p["id"] + "|" + p["context"]);
  });
  router->AddRoute("POST", "/fail", [](ResponseWriter& w, Request&, RouteParams&) {
    w.header().set("Content-Type", "application/json");
    w.header().set("X-Content-Type-Options", "whatever");
    // The cause and the public message are kept apart; ErrorRepliesAndTheirLines expects only the
    // message in the reply and the handler's headers replaced by text/plain and nosniff.
    return makeAppError(Error::msg("disk on fire"), "Failed to save data - boom", 500);
  });
  router->AddRoute("POST", "/partial", [](ResponseWriter& w, Request&, RouteParams&) {
    // The status goes out before the error is returned, so the error cannot change it.
    w.writeHeader(202);
    (void)w.write("partial ");
    return makeAppError(Error(), "late failure", 409);
  });
  router->AddRoute("POST", "/own404", [](ResponseWriter& w, Request&, RouteParams&) {
    w.writeHeader(404);
    return writeText(w, "mine");
  });
  router->AddRoute("POST", "/echo", [](ResponseWriter& w, Request& r, RouteParams&) {
    // readAll with no limit argument; any read error becomes a 400 whose message carries the error
    // text.
    auto [body, err] = readAll(*r.body);
    if (err) return makeAppError(err, "Failed to read body: " + err.text(), 400);
    // Replies with the size and std::hash of the body, so tests can compare large bodies without
    // echoing them. Tests compute the same hash in this process.
    return writeText(w, std::to_string(body.size()) + ":" + std::to_string(std::hash<std::string>{}(body)));
  });
  // Never reads its body, so tests use it to check that the router skips the unread bytes and
  // sends no 100 Continue.
  router->AddRoute("POST", "/ignore", [](ResponseWriter& w, Request&, RouteParams&) {
    return writeText(w, "ignored");
  });
  return router;
}

TEST(Router, FirstMatchWinsAndNo405) {
  ServedRouter s(basicRouter());
  auto r = httpRequest("GET", s.url("/list"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "the list");
  EXPECT_EQ(r.header("X-Route"), "list");

  r = httpRequest("GET", s.url("/abc"));
  EXPECT_EQ(r.body, "ctx:abc");  // never "second"
  // A trailing slash still matches the one-segment pattern.
  r = httpRequest("GET", s.url("/abc/"));
  EXPECT_EQ(r.body, "ctx:abc");
  r = httpRequest("GET", s.url("/a/b"));
  EXPECT_EQ(r.body, "a|b");
  // An escaped "/" separates segments once decoded.
  r = httpRequest("GET", s.url("/a%2Fb"));
  EXPECT_EQ(r.body, "a|b");
  // An escaped "?" never enters a parameter.
  r = httpRequest("GET", s.url("/a%3Fb"));
  EXPECT_EQ(r.status, 404);

  // Only a GET route serves /list: POST falls through to 404, not 405.
  r = httpRequest("POST", s.url("/list"), "x");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 Not Found\n");
  // Lower-case "get" matches no route, because methods are compared as sent.
  r = httpRequest("get", s.url("/list"));
  EXPECT_EQ(r.status, 404);
}

TEST(Router, NotFoundReplyAndInfoLine) {
  LogCapture logs;
  LevelGuard level(LevelInfo);
  ServedRouter s(basicRouter());
  // The TIP and TUSER header values show up bracketed in the log line, followed by an empty third
  // bracket.
  auto r = httpRequest("DELETE", s.url("/a/b/c?q=1"), "", {{"TIP", "10.0.0.9"}, {"TUSER", "ann"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 Not Found\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  // 14 is the byte length of "404 Not Found\n".
  EXPECT_EQ(r.header("Content-Length"), "14");
  EXPECT_THAT(r.header("Date"), MatchesRegex("[A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9]{4} "
                                             "[0-9][0-9]:[0-9][0-9]:[0-9][0-9] GMT"));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u) << logs.text();
  // Fields in order: level, date, time, source location, peer address, bracketed header values,
  // status, elapsed time with its unit, matched pattern ("/" when nothing matched), and the raw
  // target with its query.
  EXPECT_THAT(lines[0], MatchesRegex(" INFO: [0-9/]+ [0-9:.]+ router\\.cpp:[0-9]+: "
                                     "127\\.0\\.0\\.1:[0-9]+ - \\[10\\.0\\.0\\.9\\]\\[ann\\]\\[\\] - "
                                     "404 - [0-9.]+(ns|µs|ms|s) - / - /a/b/c\\?q=1"));
}

TEST(Router, ErrorRepliesAndTheirLines) {
  LogCapture logs;
  LevelGuard level(LevelInfo);
  ServedRouter s(basicRouter());

  auto r = httpRequest("POST", s.url("/fail"), "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Failed to save data - boom\n");  // the cause is never sent
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");

  // Status already sent: it stays, and the message follows what was written.
  r = httpRequest("POST", s.url("/partial"), "");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "partial late failure\n");

  // A handler's own 404 without an AppError counts as success (debug level).
  r = httpRequest("POST", s.url("/own404"), "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "mine");

  r = httpRequest("GET", s.url("/list"));  // 200: debug level, not written
  EXPECT_EQ(r.status, 200);

  auto lines = logs.lines();
  // Only the two AppError failures are logged at INFO; the handler's own 404 and the plain 200 are
  // debug lines, filtered out by LevelInfo.
  ASSERT_EQ(lines.size(), 2u) << logs.text();
  EXPECT_THAT(lines[0], HasSubstr(" INFO: "));
  EXPECT_THAT(lines[0], MatchesRegex(".* - 500 - [^ ]+ - /fail - /fail"));
  // The line shows 409, the AppError's code, although 202 was what reached the client.
  EXPECT_THAT(lines[1], MatchesRegex(".* - 409 - [^ ]+ - /partial - /partial"));
}

TEST(Router, DebugLevelLogsSuccessWithThePatternAndQuery) {
  LogCapture logs;
  LevelGuard level(LevelDebug);
  ServedRouter s(basicRouter());
  EXPECT_EQ(httpRequest("POST", s.url("/own404")).status, 404);
  EXPECT_EQ(httpRequest("GET", s.url("/list?x=1&y=%20")).body, "the list");
  EXPECT_EQ(httpRequest("GET", s.url("/list?")).body, "the list");
  EXPECT_EQ(httpRequest("GET", s.url("/caf%C3%A9")).body, "ctx:caf\xc3\xa9");
  EXPECT_EQ(httpRequest("GET", s.url("/a%2fb")).body, "a|b");
  EXPECT_EQ(httpRequest("GET", s.url("/a%20b")).body, "ctx:a b");
  EXPECT_EQ(httpRequest("GET", s.url("/it's")).body, "ctx:it's");

  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 7u) << logs.text();
  // Every line carries 200, even the /own404 one whose reply was 404: without an AppError the log
  // reports success.
  for (auto& l : lines) EXPECT_THAT(l, MatchesRegex("DEBUG: .* router\\.cpp:[0-9]+: .* - 200 - .*"));
  EXPECT_THAT(lines[0], HasSubstr(" - /own404 - /own404"));
  EXPECT_THAT(lines[1], HasSubstr(" - /list - /list?x=1&y=%20"));
  // An empty query keeps its "?" in the logged target.
  EXPECT_TRUE(lines[2].ends_with(" - /list - /list?")) << lines[2];
  // The parameter was decoded for the handler, while the log keeps the target exactly as sent.
  EXPECT_TRUE(lines[3].ends_with(" - /:context - /caf%C3%A9")) << lines[3];
  EXPECT_TRUE(lines[4].ends_with(" - /:id/:context - /a%2fb")) << lines[4];
  EXPECT_TRUE(lines[5].ends_with(" - /:context - /a%20b")) << lines[5];
  EXPECT_TRUE(lines[6].ends_with(" - /:context - /it's")) << lines[6];
}

TEST(Router, HeadRunsTheGetRouteWithoutBody) {
  LogCapture logs;
  LevelGuard level(LevelDebug);
  ServedRouter s(basicRouter());
  auto r = httpRequest("HEAD", s.url("/list"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("X-Route"), "list");
  // 8 is the length of "the list", the body a GET would have sent.
  EXPECT_EQ(r.header("Content-Length"), "8");
  EXPECT_TRUE(r.hasHeader("Date"));
  ASSERT_EQ(logs.grep(" - /list - /list").size(), 1u) << logs.text();

  // On one connection: the next response starts right after HEAD's headers.
  RawConnection c(s.port());
  ASSERT_TRUE(c.send("HEAD /list HTTP/1.1\r\nHost: x\r\n\r\nGET /list HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The HEAD reply is read with true, since no body bytes follow its Content-Length of 8.
  auto head = c.readResponse(true);
  EXPECT_THAT(head, HasSubstr("Content-Length: 8\r\n"));
  auto get = c.readResponse();
  EXPECT_THAT(get, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  // Had HEAD's body been sent, these bytes would sit before the GET status line and this read
  // would not start with it.
  EXPECT_TRUE(get.ends_with("\r\n\r\nthe list")) << get;
}

TEST(Router, UncleanPathsRedirect) {
  LogCapture logs;
  LevelGuard level(LevelDebug);
  ServedRouter s(basicRouter());
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/a//b", "/a/b"},
      {"//list", "/list"},
      {"/a/./b/", "/a/b/"},
      {"/a/b/.", "/a/b"},
      {"/../x", "/x"},
      {"/%2E%2E/x", "/x"},
      {"/a/%2e/b", "/a/b"},
      {"/x/..?q=1", "/?q=1"},
      {"/a//b/?k=v&w", "/a/b/?k=v&w"},
      {"/caf%C3%A9//x", "/caf%C3%A9/x"},
      {"/a%2F%2Fb", "/a/b"},
  };
  for (const auto& c : cases) {
    auto r = httpRequest("GET", s.url(c.target));
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header("Location"), c.location) << c.target;
    std::string href = c.location;
    // Only the first "&" is escaped, which covers every case here since none has two.
    if (auto amp = href.find('&'); amp != std::string::npos) href.replace(amp, 1, "&amp;");
    // The HTML body links to the cleaned target; the Location header and the href must agree.
    EXPECT_EQ(r.body, "<a href=\"" + href + "\">Moved Permanently</a>.\n\n") << c.target;
    EXPECT_TRUE(r.hasHeader("Content-Length"));
  }
  // The whole reply by method: only GET and HEAD get a Content-Type, only
  // GET a body; CONNECT is never redirected and reaches the router as sent.
  struct MethodCase {
    const char* method;
    const char* target;
    const char* reply;  // without the Date field
  } byMethod[] = {
      {"GET", "/a//list",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/list\r\n"
       "Content-Type: text/html; charset=utf-8\r\nContent-Length: 42\r\n\r\n"
       "<a href=\"/a/list\">Moved Permanently</a>.\n\n"},
      {"HEAD", "/a//list",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/list\r\n"
       "Content-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n\r\n"},
      {"POST", "/a/../fail",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /fail\r\nContent-Length: 0\r\n\r\n"},
      {"CONNECT", "/a//list",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 14\r\n\r\n404 Not Found\n"},
  };
  // The GET reply's Content-Length of 42 is the link body: 9 + 7 + 2 + 17 + 4 + 1 + 2 bytes. HEAD
  // keeps Content-Type with a length of 0, and POST gets neither a Content-Type nor a body.
  for (const auto& c : byMethod) {
    RawConnection conn(s.port());
    const std::string method = c.method;
    // Only POST carries a one-byte body, so the connection holds no stray bytes after the
    // redirect.
    ASSERT_TRUE(conn.send(method + " " + c.target + " HTTP/1.1\r\nHost: x\r\n" +
                          (method == "POST" ? "Content-Length: 1\r\n\r\nx" : "\r\n")));
    // The Date field is removed because its value depends on when the reply was sent.
    EXPECT_EQ(withoutDate(conn.readResponse(method == "HEAD")), c.reply) << method;
  }
  // A trailing "/" is clean.
  EXPECT_EQ(httpRequest("GET", s.url("/list/")).status, 200);
  // Redirects never reach the router: only CONNECT and the last request
  // were logged.
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u) << logs.text();
  // CONNECT kept its uncleaned target, matched nothing (pattern "/"), and was answered 404.
  EXPECT_THAT(lines[0], MatchesRegex(".* - 404 - [^ ]+ - / - /a//list"));
  EXPECT_TRUE(lines[1].ends_with(" - /list - /list/"));
}

TEST(Router, KeepAliveCarriesManyRequests) {
  ServedRouter s(basicRouter());
  HttpClient client;
  // Every third request is a POST whose body has i bytes (2, 5, ... 299); the others hit
  // "/:context".
  for (int i = 0; i < 300; i++) {
    auto r = i % 3 == 2 ? client.request("POST", s.url("/echo"), std::string(i, 'x'))
                        : client.request("GET", s.url("/k" + std::to_string(i)));
    ASSERT_EQ(r.status, 200) << i << " " << r.error;
    if (i % 3 != 2) {
      ASSERT_EQ(r.body, "ctx:k" + std::to_string(i));
    }
  }
  // All 300 requests went over one connection, so no reply closed it.
  EXPECT_EQ(client.connections(), 1);
}

TEST(Router, UnreadBodyIsSkippedBeforeTheNextRequest) {
  ServedRouter s(basicRouter());
  RawConnection c(s.port());
  std::string body(100000, 'b');
  // Three requests in one write: a 100000-byte body and a chunked body, both unread by /ignore,
  // must each be skipped so that the next request line is found.
  ASSERT_TRUE(c.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body +
                     "POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\nhello\r\n0\r\n\r\n"
                     "GET /list HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.readResponse().ends_with("ignored"));
  EXPECT_TRUE(c.readResponse().ends_with("ignored"));
  EXPECT_TRUE(c.readResponse().ends_with("the list"));
}

TEST(Router, HundredConcurrentConnections) {
  constexpr int kClients = 100;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  auto router = NewRouter("127.0.0.1:0");
  // Every handler waits until all of them run at once, each on a handler
  // thread of its own; it says so before it waits.
  router->AddRoute("GET", "/wait/:n", [&](ResponseWriter& w, Request&, RouteParams& p) {
    // beforeWaiting is called before the lock is taken, as the route's comment requires.
    beforeWaiting();
    std::unique_lock lock(mu);
    inside++;
    cv.notify_all();
    // The 60-second bound turns a server running fewer than 100 handlers at once into 500 replies
    // instead of a hang.
    bool all = cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside >= kClients; });
    if (!all) return makeAppError(Error(), "not all together", 500);
    (void)w.write(p["n"]);
    return AppErrorPtr();
  });
  ServedRouter s(std::move(router));
  std::vector<std::future<testsupport::HttpResponse>> results;
  for (int i = 0; i < kClients; i++) {
    // std::launch::async gives each request its own thread, so all 100 connections are open
    // together.
    results.push_back(std::async(std::launch::async, [&s, i] {
      return httpRequest("GET", s.url("/wait/" + std::to_string(i)));
    }));
  }
  for (int i = 0; i < kClients; i++) {
    // Each reply must carry its own n, which shows that no reply was sent on the wrong connection.
    auto r = results[static_cast<size_t>(i)].get();
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, std::to_string(i));
  }
}

TEST(Router, LargeChunkedAndExpectContinueBodies) {
  ServedRouter s(basicRouter());
  // 48 MiB is 50331648 bytes, far more than one read returns.
  std::string big(48u << 20, '\0');
  // Bytes vary with position, e.g. i = 1 gives 131 >> 7 = 1 and i = 300 gives 39300 >> 7 = 307,
  // truncated to char.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 131) >> 7);
  std::string want = std::to_string(big.size()) + ":" + std::to_string(std::hash<std::string>{}(big));

  HttpClient client;
  testsupport::HttpOptions chunked;
  chunked.chunked = true;
  // The same client sends the chunked upload and then the Content-Length one on its connection.
  auto r = client.request("POST", s.url("/echo"), big, {}, chunked);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, want);
  // Content-Length body with "Expect: 100-continue" (curl adds it for large bodies).
  r = client.request("POST", s.url("/echo"), big, {{"Expect", "100-continue"}});
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, want);
}

TEST(Router, ExpectContinueIsAnsweredBeforeTheBody) {
  ServedRouter s(basicRouter());
  RawConnection c(s.port());
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                     "Expect: 100-continue\r\n\r\n"));
  // Exactly 25 bytes, the length of the interim reply, so the final reply is left for
  // readResponse.
  EXPECT_EQ(c.readExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  // The body is sent only after the 100, as a client waiting for it would do.
  ASSERT_TRUE(c.send("hello"));
  auto resp = c.readResponse();
  EXPECT_THAT(resp, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(resp.ends_with("\r\n\r\n5:" + std::to_string(std::hash<std::string>{}("hello"))));

  // A handler that never reads: no 100, a reply, and the connection ends
  // (the client may still send the body it was not asked for).
  ASSERT_TRUE(c.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                     "Expect: 100-continue\r\n\r\n"));
  resp = c.readResponse();
  EXPECT_THAT(resp, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  // The handler never read the announced 5 bytes, so the connection cannot be reused and the reply
  // says so.
  EXPECT_THAT(resp, HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(c.closedByPeer());
}

TEST(Router, ClientGoingAwayMidBodyIsAReadError) {
  std::promise<std::string> seen;
  auto router = NewRouter("127.0.0.1:0");
  router->AddRoute("POST", "/body", [&](ResponseWriter&, Request& r, RouteParams&) {
    auto [body, err] = readAll(*r.body);
    seen.set_value(err ? "error: " + err.text() : "ok");
    return err ? makeAppError(err, "Failed to read body", 400) : AppErrorPtr();
  });
  ServedRouter s(std::move(router));
  {
    RawConnection c(s.port());
    // 7 of the announced 1000000 bytes arrive before the client closes.
    ASSERT_TRUE(c.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\npartial"));
    c.close();
  }
  // Blocks until the handler has run; readAll is expected to report the early close as "unexpected
  // EOF".
  EXPECT_EQ(seen.get_future().get(), "error: unexpected EOF");
  // The aborted connection leaves the server answering new ones.
  EXPECT_EQ(httpRequest("GET", s.url("/x")).status, 404);  // still serving
}

TEST(Router, StalledBodyReadFails) {
  // A process-wide setting; the test puts back 60 seconds once the reply has been read.
  setBodyReadTimeout(std::chrono::milliseconds(200));
  std::promise<std::string> seen;
  auto router = NewRouter("127.0.0.1:0");
  router->AddRoute("POST", "/body", [&](ResponseWriter&, Request& r, RouteParams&) {
    auto [body, err] = readAll(*r.body);
    seen.set_value(err.text());
    return makeAppError(err, "Failed to read body: " + err.text(), 400);
  });
  ServedRouter s(std::move(router));
  RawConnection c(s.port());
  // 3 of 100 bytes, then silence with the connection still open, so only the timeout can end the
  // read.
  ASSERT_TRUE(c.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  std::string resp = c.readResponse();
  setBodyReadTimeout(std::chrono::seconds(60));
  // The error text names both socket ends, as "read tcp local->peer: i/o timeout".
  EXPECT_THAT(seen.get_future().get(), MatchesRegex("read tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:[0-9]+: i/o timeout"));
  EXPECT_THAT(resp, testing::StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_TRUE(c.closedByPeer());
}

// The timeout also fires once a body has been flowing: reads that found
// data must not have lost the bound for the one that finds none.
TEST(Router, BodyStallingMidStreamFails) {
  setBodyReadTimeout(std::chrono::milliseconds(200));
  auto router = NewRouter("127.0.0.1:0");
  router->AddRoute("POST", "/body", [](ResponseWriter&, Request& r, RouteParams&) {
    auto [body, err] = readAll(*r.body);
    return makeAppError(err, "Failed to read body: " + err.text(), 400);
  });
  ServedRouter s(std::move(router));
  // 300 KiB (307200 bytes) arrive before the stall, so many reads succeed first.
  const std::string part(300u << 10, 'p');
  char size[32];
  // The chunk size in lower-case hex: 307200 gives "4b000\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", part.size());
  for (const std::string& req :
       {"Content-Length: 1000000\r\n\r\n" + part,
        "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + part + "\r\n1000\r\nabc"}) {
    RawConnection c(s.port());
    ASSERT_TRUE(c.send("POST /body HTTP/1.1\r\nHost: x\r\n" + req));
    std::string resp = c.readResponse();
    EXPECT_THAT(resp, testing::StartsWith("HTTP/1.1 400 Bad Request\r\n")) << req.substr(0, 20);
    EXPECT_THAT(resp, HasSubstr(": i/o timeout\n")) << req.substr(0, 20);
    EXPECT_TRUE(c.closedByPeer()) << req.substr(0, 20);
  }
  // Sets back the timeout that the other tests rely on.
  setBodyReadTimeout(std::chrono::seconds(60));
}

// Bodies sent back to back with the next requests in one write: each body
// is read to its exact end, never into the request after it.
TEST(Router, PipelinedBodiesEndExactly) {
  ServedRouter s(basicRouter());
  RawConnection c(s.port());
  std::string big(300000, '\0');
  // i * 7 truncated to char, so the body holds every byte value, including CR and LF.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  auto hashOf = [](const std::string& b) {
    return std::to_string(b.size()) + ":" + std::to_string(std::hash<std::string>{}(b));
  };
  // Six requests in one write; each body must end at its declared length or at its last chunk, or
  // the next request line is misread.
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + big +
                     "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                     "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n" +
                     std::string(20000, 'i') +
                     "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
                     "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
                     "GET /list HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Replies come back in order: "ignored" for the skipped 20000-byte body, and hashOf("") is "0:"
  // followed by the empty string's hash.
  for (const std::string& want :
       {hashOf(big), hashOf("hello"), std::string("ignored"), hashOf("abcde"), hashOf(""), std::string("the list")}) {
    std::string resp = c.readResponse();
    EXPECT_THAT(resp, testing::StartsWith("HTTP/1.1 200 OK\r\n")) << want;
    EXPECT_TRUE(resp.ends_with("\r\n\r\n" + want)) << resp;
  }
}

// A body of known length is read into space sized for it: one of exactly
// the handler's bound fits, one byte more fails as it always did.
TEST(Router, BodyAtTheHandlersBound) {
  auto router = NewRouter("127.0.0.1:0");
  router->AddRoute("POST", "/small", [](ResponseWriter& w, Request& r, RouteParams&) {
    // A bound of 64 KiB, i.e. 65536 bytes.
    auto [body, err] = readAll(*r.body, 64u << 10);
    if (err) return makeAppError(err, "Failed to read body: " + err.text(), 400);
    return writeText(w, std::to_string(body.size()) + (body == std::string(body.size(), 'b') ? " ok" : " bad"));
  });
  ServedRouter s(std::move(router));
  HttpClient client;
  // Sizes up to and including 65536 bytes fit.
  for (size_t size : {size_t{0}, size_t{1}, size_t{64u << 10} - 1, size_t{64u << 10}}) {
    auto r = client.request("POST", s.url("/small"), std::string(size, 'b'), {{"Expect:", ""}});
    EXPECT_EQ(r.status, 200) << size << " " << r.error;
    EXPECT_EQ(r.body, std::to_string(size) + " ok");
  }
  // 65537 bytes, one over the bound, and 204800 bytes must both fail.
  for (size_t size : {size_t{64u << 10} + 1, size_t{200u << 10}}) {
    auto r = client.request("POST", s.url("/small"), std::string(size, 'b'), {{"Expect:", ""}});
    EXPECT_EQ(r.status, 400) << size;
    EXPECT_EQ(r.body, "Failed to read body: http: request body too large\n") << size;
  }
}

// A line break in a header value a handler sets never splits the reply's
// header block.
TEST(Router, LineBreaksInReplyHeaderValuesAreBlanked) {
  auto router = NewRouter("127.0.0.1:0");
  router->AddRoute("GET", "/hdr", [](ResponseWriter& w, Request&, RouteParams&) {
    // The value holds CR, LF and CR LF pairs.
    w.header().set("X-Value", "a\r\nX-Injected: 1\nb\r");
    return writeText(w, "body");
  });
  ServedRouter s(std::move(router));
  RawConnection c(s.port());
  ASSERT_TRUE(c.send("GET /hdr HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string resp = c.readResponse();
  // Each CR and each LF becomes a space, so "a\r\nX-Injected: 1\nb\r" turns into "a  X-Injected: 1
  // b ".
  EXPECT_THAT(resp, HasSubstr("\r\nX-Value: a  X-Injected: 1 b \r\n"));
  EXPECT_THAT(resp, Not(HasSubstr("\nX-Injected")));
  // 4 is the length of "body", so the body is framed right after the blanked header.
  EXPECT_TRUE(resp.ends_with("\r\nContent-Length: 4\r\n\r\nbody")) << resp;
}

TEST(Router, MalformedRequestsGet400AndClose) {
  ServedRouter s(basicRouter());
  for (const char* req : {"GARBAGE\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                          "GET relative HTTP/1.1\r\nHost: x\r\n\r\n",
                          "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
                          // A length and a coding that contradict each other.
                          "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
                          "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}) {
    RawConnection c(s.port());
    ASSERT_TRUE(c.send(req));
    auto resp = c.readResponse();
    // Only the last case has a bad chunk size, and it is caught by the handler's read rather than
    // by the request parser.
    if (std::string(req).find("zz\r\n") != std::string::npos) {
      // A bad chunk is found by the handler's read: its failure reply, then close.
      EXPECT_THAT(resp, testing::StartsWith("HTTP/1.1 400 Bad Request\r\n")) << req;
      EXPECT_THAT(resp, HasSubstr("Failed to read body: "));
    } else {
      EXPECT_THAT(resp, testing::StartsWith("HTTP/1.1 400 Bad Request\r\n")) << req;
      // The parser's 400 carries a fixed 15-byte body.
      EXPECT_THAT(resp, HasSubstr("Content-Length: 15\r\n"));
      EXPECT_THAT(resp, HasSubstr("Date: "));
    }
    // Every malformed request ends the connection.
    EXPECT_TRUE(c.closedByPeer()) << req;
  }
}

TEST(Router, UnknownTransferCodingGets501) {
  ServedRouter s(basicRouter());
  const std::string kTE = "Transfer-Encoding: ";
  // Anything other than exactly one "chunked" coding, on one line or spread over several, gets
  // 501.
  for (const std::string& te :
       {kTE + "gzip", kTE + "identity", kTE + "chunked, gzip", kTE + "gzip, chunked",
        kTE + "chunked, chunked",
        // Several lines are refused like one line listing several codings.
        kTE + "chunked\r\n" + kTE + "chunked", kTE + "chunked\r\n" + kTE + "gzip",
        kTE + "gzip\r\n" + kTE + "chunked"}) {
    RawConnection c(s.port());
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\n" + te +
                       "\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
    std::string resp = c.readResponse();
    EXPECT_THAT(resp, testing::StartsWith("HTTP/1.1 501 Not Implemented\r\n")) << te;
    // The reply body has no trailing newline.
    EXPECT_TRUE(resp.ends_with("\r\n\r\nUnsupported transfer encoding")) << te;
    EXPECT_TRUE(c.closedByPeer()) << te;
  }
}

TEST(Router, ChunkFramingIsBounded) {
  auto router = basicRouter();
  router->AddRoute("POST", "/small", [](ResponseWriter& w, Request& r, RouteParams&) {
    auto [body, err] = readAll(*r.body, 64u << 10);
    if (err) return makeAppError(err, "Failed to read body: " + err.text(), 400);
    return writeText(w, body);
  });
  ServedRouter s(std::move(router));
  const std::string head = "Host: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto hashOf = [](const std::string& b) {
    return std::to_string(b.size()) + ":" + std::to_string(std::hash<std::string>{}(b));
  };

  // Extensions and trailers of a sane size are accepted and skipped.
  {
    RawConnection c(s.port());
    // A 4000-byte chunk extension and a 4000-byte trailer are within bounds and get skipped.
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\n" + head + "5;name=" + std::string(4000, 'v') +
                       "\r\nhello\r\n0\r\nX-Trailer: " + std::string(4000, 't') + "\r\n\r\n"));
    EXPECT_TRUE(c.readResponse().ends_with("\r\n\r\n" + hashOf("hello")));
  }

  // More framing than the connection buffers: a chunk-size line that never
  // ends (extension, or digits), or a trailer block that never ends.
  const std::string endless(1280u << 10, 'a');
  for (const std::string& body : {"1;e=" + endless, std::string(1280u << 10, '0') + "1\r\n",
                                  "0\r\nX-Trailer: " + endless}) {
    RawConnection c(s.port());
    // The server may stop reading before all of it is sent.
    (void)c.send("POST /echo HTTP/1.1\r\n" + head + body);
    // The reply must still be readable even if the send stopped part way.
    std::string resp = c.readResponse();
    EXPECT_THAT(resp, testing::StartsWith("HTTP/1.1 400 Bad Request\r\n")) << body.substr(0, 8);
    EXPECT_THAT(resp, HasSubstr("Failed to read body: http: request body too large"));
    EXPECT_TRUE(c.closedByPeer()) << body.substr(0, 8);
  }

  // Many small chunks with long extensions: the framing counts against the
  // handler's limit and the drain limit, though the data is tiny.
  std::string chatty;
  // Each chunk is 4 + 1000 + 2 + 1 + 2 = 1009 bytes for one data byte, so 512 of them come to
  // 516608 bytes of framing, far over the 64 KiB bound.
  for (int i = 0; i < 512; i++) chatty += "1;e=" + std::string(1000, 'e') + "\r\nx\r\n";
  chatty += "0\r\n\r\n";
  {
    RawConnection c(s.port());
    (void)c.send("POST /small HTTP/1.1\r\n" + head + chatty);
    std::string resp = c.readResponse();
    EXPECT_THAT(resp, testing::StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_THAT(resp, HasSubstr("Failed to read body: http: request body too large"));
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    RawConnection c(s.port());
    (void)c.send("POST /ignore HTTP/1.1\r\n" + head + chatty);
    std::string resp = c.readResponse();
    EXPECT_THAT(resp, HasSubstr("Connection: close\r\n"));
    EXPECT_TRUE(resp.ends_with("ignored"));
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST(Router, InterimAndInvalidCodesAreSentAs500) {
  LogCapture logs;
  LevelGuard level(LevelInfo);
  auto router = NewRouter("127.0.0.1:0");
  router->AddRoute("GET", "/error/:code", [](ResponseWriter&, Request&, RouteParams& p) {
    // stoll parses "99" and "1000" as well, so out-of-range codes reach the router.
    return makeAppError(Error(), "code " + p["code"], std::stoll(p["code"]));
  });
  router->AddRoute("GET", "/own/:code", [](ResponseWriter& w, Request&, RouteParams& p) {
    // The same codes, written directly by a handler that returns no AppError.
    w.writeHeader(std::stoi(p["code"]));
    return AppErrorPtr();
  });
  ServedRouter s(std::move(router));
  struct Case {
    const char* code;
    const char* statusLine;
  } cases[] = {
      {"100", "HTTP/1.1 500 Internal Server Error"}, {"101", "HTTP/1.1 500 Internal Server Error"},
      {"199", "HTTP/1.1 500 Internal Server Error"}, {"99", "HTTP/1.1 500 Internal Server Error"},
      {"1000", "HTTP/1.1 500 Internal Server Error"}, {"200", "HTTP/1.1 200 OK"},
      {"409", "HTTP/1.1 409 Conflict"},
  };
  // Interim 1xx codes and codes outside three digits are sent as 500, while 200 and 409 pass
  // through. All 14 requests share one connection, so a bad reply would also break the ones after
  // it.
  RawConnection c(s.port());
  for (const auto& tc : cases) {
    for (const std::string route : {"/error/", "/own/"}) {
      ASSERT_TRUE(c.send("GET " + route + tc.code + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      std::string resp = c.readResponse();
      EXPECT_THAT(resp, testing::StartsWith(std::string(tc.statusLine) + "\r\n")) << route << tc.code;
      // Only /error/ routes have a body: the AppError message followed by "\n".
      if (route == "/error/") {
        EXPECT_TRUE(resp.ends_with(std::string("\r\n\r\ncode ") + tc.code + "\n")) << resp;
      }
    }
  }
  // The log line keeps the handler's code.
  for (const auto& tc : cases) {
    // No AppError carries 200, and at INFO the /own/ routes are not logged.
    if (std::string(tc.code) == "200") continue;
    // Each other code appears once, from its /error/ request, e.g. " - 100 - " although the client
    // got 500.
    EXPECT_EQ(logs.grep(std::string(" - ") + tc.code + " - ").size(), 1u) << tc.code << logs.text();
  }
}

TEST(Router, HeadersUpToOneMiB) {
  ServedRouter s(basicRouter());
  // Two 60 KiB fields, about 120 KiB in all, are accepted.
  auto r = httpRequest("GET", s.url("/list"), "", {{"X-Big", std::string(60u << 10, 'h')}, {"X-Big2", std::string(60u << 10, 'i')}});
  EXPECT_EQ(r.status, 200) << r.error;
  RawConnection c(s.port());
  // 1100 KiB of header exceeds the 1 MiB limit, which gives 431.
  ASSERT_TRUE(c.send("GET /list HTTP/1.1\r\nX-Big: " + std::string(1100u << 10, 'h') + "\r\n\r\n"));
  EXPECT_THAT(c.readResponse(), testing::StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  // One field beyond 64 KiB cannot be held by the parser: refused, not a crash.
  RawConnection c2(s.port());
  ASSERT_TRUE(c2.send("GET /list HTTP/1.1\r\nX-Big: " + std::string(70u << 10, 'h') + "\r\n\r\n"));
  EXPECT_THAT(c2.readResponse(), testing::StartsWith("HTTP/1.1 431 "));
  // The server still serves after both refusals.
  EXPECT_EQ(httpRequest("GET", s.url("/list")).status, 200);
}

TEST(Router, AbsoluteFormTargetIsLoggedWhole) {
  LogCapture logs;
  LevelGuard level(LevelDebug);
  ServedRouter s(basicRouter());
  RawConnection c(s.port());
  // An absolute-form target with an upper-case scheme is routed by its path alone.
  ASSERT_TRUE(c.send("GET HTTP://example.test:8/list?a=b HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.readResponse().ends_with("the list"));
  ASSERT_EQ(logs.lines().size(), 1u);
  // The logged target keeps the whole URL, with the scheme in lower case.
  EXPECT_TRUE(logs.lines()[0].ends_with(" - /list - http://example.test:8/list?a=b"))
      << logs.lines()[0];
}

TEST(Router, RawRoutes) {
  LogCapture logs;
  LevelGuard level(LevelDebug);
  auto router = basicRouter();
  // A raw route matches every path under its prefix for any method and gets no parameters, so
  // p.size() is 0.
  router->AddRawRoute("/raw/", [](ResponseWriter& w, Request& r, RouteParams& p) {
    return writeText(w, "raw " + r.path + " " + std::to_string(p.size()));
  });
  // The exact pattern wins over the "/raw/" prefix for this path, as the 418 shows.
  router->AddRawRoute("/raw/exact", [](ResponseWriter&, Request&, RouteParams&) {
    return makeAppError(Error(), "exact", 418);
  });
  ServedRouter s(std::move(router));
  EXPECT_EQ(httpRequest("GET", s.url("/raw/a/b")).body, "raw /raw/a/b 0");
  auto r = httpRequest("POST", s.url("/raw/exact"), "x");
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, "exact\n");
  EXPECT_EQ(httpRequest("GET", s.url("/raw")).body, "ctx:raw");  // not under "/raw/"
  auto lines = logs.lines();
  // Three requests, three lines, since the level is DEBUG.
  ASSERT_EQ(lines.size(), 3u) << logs.text();
  EXPECT_THAT(lines[0], HasSubstr(" - 200 - "));
  EXPECT_TRUE(lines[0].ends_with(" - /raw/ - /raw/a/b"));
  // The 418 failure is logged at INFO.
  EXPECT_THAT(lines[1], MatchesRegex(" INFO: .* - 418 - .* - /raw/exact - /raw/exact"));
}

TEST(RouterDeathTest, DuplicateRawPatternStops) {
  // "threadsafe" re-runs the test binary for each death statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto noop = [](ResponseWriter&, Request&, RouteParams&) { return AppErrorPtr(); };
  // A second raw registration of the same pattern exits with status 1 and names the pattern.
  EXPECT_EXIT(
      {
        auto router = NewRouter("127.0.0.1:0");
        router->AddRawRoute("/x/", noop);
        router->AddRawRoute("/x/", noop);
      },
      testing::ExitedWithCode(1), "multiple registrations for /x/");
  // A raw route on "/" is refused once Run starts, with the same message.
  EXPECT_EXIT(
      {
        auto router = NewRouter("127.0.0.1:0");
        router->AddRawRoute("/", noop);
        router->Run();
      },
      testing::ExitedWithCode(1), "multiple registrations for /");
}

TEST(RouterDeathTest, ListenFailureWritesOneErrorLineAndExits) {
  // Forked children share the occupied port; no other thread runs here.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Occupy a port.
  auto holder = NewRouter("127.0.0.1:0");
  // Listen returns something false on success, leaving this router bound.
  ASSERT_FALSE(holder->Listen());
  // The port the system picked, which the first case then tries to bind again.
  std::string busy = std::to_string(holder->boundPort());
  struct Case {
    std::string address;
    std::string message;
  } cases[] = {
      {"127.0.0.1:" + busy, "listen tcp4 127.0.0.1:" + busy + ": bind: address already in use"},
      {"127.0.0.1:70000", "listen tcp4: address 70000: invalid port"},
      {"127.0.0.1:65536", "listen tcp4: address 65536: invalid port"},
      {"127.0.0.1:-1", "listen tcp4: address -1: invalid port"},
      {"127.0.0.1:99999999999999999999", "listen tcp4: address 99999999999999999999: invalid port"},
      {"127.0.0.1", "listen tcp4: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:no-such-service", "listen tcp4: lookup tcp4/no-such-service: unknown port"},
  };
  // A level above ERROR would hide ordinary error lines; the listen failure line is still
  // expected.
  SetLogLevel(LevelError + 1);  // the line is written whatever the level
  for (const auto& c : cases) {
    // The anchored regex requires exactly one line and exit status 1.
    EXPECT_EXIT(NewRouter(c.address)->Run(), testing::ExitedWithCode(1),
                "^ERROR: [0-9/]+ [0-9:.]+ router\\.cpp:[0-9]+: " + c.message + "\n$")
        << c.address;
  }
  // Set to LevelInfo, not to the level in force before the test.
  SetLogLevel(LevelInfo);
}

TEST(Router, ListenOnAnyAddressAndServeAfterShutdown) {
  // ":0" listens on all addresses with a system-chosen port.
  auto router = NewRouter(":0");
  router->AddRoute("GET", "/x", [](ResponseWriter& w, Request&, RouteParams&) {
    return writeText(w, "x");
  });
  // Declared before ServedRouter, so it is destroyed after it and its connection is still open
  // while the server shuts down.
  HttpClient idle;  // an idle keep-alive connection must not block shutdown
  ServedRouter s(std::move(router));
  EXPECT_EQ(httpRequest("GET", s.url("/x")).body, "x");
  // The idle client's connection stays open after this request until the server is gone.
  EXPECT_EQ(idle.request("GET", s.url("/x")).status, 200);
}

}  // namespace
}  // namespace hxutil
