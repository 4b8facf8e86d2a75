// The JSON reader against the library's own reader and tree builder: parse_json reads the text with a reader
// of its own, falling back to the library's for what it does not take, and builds its tree in its own way
// (members gathered per object, repeated keys found through a sorted index), so every value it gives must be
// the one the library gives, member order, repeated keys and number kinds included, and every refusal must
// carry the library's own message.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "qw-core/json.h"

using namespace qw;

namespace {

// The value with the kind of every number and the order of every member, so that 1, 1u and 1.0 differ.
std::string typed(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      std::string out = "{";
      for (auto it = v.begin(); it != v.end(); ++it) out += to_text(Json(it.key())) + ":" + typed(it.value()) + ",";
      return out + "}";
    }
    case Json::value_t::array: {
      std::string out = "[";
      for (const Json& e : v) out += typed(e) + ",";
      return out + "]";
    }
    case Json::value_t::number_integer: return "i" + to_text(v);
    case Json::value_t::number_unsigned: return "u" + to_text(v);
    case Json::value_t::number_float: return "f" + to_text(v);
    default: return to_text(v);
  }
}

// What the library's own reader gives: the value, or its message.
Result<Json> library_parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

void expect_same_as_library(const std::string& text) {
  auto ours = parse_json(text);
  auto theirs = library_parse(text);
  ASSERT_EQ(ours.has_value(), theirs.has_value()) << text.substr(0, 80);
  if (ours) {
    EXPECT_EQ(typed(*ours), typed(*theirs)) << text.substr(0, 80);
  } else {
    EXPECT_EQ(ours.error(), theirs.error()) << text.substr(0, 80);
  }
}

}  // namespace

TEST(JsonReader, GivesTheLibraryBuildersValueAndMessages) {
  const std::string cases[] = {
      // Repeated keys keep the first one's place and take the last value, containers too.
      R"({"b":1,"a":2,"b":3})",
      R"({"a":1,"b":2,"a":{"x":[1,2]},"c":[],"b":{},"a":"last"})",
      R"({"k":{"k":{"k":1,"k":2},"k":[{"k":1},{"k":2,"k":3}]}})",
      // Days in ascending order, one out of order, a repeat of an earlier and of the latest day.
      R"({"2025-01-01":1,"2025-01-03":2.5,"2025-01-02":3,"2025-01-03":4,"2025-01-01":0.0,"2025-01-04":5})",
      R"({"c":1,"b":2,"a":3,"b":4,"d":5,"a":6})",
      // Keys that are prefixes of each other, the empty key, unicode and escapes.
      R"({"ab":1,"a":2,"":3,"a\u0000b":4,"a":5,"":6,"小明":7,"小":8,"\ud83d\ude00":9,"小明":10})",
      R"(["", "\"\\\/\b\f\n\r\t", "\u00e9\u4e2d", "星河火锅", "\ud83d\ude00"])",
      // Empty and nested empty containers, scalars at the top, whitespace around.
      "{}", "[]", R"({"a":{},"b":[],"c":[[],{}],"d":null})", " \t\r\n{ \"a\" : [ 1 , 2 ] } \n", "null", "true",
      "false", "\"x\"", "-0", "0",
      // Number kinds at and past the ranges.
      R"([0,-0,1,-1,9223372036854775807,9223372036854775808,-9223372036854775808,-9223372036854775809])",
      R"([18446744073709551615,18446744073709551616,1.0,-0.0,1.5e300,1E-400,1e400,0.1,2.5E+3,123456789012345678901234567890])",
      // Refusals.
      "", " ", "{", "[1,]", R"({"a":})", R"({"a" 1})", R"({"a":1,})", "tru", "nul", "[1 2]", "01", "1.", ".5", "-",
      "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\x\"", "\"a\x01\"", "\"\xff\"", "\"\xc3\"", "\"\xed\xa0\x80\"",
      "[1]x", "{\"a\":1}}", "\xEF\xBB\xBF[1]", "\xEF\xBB[1]", R"({"a":1 "b":2})", "[\"a\nb\"]",
  };
  for (const std::string& text : cases) expect_same_as_library(text);
}

