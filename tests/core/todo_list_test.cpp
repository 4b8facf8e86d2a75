// The daily to-do list: the candidates of one fan, the list as a whole (one entry per fan, the people seen,
// order, caps, limit and rest), and snoozing and completing an entry.
#include <gtest/gtest.h>

#include "qw-core/todo_list.h"
#include "qw-core/template_store.h"
#include "today_fixture.h"

using namespace qw;
using namespace qw::core;
using today_test::day;
using today_test::kT;
using today_test::month_day;
using today_test::StoreTest;

namespace {

// A fan record as the candidates read it: only what the case sets.
Json fan_with(Json members) {
  Json f = {{"id", "f1"}, {"platform", "douyin"}, {"nick", "小王"}};
  // Members are laid over the defaults, so a case can also replace id, platform or nick. No call
  // is set by default, which is why the titles in these tests use the nick.
  for (auto it = members.begin(); it != members.end(); ++it) f[it.key()] = it.value();
  return f;
}

// Days {T-35, ..., T-7} at `yuan` each, last seen a week ago: a regular coming weekly.
Json weekly(double yuan = 1.0) {
  Json days = Json::object();
  for (int w = 5; w >= 1; --w) days[day(-7 * w)] = yuan;
  return days;
}

// Joins the occasions, not the key members, with commas; an empty text means there are no
// candidates.
std::string keys_of(const std::vector<TodayCandidate>& cands) {
  std::string out;
  for (const auto& c : cands) out += (out.empty() ? "" : ",") + c.occasion;
  return out;
}

// Returns the first match as a pointer into the given vector. A caller that keeps the pointer must
// hold the vector in a named variable; with a temporary, the pointer is good only within the same
// full expression.
const TodayCandidate* find(const std::vector<TodayCandidate>& cands, std::string_view occasion) {
  for (const auto& c : cands) {
    if (c.occasion == occasion) return &c;
  }
  return nullptr;
}

}  // namespace

TEST(TodayCandidates, Birthday) {
  RulesConfig rules;
  struct Case {
    int64_t in;
    const char* occasion;  // nullptr: no candidate
    double score;
    int64_t snooze;
    const char* title;
  };
  // A lower score ranks higher: today and tomorrow share 1.5, then the score climbs 0.1 a day,
  // from 4.2 at 2 days to 4.7 at 7. The snooze equals the days left, except on the day itself,
  // where it is 1 and not 0. Day 7 is the last one listed.
  const Case cases[] = {
      {0, "birthday_today", 1.5, 1, "小王 的生日就是今天"},
      {1, "birthday_soon", 1.5, 1, "小王 的生日还有 1 天"},
      {2, "birthday_soon", 4.2, 2, "小王 的生日还有 2 天"},
      {7, "birthday_soon", 4.7, 7, "小王 的生日还有 7 天"},
      {8, nullptr, 0, 0, ""},
  };
  for (const Case& c : cases) {
    // The record holds nothing but a birthday beside the defaults, so exactly one candidate can be
    // demanded below.
    auto cands = collect_today_candidates(rules, fan_with({{"birthday", month_day(c.in)}}), kT);
    SCOPED_TRACE(c.in);
    if (!c.occasion) {
      EXPECT_EQ(keys_of(cands), "");
      continue;
    }
    ASSERT_EQ(cands.size(), 1u);
    EXPECT_EQ(cands[0].key, "birthday");
    EXPECT_EQ(cands[0].occasion, c.occasion);
    EXPECT_DOUBLE_EQ(cands[0].score, c.score);
    EXPECT_EQ(cands[0].snooze_days, c.snooze);
    EXPECT_EQ(cands[0].title, c.title);
    EXPECT_EQ(cands[0].placeholders.at("birthday_in"), std::to_string(c.in));
  }
}

