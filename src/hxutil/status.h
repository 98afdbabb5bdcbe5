// Error values carried upward beside results; never thrown across modules.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace hxutil {

// An error value. A default-constructed Error means "no error" and costs
// nothing; a present error carries its text and, when it came from the
// operating system, the errno so callers can tell ENOENT from other causes.
// A returned Error is never dropped silently: `(void)f(); // why` says so.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A plain error with a fixed text (errno 0).
  static Error msg(std::string text) { return Error(0, std::move(text)); }
  // An operating-system error, worded like "open /srv/x: no such file or directory".
  static Error sys(int err, std::string_view op, std::string_view path);
  // An operating-system error with a free text (errno kept).
  static Error withCode(int err, std::string text) { return Error(err, std::move(text)); }

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // errno of the cause, 0 when none or when the error is absent.
  int code() const { return rep_ ? rep_->code : 0; }
  // The text; empty when the error is absent.
  const std::string& text() const;
  bool isNotExist() const { return code() == ENOENT_VALUE; }

  // Same errno, text = prefix + this error's text.
  Error prefixed(std::string_view prefix) const;

 private:
  static constexpr int ENOENT_VALUE = 2;
  struct Rep {
    int code;
    std::string text;
  };
  Error(int code, std::string text)
      : rep_(std::make_shared<const Rep>(Rep{code, std::move(text)})) {}
  std::shared_ptr<const Rep> rep_;
};

// Lower-case system message for an errno, e.g. "no such file or directory".
std::string errnoText(int err);

// A value and an error; use as `auto [value, err] = f();`.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace hxutil
