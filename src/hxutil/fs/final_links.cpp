#include <cerrno>

#include "hxutil/fs/fs.h"

namespace hxutil {

Result<std::string> resolveFinalLinks(const std::string& path) {
  constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup
  FileSystem& f = fs();
  std::string p = path;
  for (int hops = 0;; ++hops) {
    auto [info, err] = f.lstat(p);
    // Nothing there (or no directory on the way): the caller's open says why.
    if (err.code() == ENOENT || err.code() == ENOTDIR) return {std::move(p), {}};
    if (err) return {{}, err};
    if (!info.isLink) return {std::move(p), {}};
    if (hops == kMaxLinks) return {{}, Error::sys(ELOOP, "open", path)};
    auto [target, linkErr] = f.readLink(p);
    if (linkErr) return {{}, linkErr};
    if (!target.empty() && target.front() == '/') {
      p = std::move(target);
    } else {
      // Not cleaned: ".." after a linked directory is the kernel's to resolve.
      size_t slash = p.rfind('/');
      p = slash == std::string::npos ? std::move(target) : p.substr(0, slash + 1) + target;
    }
  }
}

}  // namespace hxutil