TEST(TodayCandidates, SnoozedAndDoneMarks) {
  RulesConfig rules;
  struct Case {
    Json snooze, done;
    bool listed;
  };
  const Case cases[] = {
      {Json::object(), {{"birthday", day(-8)}}, false},  // done 8 days ago: still hidden
      {Json::object(), {{"birthday", day(-9)}}, true},   // 9 days ago: the window is over
      {Json::object(), {{"birthday", day(7)}}, true},    // a future done date hides nothing
      {Json::object(), {{"birthday", "昨天"}}, true},    // not a date
      {{{"birthday", day(0)}}, Json::object(), false},   // a snooze until today still hides
      {{{"birthday", day(-1)}}, Json::object(), true},
      {{{"birthday", "9"}}, Json::object(), false},      // compared as text: "9" sorts after any date
      {"2099-01-01", "2099-01-01", true},                // marks that are not objects read as none
  };
  // A birthday in 3 days is always inside the window, so the marks alone decide whether the
  // candidate shows.
  for (const Case& c : cases) {
    auto cands =
        collect_today_candidates(rules, fan_with({{"birthday", month_day(3)}, {"snooze", c.snooze}, {"done", c.done}}), kT);
    EXPECT_EQ(cands.size(), c.listed ? 1u : 0u) << to_text(c.snooze) << to_text(c.done);
  }
}

TEST(TodayCandidates, Milestone) {
  RulesConfig rules;
  struct Case {
    int64_t known;  // days since first_known
    int64_t want;   // 0: none
  };
  // A milestone shows from one day before to two days after: 30 covers 29 to 32, so 28 and 33 give
  // none. The same edges are tried at 99 for 100, at 182 and 183 for 180, and at 364 and 368 for
  // 365.
  const Case cases[] = {{28, 0}, {29, 30}, {30, 30}, {32, 30}, {33, 0}, {99, 100}, {182, 180}, {183, 0}, {364, 365}, {368, 0}};
  for (const Case& c : cases) {
    auto cands = collect_today_candidates(rules, fan_with({{"first_known", day(-c.known)}}), kT);
    // Looked up by occasion, so other candidates of the same fan would not disturb the check.
    const TodayCandidate* m = find(cands, "milestone");
    SCOPED_TRACE(c.known);
    if (!c.want) {
      EXPECT_EQ(m, nullptr);
      continue;
    }
    ASSERT_NE(m, nullptr);
    // The title names the round number even when the real count differs: 32 days known still reads
    // 30, while days_known carries 32.
    EXPECT_EQ(m->title, "和 小王 认识满 " + std::to_string(c.want) + " 天");
    EXPECT_EQ(m->placeholders.at("milestone"), std::to_string(c.want));
    EXPECT_EQ(m->placeholders.at("days_known"), std::to_string(c.known));
    EXPECT_DOUBLE_EQ(m->score, 5.0);
  }
  // A first_known that is not a date counts from first_seen; without any first_known there is none.
  auto from_seen = collect_today_candidates(rules, fan_with({{"first_known", "去年"}, {"first_seen", day(-100)}}), kT);
  ASSERT_NE(find(from_seen, "milestone"), nullptr);
  EXPECT_EQ(find(from_seen, "milestone")->placeholders.at("milestone"), "100");
  // The same first_seen gave 100 just above, so it is the missing first_known that turns the
  // milestone off.
  EXPECT_EQ(find(collect_today_candidates(rules, fan_with({{"first_seen", day(-100)}}), kT), "milestone"), nullptr);
}

