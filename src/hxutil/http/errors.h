// The error record a route handler returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "hxutil/status.h"

namespace hxutil {

struct AppError {
  Error error;          // the underlying cause, may be absent; never sent
  std::string message;  // the reply text
  int64_t code = 0;     // the HTTP status

  // The message, plus " (" cause ")" unless the message already holds the
  // cause's text; the cause alone when the message is empty.
  std::string GetErrorString() const;
};

// A handler's error, null for success: a unique_ptr that may not be
// dropped unseen.
class [[nodiscard]] AppErrorPtr : public std::unique_ptr<AppError> {
 public:
  AppErrorPtr() noexcept = default;
  AppErrorPtr(std::nullptr_t) noexcept {}
  AppErrorPtr(std::unique_ptr<AppError> error) noexcept
      : std::unique_ptr<AppError>(std::move(error)) {}
};

inline AppErrorPtr makeAppError(Error cause, std::string message, int64_t code) {
  return std::make_unique<AppError>(AppError{std::move(cause), std::move(message), code});
}

}  // namespace hxutil
