// The diagnosis of one session row: duration, the seven metrics with their sources, top givers and curve.
#include <string>

#include <gtest/gtest.h>

#include "core/test_helpers.h"
#include "qw-app/methods/diag.h"
#include "qw-core/json.h"

using namespace qw;
using namespace qw::app;
using qw::test::J;

namespace {

Json entry(const Json& diag, std::string_view metric) { return diag["metrics"][std::string(metric)]; }

// A null `value` means the metric must be null; otherwise the type is asserted before
// `get<double>()`, which throws on a non-number. A failed assert leaves just this helper, so the
// calling test goes on with its next metric.
void expect_metric(const Json& diag, std::string_view metric, const Json& value, std::string_view source) {
  const Json e = entry(diag, metric);
  if (value.is_null()) {
    EXPECT_TRUE(e["value"].is_null()) << metric << ": " << to_text(e);
  } else {
    ASSERT_TRUE(e["value"].is_number()) << metric << ": " << to_text(e);
    EXPECT_DOUBLE_EQ(e["value"].get<double>(), value.get<double>()) << metric;
  }
  EXPECT_EQ(e["source"], std::string(source)) << metric;
}

}  // namespace

// 89 s is 1.48 minutes and gives 1, while 90 s is exactly 1.5 and gives 2. An end before the start
// gives 0, and a start that is text counts as 0, so an end of 120 gives 2.
TEST(Diag, MinutesRoundHalfAwayAndNeverNegative) {
  struct Case {
    const char* row;
    double minutes;
  };
  const Case cases[] = {
      {R"({"start":1000.0,"end":1089.0})", 1},
      {R"({"start":1000.0,"end":1090.0})", 2},
      {R"({"start":1000.0,"end":900.0})", 0},
      {R"({"start":1000.0})", 0},  // no end: the session ends where it starts
      {R"({"start":"x","end":120.0})", 2},
  };
  for (const auto& c : cases) {
    const Json diag = diagnose_session(J(c.row));
    ASSERT_TRUE(diag["minutes"].is_number_float()) << c.row;
    EXPECT_EQ(diag["minutes"].get<double>(), c.minutes) << c.row;
  }
}

// The rates are percentages of the entries, 100 + 100 = 200. 37 chatters give 18.5, 5 givers give
// 2.5, and 4 + 5 = 9 `social` give 4.5. The interaction rate counts people and not the 3 chat
// messages. 12.345 yuan is rounded to 12.35.
TEST(Diag, MetricsFromBucketsChattersAndGivers) {
  Json chatters = Json::object();
  for (int i = 0; i < 37; ++i) chatters["c" + std::to_string(i)] = 1;
  Json givers = Json::object();
  for (int i = 0; i < 5; ++i) givers["g" + std::to_string(i)] = Json{{"yuan", 1.0}};
  Json row = J(R"({"seq":1,"platform":"douyin","start":0.0,"end":60.0,
    "minutes":{"0":{"chat":3,"member":100,"social":4,"gift_yuan":12.345},"1":{"member":100,"social":5}},
    "extra":{"last":60.0}})");
  row["chatters"] = chatters;
  row["givers"] = givers;

  const Json diag = diagnose_session(row);
  expect_metric(diag, "entries", 200.0, kSourceEstimate);
  expect_metric(diag, "acu", nullptr, "");
  expect_metric(diag, "avg_stay", nullptr, "");
  expect_metric(diag, "interact_rate", 18.5, kSourceEstimate);
  expect_metric(diag, "pay_rate", 2.5, kSourceEstimate);
  expect_metric(diag, "follow_rate", 4.5, kSourceEstimate);
  expect_metric(diag, "yuan", 12.35, kSourceEstimate);
  // Head counts are sent as floating-point numbers too, so the JSON type is checked apart from the
  // value.
  EXPECT_TRUE(diag["chat_people"].is_number_float());
  EXPECT_EQ(diag["chat_people"].get<double>(), 37);
  EXPECT_EQ(diag["givers"].get<double>(), 5);

  // The member order of the object is part of the reply.
  std::vector<std::string> keys;
  for (auto it = diag["metrics"].begin(); it != diag["metrics"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"entries", "acu", "avg_stay", "interact_rate", "pay_rate", "follow_rate",
                                            "yuan"}));
}

