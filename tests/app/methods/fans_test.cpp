// The fan record methods through the real dispatcher: saving with its field rules, the list with its
// search, counts and orders, the detail with its contacts, deleting with the kept money history, and the
// gift corrections.
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "core/store_dump.h"
#include "qw-app/methods/areas/fans.h"
#include "qw-core/date.h"
#include "qw-core/records.h"
#include "qw-core/vault.h"

using namespace qw;
using namespace qw::app;
using qw::test::J;

namespace {

// A day number, so tests can step by whole days with plain arithmetic. The literal dates expected
// below, such as "2026-05-20", depend on it.
const int64_t kToday = core::days_from_civil(2026, 5, 20);

// Each test starts on an opened store with the clock at noon of `kToday`, well clear of the hour
// at which the business day changes.
class Fans : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    open();
    set_noon_of(kToday);
  }

  // A new fan by fans.save; its id.
  std::string add(const char* platform, const char* nick, Json patch = Json::object()) {
    // Written after the caller's members, so platform and nick given as parameters win over any in
    // `patch`.
    patch["platform"] = platform;
    patch["nick"] = nick;
    Json reply = ok("fans.save", Json{{"patch", patch}});
    return str_or(reply["fan"], "id");
  }
  // Sends only the members in `patch`; those left out keep their stored values.
  Json save(const std::string& id, const Json& patch) { return ok("fans.save", Json{{"id", id}, {"patch", patch}}); }
  std::string save_err(const std::string& id, const Json& patch) {
    return err("fans.save", Json{{"id", id}, {"patch", patch}});
  }
  // Reads the fan back through `fans.get`, so a check on it covers what was stored and not just
  // what a save replied.
  Json fan(const std::string& id) { return ok("fans.get", Json{{"id", id}})["fan"]; }

  // A stored fan with one gift entry: 2026-05-01, 花, n 2, 10 yuan.
  std::string fan_with_gift() {
    // Written straight to the store, since this needs gift and day history with a known id.
    // `auto_yuan`, `days` and `gifts` all say 10 yuan, so the totals after a correction can be
    // traced. Because the id is fixed, a test can delete the fan and bring the same one back.
    Json rec = core::new_fan_record("g1", "douyin", "送花的", "2026-05-01");
    rec["last_seen"] = "2026-05-01";
    rec["sessions"] = 2;
    rec["auto_yuan"] = 10.0;
    rec["days"] = J(R"({"2026-05-01":10.0})");
    rec["gifts"] = J(R"([{"day":"2026-05-01","gift":"花","n":2,"yuan":10.0}])");
    put_fan(rec);
    return "g1";
  }

  // Keeps the order of the reply, so it serves for checking order as well as membership.
  std::vector<std::string> row_ids(const Json& reply) {
    std::vector<std::string> ids;
    for (const Json& row : reply["rows"]) ids.push_back(str_or(row, "id"));
    return ids;
  }
};

}  // namespace

TEST_F(Fans, SaveANewFanAndFindIt) {
  Json reply = ok("fans.save", J(R"({"patch":{"platform":"douyin","nick":"小月亮","birthday":"5-20","note":"喜欢唱歌"}})"));
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"fan", "view", "contact_log"}));
  const std::string id = str_or(reply["fan"], "id");
  EXPECT_TRUE(std::regex_match(id, std::regex("f[0-9]+")));
  EXPECT_EQ(reply["fan"]["birthday"], "05-20");
  EXPECT_EQ(reply["fan"]["note"], "喜欢唱歌");
  EXPECT_EQ(reply["fan"]["created"], "2026-05-20");
  EXPECT_EQ(reply["view"]["tier"], "C");
  EXPECT_EQ(reply["contact_log"], Json::array());

  EXPECT_EQ(row_ids(ok("fans.list", J(R"({"q":"小月"})"))), std::vector<std::string>{id});
  // The note is sealed in its column although the reply shows it in plain text, so SQL on that
  // column cannot match what the user wrote.
  EXPECT_EQ(scalar("SELECT substr(note, 1, 4) FROM fans"), "enc:");

  // Platform and nick together identify a person. The refusal names the id of the existing fan,
  // which must be the one made above.
  EXPECT_EQ(err("fans.save", J(R"({"patch":{"platform":"douyin","nick":"小月亮"}})")),
            "这个人已经在档案里了（" + id + "）");
  EXPECT_EQ(err("fans.save", J(R"({"id":"x"})")), "缺参数 patch");
  EXPECT_EQ(err("fans.save", J(R"({"patch":[]})")), "缺参数 patch");
  EXPECT_EQ(save_err(id, J(R"({"birthday":"2-30"})")), "没有这一天：2-30");
}