TEST(JsonReader, NumbersEscapesAndBytesAtTheEdges) {
  const std::string cases[] = {
      // Number forms and kinds, and forms that are no number.
      "[0,1,-1,10,-10,123456789,-123456789]", "[0.0,-0.0,0.5,-0.5,1e0,1E0,1e+2,1e-2,1.5E+300,-2.25e-300]",
      "[4.9e-324,2.2250738585072014e-308,1.7976931348623157e308,1.7976931348623159e308,2e308,1e-330]",
      "[0.1,0.2,0.30000000000000004,3.141592653589793238462643383279,100000000000000000000000]",
      "[18446744073709551614,18446744073709551615,18446744073709551616,99999999999999999999]",
      "[-9223372036854775807,-9223372036854775808,-9223372036854775809,-99999999999999999999]",
      "[00]", "[-00]", "[01]", "[-01]", "[1.]", "[.1]", "[1.e5]", "[1e]", "[1e+]", "[+1]", "[-]", "[--1]", "[1ee2]",
      "[0x10]", "[Infinity]", "[NaN]", "[-Infinity]", "1 ", " -0 ", "-", "0.", "1e5", "123abc",
      // Escapes: every simple one, code points of each UTF-8 length, surrogate pairs in either case, and
      // escapes that are refused.
      R"(["\"\\\/\b\f\n\r\t"])", R"(["\u0000\u001f\u0020\u007f\u0080\u07ff\u0800\uffff"])",
      R"(["\uD83D\uDE00\ud83d\ude00\uDBFF\uDFFF\uD800\uDC00"])", R"({"\u0041\u00e9":"\u4E2D\u6587"})",
      R"(["\uD83D"])", R"(["\uD83Dx"])", R"(["\uD83D\n"])", R"(["\uD83D\u0041"])", R"(["\uDE00\uD83D"])",
      R"(["\u12"])", R"(["\u12G4"])", R"(["\x41"])", R"(["\a"])", R"(["\'"])", R"(["\"])", R"(["abc\)",
      // Raw bytes: control characters, DEL, and UTF-8 at the edges of every range, well-formed and not.
      "[\"\x7f\"]", "[\"\x01\"]", "[\"\x1f\"]", "[\"\t\"]", "[\"\x80\"]", "[\"\xbf\"]", "[\"\xc0\x80\"]",
      "[\"\xc1\xbf\"]", "[\"\xc2\x80\xdf\xbf\"]", "[\"\xc2\x7f\"]", "[\"\xc2\xc0\"]", "[\"\xe0\xa0\x80\"]",
      "[\"\xe0\x9f\xbf\"]", "[\"\xe1\x80\x80\xec\xbf\xbf\"]", "[\"\xed\x9f\xbf\"]", "[\"\xed\xa0\x80\"]",
      "[\"\xee\x80\x80\xef\xbf\xbf\"]", "[\"\xf0\x90\x80\x80\"]", "[\"\xf0\x8f\xbf\xbf\"]",
      "[\"\xf1\x80\x80\x80\xf3\xbf\xbf\xbf\"]", "[\"\xf4\x8f\xbf\xbf\"]", "[\"\xf4\x90\x80\x80\"]",
      "[\"\xf5\x80\x80\x80\"]", "[\"\xff\"]", "[\"\xe4\xb8\"]", "[\"\xe4\xb8", "[\"\xf0\x9f\x98\"]",
      std::string("[\"a\0b\"]", 7), std::string("[1,\0]", 5), std::string("\0", 1),
      // Literals and the space between tokens.
      "[true,false,null]", "[tru]", "[trUe]", "[nulll]", "[nul]", "[falsey]", "[t]", "\r\n\t [ \r\n\t ] \r\n\t",
      "[\f1]", "[\v1]", "[1\u00a0]", "{ }", "[ ]", "{\"a\"\n:\n1\n}", "[1,\n2]", "{\"a\":1,\"a\":2,}",
  };
  for (const std::string& text : cases) expect_same_as_library(text);
}

// Texts near the kinds the program reads (export documents, stored records, replies), broken at random:
// whatever either reader makes of them, the other must make the same.
TEST(JsonReader, BrokenTextsReadAsTheLibraryReadsThem) {
  const std::string seed =
      R"({"format":"wutong-export","format_version":1,"counts":{"fans":2,"seen":0},"fans":[{"id":"f1","nick":"小明😀",)"
      R"("days":{"2025-05-21":0.0,"2025-05-22":29.7,"2025-05-21":3},"gifts":[{"day":"2025-05-22","gift":"爱心\u4fe1封",)"
      R"("n":18446744073709551615,"yuan":-1.5e-7}],"tags":[],"extra":{},"note":"a\"b\\c\/\n\u00e9\ud83d\ude00"},)"
      R"({"id":"f2","uid":null,"in_group":true,"sessions":-9223372036854775808,"auto_yuan":1E+2}],"seen":[]})";
  expect_same_as_library(seed);
  const std::string alphabet = "{}[]:,\"\\u0aEe+-.9 \n\xe4\xb8\xad\xed\xa0\x80\xff\x01tfnl";
  std::mt19937 rng(11);
  for (int round = 0; round < 3000 && !::testing::Test::HasFailure(); ++round) {
    std::string text = seed;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % (text.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text.insert(at, 1, c); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = c; break;
      }
    }
    expect_same_as_library(text);
  }
}

TEST(JsonReader, ManyMembersInAnyOrderWithRepeats) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    const int n = 1 + static_cast<int>(rng() % 400);
    std::string text = "{";
    for (int i = 0; i < n; ++i) {
      if (i) text += ",";
      // Few distinct keys in some rounds (many repeats), many in others; nested values now and then.
      const unsigned key = rng() % (round % 2 ? 30u : 100000u);
      text += "\"k" + std::to_string(key) + "\":";
      text += (rng() % 5 == 0) ? "{\"k" + std::to_string(key) + "\":[" + std::to_string(i) + "]}" : std::to_string(i);
    }
    text += "}";
    expect_same_as_library(text);
  }
  // Ascending keys (a year of days) with repeats of earlier ones scattered in.
  std::string days = "{";
  for (int d = 0; d < 365; ++d) {
    if (d) days += ",";
    days += "\"2025-" + std::to_string(1000 + d) + "\":" + std::to_string(d) + ".5";
    if (d % 50 == 49) days += ",\"2025-" + std::to_string(1000 + d / 2) + "\":-1";
  }
  expect_same_as_library(days + "}");
}
