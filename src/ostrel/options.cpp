/*
 * Holds the process-wide options and turns a command line into them. parseOptions walks argv,
 * reads booleans with parseBool and integers with parseInt64, then checks each integer against its
 * minimum in kIntOptions. Every failure goes through fail, which sets status 2 and appends
 * usageText. goQuote renders the offending value inside those messages, and isPrintNonAscii
 * decides which non-ASCII runes stay as themselves.
 */
#include "ostrel/options.h"

#include <algorithm>
#include <optional>

#include "hxutil/utf8.h"

namespace ostrel {

Options& options() {
  static Options opts;
  return opts;
}

namespace {

// Whether a non-ASCII rune prints as itself in a quoted text: letters,
// marks, numbers, punctuation and symbols do; controls, format characters,
// separators, private-use code points and non-characters do not.
bool isPrintNonAscii(int32_t r) {
  if (r < 0xA0) return false;                       // C1 controls
  if (r == 0xA0 || r == 0xAD) return false;         // no-break space, soft hyphen
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F)) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;     // private use
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  // The mask looks only at the low 16 bits, so the last two code points of every plane are caught:
  // 0x1FFFF & 0xFFFE gives 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;         // non-characters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000) return false;                   // tags, private planes
  return true;
}

const char kHex[] = "0123456789abcdef";

}  // namespace

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = hxutil::decodeUtf8(s, i);
    // A byte that does not start a valid UTF-8 sequence is escaped on its own as two lowercase hex
    // digits, so 0xFF becomes \xff. Decoding then resumes at the next byte.
    if (r == hxutil::kBadRune) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x20 && r < 0x7F) {
      out += static_cast<char>(r);
    } else if (r >= 0x80 && isPrintNonAscii(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out += kHex[(r >> 4) & 0xF];
            out += kHex[r & 0xF];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
          }
      }
    }
    i += width;
  }
  out += '"';
  return out;
}

namespace {

enum class IntError { None, Syntax, Range };

// A signed 64-bit integer: optional sign, then decimal, "0x"/"0X"
// hexadecimal, or octal after a leading "0". Like the platform's parser, an
// overflow is reported as soon as it happens.
std::pair<int64_t, IntError> parseInt64(std::string_view s) {
  if (s.empty()) return {0, IntError::Syntax};
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {0, IntError::Syntax};
  unsigned base = 10;
  // A leading zero without "0x" selects octal. So "08" fails on its digit 8, and "0" alone, which
  // leaves no digits, parses as 0. "0x" alone is too short for hexadecimal and fails as octal on
  // the x.
  if (s[0] == '0') {
    if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Multiplying n by base overflows exactly when n is at least cutoff, so this is checked before
  // each multiply. The add that follows is caught by its wraparound (n1 < n). For base 16 the
  // cutoff is 2^60.
  const uint64_t cutoff = UINT64_MAX / base + 1;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = static_cast<unsigned>((c | 0x20) - 'a') + 10;
    } else {
      return {0, IntError::Syntax};
    }
    if (d >= base) return {0, IntError::Syntax};
    if (n >= cutoff) return {0, IntError::Range};
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) return {0, IntError::Range};
    n = n1;
  }
  // The magnitude is kept unsigned, and 2^63 fits only when negative. So "-9223372036854775808"
  // yields INT64_MIN, while the same digits without the sign are out of range.
  const uint64_t limit = uint64_t{1} << 63;
  if (!neg && n >= limit) return {0, IntError::Range};
  if (neg && n > limit) return {0, IntError::Range};
  if (neg) return {n == limit ? INT64_MIN : -static_cast<int64_t>(n), IntError::None};
  return {static_cast<int64_t>(n), IntError::None};
}

// Only these six spellings for each value are accepted; anything else, "yes" or an empty text
// included, is no boolean.
std::optional<bool> parseBool(std::string_view s) {
  static const char* const on[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const off[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* w : on) {
    if (s == w) return true;
  }
  for (const char* w : off) {
    if (s == w) return false;
  }
  return std::nullopt;
}

// One integer flag: its name, the Options member it sets through a member pointer, and the
// smallest value accepted. INT64_MIN lets any parsable value through.
struct IntOption {
  const char* name;
  int64_t Options::*field;
  int64_t minimum;
};

const IntOption kIntOptions[] = {
    {"port", &Options::port, INT64_MIN},
    {"keepHistory", &Options::keepHistory, 1},
    {"pprof", &Options::pprof, INT64_MIN},
};

OptionsOutcome fail(const std::string& argv0, const std::string& line) {
  OptionsOutcome out;
  out.exitCode = 2;
  out.errorOutput = line + "\n" + usageText(argv0);
  return out;
}

}  // namespace

std::string usageText(const std::string& argv0) {
  std::string out = argv0.empty() ? "Usage:\n" : "Usage of " + argv0 + ":\n";
  out +=
      "  -keepHistory int\n"
      "    \tNumber of previous revisions to keep (default 1)\n"
      "  -port int\n"
      "    \tPort to listen for HTTP requests (default 446)\n"
      "  -pprof int\n"
      "    \tPort to listen on for pprof debugging\n"
      "  -verbose\n"
      "    \tEnable verbose debugging\n";
  return out;
}

OptionsOutcome parseOptions(const std::vector<std::string>& argv) {
  const std::string argv0 = argv.empty() ? std::string() : argv[0];
  OptionsOutcome result;
  size_t i = 1;
  while (i < argv.size()) {
    const std::string& s = argv[i];
    // Parsing ends at the first argument that is not an option, a lone "-" included; that argument
    // and all after it stay unparsed.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(argv0, "bad flag syntax: " + s);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    // The boolean never takes the following argument. "-verbose false" sets true, and "false" then
    // ends the parsing.
    if (name == "verbose") {
      if (!hasValue) {
        result.options.verbose = true;
        continue;
      }
      auto b = parseBool(value);
      if (!b) return fail(argv0, "invalid boolean value " + goQuote(value) + " for -" + name + ": parse error");
      result.options.verbose = *b;
      continue;
    }
    const IntOption* opt = nullptr;
    for (const auto& candidate : kIntOptions) {
      if (name == candidate.name) opt = &candidate;
    }
    if (opt == nullptr) {
      // Help is recognised only after the integer flags fail to match, so "-help=x" also yields
      // the usage text, with status 2 and no error line.
      if (name == "help" || name == "h") {
        OptionsOutcome help;
        help.exitCode = 2;
        help.errorOutput = usageText(argv0);
        return help;
      }
      return fail(argv0, "flag provided but not defined: -" + name);
    }
    // An integer flag without "=" takes the next argument whatever it looks like, so "-port -5"
    // sets -5.
    if (!hasValue && i < argv.size()) {
      value = argv[i++];
      hasValue = true;
    }
    if (!hasValue) return fail(argv0, "flag needs an argument: -" + name);
    auto [n, err] = parseInt64(value);
    if (err != IntError::None) {
      const char* reason = err == IntError::Syntax ? "parse error" : "value out of range";
      return fail(argv0, "invalid value " + goQuote(value) + " for flag -" + name + ": " + reason);
    }
    if (n < opt->minimum) {
      return fail(argv0, "invalid value " + goQuote(value) + " for flag -" + name + ": must be at least " +
                             std::to_string(opt->minimum));
    }
    result.options.*(opt->field) = n;
  }
  return result;
}

}  // namespace ostrel
