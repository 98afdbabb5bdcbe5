/*
 * Tests the hxutil JSON code. On the writing side it covers string escaping, number formatting,
 * compact key-sorted encoding, indentation and UTF-8 repair. On the reading side it covers values,
 * string decoding at every block offset, exact error texts and the nesting limit. ParseBodyJsonObj
 * reads a request body into string, record and string-list targets. FakeBody is built from body
 * text, optionally with a read error, and reports how often it was closed, so the tests can check
 * that the body is closed exactly once on success and on failure. Error texts are compared
 * exactly, so any change of wording fails these tests.
 */
#include "hxutil/json/value.h"

#include <pthread.h>

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_http.h"

namespace {

using hxutil::Json;

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"x<y>z&", R"("x\u003cy\u003ez\u0026")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                 // overlong "/"
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},       // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},       // surrogate D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},                 // cut off
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  // Streaming the expected text labels which case failed.
  for (const Case& c : cases) EXPECT_EQ(hxutil::jsonString(c.in), c.out) << c.out;
}

TEST(JsonWriter, Numbers) {
  struct Case {
    double d;
    const char* out;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {446, "446"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {123456, "123456"},
      {999999, "999999"},
      {1e+06, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e18, "1e+18"},
      {1e100, "1e+100"},
      {-2.5e-300, "-2.5e-300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {3.141592653589793, "3.141592653589793"},
      {100000.5, "100000.5"},
      {9007199254740993.0, "9.007199254740992e+15"},
  };
  for (const Case& c : cases) EXPECT_EQ(hxutil::formatNumber(c.d), c.out) << c.out;
}

// Members come out sorted by key bytes, so "B" precedes "a" and the multibyte key comes last, with
// no spaces. The integer 1000000 prints as 1e+06 because every number goes through the same
// formatting.
TEST(JsonWriter, CompactSortedAndErrors) {
  Json v = Json::object();
  v["b"] = Json::array({1.0, "x<y", nullptr, true, false});
  v["a"] = Json::object();
  v["B"] = 1000000;  // integers take the number form too
  v["\xc3\xa9"] = Json::array();
  auto [text, err] = hxutil::encodeJson(v);
  ASSERT_FALSE(err);
  EXPECT_EQ(text, "{\"B\":1e+06,\"a\":{},\"b\":[1,\"x\\u003cy\",null,true,false],\"\xc3\xa9\":[]}");
  EXPECT_EQ(hxutil::encodeJson(Json::object()).value, "{}");

  // NaN or an infinity anywhere in the tree, even nested inside an object and array, fails the
  // whole encode and leaves the value empty.
  EXPECT_EQ(hxutil::encodeJson(Json(std::nan(""))).err.text(), "json: unsupported value: NaN");
  Json inf = Json::object();
  inf["k"] = Json::array({-std::numeric_limits<double>::infinity()});
  auto bad = hxutil::encodeJson(inf);
  EXPECT_EQ(bad.err.text(), "json: unsupported value: -Inf");
  EXPECT_EQ(bad.value, "");

  // String lists use the same escaping as encodeJson.
  EXPECT_EQ(hxutil::encodeStringList({}), "[]");
  EXPECT_EQ(hxutil::encodeStringList({"a", "b&"}), R"(["a","b\u0026"])");
}

// indentJson reflows compact or spaced text with newlines and one tab per level and keeps empty
// containers as [] and {}. Brackets, commas and escaped quotes inside strings are not treated as
// structure, and bare scalars pass through unchanged.
TEST(JsonWriter, Indent) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"[]", "[]"},
      {"{}", "{}"},
      {R"(["a","b"])", "[\n\t\"a\",\n\t\"b\"\n]"},
      {R"(["x\"],[{"])", "[\n\t\"x\\\"],[{\"\n]"},
      {R"({"a":[1,{}],"b":{"c":null}})",
       "{\n\t\"a\": [\n\t\t1,\n\t\t{}\n\t],\n\t\"b\": {\n\t\t\"c\": null\n\t}\n}"},
      {" [ 1 , [ ] ] ", "[\n\t1,\n\t[]\n]"},
      {"\"s\"", "\"s\""},
  };
  for (const Case& c : cases) EXPECT_EQ(hxutil::indentJson(c.in), c.out) << c.in;
}

