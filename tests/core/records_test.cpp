// Fan and seen records on a real SQLite file: conversions by column kind, sealing, refusals that leave the
// store as it was, the days and gifts rows, and the order of first insertion.
#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qw-core/date.h"
#include "qw-core/records.h"
#include "store_fixture.h"

using namespace qw;
using namespace qw::core;
using qw::test::J;

namespace {

class Records : public test::StoreTest {
 protected:
  // A stored fan with some money history, the starting point of most cases.
  Json stored_fan(const std::string& id = "f1", const std::string& nick = "小明") {
    Json rec = new_fan_record(id, "douyin", nick, "2026-05-01");
    rec["note"] = "爱听歌";
    rec["days"] = J(R"({"2026-05-20": 5.5, "2026-05-01": 1})");
    rec["gifts"] = J(R"([{"day": "2026-05-20", "gift": "花", "n": 2, "yuan": 0.5}])");
    auto w = write_fan(db(), rec);
    EXPECT_TRUE(w) << w.error();
    return rec;
  }

  Json read_back(const std::string& id) {
    auto r = read_fan(db(), id);
    EXPECT_TRUE(r) << r.error();
    if (!r || !*r) return Json();
    return **r;
  }

  std::vector<std::string> keys(const Json& obj) {
    std::vector<std::string> out;
    for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
    return out;
  }
};

}  // namespace

TEST(RecordsPure, OwnersAndErrorText) {
  EXPECT_EQ(fan_owner("f123"), "f:f123");
  EXPECT_EQ(seen_owner(42), "s:42");
  EXPECT_EQ(wrong_value_error("sessions", J("3.0")), "sessions 的值不对：3.0");
  EXPECT_EQ(wrong_value_error("note", J(R"({"a": "花"})")), "note 的值不对：{\"a\":\"花\"}");
}

TEST(RecordsPure, NewFanRecordDefaults) {
  EXPECT_EQ(to_text(new_fan_record("f1", "douyin", "x", "2026-05-20")),
            R"({"id":"f1","platform":"douyin","nick":"x","uid":null,"aliases":[],"call":"","birthday":"",)"
            R"("tags":[],"note":"","taboo":"","kind":"","need":"","contact":"","song":"","real_name":"",)"
            R"("gender":"","age":"","region":"","job":"","company":"","badge_level":"","in_group":"",)"
            R"("admin_role":"","gift_pref":"","fans_club":"","wealth_level":"","wealth_name":"",)"
            R"("first_known":"","manual_yuan":0.0,"manual_note":"","created":"2026-05-20","first_seen":"",)"
            R"("last_seen":"","last_gift":"","last_contact":"","sessions":0,"auto_yuan":0.0,"done":{},)"
            R"("snooze":{},"extra":{},"days":{},"gifts":[]})");
}

TEST_F(Records, RoundTripWithDaysInDayOrder) {
  Json rec = stored_fan();
  rec["first_gift_day"] = "2026-05-20";
  rec["tags"] = J(R"(["a"])");
  rec["done"] = J(R"({"birthday": "2026-05-20"})");
  ASSERT_TRUE(write_fan(db(), rec));
  Json want = rec;
  want["days"] = J(R"({"2026-05-01": 1.0, "2026-05-20": 5.5})");
  // The optional text stands in column order, before done, not where it was added.
  Json got = read_back("f1");
  std::vector<std::string> want_keys = {"id", "platform", "nick"};
  for (const auto& c : FAN_COLUMNS)
    if (c.kind != ColumnKind::opt_text || c.name == "first_gift_day") want_keys.emplace_back(c.name);
  want_keys.insert(want_keys.end(), {"days", "gifts"});
  EXPECT_EQ(keys(got), want_keys);
  EXPECT_EQ(got["first_gift_day"], "2026-05-20");
  EXPECT_EQ(to_text(got["days"]), R"({"2026-05-01":1.0,"2026-05-20":5.5})");
  got.erase("first_gift_day");
  want.erase("first_gift_day");
  EXPECT_EQ(to_text(got), to_text(want));
  EXPECT_EQ(test::value_of(read_fan(db(), "nobody")), std::optional<Json>());
}

