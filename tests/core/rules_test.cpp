// The derived fan fields: money tier and sums, risk, stage, day counts and the names, and the FanView.
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "qw-core/date.h"
#include "qw-core/json.h"
#include "qw-core/rules.h"

using namespace qw;
using namespace qw::core;

namespace {

// Day number that stands for today throughout the tests. It is passed into the rules as an
// argument, so results don't depend on the clock, and offsets such as -29 or 1 mean days before or
// after it.
constexpr int64_t T = 20593;  // 2026-05-20

// Turns an offset from today into the date text a fan record holds: day(-19) is 2026-05-01.
std::string day(int64_t offset) { return format_day(T + offset); }

// A fan with money on days given as offsets from today.
Json fan_with_days(std::initializer_list<std::pair<int64_t, double>> days) {
  // Besides the identity there are just the days, so sums come from days alone until a test adds
  // auto_yuan, manual_yuan or extra. An offset given twice would keep the later amount, since both
  // write the same key.
  Json fan = {{"id", "f1"}, {"platform", "douyin"}, {"nick", "小明"}};
  Json d = Json::object();
  for (auto [offset, yuan] : days) d[day(offset)] = yuan;
  fan["days"] = d;
  return fan;
}

// Built-in thresholds. The boundary amounts and day limits expected below are tied to them, so
// changing a default moves those cases.
const RulesConfig kDefaults{};

}  // namespace

// Comparing the serialized text pins more than the values: the order of the keys, 0.0 for money
// against 0 for counts, and null for a date that can't be derived. The blank nick leads to the
// fallback name.
TEST(Rules, EmptyFanView) {
  const Json fan = {{"id", "f1"}, {"platform", "douyin"}, {"nick", ""}};
  EXPECT_EQ(to_text(derive_fan_view(kDefaults, fan, T)),
            R"({"tier":"C","tier_label":"新来","was_higher":"","month_yuan":0.0,"quarter_yuan":0.0,)"
            R"("total_yuan":0.0,"risk":"normal","stage":"刚认识","days_since_seen":null,)"
            R"("days_since_contact":null,"days_known":null,"birthday_in":null,"recent7":0,"rising":false,)"
            R"("gender_guess":"","call_shown":"这位老朋友","manual_month":null,"manual_month_day":null})");
}

// A value of an unexpected type must neither throw nor be converted: the text "100" adds no money
// and the number 20593 is no date. The whole view therefore equals that of an empty object, as it
// does for an array or null in place of the fan.
TEST(Rules, ValuesOfTheWrongTypeReadAsAbsent) {
  auto fan = parse_json(R"({"days":[1,2],"last_seen":20593,"first_seen":null,"birthday":520,"call":["x"],
                            "nick":7,"auto_yuan":"100","manual_yuan":true,"extra":"manual_month"})");
  ASSERT_TRUE(fan);
  const Json empty_view = derive_fan_view(kDefaults, Json::object(), T);
  EXPECT_EQ(derive_fan_view(kDefaults, *fan, T), empty_view);
  EXPECT_EQ(derive_fan_view(kDefaults, Json::array({1, 2}), T), empty_view);
  EXPECT_EQ(derive_fan_view(kDefaults, Json(), T), empty_view);

  // The accessors look at the JSON type alone, not at what the field is meant to hold: last_seen
  // reads as a number here although the view rejects it as a date. Text and a missing field both
  // give 0, so a caller can't tell them apart.
  EXPECT_EQ(get_number_field(*fan, "auto_yuan"), 0);
  EXPECT_EQ(get_number_field(*fan, "last_seen"), 20593);
  EXPECT_EQ(get_number_field(*fan, "missing"), 0);
  EXPECT_EQ(get_text_field(*fan, "nick"), "");
  EXPECT_EQ(get_text_field(*fan, "extra"), "manual_month");
}