// Each invalid byte becomes the three-byte encoding of U+FFFD, so an encoded surrogate, which is
// three bytes, becomes three replacements.
TEST(JsonWriter, ToValidUtf8) {
  EXPECT_EQ(hxutil::toValidUtf8("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(hxutil::toValidUtf8("a\xff\xfe" "b"), "a\xef\xbf\xbd\xef\xbf\xbd" "b");
  EXPECT_EQ(hxutil::toValidUtf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

// Whitespace may surround the value. Underflow such as 1e-400 reads as 0, while overflow is an
// error (see Errors). With duplicate keys the last one wins. A lone or unpaired surrogate escape
// decodes to U+FFFD, and an escape that fails to pair stays its own character, as "A" does here.
// Raw invalid bytes in strings become one U+FFFD each, and U+2028 is accepted raw.
TEST(JsonReader, Values) {
  struct Case {
    std::string in;
    Json want;
  } cases[] = {
      {" \t\r\n\"x\" \n", Json("x")},
      {"1", Json(1.0)},
      {"-0.5e2", Json(-50.0)},
      {"1e-400", Json(0.0)},
      {"[true,false,null]", Json::array({true, false, nullptr})},
      {R"({"a":1,"a":2})", Json::object({{"a", 2.0}})},
      {R"("\u00e9\ud83d\ude00\/\b")", Json("\xc3\xa9\xf0\x9f\x98\x80/\b")},
      {R"("\ud800")", Json("\xef\xbf\xbd")},
      {R"("\udc00x")", Json("\xef\xbf\xbdx")},
      {R"("\ud800\u0041")", Json("\xef\xbf\xbd" "A")},
      {"\"a\xff\xc0\xaf\"", Json("a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd")},
      {"\"\xe2\x80\xa8\"", Json("\xe2\x80\xa8")},
  };
  for (const Case& c : cases) {
    auto [v, err] = hxutil::parseJson(c.in);
    EXPECT_FALSE(err) << c.in << ": " << err.text();
    EXPECT_EQ(v, c.want) << c.in;
  }
  // Every number is a double.
  EXPECT_TRUE(hxutil::parseJson("[12]").value[0].is_number_float());
}

// Strings are copied a block of bytes at a time: every kind of byte that
// ends a plain run decodes the same wherever it falls in a block, in a
// value and in a member name.
TEST(JsonReader, StringsDecodeTheSameAtEveryOffset) {
  struct Case {
    std::string raw;
    std::string decoded;
  } cases[] = {
      {R"(\")", "\""},
      {R"(\\)", "\\"},
      {R"(\/\b\f\n\r\t)", "/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u20ac)", "A\xc3\xa9\xe2\x82\xac"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\ud800\u0041)", "\xef\xbf\xbd" "A"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"},
      // each invalid byte is one U+FFFD
      {"\xff\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\x7f<>&", "\x7f<>&"},
  };
  for (const Case& c : cases) {
    // Offsets 14 to 17 and 31 to 33 put the tested sequence just before, on and after the 16- and
    // 32-byte marks. The 20-byte tail keeps a further run of plain bytes after it.
    for (size_t at : {0, 1, 14, 15, 16, 17, 31, 32, 33}) {
      const std::string lead(at, 'a');
      const std::string tail(20, 'z');
      const std::string text = "\"" + lead + c.raw + tail + "\"";
      const std::string want = lead + c.decoded + tail;
      auto [v, err] = hxutil::parseJson(text);
      EXPECT_FALSE(err) << text << ": " << err.text();
      // The string itself: comparing with Json(want) draws a false
      // -Warray-bounds from GCC 12 at -O3.
      EXPECT_EQ(v.is_string() ? v.get<std::string>() : "(not a string)", want) << text;
      // The same string is used as a member name, and the object must hold it under its decoded
      // form.
      auto [obj, objErr] = hxutil::parseJson("{" + text + ":1}");
      EXPECT_FALSE(objErr) << text << ": " << objErr.text();
      EXPECT_TRUE(obj.contains(want)) << text;
    }
  }
}

// Every failure leaves the value null. "01" reads the value 0 and then rejects "1" as trailing
// text. Overflow is reported with the literal's own text, but in "[-1e400] x" the trailing-text
// error is reported instead, so syntax is checked over the whole input before a number's range.
// 20000 open brackets pass the depth limit long before the input ends.
TEST(JsonReader, Errors) {
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t ", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'", "invalid character '\\'' looking for beginning of value"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"[-1e400] x", "invalid character 'x' after top-level value"},
      {std::string(20000, '['), "exceeded max depth"},
  };
  for (const Case& c : cases) {
    auto [v, err] = hxutil::parseJson(c.in);
    // The label is cut to 40 characters so the 20000-bracket case stays readable.
    EXPECT_EQ(err.text(), c.err) << c.in.substr(0, 40);
    EXPECT_TRUE(v.is_null());
  }
}

using testsupport::FakeBody;

// Request bodies are parsed on connection threads with small stacks: the
// deepest document the reader accepts must not exhaust one, nor its writing.
TEST(JsonReader, DeepNestingOnASmallStack) {
  // Filled in by the worker thread and read only after it has been joined.
  struct Run {
    std::string text;
    std::string err;
    std::string encoded;
    bool ok = false;
    std::string recordErr;  // the same text decoded as a request body record
  };
  // Runs both parsers on a new thread with a 256 KiB stack (256 << 10 = 262144 bytes). The join
  // before returning keeps the local Run alive while the thread writes to it.
  auto parseOnSmallStack = [](std::string text) {
    Run run;
    run.text = std::move(text);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256u << 10);
    pthread_t tid;
    // The lambda captures nothing, so it converts to the plain function pointer that
    // pthread_create takes.
    auto body = [](void* arg) -> void* {
      auto* r = static_cast<Run*>(arg);
      auto [value, err] = hxutil::parseJson(r->text);
      r->ok = !err;
      r->err = err.text();
      // What was read writes back the same (the configuration file is
      // rewritten on connection threads too).
      if (r->ok) r->encoded = hxutil::encodeJson(value).value;
      // The same text is read again as a request body into a record with one text field "a", so
      // the body path's nesting is also exercised on the small stack.
      FakeBody body(r->text);
      std::string a;
      hxutil::RecordTarget record("R");
      record.text("a", a);
      r->recordErr = hxutil::ParseBodyJsonObj(body, record).text();
      return nullptr;
    };
    EXPECT_EQ(pthread_create(&tid, &attr, body, &run), 0);
    pthread_join(tid, nullptr);
    pthread_attr_destroy(&attr);
    return run;
  };
  // 10000 levels is the deepest input accepted: it must parse, encode back byte for byte, and fail
  // in the record only on type. 10001 levels fail with the depth error from both readers.
  const int kLimit = 10000;
  Run arrays = parseOnSmallStack(std::string(kLimit, '[') + std::string(kLimit, ']'));
  EXPECT_TRUE(arrays.ok) << arrays.err;
  EXPECT_EQ(arrays.encoded, arrays.text);
  // A top-level array cannot fill a record, and for the nested objects the first level reaches
  // field "a", which wants a string.
  EXPECT_EQ(arrays.recordErr, "json: cannot unmarshal array into Go value of type R");
  std::string objects;
  for (int i = 0; i < kLimit; i++) objects += "{\"a\":";
  objects += "1" + std::string(kLimit, '}');
  Run nested = parseOnSmallStack(objects);
  EXPECT_TRUE(nested.ok) << nested.err;
  EXPECT_EQ(nested.encoded, nested.text);
  EXPECT_EQ(nested.recordErr, "json: cannot unmarshal object into Go struct field R.a of type string");
  Run tooDeep = parseOnSmallStack(std::string(kLimit + 1, '[') + std::string(kLimit + 1, ']'));
  EXPECT_EQ(tooDeep.err, "exceeded max depth");
  EXPECT_EQ(tooDeep.recordErr, "exceeded max depth");
  // Input that ends mid-nesting reports the end of input, not a depth error.
  Run unclosed = parseOnSmallStack("[{\"a\":[1,{\"b\":[");
  EXPECT_EQ(unclosed.err, "unexpected end of JSON input");
}

