// Encoding and decoding large context files, beside the way it was done
// before (a character at a time into a compact text that is then
// re-indented; the generic reader building a JSON value and copying its
// strings out).
//
// Run: cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DOSTREL_BENCH=ON -DOSTREL_TESTS=OFF
//      && cmake --build build/bench --target context_codec_bench && build/bench/context_codec_bench
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "hxutil/utf8.h"
#include "ostrel/store/context_codec.h"

// The plain codec lives with the tests; the benchmarks build without them.
#include "../tests/support/reference_context_codec.h"

namespace {

using List = std::vector<std::string>;

List oldDecode(const std::string& file) {
  List list;
  (void)testsupport::referenceDecodeContextFile(file, list);
  return list;
}

// A revision of `bytes`: JSON text (quotes to escape every few bytes,
// some non-ASCII) when `json`, else prose with a line feed now and then.
std::string revision(size_t bytes, bool json, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(bytes + 128);
  size_t n = 0;
  while (out.size() < bytes) {
    if (json) {
      out += "{\"key" + std::to_string(n) + "\": \"value " + std::to_string(rng()) +
             " caf\xc3\xa9\", \"count\": " + std::to_string(rng() % 100000) +
             ", \"tags\": [\"a\", \"b<c>\"]},\n";
    } else {
      out += "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
             "incididunt ut labore et dolore magna aliqua " +
             std::to_string(rng()) + ".\n";
    }
    ++n;
  }
  out.resize(bytes);
  return hxutil::toValidUtf8(out);  // the cut may split a character
}

// Two revisions of half the size each: what an update with keepHistory 2
// writes, and what a GET reads the newest of.
List makeList(size_t bytes, bool json) {
  return {revision(bytes / 2, json, 1), revision(bytes / 2, json, 2)};
}

size_t totalSize(const List& list) {
  size_t n = 0;
  for (const std::string& e : list) n += e.size();
  return n;
}

constexpr size_t kMiB = 1 << 20;

void args(benchmark::internal::Benchmark* b) {
  for (int mib : {16, 64}) {
    for (int json : {0, 1}) b->Args({mib, json});
  }
  b->ArgNames({"MiB", "json"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The list of the benchmark's size and kind.
List benchList(const benchmark::State& state) {
  return makeList(static_cast<size_t>(state.range(0)) * kMiB, state.range(1) != 0);
}

void BM_EncodeNew(benchmark::State& state) {
  const List list = benchList(state);
  for (auto _ : state) benchmark::DoNotOptimize(ostrel::encodeContextFile(list));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalSize(list)));
}

void BM_EncodeOld(benchmark::State& state) {
  const List list = benchList(state);
  for (auto _ : state) benchmark::DoNotOptimize(testsupport::referenceContextFile(list));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalSize(list)));
}

// Decodes the first `keep` revisions of a file of the benchmark's size.
void decodeNew(benchmark::State& state, size_t keep) {
  const std::string file = ostrel::encodeContextFile(benchList(state));
  for (auto _ : state) {
    List list;
    if (ostrel::decodeContextFile(file, list, keep)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

void BM_DecodeAllNew(benchmark::State& state) { decodeNew(state, ostrel::kAllRevisions); }

// What a GET does: the whole file checked, the newest revision decoded.
void BM_DecodeNewestNew(benchmark::State& state) { decodeNew(state, 1); }

void BM_DecodeOld(benchmark::State& state) {
  const std::string file = ostrel::encodeContextFile(benchList(state));
  for (auto _ : state) benchmark::DoNotOptimize(oldDecode(file));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

BENCHMARK(BM_EncodeNew)->Apply(args);
BENCHMARK(BM_EncodeOld)->Apply(args);
BENCHMARK(BM_DecodeAllNew)->Apply(args);
BENCHMARK(BM_DecodeNewestNew)->Apply(args);
BENCHMARK(BM_DecodeOld)->Apply(args);

}  // namespace

BENCHMARK_MAIN();