TEST(Rules, MonthQuarterAndPeakWindows) {
  // The window of the best span runs over entries, not calendar days; the peak counts future days; the
  // month and the quarter stop at 29 and 89 days back and never count a future day.
  const Json fan = fan_with_days({{-30, 50}, {-29, 60}, {1, 5000}});
  // Neither 60 in the month nor 110 in the quarter reaches B. The tier comes from the best span:
  // 5000 on one day makes S, and a past S keeps a fan at B at least.
  const Json view = derive_fan_view(kDefaults, fan, T);
  EXPECT_EQ(view["tier"], "B");
  EXPECT_EQ(view["tier_label"], "面熟");
  EXPECT_EQ(view["was_higher"], "铁杆");
  EXPECT_EQ(view["month_yuan"], 60.0);
  EXPECT_EQ(view["quarter_yuan"], 110.0);
  EXPECT_EQ(view["recent7"], 0);

  // Sums are rounded to cents: 7 + 0.004 gives a quarter of 7.0, and 0.004 alone gives a month of
  // 0.0. The 1000 at 90 days back is just outside the quarter.
  const MoneyTier q = compute_money_tier(kDefaults, fan_with_days({{-89, 7}, {-90, 1000}, {0, 0.004}}), T);
  EXPECT_EQ(q.quarter_yuan, 7.0);
  EXPECT_EQ(q.month_yuan, 0.0);
  // The -90 entry alone makes a span of A.
  EXPECT_EQ(q.peak_tier, Tier::a);
  EXPECT_EQ(q.tier, Tier::c);
}

// Two days at most 29 apart share a span: -200 and -171 add up to 5000, which is S. At 30 apart
// each 2500 stands alone and makes A. With nothing in the current quarter, a peak of S still gives
// B, while a peak of A gives C.
TEST(Rules, SpanOfTwentyNineDays) {
  struct Case {
    int64_t gap;
    Tier peak;
  };
  for (const Case& c : {Case{29, Tier::s}, Case{30, Tier::a}}) {
    const MoneyTier m = compute_money_tier(kDefaults, fan_with_days({{-200, 2500}, {-200 + c.gap, 2500}}), T);
    EXPECT_EQ(m.peak_tier, c.peak) << c.gap;
    EXPECT_EQ(m.tier, c.peak == Tier::s ? Tier::b : Tier::c) << c.gap;
  }
  // A span that had to drop its oldest entry still finds the best run later on.
  const MoneyTier m = compute_money_tier(kDefaults, fan_with_days({{-300, 4000}, {-250, 3000}, {-240, 2000}}), T);
  // 4000 at -300 is dropped when -250 comes in, 50 days later; 3000 and 2000, ten days apart, then
  // make the 5000 needed for S.
  EXPECT_EQ(m.peak_tier, Tier::s);
}