TEST(TodayCandidates, ChurnByTier) {
  RulesConfig rules;
  struct Case {
    Json days;
    int64_t sessions;
    int64_t since;  // days since last seen
    const char* occasion;
    double score;
    int64_t snooze;
  };
  // Lost begins past twice the warning span: for S, 4 days lies between 3 and 6 and warns, while 7
  // is beyond 6 and counts as lost. Urgency follows the tier, from 0.0 for a lost S fan to 8.0 for
  // a lost C fan, and the snooze grows from 1 day to 7 along with it.
  const Case cases[] = {
      // S (5000 this month): warn 3 days, lost after 6.
      {{{day(-7), 5000.0}}, 10, 7, "churn_lost", 0.0, 1},
      {{{day(-4), 5000.0}}, 10, 4, "churn_warn", 0.5, 1},
      // A (1000): warn 5.
      {{{day(-6), 1000.0}}, 10, 6, "churn_warn", 2.5, 3},
      // B (100): warn 14.
      {{{day(-15), 100.0}}, 10, 15, "churn_warn", 7.5, 7},
      // C with 5 sessions: warn 21, lost after 42.
      {{{day(-43), 1.0}}, 5, 43, "churn_lost", 8.0, 7},
      // C with 3 sessions and 50 yuan in all: not worth chasing.
      {{{day(-43), 50.0}}, 3, 43, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    // Each case has a single day of spending, so its amount also serves as the total in auto_yuan.
    // For the last row that makes 50 in all, with 3 sessions, and no churn entry.
    Json f = fan_with({{"days", c.days}, {"sessions", c.sessions}, {"last_seen", day(-c.since)},
                       {"auto_yuan", c.days.begin().value()}});
    auto cands = collect_today_candidates(rules, f, kT);
    const TodayCandidate* churn = nullptr;
    for (const auto& x : cands) {
      // Matched by key and not by occasion, because churn_warn and churn_lost share the key
      // "churn" and a row that expects none must rule out both.
      if (x.key == "churn") churn = &x;
    }
    SCOPED_TRACE(to_text(c.days));
    if (!c.occasion) {
      EXPECT_EQ(churn, nullptr);
      continue;
    }
    ASSERT_NE(churn, nullptr);
    EXPECT_EQ(churn->occasion, c.occasion);
    EXPECT_DOUBLE_EQ(churn->score, c.score);
    EXPECT_EQ(churn->snooze_days, c.snooze);
    EXPECT_EQ(churn->placeholders.at("days_since"), std::to_string(c.since));
    std::string want = "小王 已经 " + std::to_string(c.since) + " 天没来了";
    // Only the lost form has the tail, so 43 days reads "小王 已经 43 天没来了，很久了", while a warning stops
    // after 没来了.
    if (std::string_view(c.occasion) == "churn_lost") want += "，很久了";
    EXPECT_EQ(churn->title, want);
  }
}

TEST(TodayCandidates, ChurnDoneUntilSeenAgain) {
  RulesConfig rules;
  // Done on the very day of the last visit still counts as after it, so the entry stays hidden.
  Json f = fan_with({{"days", {{day(-7), 5000.0}}}, {"last_seen", day(-7)}, {"done", {{"churn", day(-7)}}}});
  EXPECT_EQ(find(collect_today_candidates(rules, f, kT), "churn_lost"), nullptr);
  // A birthday done 8 days ago would still be hidden. Churn is measured against the last visit
  // instead, so a mark one day older than that visit no longer counts.
  f["done"]["churn"] = day(-8);  // done before the last visit: the person came back and left again
  EXPECT_NE(find(collect_today_candidates(rules, f, kT), "churn_lost"), nullptr);
}

TEST(TodayCandidates, Revisit) {
  RulesConfig rules;
  // Weekly visits: the median gap is 7, so 6 to 8 days after the last visit.
  for (int since : {5, 6, 7, 8, 9}) {
    Json days = Json::object();
    // The last visit falls on T-since and the earlier ones at steps of 7 before it. For since = 5
    // the days are T-33, T-26, T-19, T-12 and T-5, so the median gap stays 7 while the distance to
    // today changes.
    for (int w = 5; w >= 1; --w) days[day(-since - 7 * (w - 1))] = 1.0;
    Json f = fan_with({{"days", days}, {"sessions", 5}, {"last_seen", day(-since)}});
    auto cands = collect_today_candidates(rules, f, kT);
    // One day either side of the median gap: 5 is too early and 9 too late.
    bool want = since >= 6 && since <= 8;
    EXPECT_EQ(find(cands, "revisit") != nullptr, want) << since;
    if (want) {
      EXPECT_EQ(find(cands, "revisit")->title, "小王 照例这两天会来");
      EXPECT_EQ(find(cands, "revisit")->snooze_days, 3);
    }
  }
  // Daily visits (median 1) never ask for a revisit; two sessions are not enough.
  Json daily = Json::object();
  for (int d = 5; d >= 1; --d) daily[day(-d)] = 1.0;
  // The last visit was yesterday, exactly one median gap ago, so the timing alone would fit; it is
  // the short gap that rules the entry out.
  EXPECT_EQ(find(collect_today_candidates(rules, fan_with({{"days", daily}, {"sessions", 5}, {"last_seen", day(-1)}}), kT),
                 "revisit"),
            nullptr);
  // Seven days after the last of the weekly visits the timing is right, so the count of 2 sessions
  // is what blocks it.
  EXPECT_EQ(find(collect_today_candidates(rules, fan_with({{"days", weekly()}, {"sessions", 2}, {"last_seen", day(-7)}}), kT),
                 "revisit"),
            nullptr);
}

TEST(TodayCandidates, WelcomeBackBigGiftAfterStreamDailyCare) {
  RulesConfig rules;
  // Back today after 30 days; B tier (150 today) so warn 14.
  Json back = fan_with({{"days", {{day(-30), 1.0}, {day(0), 150.0}}},
                        {"last_seen", day(0)},
                        {"gifts", {{{"day", day(0)}, {"gift", "小心心"}, {"n", 1}, {"yuan", 50.0}},
                                   {{"day", day(0)}, {"gift", "嘉年华"}, {"n", 1}, {"yuan", 100.0}},
                                   {{"day", day(0)}, {"gift", "礼物"}, {"n", 1}, {"yuan", 500.0}}}}});
  // Kept in a named vector because wb and gift point into it.
  auto cands = collect_today_candidates(rules, back, kT);
  const TodayCandidate* wb = find(cands, "welcome_back");
  ASSERT_NE(wb, nullptr);
  EXPECT_EQ(wb->title, "小王 隔了 30 天又来了");
  EXPECT_EQ(wb->placeholders.at("days_since"), "30");
  const TodayCandidate* gift = find(cands, "big_gift_thanks");
  ASSERT_NE(gift, nullptr);
  EXPECT_EQ(gift->key, "big_gift");
  EXPECT_EQ(gift->title, "小王 今天送了一份大心意");
  EXPECT_EQ(gift->placeholders.at("gift_day"), "今天");
  EXPECT_EQ(gift->placeholders.at("last_gift_name"), "嘉年华");
  EXPECT_DOUBLE_EQ(gift->score, 2.5);

  // 150 yesterday and none today: yesterday's gift.
  auto y = collect_today_candidates(rules, fan_with({{"days", {{day(-1), 150.0}}}}), kT);
  ASSERT_NE(find(y, "big_gift_thanks"), nullptr);
  EXPECT_EQ(find(y, "big_gift_thanks")->placeholders.at("gift_day"), "昨天");
  // Without gift entries there is no name to fill in, so the placeholder is left out and not set
  // to an empty text.
  EXPECT_FALSE(find(y, "big_gift_thanks")->placeholders.contains("last_gift_name"));

  // An A fan known for a month who came today, with a contact 7 days ago: after-stream and daily care.
  Json a = fan_with({{"days", {{day(0), 1000.0}}}, {"first_seen", day(-20)}, {"last_seen", day(0)},
                     {"last_contact", day(-7)}});
  auto ac = collect_today_candidates(rules, a, kT);
  ASSERT_NE(find(ac, "after_stream"), nullptr);
  EXPECT_EQ(find(ac, "after_stream")->title, "小王 今天陪了你一场");
  ASSERT_NE(find(ac, "daily_care"), nullptr);
  EXPECT_EQ(find(ac, "daily_care")->title, "找个由头和 小王 说说话");
  // A contact 6 days ago, or one dated in the future, blocks the daily care.
  for (int64_t lc : {-6, 3}) {
    // Only the contact date changes between the runs, so nothing else can explain the missing
    // entry.
    a["last_contact"] = day(lc);
    EXPECT_EQ(find(collect_today_candidates(rules, a, kT), "daily_care"), nullptr) << lc;
  }
}

TEST(TodayCandidates, StageUpRisingFestival) {
  RulesConfig rules;
  // First seen 30 days ago with 1000 this month: 走得近 today, 混熟了 a week ago.
  Json close = fan_with({{"first_seen", day(-30)}, {"days", {{day(-1), 1000.0}}}, {"last_seen", day(-1)}});
  auto close_c = collect_today_candidates(rules, close, kT);
  const TodayCandidate* up = find(close_c, "stage_up");
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->title, "和 小王 的关系近了一步：走得近");

  // Visits on T-6, T-3 and today count as 3 days, so the week is seven days long with today as the
  // last of them.
  Json rising = fan_with({{"days", {{day(-6), 1.0}, {day(-3), 1.0}, {day(0), 1.0}}}});
  auto rising_c = collect_today_candidates(rules, rising, kT);
  const TodayCandidate* r = find(rising_c, "rising");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->title, "小王 这周来了 3 天");
  EXPECT_DOUBLE_EQ(r->score, 8.5);

  // 2026-12-31: 元旦 is tomorrow, keyed with today's year; on 2027-01-01 with the new year.
  const int64_t dec31 = 20818;
  // The spending day is written as a fixed date because this part runs at the end of December, far
  // from kT. 1200 three weeks earlier is still enough for the festival entry.
  Json a = fan_with({{"call", "小王"}, {"days", {{"2026-12-10", 1200.0}}}});
  auto dec31_c = collect_today_candidates(rules, a, dec31);
  const TodayCandidate* f = find(dec31_c, "festival");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->key, "festival:元旦:2026");
  EXPECT_EQ(f->title, "明天元旦，问候一下 小王");
  EXPECT_EQ(f->placeholders.at("festival"), "元旦");
  a["done"] = {{"festival:元旦:2026", "随便什么"}};  // any text under the key hides it for good
  EXPECT_EQ(find(collect_today_candidates(rules, a, dec31), "festival"), nullptr);
  // The mark under the 2026 key is still in the record, but the new year changes the key, so the
  // entry shows again on the day itself.
  auto jan1_c = collect_today_candidates(rules, a, dec31 + 1);
  const TodayCandidate* next = find(jan1_c, "festival");
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->key, "festival:元旦:2027");
  EXPECT_EQ(next->title, "今天元旦，问候一下 小王");
  // Only for A and S fans.
  EXPECT_EQ(find(collect_today_candidates(rules, fan_with({}), dec31), "festival"), nullptr);
}

