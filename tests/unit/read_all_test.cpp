// readAll's results, and that with SpentStorage::wipe no buffer it frees
// still holds the body: every heap block freed while a case runs is
// searched for the case's own text.
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "hxutil/http/request.h"

namespace {

std::atomic<const std::string*> watchedText{nullptr};
std::atomic<bool> freedWithText{false};

void checkFreed(void* p) {
  const std::string* text = watchedText.load();
  if (p == nullptr || text == nullptr) return;
  if (memmem(p, malloc_usable_size(p), text->data(), text->size()) != nullptr) freedWithText = true;
}

}  // namespace

// Every allocation comes from malloc, so the freed blocks can be searched.
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  checkFreed(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace hxutil {
namespace {

// A body made on the fly from a repeated text, so no copy of it exists
// but the ones the reader makes: `size` bytes in reads of at most `step`,
// then an end or `failAtEnd`.
class PatternBody : public BodyReader {
 public:
  PatternBody(std::string unit, size_t size, size_t step, bool announced, Error failAtEnd)
      : unit_(std::move(unit)), size_(size), step_(step), announced_(announced), failAtEnd_(std::move(failAtEnd)) {}

  Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, size_ - pos_});
    if (k == 0 && failAtEnd_) return {0, failAtEnd_};
    for (size_t i = 0; i < k; i++) buf[i] = unit_[(pos_ + i) % unit_.size()];
    pos_ += k;
    return {k, {}};
  }
  void close() override {}
  size_t consumed() const override { return pos_; }
  size_t lengthHint() const override { return announced_ ? size_ - pos_ : 0; }

  // Whether `s` is this body whole.
  bool madeThis(const std::string& s) const {
    if (s.size() != size_) return false;
    for (size_t i = 0; i < s.size(); i++) {
      if (s[i] != unit_[i % unit_.size()]) return false;
    }
    return true;
  }

 private:
  std::string unit_;
  size_t size_;
  size_t step_;
  bool announced_;
  Error failAtEnd_;
  size_t pos_ = 0;
};

TEST(ReadAll, WipeLeavesNoCopyInFreedBuffers) {
  const size_t kMax = static_cast<size_t>(-1);
  struct Case {
    const char* name;
    SpentStorage spent;
    size_t size;
    size_t step;
    bool announced;
    size_t limit;
    const char* failAtEnd;
    const char* wantErr;  // "" when the body is read whole
    bool wantFreedCopy;
  } cases[] = {
      // Without wiping, the buffer a large body outgrows is freed as it is.
      {"kept", SpentStorage::keep, 200u << 10, 7000, false, kMax, "", "", true},
      {"grown", SpentStorage::wipe, 200u << 10, 7000, false, kMax, "", "", false},
      {"announced", SpentStorage::wipe, 70u << 10, 4096, true, kMax, "", "", false},
      {"short", SpentStorage::wipe, 40, 40, true, kMax, "", "", false},
      {"too long", SpentStorage::wipe, 200u << 10, 7000, false, 150u << 10, "",
       "http: request body too large", false},
      {"cut short", SpentStorage::wipe, 100u << 10, 7000, false, kMax, "unexpected EOF", "unexpected EOF",
       false},
  };
  int caseNo = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A text of this case alone, so copies left by earlier cases do not count.
    const std::string unit = "s3cr3t-k3y-t3xt#" + std::to_string(caseNo++) + "|";
    PatternBody body(unit, c.size, c.step, c.announced, *c.failAtEnd ? Error::msg(c.failAtEnd) : Error());
    freedWithText = false;
    watchedText = &unit;
    {
      Result<std::string> got = readAll(body, c.limit, c.spent);
      EXPECT_EQ(got.err.text(), c.wantErr);
      if (!*c.wantErr) {
        EXPECT_EQ(got.value.size(), c.size);
        EXPECT_TRUE(body.madeThis(got.value));
      }
      // The caller wipes the result it keeps.
      got.value.resize(got.value.capacity());
      OPENSSL_cleanse(got.value.data(), got.value.size());
    }
    watchedText = nullptr;
    EXPECT_EQ(freedWithText.load(), c.wantFreedCopy);
  }
}

}  // namespace
}  // namespace hxutil