TEST(Rules, TiersFollowTheThresholds) {
  struct Case {
    const char* what;
    Json fan;
    Tier tier, peak;
    double month;
  };
  // Lifetime money is manual_yuan plus auto_yuan, with no days behind it, so the peak stays C.
  // 4999.996 rounds to 5000.00 and reaches B; 3000 + 1999.99 stays one cent short.
  Json lifetime = fan_with_days({});
  lifetime["manual_yuan"] = 4999.996;
  lifetime["auto_yuan"] = 0;
  Json lifetime_below = fan_with_days({});
  lifetime_below["manual_yuan"] = 3000;
  lifetime_below["auto_yuan"] = 1999.99;
  // Amounts sit on either side of a boundary, and reaching a threshold exactly is enough. The
  // quarter has higher bars than the month: 5000 there gives A, not S. In that case -62 and -89
  // lie 27 days apart, so the peak is 3000, an A.
  const Case cases[] = {
      {"month 99.99", fan_with_days({{0, 99.99}}), Tier::c, Tier::c, 99.99},
      {"month 100", fan_with_days({{-3, 60}, {-29, 40}}), Tier::b, Tier::b, 100},
      {"month 120", fan_with_days({{0, 120}}), Tier::b, Tier::b, 120},
      {"month 999.99", fan_with_days({{-1, 999.99}}), Tier::b, Tier::b, 999.99},
      {"month 1000", fan_with_days({{-1, 1000}}), Tier::a, Tier::a, 1000},
      {"month 4999.99", fan_with_days({{-1, 4999.99}}), Tier::a, Tier::a, 4999.99},
      {"month 5000", fan_with_days({{-1, 5000}}), Tier::s, Tier::s, 5000},
      {"quarter 1200, month 80", fan_with_days({{-10, 80}, {-40, 560}, {-80, 560}}), Tier::b, Tier::b, 80},
      {"quarter 999.99", fan_with_days({{-40, 500}, {-80, 499.99}}), Tier::c, Tier::b, 0},
      {"quarter 5000, month 0", fan_with_days({{-31, 2000}, {-62, 2000}, {-89, 1000}}), Tier::a, Tier::a, 0},
      {"5200 in a week half a year ago", fan_with_days({{-183, 3000}, {-180, 2200}}), Tier::b, Tier::s, 0},
      {"lifetime 4999.996", lifetime, Tier::b, Tier::c, 0},
      {"lifetime 4999.99", lifetime_below, Tier::c, Tier::c, 0},
  };
  for (const Case& c : cases) {
    const MoneyTier m = compute_money_tier(kDefaults, c.fan, T);
    EXPECT_EQ(m.tier, c.tier) << c.what;
    EXPECT_EQ(m.peak_tier, c.peak) << c.what;
    EXPECT_EQ(m.month_yuan, c.month) << c.what;
    // std::max relies on Tier being ordered c < b < a < s. The lifetime case shows why both sides
    // matter: its current tier B is above its peak C.
    EXPECT_EQ(effective_tier(m), std::max(c.tier, c.peak)) << c.what;
  }

  const Json view = derive_fan_view(kDefaults, lifetime, T);
  EXPECT_EQ(view["tier"], "B");
  EXPECT_EQ(view["total_yuan"], 5000.0);
  // was_higher is filled when the peak is above the current tier; here the peak C is below B, so
  // it stays empty.
  EXPECT_EQ(view["was_higher"], "");

  RulesConfig low;
  // Custom thresholds replace the defaults: 120 lies between 50 and 200 and gives B, while 200 and
  // 500 reach their tiers exactly.
  low.tier_yuan = {.s = 500, .a = 200, .b = 50};
  EXPECT_EQ(compute_money_tier(low, fan_with_days({{0, 120}}), T).tier, Tier::b);
  EXPECT_EQ(compute_money_tier(low, fan_with_days({{0, 200}}), T).tier, Tier::a);
  EXPECT_EQ(compute_money_tier(low, fan_with_days({{0, 500}}), T).tier, Tier::s);
  EXPECT_EQ(compute_money_tier(low, fan_with_days({{0, 49.99}}), T).tier, Tier::c);
}

TEST(Rules, TierNames) {
  const std::pair<Tier, std::pair<const char*, const char*>> names[] = {
      {Tier::c, {"C", "新来"}}, {Tier::b, {"B", "面熟"}}, {Tier::a, {"A", "熟客"}}, {Tier::s, {"S", "铁杆"}}};
  for (const auto& [tier, name] : names) {
    EXPECT_EQ(tier_letter(tier), name.first);
    EXPECT_EQ(tier_label(tier), name.second);
  }
  EXPECT_EQ(risk_text(Risk::normal), "normal");
  EXPECT_EQ(risk_text(Risk::warning), "warning");
  EXPECT_EQ(risk_text(Risk::lost), "lost");
}