TEST(TodayHelpers, GiftNameAndVisitDays) {
  // B has the integer 5 and A the floating 5.0, so the two must compare as equal for the later
  // entry to win. The two amounts of 90 have an empty name and a number as name; neither can be
  // returned, however large.
  Json f = {{"gifts",
             {{{"day", "2026-05-20"}, {"gift", "A"}, {"yuan", 5.0}},
              {{"day", "2026-05-20"}, {"gift", "B"}, {"yuan", 5}},
              {{"day", "2026-05-20"}, {"gift", "C"}, {"yuan", 1.0}},
              {{"day", "2026-05-19"}, {"gift", "D"}, {"yuan", 9.0}},
              {{"day", "2026-05-19"}, {"gift", ""}, {"yuan", 90.0}},
              {{"day", "2026-05-18"}, {"gift", 3}, {"yuan", 90.0}}}}};
  EXPECT_EQ(gift_name_of_day(f, "2026-05-20"), "B");  // equal amounts: the later entry
  EXPECT_EQ(gift_name_of_day(f, "2026-05-19"), "D");
  EXPECT_EQ(gift_name_of_day(f, "2026-05-18"), std::nullopt);
  // Without a day, all the entries compete and the largest amount with a usable name wins: D at
  // 9.0 from the 19th, not B from the newer 20th.
  EXPECT_EQ(gift_name_of_day(f, std::nullopt), "D");
  EXPECT_EQ(gift_name_of_day(Json::object(), std::nullopt), std::nullopt);
  Json days = {{"2026-05-20", 1}, {"bad", 2}, {"2026-05-01", 3}};
  // Day numbers come back newest first, and the key that is not a date is dropped. 20593 is
  // 2026-05-20, the same day as kT.
  EXPECT_EQ(collect_visit_days(days), (std::vector<int64_t>{20593, 20574}));
  // A mark is the part of the key before the colon. Festival keys stay whole, so that marking one
  // festival or year does not hide another.
  EXPECT_EQ(today_mark_key("churn:abc"), "churn");
  EXPECT_EQ(today_mark_key("festival:中秋:2026"), "festival:中秋:2026");
  EXPECT_EQ(today_mark_key("festival:"), "festival:");
  EXPECT_EQ(today_mark_key("festival"), "festival");
  EXPECT_EQ(today_mark_key("birthday"), "birthday");
}

