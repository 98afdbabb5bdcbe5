// The service's command-line options, set once at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

struct Options {
  int64_t port = 446;
  int64_t keepHistory = 1;
  int64_t pprof = 0;
  bool verbose = false;
};

// The parsed options; read without a lock after start-up.
Options& options();

// The result of parsing a command line.
struct OptionsOutcome {
  Options options;
  // -1: go on with `options`; otherwise end the process with this status
  // after writing `errorOutput` on standard error.
  int exitCode = -1;
  std::string errorOutput;
};

// Parses argv (argv[0] is the invocation name) the way the platform's
// standard option parser does: -name=value, --name=value, -name value for
// integers, a boolean alone or with "="; parsing stops at the first
// non-option, at "-" alone and after "--". Errors and -h/-help give the
// message and the usage summary with status 2. Pure: no I/O.
OptionsOutcome parseOptions(const std::vector<std::string>& argv);

// "Usage of <argv0>:" and two lines per option, sorted by name.
std::string usageText(const std::string& argv0);

// Go's strconv.Quote: double quotes with backslash escapes.
std::string goQuote(std::string_view s);

}  // namespace ostrel
