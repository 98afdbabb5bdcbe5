/*
 * Dispatches requests by path: Handle fills an exact-match map and, for patterns ending in "/", a
 * prefix list kept longest first; ServeHTTP refuses a "*" target, redirects unclean paths to their
 * cleaned and escaped form, tries the exact path before any prefix, and answers a miss with a
 * plain-text 404.
 */
#include "hxutil/http/serve_mux.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "hxutil/http/url.h"

namespace hxutil {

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
  // The root "/" skips the loop and counts as clean; "/a/b/" yields segments "a" and "b" and
  // passes, while "/a//b" meets an empty segment at index 3 and fails.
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

// Answers a request for an unclean path with a redirect to its clean form;
// false when the path is clean.
bool redirectToCleanPath(ResponseWriter& w, const Request& r) {
  if (r.method == "CONNECT" || alreadyClean(r.path)) return false;
  std::string clean = cleanRequestPath(r.path);
  if (clean == r.path) return false;
  std::string url = escapePath(clean);
  if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
  // A Content-Type already set keeps the HTML link out of the body; HEAD gets the type but never a
  // body.
  bool hadType = w.header().has("Content-Type");
  w.header().set("Location", url);
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) {
    w.header().set("Content-Type", "text/html; charset=utf-8");
  }
  w.writeHeader(301);
  if (!hadType && r.method == "GET") {
    (void)w.write("<a href=\"" + htmlEscape(url) + "\">Moved Permanently</a>.\n\n");
  }
  return true;
}

}  // namespace

void ServeMux::Handle(const std::string& pattern, HttpHandler handler) {
  if (pattern.empty()) stopRegistration("http: invalid pattern");
  if (!handler) stopRegistration("http: nil handler");
  // Subtree patterns are stored in exact_ as well, so this one check catches duplicates of both
  // kinds.
  if (exact_.count(pattern)) stopRegistration("http: multiple registrations for " + pattern);
  exact_.emplace(pattern, handler);
  if (pattern.back() == '/') {
    // Inserting before the first shorter pattern keeps subtrees_ longest first, equal lengths in
    // registration order, so the first prefix match in ServeHTTP is the longest.
    auto pos = std::find_if(subtrees_.begin(), subtrees_.end(),
                            [&](const auto& e) { return e.first.size() < pattern.size(); });
    subtrees_.emplace(pos, pattern, std::move(handler));
  }
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  // Only the asterisk-form target has both fields "*"; it gets a bare 400 and the connection is
  // closed.
  if (r.rawPath == "*" && r.path == "*") {
    w.header().set("Connection", "close");
    w.writeHeader(400);
    return;
  }
  if (redirectToCleanPath(w, r)) return;
  const HttpHandler* h = nullptr;
  // An exact hit wins over any subtree, and a pattern such as "/a/" matches its own path here.
  if (auto it = exact_.find(r.path); it != exact_.end()) {
    h = &it->second;
  } else {
    for (const auto& [pattern, handler] : subtrees_) {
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

}  // namespace hxutil