TEST_F(Records, MinimalFanTakesDefaults) {
  ASSERT_TRUE(write_fan(db(), J(R"({"id": "a", "platform": "douyin", "nick": "x"})")));
  Json got = read_back("a");
  std::vector<std::string> want_keys = {"id", "platform", "nick"};
  for (const auto& c : FAN_COLUMNS)
    if (c.kind != ColumnKind::opt_text) want_keys.emplace_back(c.name);
  want_keys.insert(want_keys.end(), {"days", "gifts"});
  EXPECT_EQ(keys(got), want_keys);
  EXPECT_EQ(got["uid"], nullptr);
  EXPECT_EQ(got["aliases"], nullptr);
  EXPECT_EQ(got["call"], "");
  EXPECT_EQ(to_text(got["manual_yuan"]), "0.0");
  EXPECT_EQ(to_text(got["sessions"]), "0");
  EXPECT_EQ(to_text(got["days"]), "{}");
  EXPECT_EQ(to_text(got["gifts"]), "[]");

  // Stored form: personal json columns are sealed even when "null"; other columns and empty texts are plain.
  EXPECT_EQ(scalar("SELECT substr(extra, 1, 4) || length(extra) FROM fans"), "enc:48");
  EXPECT_EQ(scalar("SELECT uid FROM fans"), "null");
  EXPECT_EQ(scalar("SELECT call FROM fans"), "");
}

TEST_F(Records, PersonalFieldsSealedInTheStore) {
  Json rec = new_fan_record("a", "douyin", "x", "2026-05-20");
  rec["note"] = "a";
  rec["wealth_name"] = "VIP";
  ASSERT_TRUE(write_fan(db(), rec));
  EXPECT_EQ(scalar("SELECT substr(note, 1, 4) || length(note) FROM fans"), "enc:44");
  EXPECT_EQ(scalar("SELECT nick || '|' || call || '|' || wealth_name || '|' || created FROM fans"),
            "x||VIP|2026-05-20");
  EXPECT_EQ(read_back("a")["note"], "a");
}

TEST_F(Records, AcceptedValues) {
  struct Case {
    const char* member;
    const char* value;  // JSON text, or nullptr for an absent member
    const char* want;   // JSON text read back, or nullptr for an absent member
  };
  const Case cases[] = {
      {"sessions", "3", "3"},
      {"sessions", "-2", "-2"},
      {"sessions", "9223372036854775807", "9223372036854775807"},
      {"sessions", nullptr, "0"},
      {"manual_yuan", "5", "5.0"},
      {"manual_yuan", "5.25", "5.25"},
      {"manual_yuan", "-1e300", "-1e+300"},
      {"first_gift_day", nullptr, nullptr},
      {"first_gift_day", "\"2026-05-20\"", "\"2026-05-20\""},
      {"first_gift_day", "\"enc:x\"", "\"enc:x\""},  // optional texts are never opened
      {"extra", nullptr, "null"},
      {"tags", "[\"a\"]", "[\"a\"]"},
      {"uid", "\"123\"", "\"123\""},
      {"badge_level", "12", "12"},
      {"note", "\"\"", "\"\""},
      {"note", "\"enc:AAAA\"", "\"enc:AAAA\""},
      {"wealth_name", "\"enc:VIP\"", "\"enc:VIP\""},
      {"created", "\"enc:\"", "\"enc:\""},
      {"extra", "{\"k\":\"粉丝😀\"}", "{\"k\":\"粉丝😀\"}"},
  };
  for (const auto& c : cases) {
    Json rec = J(R"({"id": "a", "platform": "douyin", "nick": "x"})");
    if (c.value) rec[c.member] = J(c.value);
    auto w = write_fan(db(), rec);
    ASSERT_TRUE(w) << c.member << ": " << w.error();
    Json got = read_back("a");
    const Json* m = member(got, c.member);
    if (!c.want) {
      EXPECT_EQ(m, nullptr) << c.member;
    } else {
      ASSERT_NE(m, nullptr) << c.member;
      EXPECT_EQ(to_text(*m), c.want) << c.member << " " << (c.value ? c.value : "absent");
    }
  }
}

