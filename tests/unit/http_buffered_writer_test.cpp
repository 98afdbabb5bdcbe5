#include "hxutil/http/internal/buffered_writer.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using hxutil::http_detail::BufferedWriter;

std::string contentLength(BufferedWriter& w) {
  std::string head;
  w.serializeHead(head, false, 11);
  const std::string key = "Content-Length: ";
  const size_t at = head.find(key);
  return at == std::string::npos ? "" : head.substr(at + key.size(), head.find("\r\n", at) - at - key.size());
}

// A body handed over as a slice of a larger buffer is sent as the slice
// alone, counted as such, and what is written after it follows the slice.
TEST(BufferedWriter, AKeptSliceIsTheBody) {
  BufferedWriter w(false);
  ASSERT_FALSE(w.writeOwned(std::string("[\n\t\"revision\"\n]"), 4, 8));
  EXPECT_EQ(w.body(), "revision");
  EXPECT_EQ(contentLength(w), "8");
  ASSERT_FALSE(w.write(" and more"));
  EXPECT_EQ(w.body(), "revision and more");
  EXPECT_EQ(contentLength(w), "17");
}

TEST(BufferedWriter, ASliceOfAHeadReplyIsCountedNotSent) {
  BufferedWriter w(true);
  ASSERT_FALSE(w.writeOwned(std::string("[\n\t\"revision\"\n]"), 4, 8));
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(contentLength(w), "8");
}

TEST(BufferedWriter, ASliceAfterOtherBytesIsAppended) {
  BufferedWriter w(false);
  ASSERT_FALSE(w.write("a"));
  ASSERT_FALSE(w.writeOwned(std::string("xxbcxx"), 2, 2));
  EXPECT_EQ(w.body(), "abc");
}

}  // namespace
