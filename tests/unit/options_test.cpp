/*
 * Tests the command-line parser: the exact usage text, accepted option forms, error reporting,
 * help handling and the quoting used in error values. parseOptions takes a whole argv, program
 * name first. It returns exitCode -1 with filled options when the program should go on. Otherwise
 * it returns exit status 2 and errorOutput, which is either the usage alone (for help) or one
 * error line followed by the usage. The messages and syntax follow the conventions of Go's flag
 * package.
 */
#include "ostrel/options.h"

#include <gtest/gtest.h>

namespace {

using ostrel::Options;
using ostrel::parseOptions;

// Flags appear alphabetically. Integer flags show "int", booleans show no type, and each
// description sits on the next line after four spaces and a tab. "(default ...)" appears only for
// nonzero defaults, so pprof and verbose have none.
const std::string kUsage =
    "Usage of /usr/bin/ostrel:\n"
    "  -keepHistory int\n"
    "    \tNumber of previous revisions to keep (default 1)\n"
    "  -port int\n"
    "    \tPort to listen for HTTP requests (default 446)\n"
    "  -pprof int\n"
    "    \tPort to listen on for pprof debugging\n"
    "  -verbose\n"
    "    \tEnable verbose debugging\n";

// Prepends the program name as argv[0]. parseOptions skips it for parsing but uses it in the
// "Usage of" line.
std::vector<std::string> argv(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/ostrel");
  return args;
}

TEST(OptionsTest, UsageTextByteForByte) { EXPECT_EQ(ostrel::usageText("/usr/bin/ostrel"), kUsage); }

TEST(OptionsTest, ValidForms) {
  struct Case {
    std::vector<std::string> args;
    // The fields are 64-bit because any int64 is accepted for every integer flag, e.g. INT64_MIN
    // for pprof. Only keepHistory has a further lower bound.
    int64_t port, keepHistory, pprof;
    bool verbose;
  };
  // Defaults are port 446, keepHistory 1, pprof 0 and verbose false. Integers take base prefixes:
  // 0x1bf is 256+176+15 = 447, and octal 0677 is 384+56+7 = 447. A boolean never takes a separate
  // value, so "false" ends parsing. Parsing also stops at "-", an empty argument or the first
  // non-option, and "--" is consumed before stopping.
  const std::vector<Case> cases = {
      {{}, 446, 1, 0, false},
      {{"-port=447", "-keepHistory", "5", "--verbose"}, 447, 5, 0, true},
      {{"--port", "447"}, 447, 1, 0, false},
      {{"-port=0x1bf"}, 447, 1, 0, false},
      {{"-port=0X1BF"}, 447, 1, 0, false},
      {{"-port=0677"}, 447, 1, 0, false},
      {{"-port=+447"}, 447, 1, 0, false},
      {{"-pprof=-1"}, 446, 1, -1, false},
      {{"-pprof", "-6060"}, 446, 1, -6060, false},  // the next argument is the value, whatever it is
      {{"-port=0"}, 0, 1, 0, false},
      {{"-port=9223372036854775807"}, INT64_MAX, 1, 0, false},
      {{"-pprof=-9223372036854775808"}, 446, 1, INT64_MIN, false},
      {{"-port=1", "-port=2"}, 2, 1, 0, false},  // last one counts
      {{"-verbose=true"}, 446, 1, 0, true},
      {{"-verbose", "-verbose=F"}, 446, 1, 0, false},
      {{"-verbose=T"}, 446, 1, 0, true},
      {{"-verbose=1"}, 446, 1, 0, true},
      {{"-verbose=True", "-verbose=FALSE"}, 446, 1, 0, false},
      // Parsing stops at the first non-option, at "-" and after "--".
      {{"-verbose", "false", "-port=1"}, 446, 1, 0, true},
      {{"run", "-port=447"}, 446, 1, 0, false},
      {{"-port=447", "-", "-x"}, 447, 1, 0, false},
      {{"--", "-port=447"}, 446, 1, 0, false},
      {{"-port=447", "--", "-x", "--"}, 447, 1, 0, false},
      {{"", "-x"}, 446, 1, 0, false},
  };
  for (const auto& c : cases) {
    auto out = parseOptions(argv(c.args));
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // -1 means parsing succeeded. The joined arguments and errorOutput are printed to show which
    // case failed.
    ASSERT_EQ(out.exitCode, -1) << joined << "\n" << out.errorOutput;
    EXPECT_EQ(out.options.port, c.port) << joined;
    EXPECT_EQ(out.options.keepHistory, c.keepHistory) << joined;
    EXPECT_EQ(out.options.pprof, c.pprof) << joined;
    EXPECT_EQ(out.options.verbose, c.verbose) << joined;
  }
}

TEST(OptionsTest, ErrorLinesThenUsageAndStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Only the first bad argument is reported, and a double-dash name is echoed with one dash.
  // 9223372036854775808 is 2^63 and 0x1 followed by sixteen zeros is 2^64, both out of range. An
  // over-long digit run reports out of range even with a trailing letter. keepHistory is parsed
  // first, so 0x0 reads as 0 and then fails "at least 1".
  const std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Port=1"}, "flag provided but not defined: -Port"},
      {{"-port=1", "-x", "-y"}, "flag provided but not defined: -x"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=1"}, "bad flag syntax: --=1"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"--keepHistory"}, "flag needs an argument: -keepHistory"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "447x"}, "invalid value \"447x\" for flag -port: parse error"},
      {{"-port=0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port=08"}, "invalid value \"08\" for flag -port: parse error"},
      {{"-port=1.5"}, "invalid value \"1.5\" for flag -port: parse error"},
      {{"-port=+"}, "invalid value \"+\" for flag -port: parse error"},
      {{"-port=--1"}, "invalid value \"--1\" for flag -port: parse error"},
      {{"-port= 1"}, "invalid value \" 1\" for flag -port: parse error"},
      {{"-port=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-port=-9223372036854775809"}, "invalid value \"-9223372036854775809\" for flag -port: value out of range"},
      {{"-port=0x10000000000000000"}, "invalid value \"0x10000000000000000\" for flag -port: value out of range"},
      {{"-port=99999999999999999999x"}, "invalid value \"99999999999999999999x\" for flag -port: value out of range"},
      {{"-port=\"a\\\tb\n\x01\x7f\xff\xc3\xa9"},
       "invalid value \"\\\"a\\\\\\tb\\n\\x01\\x7f\\xffé\" for flag -port: parse error"},
      {{"-verbose=yes"}, "invalid boolean value \"yes\" for -verbose: parse error"},
      {{"-verbose="}, "invalid boolean value \"\" for -verbose: parse error"},
      {{"-keepHistory=0"}, "invalid value \"0\" for flag -keepHistory: must be at least 1"},
      {{"-keepHistory", "-3"}, "invalid value \"-3\" for flag -keepHistory: must be at least 1"},
      {{"-keepHistory=0x0"}, "invalid value \"0x0\" for flag -keepHistory: must be at least 1"},
  };
  for (const auto& c : cases) {
    auto out = parseOptions(argv(c.args));
    // Every error exits with status 2, and errorOutput is exactly the error line, a newline, then
    // the full usage.
    EXPECT_EQ(out.exitCode, 2) << c.line;
    EXPECT_EQ(out.errorOutput, c.line + "\n" + kUsage);
  }
}

