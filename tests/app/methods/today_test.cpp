// The methods of the daily to-do list through the real dispatcher: today.list with its side figures,
// today.snooze, today.done and templates.load, on a real store with the clock fixed.
#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "qw-core/date.h"
#include "qw-core/records.h"
#include "qw-core/schema.h"

using namespace qw;
using qw::test::J;

namespace {

// Days since 1970-01-01. Dates in the tests are offsets from this one day, so it and the literal
// "2026-05-20" in the expectations have to change together.
constexpr int64_t kT = 20593;  // 2026-05-20

// Gives the stored "YYYY-MM-DD" form. Birthdays carry no year, so the tests take day(n).substr(5):
// day(1) is "2026-05-21" and the birthday becomes "05-21".
std::string day(int64_t offset) { return core::format_day(kT + offset); }

class TodayMethodsTest : public qw::test::AppTest {
 protected:
  // The clock is set before open(), so the store is opened with the time already fixed at T.
  void SetUp() override {
    AppTest::SetUp();
    at_day(0);
    open();
  }

  // Moves the clock to noon of T + offset.
  void at_day(int64_t offset) { set_noon_of(kT + offset); }

  // Starts from a complete new record and overwrites top-level members with the given ones. A
  // member is replaced whole, not merged: passing "days" drops whatever the new record had there.
  // The base class method of the same name takes a finished record, hence the qualified call.
  void put_fan(const std::string& id, const std::string& nick, const Json& members) {
    Json rec = core::new_fan_record(id, "douyin", nick, day(-100));
    for (auto it = members.begin(); it != members.end(); ++it) rec[it.key()] = it.value();
    AppTest::put_fan(rec);
  }

  // The null check is an EXPECT because ASSERT macros cannot be used in a function that returns a
  // value. The test goes on after a failure here.
  Json read_fan(const std::string& id) {
    Json fan = AppTest::read_fan(id);
    EXPECT_FALSE(fan.is_null()) << id;
    return fan;
  }

  std::vector<std::string> item_fans(const Json& list) {
    std::vector<std::string> ids;
    for (const Json& i : list["items"]) ids.push_back(i.value("fan_id", ""));
    return ids;
  }

  // A fan who came on the same weekday five weeks running, on T-35, T-28, T-21, T-14 and T-7, so
  // the next visit in that rhythm falls on T itself. `sessions` and `last_seen` have to agree with
  // the days built by the loop.
  static Json weekly_visitor() {
    Json days = Json::object();
    for (int w = 5; w >= 1; --w) days[day(-7 * w)] = 1.0;
    return {{"sessions", 5}, {"days", days}, {"last_seen", day(-7)}};
  }
};

}  // namespace

TEST_F(TodayMethodsTest, BirthdayTomorrowSnoozedThenDone) {
  put_fan("f1", "chen", {{"call", "陈哥"}, {"birthday", day(1).substr(5)}});
  Json list = ok("today.list", J(R"({"limit":20})"));
  // Collects the keys in iteration order, since the order of the reply's members is checked too,
  // not just their presence.
  std::vector<std::string> keys;
  for (auto it = list.begin(); it != list.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"today", "total", "items", "rest", "seen_today", "done_today", "show_money"}));
  EXPECT_EQ(list["today"], "2026-05-20");
  EXPECT_EQ(list["total"], 1);
  EXPECT_EQ(list["rest"], Json::object());
  // ASSERT rather than EXPECT, because the lines below index the first item.
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["occasion"], "birthday_soon");
  EXPECT_EQ(list["items"][0]["title"], "陈哥 的生日还有 1 天");
  EXPECT_EQ(list["items"][0]["script"], "陈哥，你生日快到了，那天来直播间，我给你留个位置。");
  EXPECT_EQ(list["done_today"], 0);
  EXPECT_EQ(list["show_money"], true);

  // The key is "birthday" although the entry's occasion is "birthday_soon"; marks on the fan are
  // filed under the key.
  EXPECT_EQ(ok("today.snooze", J(R"({"fan_id":"f1","key":"birthday","days":3})")), J(R"({"ok":true})"));
  EXPECT_EQ(read_fan("f1")["snooze"]["birthday"], day(3));
  EXPECT_EQ(ok("today.list")["total"], 0);

  // The entry is still snoozed and off the list at this point, yet it can be marked done. No `how`
  // is passed, so the log row below shows the default 私信.
  EXPECT_EQ(ok("today.done", J(R"({"fan_id":"f1","key":"birthday"})")), J(R"({"ok":true})"));
  EXPECT_EQ(scalar("SELECT day || ' ' || fan_id || ' ' || how || ' ' || item FROM contact_log"),
            "2026-05-20 f1 私信 birthday");
  Json fan = read_fan("f1");
  EXPECT_EQ(fan["done"]["birthday"], day(0));
  EXPECT_EQ(fan["last_contact"], day(0));
  Json after = ok("today.list");
  EXPECT_EQ(after["items"], Json::array());
  EXPECT_EQ(after["done_today"], 1);
}