// Each figure is chosen on its own: a manual number replaces the estimate, and anything else falls
// back to it. The manual 0 for `yuan` still wins over the 0.125 from the bucket, so zero is a
// figure and not a gap.
TEST(Diag, ManualFiguresWinAndOnlyNumbersCount) {
  const Json diag = diagnose_session(J(R"({"start":0.0,"end":0.0,
    "minutes":{"0":{"member":10,"gift_yuan":0.125}},
    "extra":{"online_avg":321.7,"manual":{"entries":350.0,"acu":null,"avg_stay":"12","yuan":0}}})"));
  expect_metric(diag, "entries", 350.0, kSourceManual);
  expect_metric(diag, "acu", 321.7, kSourceEstimate);  // null counts as absent
  expect_metric(diag, "avg_stay", nullptr, "");        // a text counts as absent
  expect_metric(diag, "yuan", 0.0, kSourceManual);
  // No chatters over a known number of entries is a real rate of 0, unlike the null rate below,
  // where there are no entries to divide by.
  expect_metric(diag, "interact_rate", 0.0, kSourceEstimate);

  // A `manual` that is an array is passed over as a whole. 0.125 is exact in binary, so 0.13 shows
  // that a half rounds away from zero; rounding to even would give 0.12.
  const Json plain = diagnose_session(J(R"({"minutes":{"0":{"gift_yuan":0.125}},"extra":{"manual":[1]}})"));
  expect_metric(plain, "yuan", 0.13, kSourceEstimate);
  expect_metric(plain, "interact_rate", nullptr, "");  // no entries: no rate
}

// Null members count as empty ones. Sums such as entries and yuan are then a known 0 with a
// source, while figures that need a divisor or an online count are null with an empty source.
TEST(Diag, EmptySession) {
  const Json diag = diagnose_session(J(R"({"start":5.0,"end":5.0,"minutes":null,"givers":null,"chatters":null,"extra":null})"));
  expect_metric(diag, "entries", 0.0, kSourceEstimate);
  expect_metric(diag, "yuan", 0.0, kSourceEstimate);
  for (auto m : {"acu", "avg_stay", "interact_rate", "pay_rate", "follow_rate"}) expect_metric(diag, m, nullptr, "");
  EXPECT_EQ(diag["curve"], Json::array());
  EXPECT_EQ(diag["top_givers"], Json::array());
  EXPECT_EQ(diag["chat_people"].get<double>(), 0);
}

// Twelve givers have amounts and ten are kept, so g1 with 1 and g10 with 0.5 drop out. `no_number`
// has no object to read an amount from and does not appear either.
TEST(Diag, TopGiversLargestFirstStable) {
  Json givers = Json::object();
  const double amounts[] = {5, 1, 7, 3, 9, 7, 2, 8, 4, 6, 0.5, 10};
  for (size_t i = 0; i < std::size(amounts); ++i) givers["g" + std::to_string(i)] = Json{{"yuan", amounts[i]}};
  givers["no_number"] = "x";
  Json row = Json::object();
  row["givers"] = givers;
  const Json top = diagnose_session(row)["top_givers"];
  ASSERT_EQ(top.size(), 10u);
  std::vector<std::string> nicks;
  for (const auto& g : top) nicks.push_back(g["nick"].get<std::string>());
  // g2 and g5 give the same amount and keep their stored order.
  EXPECT_EQ(nicks, (std::vector<std::string>{"g11", "g4", "g7", "g2", "g5", "g9", "g0", "g8", "g3", "g6"}));
  EXPECT_EQ(top[0]["yuan"].get<double>(), 10);
}

// Keys are compared as numbers, so "12" comes after "+5". "3" and "03" are both 3 and stay two
// points in stored order instead of being added up. Keys that are not whole integers or overflow
// are dropped, but a good key whose bucket is not an object still gives a point of zeros.
TEST(Diag, CurveTakesIntegerKeysInOrder) {
  const Json diag = diagnose_session(J(R"({"minutes":{
    "3":{"chat":2,"gift_yuan":1.5},"-1":{"chat":1},"x":{"chat":9},"12":{"gift_yuan":3},
    "+5":"not a bucket","":{},"+":{},"1e3":{},"99999999999999999999":{}, "03":{"chat":7}}})"));
  const Json want = J("[[-1,1,0],[3,2,1.5],[3,7,0],[5,0,0],[12,0,3]]");
  ASSERT_EQ(diag["curve"].size(), want.size()) << to_text(diag["curve"]);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(diag["curve"][i][0].get<int64_t>(), want[i][0].get<int64_t>()) << i;
    EXPECT_EQ(diag["curve"][i][1].get<double>(), want[i][1].get<double>()) << i;
    EXPECT_EQ(diag["curve"][i][2].get<double>(), want[i][2].get<double>()) << i;
  }
}

// Text counts when all of it, apart from surrounding blanks, is a number: " 350 " passes and "12k"
// does not. A boolean is not taken as 0 or 1.
TEST(Diag, NumericValues) {
  struct Case {
    Json value;
    std::optional<double> want;
  };
  const Case cases[] = {
      {Json(400), 400.0}, {Json(" 350 "), 350.0}, {Json("-2.5e1"), -25.0}, {Json("12k"), std::nullopt},
      {Json("   "), std::nullopt}, {Json(true), std::nullopt}, {Json::array(), std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(is_numeric_value(c.value), c.want) << to_text(c.value);
  // The text "inf" is accepted, so a result with a value is not necessarily finite.
  auto inf = is_numeric_value(Json("inf"));
  ASSERT_TRUE(inf);
  EXPECT_TRUE(std::isinf(*inf));
}