TEST(OptionsTest, HelpIsTheUsageAlone) {
  // Help is recognised with one or two dashes and even with a value attached. It wins over the
  // unknown "-x" that follows, and prints the usage with no error line.
  for (const char* h : {"-h", "--h", "-help", "--help", "-help=1", "-h=x"}) {
    auto out = parseOptions(argv({"-port=1", h, "-x"}));
    EXPECT_EQ(out.exitCode, 2) << h;
    EXPECT_EQ(out.errorOutput, kUsage) << h;
  }
}

TEST(OptionsTest, UsageNamesTheInvocation) {
  // The first line "flag provided but not defined: -x\n" takes 34 bytes, so "Usage of ./ostrel:"
  // runs from 34 to 52. Searching for a newline from 40 finds the one at 52, cutting right after
  // the usage header.
  auto out = parseOptions({"./ostrel", "-x"});
  EXPECT_EQ(out.errorOutput.substr(0, out.errorOutput.find('\n', 40)),
            "flag provided but not defined: -x\nUsage of ./ostrel:");
}

TEST(OptionsTest, GoQuote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0", 1), "\"\\x00\""},
      {"\xc2\x80", "\"\\u0080\""},                 // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},                 // no-break space
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji prints
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},     // private use plane
      {"\xe0\x80\x80", "\"\\xe0\\x80\\x80\""},     // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},     // surrogate
      {"\xc3", "\"\\xc3\""},                       // truncated
      {"\xe2\x82z", "\"\\xe2\\x82z\""},               // cut off by a plain byte
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},
      {"\x80\xc3\xa9", "\"\\x80\xc3\xa9\""},             // a stray byte, then a letter
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ostrel::goQuote(in), want);
}

}  // namespace