TEST_F(TodayMethodsTest, SnoozedEntryComesBackTheDayAfter) {
  // Seven days ahead, so the birthday is still coming on every day of the snooze.
  put_fan("f7", "li", {{"call", "李姐"}, {"birthday", day(7).substr(5)}});
  // Three days from T stores day(3) as the last hidden day. That day counts as snoozed, so the
  // loop expects an empty list for offsets 0 to 3 and the entry returns at offset 4, when 7 - 4 =
  // 3 days remain.
  ok("today.snooze", J(R"({"fan_id":"f7","key":"birthday","days":3})"));
  for (int64_t d : {0, 1, 2, 3}) {
    at_day(d);
    EXPECT_EQ(ok("today.list")["total"], 0) << d;
  }
  at_day(4);
  Json list = ok("today.list");
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["title"], "李姐 的生日还有 3 天");
}

TEST_F(TodayMethodsTest, SnoozeArguments) {
  put_fan("f", "x", Json::object());
  // One snooze call: `mark` is the name expected under the fan's `snooze`, and `until` the
  // expected last day as an offset from T.
  struct Case {
    const char* args;
    const char* mark;
    int64_t until;
  };
  // "churn:abc" is filed under "churn", while a festival key keeps its full name. A whole number
  // of days is held between 1 and 36500, so -5 gives 1 and the largest int64 gives 36500. Text, a
  // missing value, 2.0 and a number beyond int64 all fall back to 3.
  const Case cases[] = {
      {R"({"fan_id":"f","key":"churn:abc","days":-5})", "churn", 1},
      {R"({"fan_id":"f","key":"festival:中秋:2026","days":3})", "festival:中秋:2026", 3},
      {R"({"fan_id":"f","key":"rising","days":"7"})", "rising", 3},
      {R"({"fan_id":"f","key":"revisit"})", "revisit", 3},
      {R"({"fan_id":"f","key":"daily_care","days":2.0})", "daily_care", 3},
      {R"({"fan_id":"f","key":"stage_up","days":9223372036854775807})", "stage_up", 36500},
      {R"({"fan_id":"f","key":"milestone","days":18446744073709551615})", "milestone", 3},
  };
  // The cases share one fan, and each uses a different mark, so no case reads a value left by an
  // earlier one.
  for (const Case& c : cases) {
    EXPECT_EQ(ok("today.snooze", J(c.args)), J(R"({"ok":true})"));
    EXPECT_EQ(read_fan("f")["snooze"][c.mark], day(c.until)) << c.args;
  }
  EXPECT_EQ(err("today.snooze", J(R"({"key":"x"})")), "缺参数 fan_id");
  EXPECT_EQ(err("today.snooze", J(R"({"fan_id":"f"})")), "缺参数 key");
  EXPECT_EQ(err("today.snooze", J(R"({"fan_id":5,"key":"x"})")), "缺参数 fan_id");
  // Both arguments are missing here and the message names fan_id, which shows that it is checked
  // before key.
  EXPECT_EQ(err("today.snooze", J("[]")), "缺参数 fan_id");
  EXPECT_EQ(err("today.snooze", J(R"({"fan_id":"nope","key":"k"})")), "没有这个人");
}