TEST_F(Fans, NewFanChecksComeFirst) {
  EXPECT_EQ(err("fans.save", J(R"({"patch":{"platform":"Douyin","nick":"a"}})")), "先选平台");
  EXPECT_EQ(err("fans.save", J(R"({"patch":{"nick":"a"}})")), "先选平台");
  // The platform passes with blanks around it, so the error that remains is about the nick, which
  // is empty once trimmed.
  EXPECT_EQ(err("fans.save", J(R"({"patch":{"platform":" douyin ","nick":"  "}})")), "昵称不能空");
  // The platform is checked before a bad birthday is looked at.
  EXPECT_EQ(err("fans.save", J(R"({"patch":{"birthday":"abc","nick":"a"}})")), "先选平台");

  // The zero-width space inside the nick is removed along with the outer blanks. The duplicate
  // check further down relies on that: the clean spelling has to find this fan.
  Json reply = ok("fans.save", J(R"({"patch":{"platform":" douyin ","nick":" 小\u200b明 ","call":" 陈哥 "}})"));
  EXPECT_EQ(reply["fan"]["platform"], "douyin");
  EXPECT_EQ(reply["fan"]["nick"], "小明");
  EXPECT_EQ(reply["fan"]["call"], "陈哥");
  const std::string id = str_or(reply["fan"], "id");
  EXPECT_EQ(err("fans.save", J(R"({"patch":{"platform":"douyin","nick":"小明"}})")),
            "这个人已经在档案里了（" + id + "）");
  // Platform and nick of an existing fan stay.
  Json moved = save(id, J(R"({"platform":"kuaishou","nick":"别人","call":"新"})"));
  EXPECT_EQ(moved["fan"]["platform"], "douyin");
  EXPECT_EQ(moved["fan"]["nick"], "小明");
  EXPECT_EQ(moved["fan"]["call"], "新");
}

TEST_F(Fans, NewIdsNeverOverwriteAFanMadeInTheSameMicrosecond) {
  set_test_clock(1779249600.0);  // fixed: both saves read the same microsecond
  // The id is "f" and the time in microseconds, here 1779249600 s times 1,000,000. The second save
  // finds that id taken and uses the next number, ending in 1.
  const std::string a = add("douyin", "甲");
  const std::string b = add("douyin", "乙");
  EXPECT_EQ(a, "f1779249600000000");
  EXPECT_EQ(b, "f1779249600000001");
  EXPECT_EQ(fan(a)["nick"], "甲");
  EXPECT_EQ(fan(b)["nick"], "乙");
}

// The refusals differ by how far the reading got. 13-1 splits into month and day but names no
// date, while abc, or 1301 without a separator, is not recognised at all. Without a year, 2-29 is
// accepted, since some years have it.
TEST_F(Fans, BirthdayForms) {
  const std::string id = add("douyin", "a");
  struct Case {
    const char* input;
    // Holds the normalised birthday when `ok` is true and the whole error message when it is
    // false.
    const char* stored;  // or the message
    bool ok;
  } cases[] = {
      {"5月20日", "05-20", true},
      {"520", "05-20", true},
      {"05/20", "05-20", true},
      {"0520", "05-20", true},
      {" 1990-5-20 ", "1990-05-20", true},
      {"1990年5月20日", "1990-05-20", true},
      {"2-29", "02-29", true},
      {"12-31", "12-31", true},
      {"", "", true},
      {"2-30", "没有这一天：2-30", false},
      {"13-1", "没有这一天：13-1", false},
      {"5-123", "没有这一天：5-123", false},
      {"1990-5-201", "没有这一天：1990-5-201", false},
      {"12345-5-20", "没有这一天：12345-5-20", false},
      {"1900-1-1", "生日认不出来：1900-1-1（写成 5-20 这样）", false},
      {"1301", "生日认不出来：1301（写成 5-20 这样）", false},
      {"100", "生日认不出来：100（写成 5-20 这样）", false},
      {"abc", "生日认不出来：abc（写成 5-20 这样）", false},
      {"1-2-3-4", "生日认不出来：1-2-3-4（写成 5-20 这样）", false},
      {"99999999999-5", "生日认不出来：99999999999-5（写成 5-20 这样）", false},  // the huge run is passed over
  };
  // A known value other than the expected ones. A good input then has to change it, and a refused
  // one has to leave 01-01 in place.
  save(id, J(R"({"birthday":"1-1"})"));
  for (const Case& c : cases) {
    if (c.ok) {
      EXPECT_EQ(save(id, Json{{"birthday", c.input}})["fan"]["birthday"], c.stored) << c.input;
      // Puts the known value back so the next case does not pass on what this one stored.
      save(id, J(R"({"birthday":"1-1"})"));
    } else {
      EXPECT_EQ(save_err(id, Json{{"birthday", c.input}}), c.stored) << c.input;
      EXPECT_EQ(fan(id)["birthday"], "01-01") << c.input;
    }
  }
  // Null clears the birthday just as the empty text does, without an error.
  EXPECT_EQ(save(id, J(R"({"birthday":null})"))["fan"]["birthday"], "");
}