TEST_F(Records, RefusedWritesLeaveTheFanAsItWas) {
  Json base = stored_fan();
  const std::string before = to_text(read_back("f1"));
  struct Case {
    const char* member;
    const char* value;  // JSON text, or nullptr to remove the member
    const char* error;
  };
  const Case cases[] = {
      {"id", nullptr, "粉丝缺 id"},
      {"id", "5", "粉丝缺 id"},
      {"platform", "null", "粉丝缺 platform"},
      {"nick", nullptr, "粉丝缺 nick"},
      {"first_gift_day", "null", "first_gift_day 的值不对：null"},
      {"first_gift_day", "5", "first_gift_day 的值不对：5"},
      {"sessions", "3.0", "sessions 的值不对：3.0"},
      {"sessions", "3.5", "sessions 的值不对：3.5"},
      {"sessions", "18446744073709551615", "sessions 的值不对：18446744073709551615"},
      {"sessions", "\"3\"", "sessions 的值不对：\"3\""},
      {"sessions", "true", "sessions 的值不对：true"},
      {"manual_yuan", "\"5\"", "manual_yuan 的值不对：\"5\""},
      {"manual_yuan", "null", "manual_yuan 的值不对：null"},
      {"note", "5", "note 的值不对：5"},
      {"call", "null", "call 的值不对：null"},
      {"days", "[]", "days 的值不对：[]"},
      {"days", R"({"2026-05-20": 1, "2026-05-21": "5"})", "days 的值不对：\"5\""},
      {"gifts", "{}", "gifts 的值不对：{}"},
      {"gifts", "[1]", "gifts.day 的值不对：1"},
      {"gifts", R"([{"gift": "花"}])", "gifts.day 的值不对：{\"gift\":\"花\"}"},
      {"gifts", R"([{"day": "2026-05-20", "gift": 1}])", "gifts.gift 的值不对：{\"day\":\"2026-05-20\",\"gift\":1}"},
      {"gifts", R"([{"day": "2026-05-20", "gift": "花", "n": 1.5, "yuan": 1}])",
       "gifts.n 的值不对：{\"day\":\"2026-05-20\",\"gift\":\"花\",\"n\":1.5,\"yuan\":1}"},
      {"gifts", R"([{"day": "2026-05-20", "gift": "花", "n": 1}])",
       "gifts.yuan 的值不对：{\"day\":\"2026-05-20\",\"gift\":\"花\",\"n\":1}"},
  };
  for (const auto& c : cases) {
    Json rec = base;
    rec["note"] = "changed";
    rec["days"] = J(R"({"2026-06-01": 9})");
    if (c.value) {
      rec[c.member] = J(c.value);
    } else {
      rec.erase(c.member);
    }
    auto w = write_fan(db(), rec);
    ASSERT_FALSE(w) << c.member << " " << (c.value ? c.value : "absent");
    EXPECT_EQ(w.error(), c.error);
    EXPECT_EQ(to_text(read_back("f1")), before) << c.error;
  }
  EXPECT_EQ(write_fan(db(), J("[]")).error(), "粉丝缺 id");
  Json nan_day = base;
  nan_day["days"] = Json::object({{"2026-05-20", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_EQ(write_fan(db(), nan_day).error(), "days 的值不对：null");
}

TEST_F(Records, RewriteKeepsRowAndOrderAndReplacesMoney) {
  stored_fan("A", "甲");
  stored_fan("B", "乙");
  std::string rowid_a = scalar("SELECT rowid FROM fans WHERE id = 'A'");

  Json a = read_back("A");
  a["note"] = "新的备注";
  a["days"] = J(R"({"2026-07-01": 3})");
  a["gifts"] = J(R"([{"day": "2026-07-01", "gift": "灯牌", "n": 1, "yuan": 1},
                     {"day": "2026-07-01", "gift": "花", "n": -3, "yuan": 2}])");
  ASSERT_TRUE(write_fan(db(), a));

  EXPECT_EQ(scalar("SELECT count(*) FROM fans"), "2");
  EXPECT_EQ(scalar("SELECT rowid FROM fans WHERE id = 'A'"), rowid_a);
  EXPECT_EQ(list_fan_ids(db()), (std::vector<std::string>{"A", "B"}));
  Json got = read_back("A");
  EXPECT_EQ(got["note"], "新的备注");
  EXPECT_EQ(to_text(got["days"]), R"({"2026-07-01":3.0})");
  EXPECT_EQ(to_text(got["gifts"]),
            R"([{"day":"2026-07-01","gift":"灯牌","n":1,"yuan":1.0},{"day":"2026-07-01","gift":"花","n":-3,"yuan":2.0}])");
  EXPECT_EQ(scalar("SELECT group_concat(seq) FROM gifts WHERE owner = 'f:A'"), "0,1");
  EXPECT_EQ(to_text(read_back("B")["days"]), R"({"2026-05-01":1.0,"2026-05-20":5.5})");

  // Absent days and gifts members clear the stored rows.
  a.erase("days");
  a.erase("gifts");
  ASSERT_TRUE(write_fan(db(), a));
  EXPECT_EQ(scalar("SELECT count(*) FROM days WHERE owner = 'f:A'") + scalar("SELECT count(*) FROM gifts WHERE owner = 'f:A'"), "00");
}

TEST_F(Records, LookupsAndUniqueNick) {
  stored_fan("A", "甲");
  EXPECT_EQ(test::value_of(find_fan_id(db(), "douyin", "甲")), std::optional<std::string>("A"));
  EXPECT_EQ(test::value_of(find_fan_id(db(), "bili", "甲")), std::optional<std::string>());
  EXPECT_EQ(fan_exists(db(), "A"), true);
  EXPECT_EQ(fan_exists(db(), "Z"), false);

  Json other = new_fan_record("B", "douyin", "甲", "2026-05-20");
  other["days"] = J(R"({"2026-05-20": 1})");
  auto w = write_fan(db(), other);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "UNIQUE constraint failed: fans.platform, fans.nick");
  EXPECT_EQ(scalar("SELECT count(*) FROM days WHERE owner = 'f:B'"), "0");
}

TEST_F(Records, FailureHalfWayUndoesTheWholeWrite) {
  stored_fan();
  const std::string before = to_text(read_back("f1"));
  sql("CREATE TRIGGER boom BEFORE INSERT ON gifts WHEN NEW.gift = 'boom' BEGIN SELECT RAISE(ABORT, 'boom'); END");
  Json rec = read_back("f1");
  rec["note"] = "changed";
  rec["gifts"] = J(R"([{"day": "2026-06-01", "gift": "ok", "n": 1, "yuan": 1},
                       {"day": "2026-06-01", "gift": "boom", "n": 1, "yuan": 1}])");
  auto w = write_fan(db(), rec);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "boom");
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(to_text(read_back("f1")), before);

  // Inside a caller's transaction the write nests: its failure undoes only itself.
  {
    Transaction tx(db());
    ASSERT_TRUE(tx.started());
    stored_fan("f2", "小红");
    EXPECT_FALSE(write_fan(db(), rec));
    EXPECT_TRUE(db().in_transaction());
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(to_text(read_back("f1")), before);
  EXPECT_EQ(fan_exists(db(), "f2"), true);

  // And a caller's rollback takes a successful write with it.
  {
    Transaction tx(db());
    stored_fan("f3", "小蓝");
  }
  EXPECT_EQ(fan_exists(db(), "f3"), false);
  EXPECT_EQ(scalar("SELECT count(*) FROM days WHERE owner = 'f:f3'"), "0");
}