TEST_F(TodayMethodsTest, DoneArguments) {
  put_fan("f", "chen", {{"call", "陈哥"}, {"birthday", day(1).substr(5)}});
  // The text differs from the filled script only by surrounding spaces, so it does not count as an
  // edit and script_edits stays empty. The key "x" belongs to no list entry and is accepted all
  // the same.
  EXPECT_EQ(ok("today.done", J(R"({"fan_id":"f","key":"x","occasion":"birthday_soon","template_id":"t1",
                                   "text":"  谢谢你 ","filled":"谢谢你"})")),
            J(R"({"ok":true})"));
  EXPECT_EQ(scalar("SELECT how || ' ' || item FROM contact_log"), "私信 x");
  EXPECT_EQ(scalar("SELECT fan_id || ' ' || template_id || ' ' || day FROM template_use"), "f t1 2026-05-20");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM script_edits"), "0");

  // The added "！" makes this a real edit. The same fan, template and day are already in
  // template_use, so that table keeps its single row while contact_log gains another.
  ok("today.done", J(R"({"fan_id":"f","key":"x","occasion":"birthday_soon","template_id":"t1","how":"直播里说",
                        "text":"谢谢你！","filled":"谢谢你"})"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM template_use"), "1");
  EXPECT_EQ(scalar("SELECT substr(text, 1, 4) FROM script_edits WHERE fan_id = 'f' AND occasion = 'birthday_soon'"),
            "enc:");
  EXPECT_EQ(scalar("SELECT how FROM contact_log ORDER BY seq DESC LIMIT 1"), "直播里说");
  // Only "x" was marked done, so the birthday entry is still listed. Its `my_last` is the readable
  // text, although the stored column begins with "enc:".
  Json list = ok("today.list");
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["my_last"], "谢谢你！");

  // A text that is not a text is no edit; a `how` that is not a text is 私信.
  ok("today.done", J(R"({"fan_id":"f","key":"y","occasion":"other","how":3,"text":5,"filled":"a"})"));
  EXPECT_EQ(scalar("SELECT how FROM contact_log ORDER BY seq DESC LIMIT 1"), "私信");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM script_edits"), "1");

  EXPECT_EQ(err("today.done", J(R"({"fan_id":"nobody","key":"x"})")), "没有这个人");
  EXPECT_EQ(err("today.done", J(R"({"key":"x"})")), "缺参数 fan_id");
  EXPECT_EQ(err("today.done", J(R"({"fan_id":"f"})")), "缺参数 key");
  // Three accepted calls, three rows: the refused ones logged nothing.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contact_log"), "3");
}

TEST_F(TodayMethodsTest, TemplatesLoad) {
  // This row is the witness for the cases below: a load that fails must leave the earlier set
  // untouched.
  EXPECT_EQ(ok("templates.load", J(R"({"items":[{"id":"keep","occasion":"revisit"}]})")), J(R"({"count":1})"));
  struct Case {
    const char* args;
    const char* error;  // the whole message, or its beginning when `prefix`
    bool prefix;
  };
  // The duplicate id fails only at the second insert, after the replacement has begun, so that
  // case shows that a load is undone as a whole. An object or a text for `items` is treated like a
  // missing argument.
  const Case cases[] = {
      {R"({"items":[{"id":7,"occasion":"x"}]})", R"(话术条目格式不对：{"id":7,"occasion":"x"})", false},
      {R"({"items":[{"id":"t"}]})", "话术条目格式不对：", true},
      {R"({"items":[{"id":"a","occasion":"revisit"},{"id":"a","occasion":"revisit"}]})",
       "UNIQUE constraint failed: templates.id", false},
      {R"({"items":"x"})", "缺参数 items", false},
      {R"({"items":{}})", "缺参数 items", false},
      {"{}", "缺参数 items", false},
  };
  for (const Case& c : cases) {
    std::string e = err("templates.load", J(c.args));
    if (c.prefix) {
      EXPECT_TRUE(e.starts_with(c.error)) << e;
    } else {
      EXPECT_EQ(e, c.error);
    }
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM templates"), "keep") << c.args;
    EXPECT_EQ(ok("app.info")["has_templates"], true);
  }
  // An empty array, unlike a missing one, is a valid load and clears the table.
  EXPECT_EQ(ok("templates.load", J(R"({"items":[]})")), J(R"({"count":0})"));
  EXPECT_EQ(ok("app.info")["has_templates"], false);
}