// ---- The whole list over a store ----

class TodayListTest : public StoreTest {
 protected:
  // A failed build is reported here and comes back as a null Json, so the caller still gets a
  // value to look at.
  Json build(uint64_t limit = 20, int64_t today = kT) {
    auto list = build_today_list(db(), rules_, today, limit);
    EXPECT_TRUE(list.has_value()) << list.error();
    return list.value_or(Json());
  }
};

TEST_F(TodayListTest, EmptyStore) {
  // Comparing the whole text pins the order of the members and the empty forms: items is an empty
  // array and rest an empty object, not null.
  EXPECT_EQ(to_text(build()), R"({"today":"2026-05-20","total":0,"items":[],"rest":{}})");
}

TEST_F(TodayListTest, CapsLimitAndRest) {
  // Ten revisits against a cap of 8 and seven rising against a cap of 5, so both caps really cut
  // something.
  for (int i = 0; i < 10; ++i) put_fan("r" + std::to_string(i), "回访" + std::to_string(i), weekly_visitor());
  for (int i = 0; i < 7; ++i) {
    // Three days in a row have a median gap of 1, which never asks for a revisit, so these fans
    // count as rising.
    put_fan("n" + std::to_string(i), "新人" + std::to_string(i),
            {{"days", {{day(-2), 1.0}, {day(-1), 1.0}, {day(0), 1.0}}}, {"last_seen", day(0)}});
  }
  put_fan("b", "寿星", {{"birthday", month_day(1)}});
  Json all = build(20);
  // The total is taken after the caps: 18 people qualify, 14 remain.
  EXPECT_EQ(all["total"], 1 + 8 + 5);
  ASSERT_EQ(all["items"].size(), 14u);
  EXPECT_EQ(all["items"][0]["occasion"], "birthday_soon");
  EXPECT_EQ(all["items"][1]["occasion"], "revisit");
  // Index 0 is the birthday, 1 to 8 are the revisits and 9 is the first of the five rising.
  EXPECT_EQ(all["items"][9]["occasion"], "rising");
  EXPECT_EQ(all["rest"], Json::object());

  Json cut = build(5);
  EXPECT_EQ(cut["total"], 14);
  EXPECT_EQ(cut["items"].size(), 5u);
  // The limit of 5 takes the birthday and 4 revisits, leaving 4 and 5. Shown and rest add up to
  // the total of 14; the people cut by the caps appear in neither.
  EXPECT_EQ(to_text(cut["rest"]), R"({"revisit":4,"rising":5})");

  // A limit of 0 means no entries, not an unlimited list, and everything that passed the caps
  // moves into rest.
  Json none = build(0);
  EXPECT_EQ(none["items"], Json::array());
  EXPECT_EQ(to_text(none["rest"]), R"({"birthday_soon":1,"revisit":8,"rising":5})");
}

