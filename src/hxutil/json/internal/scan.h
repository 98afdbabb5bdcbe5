// Internals shared by the JSON readers and writer: finding the next byte of
// a JSON string that needs more than a copy. Large texts are mostly plain
// runs; the search takes 16 bytes a step where SSE2 is there, and the copy
// of each run is then one append.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hxutil::jsonscan {

// Byte classes; a search stops at any byte of the classes it names.
inline constexpr unsigned kQuoteBackslashControl = 1;  // '"', '\\', below 0x20
inline constexpr unsigned kNonAscii = 2;               // 0x80 and above: UTF-8 to check
inline constexpr unsigned kHtml = 4;                   // '<', '>', '&'

struct ClassTable {
  uint8_t of[256];
};

constexpr ClassTable makeClassTable() {
  ClassTable t{};
  for (unsigned c = 0; c < 256; ++c) {
    uint8_t v = 0;
    if (c == '"' || c == '\\' || c < 0x20) v |= kQuoteBackslashControl;
    if (c >= 0x80) v |= kNonAscii;
    if (c == '<' || c == '>' || c == '&') v |= kHtml;
    t.of[c] = v;
  }
  return t;
}

inline constexpr ClassTable kClasses = makeClassTable();

#if defined(__SSE2__)
// One bit per byte of `v` that is of a class in `Stops` (quote, backslash
// and control bytes always).
template <unsigned Stops>
inline unsigned stopMask(__m128i v) {
  __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  if constexpr ((Stops & kNonAscii) != 0) {
    // Read as signed, bytes from 0x80 are negative: one compare finds
    // both them and the control bytes.
    m = _mm_or_si128(m, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  } else {
    const __m128i x1f = _mm_set1_epi8(0x1F);
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_max_epu8(v, x1f), x1f));
  }
  if constexpr ((Stops & kHtml) != 0) {
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// The first byte in [p, end) of one of the classes in `Stops`
// (kQuoteBackslashControl always included), or end.
template <unsigned Stops>
inline const char* findStop(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned mask = stopMask<Stops>(v);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  constexpr unsigned stops = Stops | kQuoteBackslashControl;
  while (p < end && (kClasses.of[static_cast<unsigned char>(*p)] & stops) == 0) ++p;
  return p;
}

// Room a writer needs past the end of its output: copyToStop stores whole
// 16-byte blocks and keeps only their plain prefix.
inline constexpr size_t kWriteSlack = 16;

// Passes the plain bytes from p on to `sink` and returns the first byte of
// one of the classes in `Stops`, or end. The sink takes either
// store16(src), 16 bytes stored at its position without advancing, followed
// by skip(n), an advance over the first n of them; or copy(src, n).
template <unsigned Stops, class Sink>
inline const char* copyToStop(const char* p, const char* end, Sink& sink) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    sink.store16(v);
    const unsigned mask = stopMask<Stops>(v);
    if (mask != 0) {
      const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
      sink.skip(k);
      return p + k;
    }
    sink.skip(16);
    p += 16;
  }
#endif
  const char* q = findStop<Stops>(p, end);
  sink.copy(p, static_cast<size_t>(q - p));
  return q;
}

// A copyToStop sink that writes into a buffer sized beforehand, with
// kWriteSlack bytes of room past the end.
struct RawWriter {
  char* o;
#if defined(__SSE2__)
  void store16(__m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v); }
#endif
  void skip(size_t n) { o += n; }
  void copy(const char* src, size_t n) {
    std::memcpy(o, src, n);
    o += n;
  }
  void byte(char c) { *o++ = c; }
};

// A copyToStop sink that counts what a RawWriter would write.
struct Counter {
  size_t n = 0;
#if defined(__SSE2__)
  void store16(__m128i) {}
#endif
  void skip(size_t k) { n += k; }
  void copy(const char*, size_t k) { n += k; }
  void byte(char) { ++n; }
};

}  // namespace hxutil::jsonscan