TEST(Rules, ManualMonth) {
  struct Case {
    const char* what;
    Json amount;
    int64_t offset;
    std::optional<double> want;
    double month, quarter;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The amount may be a number or numeric text with spaces around it, but must be finite and above
  // zero. Age doesn't invalidate an entry: at 90 days back or on a future day it is still read and
  // shown, yet adds nothing to the month or the quarter.
  const Case cases[] = {
      {"number today", 1200, 0, 1200, 1200, 1200},
      {"text", " 300 ", 0, 300, 300, 300},
      {"29 days back", 300, -29, 300, 300, 300},
      {"30 days back", 300, -30, 300, 0, 300},
      {"89 days back", 300, -89, 300, 0, 300},
      {"90 days back", 300, -90, 300, 0, 0},
      {"future day", 300, 1, 300, 0, 0},
      {"zero", 0, 0, std::nullopt, 0, 0},
      {"negative", -5, 0, std::nullopt, 0, 0},
      {"unreadable text", "三百", 0, std::nullopt, 0, 0},
      {"text zero", "0", 0, std::nullopt, 0, 0},
      {"nan text", "nan", 0, std::nullopt, 0, 0},
      {"infinite text", "inf", 0, std::nullopt, 0, 0},
      {"infinite number", inf, 0, std::nullopt, 0, 0},
      {"bool", true, 0, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    Json fan = fan_with_days({});
    fan["extra"] = {{"manual_month", c.amount}, {"manual_month_day", day(c.offset)}};
    const std::optional<ManualMonth> got = read_manual_month(fan);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    const Json view = derive_fan_view(kDefaults, fan, T);
    if (c.want) {
      EXPECT_EQ(got->yuan, *c.want) << c.what;
      EXPECT_EQ(got->day, T + c.offset) << c.what;
      EXPECT_EQ(view["manual_month"], *c.want) << c.what;
      EXPECT_EQ(view["manual_month_day"], day(c.offset)) << c.what;
    } else {
      EXPECT_TRUE(view["manual_month"].is_null()) << c.what;
      EXPECT_TRUE(view["manual_month_day"].is_null()) << c.what;
    }
    EXPECT_EQ(view["month_yuan"], c.month) << c.what;
    EXPECT_EQ(view["quarter_yuan"], c.quarter) << c.what;
  }

  // 1200 entered by hand today makes A; it is never part of the best span.
  Json fan = fan_with_days({{-100, 4000}});
  fan["extra"] = {{"manual_month", 1200}, {"manual_month_day", day(-5)}};
  const MoneyTier m = compute_money_tier(kDefaults, fan, T);
  EXPECT_EQ(m.tier, Tier::a);
  EXPECT_EQ(m.peak_tier, Tier::a);

  // An amount and a readable day are needed together. Rejected here are a missing day, a month
  // without its leading zero, a day stored as a number, and a day with no amount.
  for (const char* extra : {R"({"manual_month":300})", R"({"manual_month":300,"manual_month_day":"2026-5-20"})",
                            R"({"manual_month":300,"manual_month_day":20593})", R"({"manual_month_day":"2026-05-20"})"}) {
    Json f = fan_with_days({});
    f["extra"] = *parse_json(extra);
    EXPECT_FALSE(read_manual_month(f)) << extra;
  }
}

TEST(Rules, RiskAgainstWarnDaysAndVisitGap) {
  struct Case {
    const char* what;
    Json fan;
    int64_t since;
    Risk want;
  };
  // Takes the fan by value, so the shared fans below stay without last_seen. Risk counts from
  // last_seen, which is set independently of the days that supply the visit gap and the tier.
  const auto seen = [](Json fan, int64_t since) {
    fan["last_seen"] = day(-since);
    return fan;
  };
  // Visits every 30 days, 1 yuan each: tier C (warn 21), median gap 30, so the limit is 31.
  const Json regular = fan_with_days({{-150, 1}, {-120, 1}, {-90, 1}, {-60, 1}, {-30, 1}});
  // Four visits: too few for a gap, so warn_days of C alone.
  const Json few = fan_with_days({{-150, 1}, {-120, 1}, {-90, 1}, {-60, 1}});
  const Json tier_a = fan_with_days({{-1, 1000}});
  // Tier B now, S at its best: the limit is that of S.
  const Json was_s = fan_with_days({{-183, 3000}, {-180, 2200}});
  // The limit itself is still normal, one day more is a warning, and beyond twice the limit the
  // fan is lost: for C, 21 is normal, 22 to 42 a warning, 43 lost. A last_seen after today is
  // normal.
  const Case cases[] = {
      {"gap 31", regular, 31, Risk::normal},     {"gap 32", regular, 32, Risk::warning},
      {"gap 62", regular, 62, Risk::warning},    {"gap 63", regular, 63, Risk::lost},
      {"C 21", few, 21, Risk::normal},           {"C 22", few, 22, Risk::warning},
      {"C 42", few, 42, Risk::warning},          {"C 43", few, 43, Risk::lost},
      {"A 5", tier_a, 5, Risk::normal},          {"A 6", tier_a, 6, Risk::warning},
      {"A 11", tier_a, 11, Risk::lost},          {"was S 3", was_s, 3, Risk::normal},
      {"was S 4", was_s, 4, Risk::warning},      {"was S 7", was_s, 7, Risk::lost},
      {"seen in the future", few, -3, Risk::normal},
  };
  for (const Case& c : cases) {
    const Json fan = seen(c.fan, c.since);
    EXPECT_EQ(compute_risk(kDefaults, fan, T), c.want) << c.what;
    EXPECT_EQ(derive_fan_view(kDefaults, fan, T)["risk"], risk_text(c.want)) << c.what;
  }
  EXPECT_EQ(compute_risk(kDefaults, regular, T), Risk::normal);  // never seen: no last_seen

  RulesConfig strict;
  // The same doubling applies to a custom limit: with 7 days for C, 8 is a warning and 15 is past
  // 14. Designated initializers must follow the order of declaration, which here runs from c to s,
  // the reverse of tier_yuan.
  strict.warn_days = {.c = 7, .b = 7, .a = 2, .s = 1};
  EXPECT_EQ(compute_risk(strict, seen(few, 8), T), Risk::warning);
  EXPECT_EQ(compute_risk(strict, seen(few, 15), T), Risk::lost);
}

TEST(Rules, MedianVisitGap) {
  struct Case {
    // An initializer_list doesn't own its elements. They live as long as the array below because
    // it is initialized in place; in a std::vector<Case> these lists would dangle.
    std::initializer_list<std::pair<int64_t, double>> days;
    std::optional<int64_t> want;
  };
  // At least five visits are needed. Where six are given, dropping the oldest leaves gaps 2 4 1
  // 10, sorted 1 2 4 10, so the median is (2 + 4) / 2 = 3; keeping the gap of 100 would give 4.
  const Case cases[] = {
      {{{1, 1}, {11, 1}, {21, 1}, {31, 1}, {41, 1}}, 10},
      {{{41, 1}, {1, 1}, {31, 1}, {11, 1}, {21, 1}}, 10},        // member order does not matter
      {{{1, 1}, {11, 1}, {21, 1}, {31, 1}}, std::nullopt},        // four visits
      {{{-100, 1}, {0, 1}, {2, 1}, {6, 1}, {7, 1}, {17, 1}}, 3},  // the last five only: gaps 2 4 1 10
      {{{0, 1}, {3, 1}, {7, 1}, {12, 1}, {20, 1}}, 4},            // gaps 3 4 5 8: (4 + 5) / 2 dropping .5
  };
  for (const Case& c : cases) {
    EXPECT_EQ(median_visit_gap(fan_with_days(c.days)), c.want);
  }
  // Equal days (two keys reading as one day) give no gap of their own.
  auto fan = parse_json(R"({"days":{"2026-05-01":1,"2026-05-01x":1,"2026-05-01 ":1,"2026-05-04":1,
                                    "2026-05-11":1}})");
  ASSERT_TRUE(fan);
  EXPECT_EQ(median_visit_gap(*fan), 5);  // gaps 0 0 3 7 -> 3 and 7
  // Five entries on one day leave no gap above zero, hence no median.
  auto same = parse_json(R"({"days":{"2026-05-01":1,"2026-05-01a":1,"2026-05-01b":1,"2026-05-01c":1,
                                     "2026-05-01d":1}})");
  EXPECT_EQ(median_visit_gap(*same), std::nullopt);
}

