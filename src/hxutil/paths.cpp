#include "hxutil/paths.h"

namespace hxutil {

namespace {

// True when cleaning would give the path back unchanged, so the commonest
// paths, already clean, are copied rather than rebuilt. A ".." element is
// left to the full pass.
bool alreadyClean(std::string_view path) {
  const size_t n = path.size();
  if (n == 0) return false;
  // An element that is "." or "..", starting at `at`.
  auto dotElement = [&](size_t at) {
    if (path[at] != '.') return false;
    if (at + 1 == n || path[at + 1] == '/') return true;
    return path[at + 1] == '.' && (at + 2 == n || path[at + 2] == '/');
  };
  if (dotElement(0)) return false;
  // Every "/" but a lone root starts a non-empty element that is not a dot
  // element.
  for (size_t i = 0; i < n; ++i) {
    if (path[i] != '/') continue;
    if (i + 1 == n) return n == 1;
    if (path[i + 1] == '/' || dotElement(i + 1)) return false;
  }
  return true;
}

// One pass that writes each kept element once: no list of parts, no
// allocation beyond the result. A ".." backs up to the previous "/" of what
// is written, except over leading ".." of a relative path.
std::string rebuildClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // what is written before this cannot be backed over
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
      size_t end = path.find('/', r);
      if (end == std::string_view::npos) end = n;
      out.append(path, r, end - r);
      r = end;
    }
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (alreadyClean(path)) return std::string(path);
  return rebuildClean(path);
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  size_t total = 0;
  for (std::string_view e : elements) total += e.size() + 1;
  std::string joined;
  joined.reserve(total);
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  if (joined.empty()) return "";
  if (alreadyClean(joined)) return joined;
  return rebuildClean(joined);
}

std::string dirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

std::string basePath(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  return std::string(path);
}

}  // namespace hxutil