TEST_F(TodayListTest, OneEntryPerFanInScoreOrder) {
  put_fan("c", "普通", weekly_visitor());                                        // revisit 6.0
  put_fan("s", "大哥", {{"days", {{day(-7), 5000.0}}}, {"last_seen", day(-7)}});  // S lost 0.0
  // A warning (2.5) loses to its own birthday tomorrow (1.5).
  put_fan("a", "老铁", {{"days", {{day(-6), 1000.0}}}, {"last_seen", day(-6)}, {"birthday", month_day(1)}});
  Json list = build();
  ASSERT_EQ(list["items"].size(), 3u);
  EXPECT_EQ(list["items"][0]["fan_id"], "s");
  EXPECT_EQ(list["items"][0]["occasion"], "churn_lost");
  EXPECT_EQ(list["items"][1]["fan_id"], "a");
  EXPECT_EQ(list["items"][1]["key"], "birthday");
  EXPECT_EQ(list["items"][2]["fan_id"], "c");
}

TEST_F(TodayListTest, FrequentPeopleSeen) {
  put_fan("c", "普通", weekly_visitor());
  // Three people seen are listed at most. 字面 with 8, 五场 with 5 and one of the two with 4 sessions
  // fill the places, so 三场 is left out even though 3 sessions are enough when there is room.
  put_seen("五场", 5);
  int64_t four_a = put_seen("四场甲", 4);
  int64_t four_b = put_seen("四场乙", 4);
  put_seen("三场", 3);
  put_seen("两场", 2);
  // With 9 sessions this person would lead the people seen if the mark were not honoured.
  put_seen("不理", 9, {{"ignored", true}});
  put_seen("字面", 8, {{"ignored", "yes"}});  // only the value true dismisses
  Json list = build();
  ASSERT_EQ(list["items"].size(), 4u);
  EXPECT_EQ(list["items"][0]["fan_id"], "c");  // every fan entry comes before the people seen
  EXPECT_EQ(list["items"][1]["nick"], "字面");
  EXPECT_EQ(list["items"][2]["nick"], "五场");
  EXPECT_EQ(list["items"][3]["seen_sid"], four_a);  // of two equal counts, the lower sid
  // Fan entries have no seen_sid, so the default 0 stands in for them.
  for (const Json& i : list["items"]) EXPECT_NE(i.value("seen_sid", int64_t{0}), four_b);
  const Json& seen = list["items"][2];
  // The sid is given out by the store, so it is taken from the entry itself; the rest is compared
  // literally. An entry for a person seen has no fan_id, template_id or ai_prompt, and its snooze
  // of 0 differs from the days offered for fans.
  EXPECT_EQ(to_text(seen), R"({"key":"file","occasion":"new_regular","seen_sid":)" + to_text(seen["seen_sid"]) +
                               R"(,"nick":"五场","platform":"douyin","title":"「五场」来过 5 场了，还没记下来",)"
                               R"("action":"记一下他的称呼和喜好，下次叫得出名字","channel":"直播里说",)"
                               R"("script":"「五场」，又见到你了，欢迎常来。","snooze_days":0})");
}