TEST(Rules, DaySeriesIsSortedStably) {
  // Entries that read as the same day are neither merged nor reordered: 1 precedes 4 because its
  // key comes first in the text. This also needs Json to keep members in insertion order, as
  // sorted keys would put the plain date first.
  auto fan = parse_json(R"({"days":{"2026-05-03":3,"2026-05-01x":1,"2026-05-02":2,"2026-05-01":4}})");
  ASSERT_TRUE(fan);
  const int64_t d1 = *parse_day("2026-05-01");
  const std::vector<DayEntry> want = {{d1, 1}, {d1, 4}, {d1 + 1, 2}, {d1 + 2, 3}};
  EXPECT_EQ(collect_day_series(*fan), want);
}

TEST(Rules, Stage) {
  struct Case {
    std::optional<int64_t> first_seen_back;
    double month;
    const char* want;
  };
  // A stage needs both time and money: 14 days for the second, 30 days with 1000 in the month for
  // the third, 60 days with 3000 for the fourth. 5000 at 13 days is still the first stage, as is a
  // missing or future first_seen.
  const Case cases[] = {
      {std::nullopt, 5000, "刚认识"}, {13, 5000, "刚认识"}, {14, 0, "混熟了"},   {29, 1000, "混熟了"},
      {30, 999.99, "混熟了"},         {30, 1000, "走得近"}, {59, 3000, "走得近"}, {60, 2999.99, "走得近"},
      {60, 3000, "自己人"},           {-5, 0, "刚认识"},
  };
  for (const Case& c : cases) {
    Json fan = fan_with_days({{0, c.month}});
    if (c.first_seen_back) fan["first_seen"] = day(-*c.first_seen_back);
    EXPECT_EQ(compute_stage(kDefaults, fan, T), c.want) << c.first_seen_back.value_or(-1) << " " << c.month;
  }
  // The stage amounts are fixed: lower thresholds do not bring people closer.
  RulesConfig low;
  // 1500 would be far above S here, but the stage still compares it with 1000 and 3000, so 70 days
  // give the third stage.
  low.tier_yuan = {.s = 10, .a = 5, .b = 1};
  Json fan = fan_with_days({{0, 1500}});
  fan["first_seen"] = day(-70);
  EXPECT_EQ(compute_stage(low, fan, T), "走得近");

  EXPECT_EQ(stage_index("刚认识"), 0);
  EXPECT_EQ(stage_index("混熟了"), 1);
  EXPECT_EQ(stage_index("走得近"), 2);
  EXPECT_EQ(stage_index("自己人"), 3);
  // An unknown stage name falls back to the first stage instead of failing.
  EXPECT_EQ(stage_index("别的"), 0);
}