TEST_F(Records, StoredValuesThatDoNotRead) {
  stored_fan();
  struct Case {
    const char* update;
    std::string error;  // the whole error, or its start when it ends with "…"
  };
  const Case cases[] = {
      {"note = 'enc:AAAA'", "这份粉丝数据是在另一台电脑上加密的，这台电脑解不开（字段 note）"},
      {"wealth_name = 'enc:VIP'", "这份粉丝数据是在另一台电脑上加密的，这台电脑解不开（字段 wealth_name）"},
      {"sessions = 'x'", "数据库里 sessions 列的值类型不对（TEXT）"},
      {"call = x'00'", "数据库里 call 列的值类型不对（BLOB）"},
      {"first_gift_day = x'35'", "数据库里 first_gift_day 列的值类型不对（BLOB）"},
      {"sessions = 2.5", "数据库里 sessions 列的值类型不对（REAL）"},
      {"tags = 'not json'", "[json.exception.parse_error…"},
  };
  for (const auto& c : cases) {
    sql("SAVEPOINT t; UPDATE fans SET " + std::string(c.update) + " WHERE id = 'f1'");
    auto r = read_fan(db(), "f1");
    ASSERT_FALSE(r) << c.update;
    if (c.error.ends_with("…")) {
      EXPECT_EQ(r.error().rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    sql("ROLLBACK TO t; RELEASE t");
  }
  // A stored value nested too deep is refused like any other that does not read.
  sql("SAVEPOINT t; UPDATE fans SET tags = '" + std::string(100000, '[') + "' WHERE id = 'f1'");
  auto deep = read_fan(db(), "f1");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), too_deep_json_text());
  sql("ROLLBACK TO t; RELEASE t");
  // A plain value, as stores from before sealing hold them, reads as it stands.
  sql("UPDATE fans SET note = 'plain', first_gift_day = 'enc:AAAA' WHERE id = 'f1'");
  Json got = read_back("f1");
  EXPECT_EQ(got["note"], "plain");
  EXPECT_EQ(got["first_gift_day"], "enc:AAAA");
}