TEST_F(Fans, ListAndTextFields) {
  const std::string id = add("douyin", "a");
  // The text is split at both kinds of comma, at the enumeration mark and at blanks. Empty pieces
  // and repeats go, and so does any piece with a bar in it, so a|b is dropped whole and not split.
  EXPECT_EQ(save(id, J(R"({"tags":"唱歌，聊天、唱歌 a|b,,"})"))["fan"]["tags"], J(R"(["唱歌","聊天"])"));
  // An array follows the same rules entry by entry: texts are trimmed, and the number, the null,
  // the repeat and the entry with a bar are left out without refusing the save.
  EXPECT_EQ(save(id, J(R"({"aliases":[" 阿陈 ",7,"阿陈",null,"x|y"]})"))["fan"]["aliases"], J(R"(["阿陈"])"));
  // A value that is neither text nor array empties the list, replacing the tags saved above.
  EXPECT_EQ(save(id, J(R"({"tags":5})"))["fan"]["tags"], Json::array());
  // The ideographic space U+3000 separates and trims like an ordinary blank.
  EXPECT_EQ(save(id, J(R"({"tags":"\u3000a\u3000 b"})"))["fan"]["tags"], J(R"(["a","b"])"));

  EXPECT_EQ(save_err(id, J(R"({"first_known":"2026-5-20"})")), "认识时间写成 2026-05-20 这样");
  // Only the start has to look like a full date. The rest of the text is kept after trimming, so
  // code reading this field cannot assume exactly ten characters.
  EXPECT_EQ(save(id, J(R"({"first_known":" 2026-05-20xyz "})"))["fan"]["first_known"], "2026-05-20xyz");
  EXPECT_EQ(save(id, J(R"({"first_known":""})"))["fan"]["first_known"], "");

  // Amounts are rounded to two places, so 1234.567 becomes 1234.57 and 0.004 becomes 0. Text that
  // is no number, and a boolean, count as 0 instead of being refused. 10000000 is the largest
  // amount accepted.
  struct Amount {
    const char* value;
    double stored;
  } amounts[] = {{R"("1234.567")", 1234.57}, {R"("x")", 0}, {"0.004", 0}, {"10000000", 10000000}, {"true", 0}};
  for (const Amount& a : amounts) {
    Json patch = Json::object();
    patch["manual_yuan"] = J(a.value);
    EXPECT_EQ(save(id, patch)["fan"]["manual_yuan"], a.stored) << a.value;
  }
  // The range is checked before rounding: -0.004 would round to zero and is still refused. The
  // texts "nan" and "inf" do read as numbers and so are refused, where "x" above became 0.
  for (const char* bad : {"-1", "-0.004", "10000000.01", R"("nan")", R"("inf")"}) {
    Json patch = Json::object();
    patch["manual_yuan"] = J(bad);
    EXPECT_EQ(save_err(id, patch), "入档前累计不对") << bad;
  }

  // Other members: null clears, texts are trimmed, other values go to the store as sent.
  Json saved = save(id, J(R"({"job":" 老师 ","region":null,"in_group":true,"badge_level":12,"unknown":"x"})"));
  EXPECT_EQ(saved["fan"]["job"], "老师");
  EXPECT_EQ(saved["fan"]["region"], "");
  EXPECT_EQ(saved["fan"]["in_group"], true);
  EXPECT_EQ(saved["fan"]["badge_level"], 12);
  // A member the record does not know is left out silently, so a mistyped name does not fail the
  // save.
  EXPECT_EQ(saved["fan"].find("unknown"), saved["fan"].end());
  // The value goes on as sent, and the store refuses a number for a text member, whereas
  // `badge_level` takes one.
  EXPECT_EQ(save_err(id, J(R"({"age":30})")), "age 的值不对：30");
}

TEST_F(Fans, ARefusedPatchWritesNothing) {
  const std::string id = add("douyin", "a", J(R"({"call":"旧"})"));
  // The good `call` comes before the bad birthday in the patch, so keeping the old one shows that
  // nothing is written until every member has passed.
  EXPECT_EQ(save_err(id, J(R"({"call":"新","birthday":"abc"})")), "生日认不出来：abc（写成 5-20 这样）");
  EXPECT_EQ(fan(id)["call"], "旧");
  // Members are checked in patch order: the first bad one names the error.
  EXPECT_EQ(save_err(id, J(R"({"manual_yuan":-1,"birthday":"abc"})")), "入档前累计不对");
  EXPECT_EQ(save_err(id, J(R"({"birthday":"abc","manual_yuan":-1})")), "生日认不出来：abc（写成 5-20 这样）");
  // Even an empty patch needs an existing fan; an unknown id does not create one.
  EXPECT_EQ(save_err("nope", J("{}")), "没有这个人");
  EXPECT_EQ(err("fans.get", J(R"({"id":"nope"})")), "没有这个人");
  EXPECT_EQ(err("fans.get", J("{}")), "缺参数 id");
}

