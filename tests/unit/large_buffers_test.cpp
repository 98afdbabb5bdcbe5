#include "hxutil/large_buffers.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace hxutil {
namespace {

constexpr size_t MiB = size_t{1} << 20;

class LargeBuffersTest : public ::testing::Test {
 protected:
  void SetUp() override { trimLargeBuffers(std::chrono::seconds(0)); }
  void TearDown() override { trimLargeBuffers(std::chrono::seconds(0)); }

  // A new buffer, never one of the cache's.
  static std::string filled(size_t size) { return std::string(size, 'z'); }
};

TEST_F(LargeBuffersTest, AGivenBufferServesTheNextRequestOfItsSize) {
  std::string a = takeLargeBuffer(16 * MiB);
  a.assign(16 * MiB, 'z');
  const char* storage = a.data();
  giveLargeBuffer(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_GE(largeBufferCacheBytes(), 16 * MiB);

  // A few bytes more than the first request: the room to spare covers it.
  std::string b = takeLargeBuffer(16 * MiB + 8);
  EXPECT_EQ(b.data(), storage);
  EXPECT_TRUE(b.empty()) << "a taken buffer is handed out empty";
  EXPECT_GE(b.capacity(), 16 * MiB + 8);
  EXPECT_EQ(largeBufferCacheBytes(), 0u);
}

TEST_F(LargeBuffersTest, TheSmallestFittingBufferIsTakenAndAFarLargerOneIsNot) {
  std::string big = filled(40 * MiB), mid = filled(8 * MiB);
  const char* bigStorage = big.data();
  const char* midStorage = mid.data();
  giveLargeBuffer(std::move(big));
  giveLargeBuffer(std::move(mid));

  EXPECT_EQ(takeLargeBuffer(6 * MiB).data(), midStorage);
  // 40 MiB for a 2 MiB request would be wasted on it.
  std::string small = takeLargeBuffer(2 * MiB);
  EXPECT_NE(small.data(), bigStorage);
  EXPECT_EQ(takeLargeBuffer(30 * MiB).data(), bigStorage);
}

TEST_F(LargeBuffersTest, SmallRequestsAndBuffersPassTheCacheBy) {
  EXPECT_EQ(takeLargeBuffer(kLargeBufferMin - 1).capacity(), std::string().capacity());
  std::string small(kLargeBufferMin / 2, 'a');
  giveLargeBuffer(std::move(small));
  EXPECT_EQ(largeBufferCacheBytes(), 0u);
  EXPECT_EQ(small.capacity(), std::string().capacity()) << "its storage is freed";
}

TEST_F(LargeBuffersTest, TheCacheHoldsAtMostItsBoundAndDropsTheOldestFirst) {
  giveLargeBuffer(filled(30 * MiB));
  size_t each = 0;
  for (int i = 0; i < 3; ++i) {
    std::string b = filled(20 * MiB);
    each = b.capacity();
    giveLargeBuffer(std::move(b));
  }
  // The three newest fit the bound; the 30 MiB one, given first, is gone.
  ASSERT_LE(3 * each, kLargeBufferCacheBytes);
  EXPECT_EQ(largeBufferCacheBytes(), 3 * each);

  // One larger than the whole bound is never held.
  giveLargeBuffer(filled(kLargeBufferCacheBytes + MiB));
  EXPECT_EQ(largeBufferCacheBytes(), 3 * each);
}

TEST_F(LargeBuffersTest, TrimFreesOnlyBuffersIdleLongerThanAsked) {
  giveLargeBuffer(filled(4 * MiB));
  trimLargeBuffers(std::chrono::hours(1));
  EXPECT_GE(largeBufferCacheBytes(), 4 * MiB);
  trimLargeBuffers(std::chrono::seconds(0));
  EXPECT_EQ(largeBufferCacheBytes(), 0u);
}

TEST_F(LargeBuffersTest, GivingAListEmptiesIt) {
  std::vector<std::string> list;
  list.push_back(filled(2 * MiB));
  list.push_back("small");
  giveLargeBuffers(std::move(list));
  EXPECT_TRUE(list.empty());
  EXPECT_GE(largeBufferCacheBytes(), 2 * MiB);
}

}  // namespace
}  // namespace hxutil