TEST_F(Records, AnotherComputersKey) {
  stored_fan();
  set_vault_key(test::test_key(9));
  auto r = read_fan(db(), "f1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "这份粉丝数据是在另一台电脑上加密的，这台电脑解不开（字段 aliases）");
  EXPECT_TRUE(is_foreign_machine_error(r.error()));
  // Lookups that need no opening still work.
  EXPECT_EQ(list_fan_ids(db()), (std::vector<std::string>{"f1"}));
}

TEST_F(Records, DeleteFan) {
  stored_fan("A", "甲");
  stored_fan("B", "乙");
  sql("INSERT INTO template_use VALUES ('A', 't1', '2026-05-20'), ('B', 't1', '2026-05-20');"
      "INSERT INTO script_edits VALUES ('A', 'birthday', 'x', '2026-05-20');"
      "INSERT INTO contact_log (day, fan_id, how, item) VALUES ('2026-05-20', 'A', 'chat', NULL)");
  EXPECT_EQ(delete_fan(db(), "A"), true);
  EXPECT_EQ(fan_exists(db(), "A"), false);
  EXPECT_EQ(scalar("SELECT count(*) FROM days WHERE owner = 'f:A'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM gifts WHERE owner = 'f:A'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM template_use WHERE fan_id = 'A'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM script_edits WHERE fan_id = 'A'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM contact_log WHERE fan_id = 'A'"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM template_use"), "1");
  EXPECT_EQ(to_text(read_back("B")["days"]), R"({"2026-05-01":1.0,"2026-05-20":5.5})");
  EXPECT_EQ(delete_fan(db(), "A"), false);
  EXPECT_EQ(delete_fan(db(), "nobody"), false);
  EXPECT_EQ(list_fan_ids(db()), (std::vector<std::string>{"B"}));
}

TEST_F(Records, SeenLifecycle) {
  Json rec = J(R"({"platform": "douyin", "nick": "路人", "uid": "u1", "first_seen": "2026-05-20",
                   "sessions": 1, "auto_yuan": 2, "extra": {"k": 1},
                   "days": {"2026-05-20": 2}, "gifts": [{"day": "2026-05-20", "gift": "花", "n": 2, "yuan": 1}]})");
  auto sid = write_seen(db(), std::nullopt, rec);
  ASSERT_TRUE(sid) << sid.error();
  EXPECT_EQ(scalar("SELECT substr(extra, 1, 4) || '|' || uid FROM seen"), "enc:|\"u1\"");
  auto got = read_seen(db(), *sid);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(to_text(**got),
            R"({"platform":"douyin","nick":"路人","uid":"u1","first_seen":"2026-05-20","sessions":1,)"
            R"("auto_yuan":2.0,"extra":{"k":1},"days":{"2026-05-20":2.0},)"
            R"("gifts":[{"day":"2026-05-20","gift":"花","n":2,"yuan":1.0}]})");
  EXPECT_EQ(scalar("SELECT count(*) FROM days WHERE owner = 's:" + std::to_string(*sid) + "'"), "1");

  auto again = write_seen(db(), std::nullopt, rec);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "UNIQUE constraint failed: seen.platform, seen.nick");

  rec["nick"] = "路人乙";
  rec.erase("first_seen");
  rec["days"] = Json::object();
  EXPECT_EQ(write_seen(db(), *sid, rec), *sid);
  auto updated = read_seen(db(), *sid);
  ASSERT_TRUE(updated && *updated);
  EXPECT_EQ((**updated)["nick"], "路人乙");
  EXPECT_EQ(member(**updated, "first_seen"), nullptr);
  EXPECT_EQ(to_text((**updated)["days"]), "{}");
  EXPECT_EQ(test::value_of(find_seen_sid(db(), "douyin", "路人乙")), std::optional<int64_t>(*sid));
  EXPECT_EQ(test::value_of(find_seen_sid(db(), "douyin", "路人")), std::optional<int64_t>());

  // An update of a sid that is not stored is no error and leaves no stray money rows.
  EXPECT_EQ(write_seen(db(), 99, rec), 99);
  EXPECT_EQ(test::value_of(read_seen(db(), 99)), std::optional<Json>());
  EXPECT_EQ(scalar("SELECT count(*) FROM gifts WHERE owner = 's:99'"), "0");

  rec["nick"] = "丙";
  auto second = write_seen(db(), std::nullopt, rec);
  ASSERT_TRUE(second);
  EXPECT_EQ(list_seen_sids(db()), (std::vector<int64_t>{*sid, *second}));
  EXPECT_EQ(delete_seen(db(), *sid), true);
  EXPECT_EQ(delete_seen(db(), *sid), false);
  EXPECT_EQ(scalar("SELECT count(*) FROM gifts WHERE owner = 's:" + std::to_string(*sid) + "'"), "0");
  EXPECT_EQ(list_seen_sids(db()), (std::vector<int64_t>{*second}));
}

TEST_F(Records, SeenRefusals) {
  struct Case {
    const char* record;
    const char* error;
  };
  const Case cases[] = {
      {R"({"nick": "x"})", "seen 缺 platform"},
      {R"({"platform": "douyin", "nick": 1})", "seen 缺 nick"},
      {R"({"platform": "douyin", "nick": "x", "first_seen": null})", "first_seen 的值不对：null"},
      {R"({"platform": "douyin", "nick": "x", "sessions": 1.0})", "sessions 的值不对：1.0"},
      {R"({"platform": "douyin", "nick": "x", "gifts": [null]})", "gifts.day 的值不对：null"},
  };
  for (const auto& c : cases) {
    auto r = write_seen(db(), std::nullopt, J(c.record));
    ASSERT_FALSE(r) << c.record;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM seen"), "0");
}

TEST_F(Records, DaysReadInDayOrderAndTextsThatCleanToOneDay) {
  // A long history reads back whole and in day order; two stored days whose bad bytes clean to the same
  // text make one member holding the later row's amount.
  Json money = Json::object();
  money["days"] = Json::object();
  for (int64_t d = 0; d < 400; ++d) money["days"][format_day(20000 - d)] = static_cast<double>(d);
  ASSERT_TRUE(write_days_and_gifts(db(), "f:long", money));
  Json days = *read_days(db(), "f:long");
  ASSERT_EQ(days.size(), 400u);
  EXPECT_EQ(days.begin().key(), format_day(20000 - 399));
  EXPECT_EQ(days[format_day(20000)], 0.0);

  ASSERT_TRUE(db().exec("INSERT INTO days (owner, day, yuan) VALUES "
                        "('f:bad', CAST(X'323032362D30352D32FF' AS TEXT), 1), "
                        "('f:bad', CAST(X'323032362D30352D32FE' AS TEXT), 2), ('f:bad', '2026-05-19', 3)"));
  EXPECT_EQ(to_text(*read_days(db(), "f:bad")), "{\"2026-05-19\":3.0,\"2026-05-2\xEF\xBF\xBD\":1.0}");
}

TEST_F(Records, DaysAndGiftsDirectly) {
  Json money = Json::object();
  money["days"] = Json::object({{"2026-05-21", std::numeric_limits<double>::infinity()}, {"2026-05-20", -1.5}});
  money["gifts"] = J(R"([{"day": "2026-05-20", "gift": "花", "n": -9223372036854775808, "yuan": 0}])");
  ASSERT_TRUE(write_days_and_gifts(db(), "f:x", money));
  EXPECT_EQ(to_text(*read_days(db(), "f:x")), R"({"2026-05-20":-1.5,"2026-05-21":null})");
  EXPECT_EQ(to_text(*read_gifts(db(), "f:x")), R"([{"day":"2026-05-20","gift":"花","n":-9223372036854775808,"yuan":0.0}])");
  EXPECT_EQ(to_text(*read_days(db(), "f:none")), "{}");
  EXPECT_EQ(to_text(*read_gifts(db(), "f:none")), "[]");

  // A refused record leaves the owner's rows in place.
  EXPECT_EQ(write_days_and_gifts(db(), "f:x", J(R"({"days": 1})")).error(), "days 的值不对：1");
  EXPECT_EQ(scalar("SELECT count(*) FROM days WHERE owner = 'f:x'"), "2");

  sql("UPDATE gifts SET n = 'many' WHERE owner = 'f:x'");
  EXPECT_EQ(read_gifts(db(), "f:x").error(), "数据库里 n 列的值类型不对（TEXT）");
}

TEST_F(Records, ScansGiveEveryPersonAsTheOneByOneReadsDo) {
  // Ids whose byte order differs from their order of insertion, one with no money, one whose id is a
  // prefix of another's; money rows of a person that is gone; people seen whose sids sort apart as text.
  for (const char* id : {"fb", "fa", "f", "粉丝", "fa2"}) stored_fan(id, std::string("n-") + id);
  Json bare = new_fan_record("bare", "bili", "空", "2026-05-02");
  ASSERT_TRUE(write_fan(db(), bare));
  sql("INSERT INTO days (owner, day, yuan) VALUES ('f:fa1', '2026-05-03', 7), ('s:0', '2026-05-03', 1)");
  sql("INSERT INTO gifts (owner, seq, day, gift, n, yuan) VALUES ('f:fa1', 0, '2026-05-03', '花', 1, 1)");
  std::vector<int64_t> sids;
  for (int i = 0; i < 12; ++i) {
    Json person = J(R"({"platform": "douyin", "first_seen": "2026-05-01", "last_seen": "2026-05-20"})");
    person["nick"] = "看客" + std::to_string(i);
    if (i % 3 == 0) person["days"] = J(R"({"2026-05-20": 1})");
    if (i % 4 == 0) person["gifts"] = J(R"([{"day": "2026-05-20", "gift": "糖", "n": 3, "yuan": 0.3}])");
    auto sid = write_seen(db(), std::nullopt, person);
    ASSERT_TRUE(sid) << sid.error();
    sids.push_back(*sid);
  }

  std::vector<std::string> fan_ids;
  auto fans = scan_fans(db(), [&](int64_t rowid, Json& fan) -> Status {
    const std::string id = fan["id"];
    fan_ids.push_back(id);
    EXPECT_EQ(scalar("SELECT rowid FROM fans WHERE id = '" + id + "'"), std::to_string(rowid));
    EXPECT_EQ(to_text(fan), to_text(read_back(id))) << id;
    return {};
  });
  ASSERT_TRUE(fans) << fans.error();
  EXPECT_EQ(fan_ids, (std::vector<std::string>{"bare", "f", "fa", "fa2", "fb", "粉丝"}));

  std::vector<int64_t> scanned;
  auto seen = scan_seen(db(), [&](int64_t sid, Json& person) -> Status {
    scanned.push_back(sid);
    auto one = read_seen(db(), sid);
    EXPECT_TRUE(one && *one);
    if (one && *one) {
      EXPECT_EQ(to_text(person), to_text(**one)) << sid;
    }
    return {};
  });
  ASSERT_TRUE(seen) << seen.error();
  std::sort(scanned.begin(), scanned.end());
  EXPECT_EQ(scanned, sids);

  // Without money: the same people in sid order, each as read_seen gives them less days and gifts.
  std::vector<int64_t> rows;
  auto bare_rows = scan_seen_rows(db(), [&](int64_t sid, Json& person) -> Status {
    rows.push_back(sid);
    Json want = **read_seen(db(), sid);
    want.erase("days");
    want.erase("gifts");
    EXPECT_EQ(to_text(person), to_text(want)) << sid;
    return {};
  });
  ASSERT_TRUE(bare_rows) << bare_rows.error();
  EXPECT_EQ(rows, sids);

  // The reader's refusals and the caller's own failure stop the scan with their texts.
  sql("UPDATE gifts SET n = 'many' WHERE owner = 'f:fb'");
  EXPECT_EQ(scan_fans(db(), [](int64_t, Json&) -> Status { return {}; }).error(),
            "数据库里 n 列的值类型不对（TEXT）");
  EXPECT_EQ(scan_seen(db(), [](int64_t, Json&) -> Status { return fail("停"); }).error(), "停");
}

// The scans that build on several threads: every person exactly once, as the one-thread scans give them, with
// more people than one batch of copies holds; the first failure in the scans' order wins, whichever thread
// meets which first.
TEST_F(Records, ParallelScansGiveWhatThePlainScansGive) {
  for (int i = 0; i < 300; ++i) {
    Json fan = new_fan_record("f" + std::to_string(1000 + (i * 7) % 300), "douyin", "n" + std::to_string(i),
                              "2026-05-01");
    fan["note"] = "备注 " + std::to_string(i);
    for (int d = 0; d < i % 5; ++d) fan["days"]["2026-05-0" + std::to_string(d + 1)] = 0.5 * d;
    if (i % 3 == 0) fan["gifts"] = J(R"([{"day": "2026-05-02", "gift": "花", "n": 2, "yuan": 0.2}])");
    ASSERT_TRUE(write_fan(db(), fan));
  }
  for (int i = 0; i < 90; ++i) {
    Json person = J(R"({"platform": "douyin", "first_seen": "2026-05-01", "last_seen": "2026-05-20"})");
    person["nick"] = "看客" + std::to_string(i);
    if (i % 2 == 0) person["days"] = J(R"({"2026-05-20": 1})");
    ASSERT_TRUE(write_seen(db(), std::nullopt, person));
  }
  using Texts = std::map<int64_t, std::string>;
  auto plain = [&](auto scan) {
    Texts out;
    EXPECT_TRUE(scan(db(), [&](int64_t key, Json& p) -> Status {
      out[key] = to_text(p);
      return {};
    }));
    return out;
  };
  auto parallel = [&](auto scan, size_t threads) {
    std::mutex m;
    Texts out;
    size_t calls = 0;
    EXPECT_TRUE(scan(db(), threads, [&](size_t worker, int64_t key, Json& p) -> Status {
      EXPECT_LT(worker, threads);
      std::lock_guard lock(m);
      ++calls;
      out[key] = to_text(p);
      return {};
    }));
    EXPECT_EQ(calls, out.size());
    return out;
  };
  const Texts fans = plain(scan_fans), seen = plain(scan_seen), rows = plain(scan_seen_rows);
  ASSERT_EQ(fans.size(), 300u);
  ASSERT_EQ(rows.size(), 90u);
  for (size_t threads : {size_t{1}, size_t{3}}) {
    EXPECT_EQ(parallel(scan_fans_parallel, threads), fans);
    EXPECT_EQ(parallel(scan_seen_parallel, threads), seen);
    EXPECT_EQ(parallel(scan_seen_rows_parallel, threads), rows);
  }

  // Two bad fans far apart (ids sort f1000 … f1299): the earlier one's text, every time.
  sql("UPDATE gifts SET n = 'many' WHERE owner = 'f:f1003'");
  sql("UPDATE days SET yuan = 'x' WHERE owner = 'f:f1290'");
  for (int run = 0; run < 5; ++run) {
    EXPECT_EQ(scan_fans_parallel(db(), 4, [](size_t, int64_t, Json&) -> Status { return {}; }).error(),
              "数据库里 n 列的值类型不对（TEXT）");
  }
  EXPECT_EQ(scan_seen_parallel(db(), 2, [](size_t, int64_t, Json&) -> Status { return fail("停"); }).error(), "停");
}