TEST(Rules, RecentDaysAndRising) {
  // The window is today and the six days before it, so 0, -3 and -6 count while -7 and tomorrow
  // don't. The month sums to 53, which is tier C, and three recent days at C count as rising.
  const Json three = fan_with_days({{0, 1}, {-6, 1}, {-3, 1}, {-7, 50}, {1, 5}});
  EXPECT_EQ(count_recent_days(three, T), 3);
  Json view = derive_fan_view(kDefaults, three, T);
  EXPECT_EQ(view["recent7"], 3);
  EXPECT_EQ(view["rising"], true);

  EXPECT_EQ(derive_fan_view(kDefaults, fan_with_days({{0, 1}, {-1, 1}}), T)["rising"], false);
  // Five recent days, but 104 in the month makes B, and the fan isn't rising despite more visits
  // than above.
  const Json b = fan_with_days({{0, 100}, {-1, 1}, {-2, 1}, {-3, 1}, {-4, 1}});
  view = derive_fan_view(kDefaults, b, T);
  EXPECT_EQ(view["recent7"], 5);
  EXPECT_EQ(view["rising"], false);
}

TEST(Rules, DayCountsAndBirthday) {
  Json fan = fan_with_days({});
  fan["last_seen"] = day(-3);
  fan["last_contact"] = day(2);  // a date after today gives a negative count
  fan["first_seen"] = day(-40);
  fan["birthday"] = "1990-05-23";
  Json view = derive_fan_view(kDefaults, fan, T);
  EXPECT_EQ(view["days_since_seen"], 3);
  // Json compares 3 and 3.0 as equal, so the integer type needs its own check.
  EXPECT_TRUE(view["days_since_seen"].is_number_integer());
  EXPECT_EQ(view["days_since_contact"], -2);
  EXPECT_EQ(view["days_known"], 40);
  // The year of birth plays no part: May 23 is three days after May 20.
  EXPECT_EQ(view["birthday_in"], 3);
  EXPECT_EQ(view["stage"], "混熟了");

  // first_known takes precedence over first_seen. When its text is not a date, the count falls
  // back to first_seen, and without that there is no day at all.
  fan["first_known"] = day(-400);
  EXPECT_EQ(known_since_day(fan), T - 400);
  EXPECT_EQ(derive_fan_view(kDefaults, fan, T)["days_known"], 400);
  fan["first_known"] = "去年";
  EXPECT_EQ(known_since_day(fan), T - 40);
  fan.erase("first_seen");
  EXPECT_EQ(known_since_day(fan), std::nullopt);
  fan["birthday"] = "5月23日";
  EXPECT_TRUE(derive_fan_view(kDefaults, fan, T)["birthday_in"].is_null());
}