TEST_F(TodayListTest, FestivalAcrossTheNewYear) {
  put_fan("w", "wang", {{"call", "小王"}, {"days", {{"2026-12-10", 1200.0}}}});
  Json list = build(20, 20818);
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["key"], "festival:元旦:2026");
  EXPECT_EQ(list["items"][0]["title"], "明天元旦，问候一下 小王");
  EXPECT_EQ(list["items"][0]["script"], "小王，节日快乐，好好休息。");
  // Completing stores the whole key with its year as the mark. That empties the list for the rest
  // of this day, yet does not touch the 2027 key that applies one day later.
  ASSERT_TRUE(complete_today_item(db(), "w", "festival:元旦:2026", "festival", "私信", "", std::nullopt, "", 20818));
  EXPECT_EQ(build(20, 20818)["items"].size(), 0u);
  Json next = build(20, 20819);
  ASSERT_EQ(next["items"].size(), 1u);
  EXPECT_EQ(next["items"][0]["key"], "festival:元旦:2027");
  EXPECT_EQ(next["items"][0]["title"], "今天元旦，问候一下 小王");
}

TEST_F(TodayListTest, UnreadableSavedWordingFailsTheBuild) {
  // The birthday gives the build an entry for the same fan and occasion as the saved wording
  // below.
  put_fan("b", "寿星", {{"birthday", month_day(1)}});
  // Written straight into the table, because the normal way of saving would seal the text so that
  // it can be opened again.
  auto st = db().prepare("INSERT INTO script_edits (fan_id, occasion, text, day) VALUES ('b', 'birthday_soon', ?1, ?2)");
  // The value carries the "enc:" prefix of sealed text but does not open with the key in use here.
  st->bind(1, "enc:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA").bind(2, day(0));
  ASSERT_TRUE(st->run());
  auto list = build_today_list(db(), rules_, kT, 20);
  // One wording that cannot be opened fails the whole build, instead of giving an entry with an
  // empty my_last. The error names the table and column.
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(), "这份粉丝数据是在另一台电脑上加密的，这台电脑解不开（字段 script_edits.text）");
}

// ---- Snooze and completion ----

