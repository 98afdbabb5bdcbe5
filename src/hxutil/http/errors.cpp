/*
 * Builds a handler error's text from its reply message and its cause, naming the cause only once.
 */
#include "hxutil/http/errors.h"

namespace hxutil {

std::string AppError::GetErrorString() const {
  if (!error) return message;
  const std::string& cause = error.text();
  if (message.empty()) return cause;
  // A message that already quotes the cause's text is returned unchanged.
  if (message.find(cause) != std::string::npos) return message;
  std::string out;
  // The 3 covers the " (" and ")" around the cause.
  out.reserve(message.size() + cause.size() + 3);
  out.append(message).append(" (").append(cause).append(")");
  return out;
}

}  // namespace hxutil
