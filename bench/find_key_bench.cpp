// Cost of the key lookup that every file read and write makes, with 0, 10
// and 1000 registered vaultcase paths that do not apply to the file.
#include <benchmark/benchmark.h>

#include <string>

#include "ostrel/encryption/keys.h"

namespace {

void BM_FindEncryptionKey(benchmark::State& state) {
  ostrel::clearEncryptionKeys();
  const int64_t keys = state.range(0);
  for (int64_t i = 0; i < keys; ++i) {
    ostrel::setEncryptionKey("/srv/backups/customer-" + std::to_string(i) + "/vault", std::string(32, 'k'));
  }
  const std::string file = "/srv/backups/other-customer/vault/metadata2/orders.backup";
  ostrel::findEncryptionKey(file);  // compile the expressions once
  for (auto _ : state) {
    auto found = ostrel::findEncryptionKey(file);
    benchmark::DoNotOptimize(found.found);
  }
  ostrel::clearEncryptionKeys();
}
BENCHMARK(BM_FindEncryptionKey)->Arg(0)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The same with a key that does apply (exact comparison).
void BM_FindEncryptionKeyExact(benchmark::State& state) {
  ostrel::clearEncryptionKeys();
  for (int64_t i = 0; i < state.range(0); ++i) {
    ostrel::setEncryptionKey("/srv/backups/customer-" + std::to_string(i) + "/vault", std::string(32, 'k'));
  }
  const std::string file = "/srv/backups/customer-0/vault/metadata2/orders";
  for (auto _ : state) {
    auto found = ostrel::findEncryptionKey(file);
    benchmark::DoNotOptimize(found.found);
  }
  ostrel::clearEncryptionKeys();
}
BENCHMARK(BM_FindEncryptionKeyExact)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