TEST_F(TodayListTest, SnoozeMarks) {
  put_fan("f", "小明");
  struct Case {
    const char* key;
    int64_t days;
    const char* mark;
    int64_t until;
  };
  // The days are held between 1 and 36500 before they are added to today: -5 and INT64_MIN both
  // become 1, and INT64_MAX becomes 36500. The key is shortened to its mark, so "churn:abc" is
  // stored under "churn" while the festival key stays whole.
  const Case cases[] = {
      {"churn:abc", -5, "churn", 1},
      {"daily_care", 0, "daily_care", 1},
      {"rising", 1, "rising", 1},
      {"revisit", 3, "revisit", 3},
      {"festival:中秋:2026", 3, "festival:中秋:2026", 3},
      {"stage_up", INT64_MAX, "stage_up", 36500},  // never past a hundred years, never overflowing
      {"milestone", INT64_MIN, "milestone", 1},
  };
  // The cases run on one fan and their marks gather in the same record, so each check reads its
  // own mark.
  for (const Case& c : cases) {
    ASSERT_TRUE(snooze_today_item(db(), "f", c.key, c.days, kT)) << c.key;
    EXPECT_EQ(fan("f")["snooze"][c.mark], day(c.until)) << c.key;
  }
  // A snooze member that is not an object is replaced by one holding only the new mark.
  put_fan("t", "文字", {{"snooze", "坏了"}});
  ASSERT_TRUE(snooze_today_item(db(), "t", "birthday", 3, kT));
  EXPECT_EQ(to_text(fan("t")["snooze"]), R"({"birthday":")" + day(3) + R"("})");
  auto none = snooze_today_item(db(), "nobody", "x", 3, kT);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "没有这个人");
}

TEST_F(TodayListTest, SnoozeHidesUntilTheDateThenReturns) {
  // Five days ahead leaves the birthday within its window on all the days tried below, so only the
  // snooze can hide it.
  put_fan("b", "寿星", {{"birthday", month_day(5)}});
  ASSERT_EQ(build()["items"].size(), 1u);
  ASSERT_TRUE(snooze_today_item(db(), "b", "birthday", 3, kT));
  EXPECT_EQ(build(20, kT)["items"].size(), 0u);
  // The stored date is T+3 and that day is still hidden; the entry is back on T+4, when the
  // birthday is one day away.
  EXPECT_EQ(build(20, kT + 3)["items"].size(), 0u);
  EXPECT_EQ(build(20, kT + 4)["items"].size(), 1u);
}

TEST_F(TodayListTest, CompleteRecordsTheContact) {
  put_fan("f", "chen", {{"call", "陈哥"}, {"birthday", month_day(1)}});
  // The key "x" belongs to no real entry, so its done mark leaves the birthday listed for the
  // my_last check further down.
  ASSERT_TRUE(complete_today_item(db(), "f", "x", "birthday_soon", "私信", "t1", "  谢谢你 ", "谢谢你", kT));
  Json f = fan("f");
  EXPECT_EQ(to_text(f["done"]), R"({"x":")" + day(0) + R"("})");
  EXPECT_EQ(f["last_contact"], day(0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM contact_log WHERE fan_id = 'f' AND how = '私信' AND item = 'x'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM template_use WHERE fan_id = 'f' AND template_id = 't1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM script_edits"), 0);  // the trimmed edit equals the shown text

  // The same template for the same fan moves the day of the existing use row instead of adding a
  // second one. The added "！" makes the text differ from what was shown, so this time the wording
  // is saved, in sealed form.
  ASSERT_TRUE(complete_today_item(db(), "f", "x", "birthday_soon", "直播里说", "t1", "谢谢你！", "谢谢你", kT + 1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM template_use"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM template_use WHERE day = '" + day(1) + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM script_edits WHERE fan_id = 'f' AND occasion = 'birthday_soon' AND "
                  "text LIKE 'enc:%'"),
            1);
  Json list = build(20, kT);
  ASSERT_EQ(list["items"].size(), 1u);
  // The saved wording comes back opened, although the table holds it sealed.
  EXPECT_EQ(list["items"][0]["my_last"], "谢谢你！");

  // The whole key goes into the log; the mark is the part before ":".
  ASSERT_TRUE(complete_today_item(db(), "f", "birthday:x", "", "私信", "", std::nullopt, "", kT));
  EXPECT_EQ(count("SELECT COUNT(*) FROM contact_log WHERE item = 'birthday:x'"), 1);
  EXPECT_EQ(build(20, kT)["items"].size(), 0u);  // done within 9 days
  EXPECT_EQ(count("SELECT COUNT(*) FROM template_use"), 1);

  auto none = complete_today_item(db(), "nobody", "x", "", "私信", "t9", "文字", "", kT);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "没有这个人");
  // Three completions succeeded before this one. The refused call brought a template id and a
  // text, yet left no row behind in the log or among the template uses.
  EXPECT_EQ(count("SELECT COUNT(*) FROM contact_log"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM template_use"), 1);
}