TEST_F(TodayMethodsTest, LoadedTemplatesAreUsedInRotation) {
  Json two = ok("templates.load", J(R"({"items":[
      {"id":"t1","occasion":"birthday_soon","channel":"私信","action":"问候","script":"{call}，生日快乐呀"},
      {"id":"t2","occasion":"birthday_soon","channel":"私信","action":"问候","script":"{call}，又长大一岁"}]})"));
  EXPECT_EQ(two, J(R"({"count":2})"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM templates WHERE body LIKE 'enc:%'"), "2");
  put_fan("a", "a", {{"call", "阿甲"}, {"birthday", day(1).substr(5)}});
  put_fan("b", "b", {{"call", "阿乙"}, {"birthday", day(1).substr(5)}});
  Json items = ok("today.list")["items"];
  ASSERT_EQ(items.size(), 2u);
  // Two entries with the same occasion on one list get different templates. Which fan gets which
  // is left open, so the ids are compared as a set.
  std::set<std::string> used{items[0]["template_id"], items[1]["template_id"]};
  EXPECT_EQ(used, (std::set<std::string>{"t1", "t2"}));
  for (const Json& i : items) {
    std::string want = i["template_id"] == "t1" ? "，生日快乐呀" : "，又长大一岁";
    EXPECT_EQ(i["script"], std::string(i["fan"]["call_shown"]) + want);
  }
  // Sending one fan's template makes the other come first for that fan next time.
  std::string a_used = items[0]["template_id"];
  // The key "other" leaves the birthday entry on the list and records only the template's use.
  // With "birthday" the entry would vanish and there would be nothing to compare.
  ok("today.done", J(R"({"fan_id":"a","key":"other","template_id":")" + a_used + R"("})"));
  Json again = ok("today.list")["items"];
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(again[0]["template_id"], a_used);
}

TEST_F(TodayMethodsTest, LimitCapsAndRest) {
  // Ten fans qualify but only eight are listed: the cap applies before `limit`. The two beyond it
  // appear neither in `total` nor in `rest`, so limit 5 leaves 8 - 5 = 3.
  for (int i = 0; i < 10; ++i) put_fan("r" + std::to_string(i), "回访" + std::to_string(i), weekly_visitor());
  Json all = ok("today.list", J(R"({"limit":20})"));
  EXPECT_EQ(all["total"], 8);
  EXPECT_EQ(all["items"].size(), 8u);
  Json five = ok("today.list", J(R"({"limit":5})"));
  EXPECT_EQ(five["items"].size(), 5u);
  EXPECT_EQ(five["rest"], J(R"({"revisit":3})"));
  Json none = ok("today.list", J(R"({"limit":0})"));
  EXPECT_EQ(none["items"], Json::array());
  EXPECT_EQ(none["rest"], J(R"({"revisit":8})"));
  // A limit that is negative, fractional, text, or too large for int64 gives the same list as no
  // limit at all. Zero is different: it is valid and returns no items.
  Json plain = ok("today.list", Json::object());
  for (const char* odd : {R"({"limit":-1})", R"({"limit":2.5})", R"({"limit":"3"})", "null"}) {
    EXPECT_EQ(ok("today.list", J(odd)), plain) << odd;
  }
  EXPECT_EQ(ok("today.list", J(R"({"limit":18446744073709551615})")), plain);
}

TEST_F(TodayMethodsTest, SeenTodayAndShowMoney) {
  put_fan("a", "甲", {{"last_seen", day(0)}, {"days", {{day(0), 1000.0}}}});   // A
  put_fan("c", "丙", {{"last_seen", day(0)}, {"days", {{day(-3), 1.0}}}});      // C, nothing today
  put_fan("s", "丁", {{"last_seen", day(0)}, {"days", {{day(0), 6000.0}}}});   // S
  put_fan("c2", "戊", {{"last_seen", day(0)}, {"days", {{day(0), 50.0}}}});    // C, 50 today
  put_fan("old", "己", {{"last_seen", day(-1)}, {"days", {{day(-1), 9.0}}}});  // not today
  Json seen = ok("today.list")["seen_today"];
  std::string order;
  for (const Json& r : seen) order += std::string(r["id"]) + ",";
  EXPECT_EQ(order, "s,c2,c,a,");  // tier letters in byte order, S C B A, then money
  // `yuan` counts today's money only: this fan's 1.0 is from three days ago, so 0.0 is shown. With
  // no `call` set, the nickname stands in.
  EXPECT_EQ(to_text(seen[2]), R"({"id":"c","call":"丙","tier":"C","tier_label":"新来","yuan":0.0})");
  EXPECT_EQ(seen[0]["yuan"], 6000.0);

  // The row holds JSON text. Before it exists the list answers true, and the next call picks the
  // change up without reopening the store.
  sql("INSERT OR REPLACE INTO meta (key, value) VALUES ('show_money', 'false')");
  EXPECT_EQ(ok("today.list")["show_money"], false);
}
