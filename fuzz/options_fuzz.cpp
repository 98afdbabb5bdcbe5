// The option parser: any argument list either yields options or an exit
// status of 2 with an error text that ends in the usage summary.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ostrel/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Arguments are separated by NUL bytes.
  std::vector<std::string> argv{"ostrel"};
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  argv.push_back(cur);

  ostrel::OptionsOutcome out = ostrel::parseOptions(argv);
  if (out.exitCode == -1) {
    if (out.options.keepHistory < 1) abort();
    return 0;
  }
  if (out.exitCode != 2) abort();
  const std::string usage = ostrel::usageText("ostrel");
  if (!out.errorOutput.ends_with(usage)) abort();
  return 0;
}