TEST_F(Fans, ManualMonth) {
  const std::string id = add("douyin", "a");
  // One day lies too far back to be taken for the last month and the other lies within it.
  const std::string back100 = core::format_day(kToday - 100);
  const std::string back10 = core::format_day(kToday - 10);

  Json r = save(id, Json{{"manual_month", 300}, {"manual_month_day", back100}});
  // The day 100 days back is not kept: today takes its place beside the amount.
  EXPECT_EQ(r["fan"]["extra"], J(R"({"manual_month":300.0,"manual_month_day":"2026-05-20"})"));
  // The day given comes after the amount in the patch: it is still the one read.
  r = save(id, Json{{"manual_month_day", back10}, {"manual_month", "250"}});
  EXPECT_EQ(r["fan"]["extra"]["manual_month_day"], back10);
  // The amount was sent as the text "250" and comes back as a number.
  EXPECT_EQ(r["view"]["manual_month"], 250.0);
  EXPECT_EQ(r["view"]["manual_month_day"], back10);

  set_noon_of(kToday + 3);
  // Three days have passed and no day is sent, so a changed amount could not be told from a
  // renewed one except by the amount itself.
  r = save(id, J(R"({"manual_month":250})"));
  EXPECT_EQ(r["fan"]["extra"]["manual_month_day"], back10);  // the same amount keeps its day

  EXPECT_EQ(save_err(id, J(R"({"manual_month":-5})")), "最近一个月送了多少，填个合理的数");
  r = save(id, J(R"({"manual_month":0.004})"));
  // 0.004 rounds to zero, which removes both the amount and its day, so `extra` is empty again and
  // the view shows null.
  EXPECT_EQ(r["fan"]["extra"], Json::object());
  EXPECT_EQ(r["view"]["manual_month"], nullptr);
}

TEST_F(Fans, MoneyFieldsInTheView) {
  // The manual month amount stands in for recorded gifts: with no gift on file, 1200 counts toward
  // both the month and the quarter and gives tier A.
  const std::string a = add("douyin", "a", J(R"({"manual_month":1200})"));
  Json view = ok("fans.get", Json{{"id", a}})["view"];
  EXPECT_EQ(view["tier"], "A");
  EXPECT_EQ(view["month_yuan"], 1200.0);
  EXPECT_EQ(view["quarter_yuan"], 1200.0);
  EXPECT_EQ(view["manual_month_day"], "2026-05-20");

  const std::string b = add("douyin", "b", J(R"({"manual_yuan":4999.996})"));
  view = ok("fans.get", Json{{"id", b}})["view"];
  EXPECT_EQ(view["tier"], "B");
  // 4999.996 was rounded to 5000.0 when saved. The lifetime amount alone gives tier B here, though
  // the month has no money.
  EXPECT_EQ(view["total_yuan"], 5000.0);
  EXPECT_EQ(view["was_higher"], "");

  // The thresholds come from the stored rules of this call.
  sql(R"(INSERT OR REPLACE INTO meta (key, value) VALUES ('rules', '{"tier_yuan":{"S":2000,"A":1100,"B":100}}'))");
  // 1200 lies between A at 1100 and S at 2000. The new rules were written behind the open state,
  // so they have to be read again for this call.
  EXPECT_EQ(ok("fans.get", Json{{"id", a}})["view"]["tier"], "A");
  sql(R"(INSERT OR REPLACE INTO meta (key, value) VALUES ('rules', '{"tier_yuan":{"S":1200,"A":1100,"B":100}}'))");
  // With S at exactly 1200 the fan reaches it, so a threshold is inclusive.
  EXPECT_EQ(ok("fans.get", Json{{"id", a}})["view"]["tier"], "S");
}

