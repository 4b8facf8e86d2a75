// The JSON reader against the library's own reader and tree builder: parse_json builds its tree in its own
// way (members gathered per object, repeated keys found through a sorted index), so every value it gives
// must be the one the library's builder gives, member order, repeated keys and number kinds included, and
// every refusal must carry the library's own message.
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