TEST(Rules, MoneyThatIsNotFiniteShowsAsNull) {
  Json fan = fan_with_days({});
  fan["auto_yuan"] = std::numeric_limits<double>::infinity();
  const Json view = derive_fan_view(kDefaults, fan, T);
  // JSON has no infinity. The check is on the value in the view, so the null is already there
  // before any text is written.
  EXPECT_TRUE(view["total_yuan"].is_null());
  EXPECT_EQ(to_text(view).find("inf"), std::string::npos);
}

TEST(Rules, Names) {
  struct NickCase {
    const char* nick;
    std::optional<std::string> want;
  };
  // Placeholder nicks give no name to address someone by: digits alone, masked names, and generic
  // prefixes with a short rest. The prefix by itself doesn't decide, as the longer nicks that
  // begin with one are kept. Surrounding blanks are trimmed, the ideographic space included.
  const NickCase nicks[] = {
      {"用户12345678", std::nullopt},
      {"游客abc", std::nullopt},
      {"用户名字很长的朋友", "「用户名字很长的朋友」"},
      {"手机用户长长长长名字", "「手机用户长长长长名字」"},
      {"路人甲", std::nullopt},
      {"12345", std::nullopt},
      {"a***b", std::nullopt},
      {"小明", "「小明」"},
      {"  小明 ", "「小明」"},
      {"小明2号", "「小明2号」"},
      {"", std::nullopt},
      {"\u3000", std::nullopt},
      {"１２３", "「１２３」"},  // full-width digits are not ASCII digits
  };
  for (const NickCase& c : nicks) {
    EXPECT_EQ(nick_call_name(c.nick), c.want) << c.nick;
  }

  // 老板娘 contains 老板, which alone reads as male, so the longer word has to win. A call without a
  // telling word gives an empty guess.
  const std::pair<const char*, const char*> genders[] = {
      {"王姐", "f"}, {"张总", "m"}, {"李老板", "m"}, {"小王", ""}, {" 阿姨 ", "f"}, {"", ""}, {"老板娘", "f"},
      {"兄弟", "m"}};
  for (const auto& [call, want] : genders) {
    EXPECT_EQ(guess_gender(call), want) << call;
  }

  // A call of blanks counts as missing, so both names fall back to the trimmed nick. The script
  // name puts a nick in brackets but uses a call as it is.
  Json fan = {{"nick", " 小明 "}, {"call", "  "}};
  EXPECT_EQ(call_shown_name(fan), "小明");
  EXPECT_EQ(script_call_name(fan), "「小明」");
  fan["call"] = " 陈哥 ";
  EXPECT_EQ(call_shown_name(fan), "陈哥");
  EXPECT_EQ(script_call_name(fan), "陈哥");
  const Json view = derive_fan_view(kDefaults, fan, T);
  EXPECT_EQ(view["call_shown"], "陈哥");
  EXPECT_EQ(view["gender_guess"], "m");
  // The two names part ways on a placeholder nick: the shown name still displays it, while the
  // script name is absent, so callers of script_call_name must handle having none.
  const Json anonymous = {{"nick", "用户123"}};
  EXPECT_EQ(call_shown_name(anonymous), "用户123");
  EXPECT_EQ(script_call_name(anonymous), std::nullopt);
  EXPECT_EQ(call_shown_name(Json::object()), "这位老朋友");
}
