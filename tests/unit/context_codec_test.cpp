// The context-file codec against the character-at-a-time encoder it
// replaced and the generic reader (parseJson + StringListTarget): same
// bytes out, same lists and the same error texts in, on a table of tricky
// inputs and on seeded random ones.
#include "ostrel/store/context_codec.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hxutil/json/json.h"
#include "ostrel/store/contexts.h"
#include "ostrel/options.h"
#include "support/fake_http.h"
#include "support/files.h"
#include "support/reference_context_codec.h"
#include "support/service_log_capture.h"
#include "support/temp_dir.h"
#include "support/vaultcase_calls.h"

namespace ostrel {
namespace {

using List = std::vector<std::string>;

using testsupport::referenceCompactList;
using testsupport::referenceContextFile;
using testsupport::getContextHandler;
using testsupport::updateContextHandler;

// What loading a context file gave before: the whole list or an error text.
struct Decoded {
  List list;
  std::string err;
  bool operator==(const Decoded&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Decoded& d) {
  os << "err=\"" << d.err << "\" list=" << referenceCompactList(d.list);
  return os;
}

Decoded refDecode(std::string_view text) {
  Decoded d;
  if (hxutil::Error e = testsupport::referenceDecodeContextFile(text, d.list)) d.err = e.text();
  return d;
}

Decoded newDecode(std::string_view text, size_t keep) {
  Decoded d;
  d.list = {"untouched"};
  if (hxutil::Error e = decodeContextFile(text, d.list, keep)) {
    d.err = e.text();
    EXPECT_EQ(d.list, List{"untouched"}) << "a failed decode changed its destination";
    d.list.clear();
  }
  return d;
}

// What a read takes of the newest revision: the same error, or the list's
// first element (none for an empty list), located in the text or decoded.
Decoded newestDecode(std::string_view text) {
  Decoded d;
  hxutil::FirstString first;
  if (hxutil::Error e = decodeNewestRevision(text, first)) {
    d.err = e.text();
    return d;
  }
  if (!first.found) return d;
  if (first.inText) {
    EXPECT_TRUE(first.decoded.empty());
    d.list.emplace_back(text.substr(first.at, first.size));
  } else {
    d.list.push_back(first.decoded);
  }
  return d;
}

// The new decoder against the old one, for every way of keeping revisions,
// and the newest revision alone.
void expectSameDecode(std::string_view text) {
  Decoded want = refDecode(text);
  for (size_t keep : {size_t{0}, size_t{1}, size_t{2}, kAllRevisions}) {
    Decoded cut = want;
    if (cut.list.size() > keep) cut.list.resize(keep);
    EXPECT_EQ(newDecode(text, keep), cut) << "keep " << keep << " text: " << text;
  }
  Decoded newest = want;
  if (newest.list.size() > 1) newest.list.resize(1);
  EXPECT_EQ(newestDecode(text), newest) << "newest, text: " << text;
}

void expectSameEncode(const List& list) {
  EXPECT_EQ(encodeContextFile(list), referenceContextFile(list)) << referenceCompactList(list);
  EXPECT_EQ(hxutil::encodeStringList(list), referenceCompactList(list));
}

// Fragments that each take a different path through the codec.
const std::vector<std::string>& fragments() {
  static const std::vector<std::string> f = {
      "plain text ", "\"", "\\", "/", "\n", "\r", "\t", std::string(1, '\0'), "\x01", "\x08",
      "\x0c", "\x1f", "\x7f", "<", ">", "&", "<script>", "\xe2\x80\xa8", "\xe2\x80\xa9",
      "\xe2\x80\xa7", "\xe2\x80\xaa", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
      "\xf4\x8f\xbf\xbf", "\xef\xbf\xbd",
      // invalid UTF-8: stray continuation, bad lead bytes, overlongs,
      // surrogates, above U+10FFFF, cut-off sequences
      "\x80", "\xbf", "\xc0\x80", "\xc1\xbf", "\xc2", "\xe0\x80\xaf", "\xe0\x9f\xbf",
      "\xed\xa0\x80", "\xed\xbf\xbf", "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
      "\xf8", "\xfe", "\xff", "\xe2\x82", "\xf0\x9f\x98", "\xf0\x9f", "\xe2",
      "0123456789abcdef0123456789abcdef"};
  return f;
}

TEST(ContextCodec, EncodesAsTheOldEncoderDid) {
  std::vector<List> lists = {{}, {""}, {"", ""}, {"x"}, {"a", "b", "c"}};
  for (const std::string& f : fragments()) {
    lists.push_back({f});
    // The same byte at each place of a 16-byte block and across blocks.
    for (size_t at : {0, 1, 15, 16, 17, 31, 40}) {
      lists.push_back({std::string(at, 'a') + f + std::string(20, 'z'), f + f});
    }
  }
  for (const List& list : lists) expectSameEncode(list);
  EXPECT_EQ(encodeContextFile({"x"}), std::string("[\n\t\"x\"\n]"));
  // A surrogate and an overlong form: each byte is invalid on its own.
  EXPECT_EQ(encodeContextFile({"a\xff", "\xed\xa0\x80\xe0\x80\xaf"}),
            "[\n\t\"a\\ufffd\",\n\t\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\"\n]");
  EXPECT_EQ(encodeContextFile({}), "[]");
}

TEST(ContextCodec, DecodesAsTheGenericReader) {
  const char* texts[] = {
      // valid lists and layouts
      "[]", " [ ] ", "null", " null\n", "[\"a\"]", "[\n\t\"a\",\n\t\"b\"\n]",
      "\r\n\t [ \"a\" , \"b\" ]\t\r\n", "[null]", "[\"a\",null,\"b\"]", "[null,1]",
      "[\"\"]", "[\"\",\"\"]",
      // escapes
      R"(["\"\\\/\b\f\n\r\t"])", R"(["\u0041\u00e9\u20ac\u2028\u0000"])",
      R"(["\ud83d\ude00"])", R"(["\uD83D\uDE00"])", R"(["\ud800"])", R"(["\udc00"])",
      R"(["\ud800\u0041"])", R"(["\ud800\ud800\udc00"])", R"(["\ud800x"])", R"(["\ud800\"])",
      R"(["\ud800\u12G4"])", R"(["\ud800\u12"])", R"(["\u12"])", R"(["\uzzzz"])", R"(["\x"])",
      R"(["\)", R"(["\u)", R"(["\ud800\u)",
      // raw bytes inside strings
      "[\"\x7f<>&\"]", "[\"a\x01\"]", "[\"a\nb\"]", "[\"\x1f\"]",
      "[\"\xff\"]", "[\"a\x80z\"]", "[\"\xc0\xaf\"]", "[\"\xe0\x80\xaf\"]", "[\"\xed\xa0\x80\"]",
      "[\"\xf4\x90\x80\x80\"]", "[\"\xe2\x82\"]", "[\"\xe2\x82x\"]", "[\"\xf0\x9f\x98\"]",
      "[\"\xf0\x9f\x98\x80\xe2\x80\xa8\"]", "[\"\xc3\"]", "[\"\xe2\x82",
      // escapes that shorten and a byte that lengthens: the raw length again
      "[\"\\n\\n\xff\"]", "[\"\xff\\t\\t\"]",
      // not a list of strings
      "\"text\"", "1", "-0.5e3", "true", "false", "{}", "{\"a\":\"b\"}", "[1]", "[true]",
      "[\"a\",[\"b\"]]", "[\"a\",{}]", "[\"a\",{\"k\":[1,2]}]", "[[]]", "[\"a\",1,{}]",
      "[\"a\",{},1]",
      // numbers beyond a double, before and behind other faults
      "1e400", "[1e400]", "[\"a\",-1e999]", "[1e400,{}]", "[\"a\",1e400] x", "[1e400,",
      "[1.5e308,1e309]", "[1e400,2e400]",
      // malformed
      "", " ", "[", "[\"a\"", "[\"a\",", "[\"a\" \"b\"]", "[\"a\",]", "[,]", "]", "[\"a\"]]",
      "[\"a\"] x", "[\"a\"] []", "null null", "nul", "nulx", "tru", "fals", "[-]", "[-a]",
      "[01]", "[1.]", "[1.x]", "[1e]", "[1e+]", "[1ex]", "[+1]", "[.5]", "{\"a\"}", "{\"a\":}",
      "{\"a\" 1}", "{1:2}", "{\"a\":1,}", "{\"a\":1 \"b\":2}", "{\"a\x01\":1}", "[\"a\"\x01]",
      "\xef\xbb\xbf[]", "[\"\xff\"", "['a']", "[\"a\"\n,\n\"b\"\n]",
  };
  for (const char* t : texts) expectSameDecode(t);
  // Embedded NUL bytes: inside a string, and where a value should be.
  expectSameDecode(std::string("[\"a\0b\"]", 7));
  expectSameDecode(std::string("[\"a\",\0]", 7));
}

TEST(ContextCodec, LaterRevisionsAreCheckedThoughNotDecoded) {
  // Each fault sits behind the first revision, where a GET keeps nothing.
  const char* texts[] = {"[\"new\",\"old\x01\"]", "[\"new\",1]", "[\"new\",\"old\\q\"]",
                         "[\"new\",\"old\"", "[\"new\",1e999]", "[\"new\"] ,"};
  for (const char* t : texts) {
    List out;
    EXPECT_TRUE(decodeContextFile(t, out, 1)) << t;
    EXPECT_TRUE(decodeContextFile(t, out, 0)) << t;
  }
  // Nesting as deep as the reader allows, then one level more.
  const std::string ok = "[\"a\"," + std::string(9999, '[') + std::string(9999, ']') + "]";
  const std::string deep = "[\"a\"," + std::string(10000, '[') + std::string(10000, ']') + "]";
  expectSameDecode(ok);
  expectSameDecode(deep);
}

// A JSON string literal of `s` that leaves every byte from 0x20 up as it
// is, invalid UTF-8 included, as a file written by another tool may.
std::string rawLiteral(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Random lists of fragments; encoded by both encoders, and the file read
// back as the reader would (each invalid byte now U+FFFD), as is a file
// holding the same bytes raw.
TEST(ContextCodec, RandomListsRoundTrip) {
  std::mt19937 rng(20240611);
  const auto& f = fragments();
  for (int round = 0; round < 400; ++round) {
    List list(rng() % 4);
    for (std::string& e : list) {
      const size_t parts = rng() % 12;
      for (size_t k = 0; k < parts; ++k) {
        if (rng() % 3 == 0) {
          e += std::string(rng() % 40, static_cast<char>('a' + rng() % 26));
        } else {
          e += f[rng() % f.size()];
        }
      }
    }
    expectSameEncode(list);
    const std::string file = encodeContextFile(list);
    List back;
    ASSERT_FALSE(decodeContextFile(file, back)) << file;
    List want;
    std::string raw = "[";
    for (const std::string& e : list) {
      want.push_back(testsupport::referenceToValidUtf8(e));
      raw += (raw.size() > 1 ? "," : "") + rawLiteral(e);
    }
    EXPECT_EQ(back, want);
    ASSERT_FALSE(decodeContextFile(raw + "]", back)) << raw;
    EXPECT_EQ(back, want) << raw;
  }
}

// Random damage to valid files (and random raw bytes inside strings):
// the same outcome, list or error text, as the generic reader.
TEST(ContextCodec, RandomTextsDecodeAsTheGenericReader) {
  std::mt19937 rng(7);
  const std::string noise = "[]{},:\"\\ \n\tnul0-1e.+uU\x01\x7f\x80\xc3\xa9\xed\xff/dDbfnrt";
  const auto& f = fragments();
  for (int round = 0; round < 3000; ++round) {
    List list(rng() % 4);
    for (std::string& e : list) {
      for (size_t k = rng() % 6; k > 0; --k) e += f[rng() % f.size()];
    }
    std::string text = rng() % 2 ? encodeContextFile(list) : hxutil::encodeStringList(list);
    for (size_t edits = rng() % 4; edits > 0; --edits) {
      if (text.empty()) break;
      const size_t at = rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0: text.insert(at, 1, noise[rng() % noise.size()]); break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = noise[rng() % noise.size()];
      }
    }
    expectSameDecode(text);
  }
}

// Reads and updates decode only the revisions they keep, yet a context
// file damaged past them is still refused, and an update still keeps
// keepHistory revisions.
TEST(ContextCodec, HandlersKeepWhatTheyNeedAndCheckTheRest) {
  testsupport::TempDir tmp;
  const std::string vc = tmp.sub("vc");
  const std::string md = vc + "/metadata2";
  ASSERT_EQ(::mkdir(vc.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(md.c_str(), 0700), 0);
  testsupport::ServiceLogCapture capture;
  hxutil::RouteParams params{{"context", "c"}};

  std::ofstream(md + "/c", std::ios::binary) << "[\n\t\"new\",\n\t\"old\x02\"\n]";
  std::ofstream(md + "/c.backup", std::ios::binary) << "[\"prev\",\"older\"]";
  testsupport::FakeResponse resp;
  EXPECT_EQ(getContextHandler(resp, vc, params), nullptr);
  EXPECT_EQ(resp.body, "prev");

  options().keepHistory = 3;
  std::ofstream(md + "/c", std::ios::binary) << "[\"a\",\"b\",\"c\",\"d\"]";
  testsupport::FakeRequest post("POST", "/c", {}, "n\xff");
  EXPECT_EQ(updateContextHandler(post.req, vc, params), nullptr);
  options().keepHistory = 1;
  EXPECT_EQ(testsupport::slurp(md + "/c"), "[\n\t\"n\\ufffd\",\n\t\"a\",\n\t\"b\"\n]");
}

}  // namespace
}  // namespace ostrel