// An empty body is a parse error, and a stream read error is returned in place of the parse error
// that the truncated text would give. In each case the body is closed once and the target keeps
// its old value.
TEST(ParseBodyJsonObj, TargetsAndStreamHandling) {
  {
    FakeBody body("");
    std::string s = "keep";
    hxutil::StringTarget t(s);
    EXPECT_EQ(hxutil::ParseBodyJsonObj(body, t).text(), "unexpected end of JSON input");
    EXPECT_EQ(body.closeCount(), 1);
    EXPECT_EQ(s, "keep");
  }
  {
    FakeBody body("\"abc", hxutil::Error::msg("unexpected EOF"));
    std::string s = "keep";
    hxutil::StringTarget t(s);
    EXPECT_EQ(hxutil::ParseBodyJsonObj(body, t).text(), "unexpected EOF");
    EXPECT_EQ(body.closeCount(), 1);
    EXPECT_EQ(s, "keep");
  }
  {
    FakeBody body(std::string(100, ' '));
    std::string s;
    hxutil::StringTarget t(s);
    // The third argument caps the body in bytes, and whitespace counts: 100 spaces exceed a cap of
    // 10.
    EXPECT_EQ(hxutil::ParseBodyJsonObj(body, t, 10).text(), "http: request body too large");
    EXPECT_EQ(body.closeCount(), 1);
  }
  struct Case {
    std::string body;
    std::string want;  // the decoded string, or the error text
    bool ok;
  } strings[] = {
      {"\n \"id-1\" \n", "id-1", true},
      {"null", "keep", true},
      {"\"a\xff\"", "a\xef\xbf\xbd", true},
      {"12", "json: cannot unmarshal number into Go value of type string", false},
      {"\"a\" \"b\"", "invalid character '\"' after top-level value", false},
  };
  // A null body leaves the string as "keep", an invalid byte is repaired to U+FFFD, and a wrong
  // type or trailing value is an error. The body is closed in every case.
  for (const Case& c : strings) {
    FakeBody body(c.body);
    std::string s = "keep";
    hxutil::StringTarget t(s);
    hxutil::Error err = hxutil::ParseBodyJsonObj(body, t);
    EXPECT_EQ(body.closeCount(), 1);
    if (c.ok) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(s, c.want);
    } else {
      EXPECT_EQ(err.text(), c.want);
    }
  }
}

