#include "hxutil/status.h"

#include <cerrno>
#include <cstring>

namespace hxutil {

static_assert(ENOENT == 2, "ENOENT is expected to be 2 on Linux");

const std::string& Error::text() const {
  static const std::string empty;
  return rep_ ? rep_->text : empty;
}

Error Error::sys(int err, std::string_view op, std::string_view path) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op);
  if (!path.empty()) {
    text.push_back(' ');
    text.append(path);
  }
  text.append(": ");
  text.append(errnoText(err));
  return Error(err, std::move(text));
}

Error Error::prefixed(std::string_view prefix) const {
  std::string text(prefix);
  text.append(this->text());
  return Error(code(), std::move(text));
}

std::string errnoText(int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string text = msg ? msg : "unknown error";
  // System messages are written in lower case, the way the service's peers
  // have always seen them ("no such file or directory").
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace hxutil
