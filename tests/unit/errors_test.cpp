/*
 * Checks AppError::GetErrorString. An empty message yields the cause's text, and an absent or
 * empty cause yields the message alone. A message that already contains the cause text, matched
 * with case, is returned as is. Otherwise the result is the message followed by the cause in
 * parentheses. makeAppError builds an error that formats the same way.
 */
#include "hxutil/http/errors.h"

#include <gtest/gtest.h>

namespace {

using hxutil::AppError;
using hxutil::Error;

TEST(AppError, GetErrorString) {
  struct Case {
    Error cause;
    std::string message;
    std::string want;
  } cases[] = {
      {Error(), "", ""},
      {Error(), "msg", "msg"},
      {Error::msg("cause"), "", "cause"},
      {Error::msg(""), "msg", "msg"},
      {Error::msg("boom"), "boom at start", "boom at start"},
      {Error::msg("boom"), "a boom in the middle", "a boom in the middle"},
      {Error::msg("boom"), "ends with boom", "ends with boom"},
      {Error::msg("Boom"), "a boom", "a boom (Boom)"},
      {Error::msg("open /x: no such file or directory"), "Failed to load data",
       "Failed to load data (open /x: no such file or directory)"},
  };
  for (const Case& c : cases) {
    AppError e{c.cause, c.message, 500};
    EXPECT_EQ(e.GetErrorString(), c.want) << c.message;
  }
  EXPECT_EQ(hxutil::makeAppError(Error::msg("x"), "y", 404)->GetErrorString(), "y (x)");
}

}  // namespace