// A member matches a field by exact name first, otherwise regardless of case. When both forms
// appear, the exact one wins even if it comes second. Unknown members are ignored, and null leaves
// a field unchanged. Bytes fields are base64-decoded ("AAEC" gives bytes 00 01 02), and an empty
// string gives empty bytes. Type errors name the record and field given to RecordTarget.
TEST(ParseBodyJsonObj, Records) {
  struct Case {
    std::string body;
    std::string path;
    std::string key;
    std::string err;
  } cases[] = {
      {R"({"Path":"/a","KeyBytes":"AAEC"})", "/a", std::string("\x00\x01\x02", 3), ""},
      {R"({"path":"/b","keybytes":null,"other":[1]})", "/b", "k0", ""},
      {R"({"PATH":"/x","Path":"/exact"})", "/exact", "k0", ""},
      {"null", "p0", "k0", ""},
      {R"({"Path":null})", "p0", "k0", ""},
      {R"({"KeyBytes":""})", "p0", "", ""},
      {R"({"KeyBytes":"!!!!"})", "", "", "illegal base64 data at input byte 0"},
      {R"({"Path":5})", "", "",
       "json: cannot unmarshal number into Go struct field RequestObject.Path of type string"},
      {R"(["/a"])", "", "", "json: cannot unmarshal array into Go value of type RequestObject"},
  };
  for (const Case& c : cases) {
    std::string path = "p0", key = "k0";
    hxutil::RecordTarget t("RequestObject");
    // text and bytes return the target, so field bindings chain.
    t.text("Path", path).bytes("KeyBytes", key);
    FakeBody body(c.body);
    hxutil::Error err = hxutil::ParseBodyJsonObj(body, t);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.body << ": " << err.text();
      EXPECT_EQ(path, c.path) << c.body;
      EXPECT_EQ(key, c.key) << c.body;
    } else {
      EXPECT_EQ(err.text(), c.err) << c.body;
    }
  }
}

// A null body leaves the list unchanged. An array replaces the whole list, with null elements
// becoming empty strings. A non-string element or a non-array body is an error naming the expected
// type.
TEST(ParseBodyJsonObj, StringLists) {
  std::vector<std::string> list = {"old"};
  hxutil::StringListTarget t(list);
  FakeBody nullBody("null");
  EXPECT_FALSE(hxutil::ParseBodyJsonObj(nullBody, t));
  EXPECT_EQ(list, std::vector<std::string>{"old"});
  FakeBody body(R"(["a",null,"c"])");
  EXPECT_FALSE(hxutil::ParseBodyJsonObj(body, t));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));
  FakeBody bad(R"(["a",1])");
  EXPECT_EQ(hxutil::ParseBodyJsonObj(bad, t).text(),
            "json: cannot unmarshal number into Go value of type string");
  FakeBody obj("{}");
  EXPECT_EQ(hxutil::ParseBodyJsonObj(obj, t).text(),
            "json: cannot unmarshal object into Go value of type []string");
}

// ParseJsonObj reads from req.body and closes it once, as ParseBodyJsonObj does.
TEST(ParseJsonObj, UsesTheRequestBody) {
  FakeBody body(R"("x")");
  hxutil::Request req;
  req.body = &body;
  std::string s;
  hxutil::StringTarget t(s);
  EXPECT_FALSE(hxutil::ParseJsonObj(req, t));
  EXPECT_EQ(s, "x");
  EXPECT_EQ(body.closeCount(), 1);
}

}  // namespace