TEST_F(Fans, ListSearchCountsAndFilters) {
  EXPECT_EQ(to_text(ok("fans.list")),
            R"({"rows":[],"counts":{"all":0,"S":0,"A":0,"B":0,"C":0,"warning":0,"lost":0}})");

  const std::string x = add("douyin", "X", J(R"({"aliases":"chen ge","note":"Ärger"})"));
  const std::string y = add("kuaishou", "Y");
  // Null arguments act as no filter at all.
  Json all = ok("fans.list", J("null"));
  ASSERT_EQ(all["rows"].size(), 2u);
  std::vector<std::string> keys;
  for (auto it = all["rows"][0].begin(); it != all["rows"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "nick", "call", "platform", "tags", "kind", "need", "sessions", "last_seen", "birthday",
                      "note", "tier", "tier_label", "was_higher", "month_yuan", "quarter_yuan", "total_yuan", "risk",
                      "stage", "days_since_seen", "days_since_contact", "days_known", "birthday_in", "recent7",
                      "rising", "gender_guess", "call_shown", "manual_month", "manual_month_day"}));

  using Ids = std::vector<std::string>;
  // The query is trimmed and its case ignored, and it matches an alias, not just the nick. "chen
  // ge" was stored as two aliases, and "chen" is one of them.
  EXPECT_EQ(row_ids(ok("fans.list", J(R"({"q":"  Chen  "})"))), Ids{x});
  EXPECT_EQ(row_ids(ok("fans.list", J(R"({"q":"ärg"})"))), Ids{x});  // full case mapping on both sides
  // A lone quote mark finds both fans, though neither has one in the fields saved here.
  EXPECT_EQ(row_ids(ok("fans.list", J(R"({"q":"\""})"))).size(), 2u);
  EXPECT_EQ(row_ids(ok("fans.list", J(R"({"platform":"kuaishou"})"))), Ids{y});

  // Search and platform both have to match: X has the alias but is on another platform. These two
  // also narrow the counts, which fall to 0.
  Json none = ok("fans.list", J(R"({"q":"chen","platform":"kuaishou"})"));
  EXPECT_EQ(none["rows"], Json::array());
  EXPECT_EQ(none["counts"]["all"], 0);

  // The tier filter empties the rows but not the counts, so the other tiers keep their numbers
  // while one is selected.
  Json s = ok("fans.list", J(R"({"tier":"S"})"));
  EXPECT_EQ(s["rows"], Json::array());
  EXPECT_EQ(s["counts"]["all"], 2);
  EXPECT_EQ(s["counts"]["C"], 2);
  EXPECT_EQ(row_ids(ok("fans.list", J(R"({"risk":"normal"})"))).size(), 2u);
}

TEST_F(Fans, ListOrders) {
  // Builds only the members the orders read, so sorting is tested without a store.
  auto row = [](const char* id, Json tier, Json month, Json last_seen) {
    return Json{{"id", id}, {"tier", tier}, {"month_yuan", month}, {"last_seen", last_seen},
                {"days_since_seen", nullptr}, {"total_yuan", 0.0}};
  };
  auto ids = [](const std::vector<Json>& rows) {
    std::string out;
    for (const Json& r : rows) out += str_or(r, "id") + " ";
    return out;
  };
  std::vector<Json> rows = {row("s10", "S", 10.0, "2026-05-01"), row("c99", "C", 99.0, "2026-05-01"),
                            row("a0", "A", 0.0, "2026-05-01"),  row("b5", "B", 5.0, "2026-05-01"),
                            row("s20", "S", 20.0, "2026-05-01")};
  // Tier outranks money: C with 99 comes after B with 5, and money decides only inside a tier, as
  // with s20 and s10.
  sort_fan_rows(rows, "");
  EXPECT_EQ(ids(rows), "s20 s10 a0 b5 c99 ");

  // Equal tier and money: later last_seen first, no text last; unknown tier texts after ranked ones,
  // non-text tiers last; a non-number month counts -1.
  rows = {row("none", "B", 5.0, nullptr),    row("early", "B", 5.0, "2026-04-01"), row("x", "X", 9.0, "2026-05-01"),
          row("late", "B", 5.0, "2026-05-01"), row("null", nullptr, 9.0, "2026-05-01"),
          row("nomoney", "B", "5", "2026-06-01"), row("empty", "", 1.0, "2026-05-01")};
  // Copied before sorting, so the second order starts from the same input and its ties can be
  // traced.
  std::vector<Json> copy = rows;
  sort_fan_rows(rows, "Recent");  // not a known order: the default
  // The month given as the text "5" counts as -1 and puts nomoney last within B despite its later
  // date. Of the unranked tiers, the empty text sorts before "X" although x has more money.
  EXPECT_EQ(ids(rows), "late early none nomoney empty x null ");
  sort_fan_rows(copy, "recent");
  // x, late, null and empty share a date and stay in their input order, so the sort must be
  // stable. The row without a date comes last.
  EXPECT_EQ(ids(copy), "nomoney x late null empty early none ");

  std::vector<Json> cold = {Json{{"id", "never"}, {"days_since_seen", nullptr}}, Json{{"id", "today"}, {"days_since_seen", 0}},
                            Json{{"id", "long"}, {"days_since_seen", 40}}};
  sort_fan_rows(cold, "cold");
  // The longest absence comes first. Seen today is 0 days and still goes ahead of never seen, so
  // null must not be treated as 0 or as a very long time.
  EXPECT_EQ(ids(cold), "long today never ");
  std::vector<Json> total = {Json{{"id", "a"}, {"total_yuan", 1.5}}, Json{{"id", "b"}, {"total_yuan", nullptr}},
                             Json{{"id", "c"}, {"total_yuan", 300}}};
  sort_fan_rows(total, "total");
  // A null total goes after every number.
  EXPECT_EQ(ids(total), "c a b ");
}

TEST_F(Fans, DetailShowsTheNewestFiftyContacts) {
  const std::string id = add("douyin", "a");
  std::string batch;
  // The days repeat every ten rows, so order by day and order of insertion differ. That lets the
  // checks below tell which one decides what is newest.
  for (int i = 0; i < 60; ++i) {
    batch += "INSERT INTO contact_log (day, fan_id, how, item) VALUES ('2026-05-" + std::to_string(10 + i % 10) +
             "', '" + id + "', " + (i == 59 ? "NULL" : "'私信'") + ", 'c" + std::to_string(i) + "');";
  }
  // A day stored as a blob cannot be read as text. It is this fan's last row, so it takes one of
  // the fifty places before it is dropped.
  batch += "INSERT INTO contact_log (day, fan_id, how, item) VALUES (X'00', '" + id + "', 'x', 'blob day');";
  batch += "INSERT INTO contact_log (day, fan_id, how, item) VALUES ('2026-05-01', 'other', 'x', 'not hers');";
  sql(batch);
  Json log = ok("fans.get", Json{{"id", id}})["contact_log"];
  ASSERT_EQ(log.size(), 49u);  // the 50 newest rows, one of which cannot be read
  // A null `how` is passed on as null and does not cost the row its place.
  EXPECT_EQ(to_text(log[0]), R"({"day":"2026-05-19","how":null,"item":"c59"})");
  // Fifty places, less the unreadable row, hold c59 down to c11. Ordering by day would put another
  // row here.
  EXPECT_EQ(log[48]["item"], "c11");
}

TEST_F(Fans, DeleteKeepsTheMoneyHistoryAsAHiddenPersonSeen) {
  // Deleting an unknown id is not an error but answers false, and must not leave a seen row
  // behind. Only a missing id is refused.
  EXPECT_EQ(ok("fans.delete", J(R"({"id":"nope"})")), J(R"({"ok":false})"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM seen"), "0");
  EXPECT_EQ(err("fans.delete", J("{}")), "缺参数 id");

  const std::string id = fan_with_gift();
  sql("INSERT INTO contact_log (day, fan_id, how, item) VALUES ('2026-05-02', 'g1', '私信', 'thanks')");
  EXPECT_EQ(ok("fans.delete", J(R"({"id":"g1"})")), J(R"({"ok":true})"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM fans"), "0");
  // The seen row exists, as the queries below show, but its `ignored` mark keeps it out of the
  // list.
  EXPECT_EQ(ok("seen.list")["rows"], Json::array());
  // Contacts stay under the old fan id after the fan is gone.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contact_log WHERE fan_id = 'g1'"), "1");

  // Days and gifts name their owner with a prefix, f: for a fan and s: for a person seen, so the
  // history has to be moved to the owner made from this sid.
  const std::string sid = scalar("SELECT sid FROM seen WHERE platform = 'douyin' AND nick = '送花的'");
  EXPECT_EQ(core::open_sealed(scalar("SELECT extra FROM seen")).value_or(""), R"({"ignored":true})");
  EXPECT_EQ(scalar("SELECT yuan FROM days WHERE owner = 's:" + sid + "'"), "10.0");
  EXPECT_EQ(scalar("SELECT gift FROM gifts WHERE owner = 's:" + sid + "'"), "花");
  // Moved and not copied: rows left under the fan would count the money twice if the fan came
  // back.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM days WHERE owner = 'f:g1'"), "0");
  EXPECT_EQ(scalar("SELECT sessions || ' ' || last_seen FROM seen"), "2 2026-05-01");

  // The second delete finds no fan and changes nothing.
  EXPECT_EQ(ok("fans.delete", J(R"({"id":"g1"})")), J(R"({"ok":false})"));
  // The person comes back as a fan and is deleted again: the existing seen row stays as it is.
  fan_with_gift();
  // A value the deleted fan does not have. Ending with one row and 7 shows that its 2 sessions
  // neither replaced the count nor were added to it.
  sql("UPDATE seen SET sessions = 7");
  EXPECT_EQ(ok("fans.delete", J(R"({"id":"g1"})")), J(R"({"ok":true})"));
  EXPECT_EQ(scalar("SELECT COUNT(*) || ' ' || MAX(sessions) FROM seen"), "1 7");
  EXPECT_EQ(id, "g1");
}

TEST_F(Fans, ADeleteThatCannotKeepTheHistoryRemovesNothing) {
  fan_with_gift();
  sql("CREATE TEMP TRIGGER no_seen BEFORE INSERT ON seen BEGIN SELECT RAISE(ABORT, 'seen is full'); END");
  // A temporary trigger acts only on the connection that made it, so it has to be created on the
  // one the method uses. The message raised in the trigger is passed on as the error.
  EXPECT_EQ(err("fans.delete", J(R"({"id":"g1"})")), "seen is full");
  // The fan, its gifts and its days are checked separately because they live in different tables,
  // and a delete stopped halfway could lose any of them.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM fans"), "1");
  EXPECT_EQ(fan("g1")["gifts"].size(), 1u);
  EXPECT_EQ(fan("g1")["days"], J(R"({"2026-05-01":10.0})"));
}

TEST_F(Fans, GiftCorrections) {
  const std::string id = fan_with_gift();
  // A gift entry has no id: it is found by day and name together, so the right day with another
  // name is no match.
  EXPECT_EQ(err("fans.del_gift", J(R"({"id":"g1","day":"2026-05-01","gift":"草"})")), "这一笔已经不在了");
  EXPECT_EQ(err("fans.del_gift", J(R"({"id":"g1","gift":"花"})")), "缺参数 day");
  EXPECT_EQ(err("fans.edit_gift", J(R"({"id":"g1","day":"2026-05-01","gift":"草"})")),
            "这一笔已经不在了，刷新一下再改");
  EXPECT_EQ(err("fans.edit_gift", J(R"({"id":"nope","day":"2026-05-01","gift":"花"})")),
            "这一笔已经不在了，刷新一下再改");
  // The missing id is reported before the unusable `n` and `yuan` are looked at.
  EXPECT_EQ(err("fans.edit_gift", J(R"({"n":"x","yuan":"y"})")), "缺参数 id");
  EXPECT_EQ(err("fans.edit_gift", J(R"({"id":"g1","day":"2026-05-01","gift":"花","yuan":1000001})")), "金额不对");
  // Built as a value because JSON text has no way to write infinity.
  EXPECT_EQ(err("fans.edit_gift", Json{{"id", "g1"}, {"day", "2026-05-01"}, {"gift", "花"},
                                       {"yuan", std::numeric_limits<double>::infinity()}}),
            "金额不对");
  // None of the refused edits above may have touched the entry.
  EXPECT_EQ(fan(id)["gifts"][0]["yuan"], 10.0);

  // A count that is not an integer counts 1, at the old unit price.
  Json r = ok("fans.edit_gift", J(R"({"id":"g1","day":"2026-05-01","gift":" 花 ","n":2.5})"));
  // The old unit price is 10 / 2 = 5, so a count of 1 gives 5.0. The name was sent with blanks
  // around it and still matched.
  EXPECT_EQ(to_text(r["fan"]["gifts"]), R"([{"day":"2026-05-01","gift":"花","n":1,"yuan":5.0}])");
  EXPECT_EQ(r["fan"]["auto_yuan"], 5.0);
  EXPECT_TRUE(r.contains("view") && r.contains("contact_log"));
  r = ok("fans.edit_gift", J(R"({"id":"g1","day":"2026-05-01","gift":"花","n":3,"yuan":null})"));
  // A null amount is treated as not given, so it is worked out again: 3 at the unit price of 5
  // makes 15.
  EXPECT_EQ(r["fan"]["gifts"][0]["yuan"], 15.0);
  r = ok("fans.edit_gift", J(R"({"id":"g1","day":"2026-05-01","gift":"花","yuan":120})"));
  // An amount that is given is taken as it stands. The day's total follows it, and at 120 the day
  // is also recorded as the first big one.
  EXPECT_EQ(r["fan"]["days"]["2026-05-01"], 120.0);
  EXPECT_EQ(r["fan"]["first_big_day"], "2026-05-01");

  r = ok("fans.del_gift", J(R"({"id":"g1","day":"2026-05-01","gift":"花"})"));
  EXPECT_EQ(r["fan"]["gifts"], Json::array());
  EXPECT_EQ(r["fan"]["last_gift"], "");
  // Fields derived from gifts are worked out again after the delete. With no gift left, the first
  // big day is removed, not set to an empty text.
  EXPECT_EQ(r["fan"].find("first_big_day"), r["fan"].end());
  EXPECT_EQ(fan(id)["auto_yuan"], 0.0);
}

TEST_F(Fans, MergeJoinsTwoFansIntoOne) {
  // The checks run in a fixed order: both arguments, then that they differ, then that the fan to
  // keep exists. That is why merging "a" with itself is refused as such although no "a" is stored
  // yet.
  EXPECT_EQ(err("fans.merge", J("{}")), "缺参数 keep");
  EXPECT_EQ(err("fans.merge", J(R"({"keep":"a"})")), "缺参数 other");
  EXPECT_EQ(err("fans.merge", J(R"({"keep":"a","other":"a"})")), "不能和自己合并");
  EXPECT_EQ(err("fans.merge", J(R"({"keep":"a","other":"b"})")), "要保留的人不存在");

  Json a = core::new_fan_record("a", "douyin", "阿一", "2026-04-01");
  a["sessions"] = 3;
  a["auto_yuan"] = 60.0;
  a["days"] = J(R"({"2026-05-10":60.0})");
  put_fan(a);
  Json b = core::new_fan_record("b", "douyin", "阿二", "2026-04-05");
  b["sessions"] = 2;
  b["auto_yuan"] = 70.5;
  b["manual_yuan"] = 900.0;
  b["days"] = J(R"({"2026-05-10":40.0,"2026-05-12":30.5})");
  put_fan(b);
  sql("INSERT INTO contact_log (day, fan_id, how, item) VALUES ('2026-05-11', 'b', '私信', 'hi')");

  // Money is added day by day: 60 + 40 = 100 on the 10th, and the 12th is carried over. The
  // automatic totals add up to 60 + 70.5 = 130.5.
  Json r = ok("fans.merge", J(R"({"keep":"a","other":"b"})"));
  EXPECT_EQ(r["fan"]["id"], "a");
  EXPECT_EQ(r["fan"]["days"], J(R"({"2026-05-10":100.0,"2026-05-12":30.5})"));
  EXPECT_EQ(r["fan"]["auto_yuan"], 130.5);
  EXPECT_EQ(r["fan"]["manual_yuan"], 900.0);
  EXPECT_EQ(r["fan"]["sessions"], 5);
  // The nick of the fan merged away lives on as an alias, so searching for it can still find the
  // person.
  EXPECT_EQ(r["fan"]["aliases"], J(R"(["阿二"])"));
  EXPECT_EQ(r["view"]["tier"], "B");  // 130.5 this month
  // The lifetime total takes in the manual amount as well: 130.5 + 900 = 1030.5.
  EXPECT_EQ(r["view"]["total_yuan"], 1030.5);
  // The contact was logged under b and now shows under a, unlike after a delete, where it stays
  // with the old id.
  EXPECT_EQ(to_text(r["contact_log"]), R"([{"day":"2026-05-11","how":"私信","item":"hi"}])");
  EXPECT_EQ(row_ids(ok("fans.list")), std::vector<std::string>{"a"});
  EXPECT_EQ(err("fans.get", J(R"({"id":"b"})")), "没有这个人");
}

TEST_F(Fans, AFullDiskRefusesTheSaveWithTheStoresTextAndKeepsTheStore) {
  const std::string id = add("douyin", "小月");
  // The store may not grow by one more page, as on a full disk.
  sql("PRAGMA max_page_count = " + scalar("PRAGMA page_count"));
  // A long note makes each new fan use up the free space sooner. The loop's limit stops the test
  // if no refusal ever comes.
  const std::string note(900, 'n');
  std::string refusal;
  std::string before;
  for (int i = 0; i < 2000 && refusal.empty(); ++i) {
    {
      // The guard ends with this block, because `fans.save` takes the same lock itself.
      auto guard = lock_db(*state_);
      ASSERT_TRUE(guard);
      // Taken again before each attempt, so after the loop it holds the store as it was just
      // before the refused save, with the earlier new fans in it.
      before = test::dump_store(guard->get());
    }
    auto r = call("fans.save", Json{{"patch", {{"platform", "bili"}, {"nick", "新人" + std::to_string(i)}, {"note", note}}}});
    if (!r) refusal = r.error();
  }
  // Also fails if the loop ran out without a refusal, since the text is then still empty.
  EXPECT_EQ(refusal, "database or disk is full");
  {
    auto guard = lock_db(*state_);
    ASSERT_TRUE(guard);
    // The refused save wrote nothing, not even part of the new fan.
    EXPECT_EQ(test::dump_store(guard->get()), before);
  }
  // A change of a stored fan that needs no new page still goes in; the store answers as before.
  EXPECT_EQ(save(id, Json{{"call", "月月"}})["fan"]["call"], "月月");
  EXPECT_EQ(fan(id)["nick"], "小月");
}
