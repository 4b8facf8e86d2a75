// The settings document, its view and settings.set; the rules configuration; the business day.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "qw-app/methods/settings.h"
#include "qw-core/date.h"
#include "qw-core/vault.h"

using namespace qw;
using namespace qw::app;
using qw::test::J;

namespace {

// Checks how settings are put together from several meta rows and how the values derived from them
// behave. Through ok and err a test sees the view that pages get, with the ai key masked; loaded
// reads the document beneath it with the key opened, and row shows the stored text, where the key
// is sealed. Comparing the three shows where sealing, masking and defaults apply. The plain TEST
// cases need no store: they feed JSON straight to business_day_at and rules_config_from. The last
// test ties the rules row to the context that a method receives.
class Settings : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    open();
  }
  Json loaded() {
    auto guard = lock_db(*state_);
    EXPECT_TRUE(guard);
    return guard ? load_settings(guard->get()) : Json();
  }
  std::string row(const std::string& key) { return scalar("SELECT value FROM meta WHERE key = '" + key + "'"); }
};

// Compared as exact text, so the order of the members counts as well as their values. There is no
// my_name: it appears once it has been set.
const char* kDefaultView =
    R"({"day_start_hour":5,"show_money":true,"chat_auto_file":true,)"
    R"("ai":{"provider":"","base_url":"","model":"","key":""},)"
    R"("danmu":{"platform":"douyin","room":"","yqt_mode":"auto","not_mine":[]},)"
    R"("ai_presets":[{"key":"deepseek","name":"DeepSeek","base_url":"https://api.deepseek.com/v1","model":"deepseek-chat"},)"
    R"({"key":"doubao","name":"豆包（火山方舟）","base_url":"https://ark.cn-beijing.volces.com/api/v3","model":""},)"
    R"({"key":"qwen","name":"通义千问","base_url":"https://dashscope.aliyuncs.com/compatible-mode/v1","model":"qwen-plus"}]})";

}  // namespace

TEST_F(Settings, DefaultsOnAnEmptyStore) {
  EXPECT_EQ(to_text(ok("settings.get")), kDefaultView);
  // Reading must not write: the row is still absent after settings.get, and the first settings.set
  // creates it.
  EXPECT_EQ(row("settings"), "(no row)");
  // settings.set with no arguments writes the loaded document and answers the view.
  EXPECT_EQ(to_text(ok("settings.set")), kDefaultView);
  EXPECT_TRUE(row("settings").starts_with(R"({"day_start_hour":5,"show_money":true,"chat_auto_file":true,"ai":{)"));
}

TEST_F(Settings, DayStartHour) {
  EXPECT_EQ(ok("settings.set", J(R"({"day_start_hour":12})"))["day_start_hour"], 12);
  EXPECT_EQ(row("day_start_hour"), "12");
  // Both ends of 0 to 12 are allowed, and the value must be a JSON integer: 12.0 is refused
  // although it equals 12. The refusals leave the stored 12 alone, as the last check shows.
  for (const char* bad : {"13", "-1", "5.5", "\"5\"", "12.0", "null"}) {
    EXPECT_EQ(err("settings.set", Json{{"day_start_hour", J(bad)}}), "一天从几点开始：0~12") << bad;
  }
  EXPECT_EQ(ok("settings.get")["day_start_hour"], 12);
}

// Unlike sessions.manual, a failing call keeps what it wrote before the failure. show_money comes
// first and stays false in its own row; the settings document is written after the arguments, so
// the bad hour leaves it without a row.
TEST_F(Settings, WritesInArgumentOrderAndStopsAtTheFirstFailure) {
  EXPECT_EQ(err("settings.set", J(R"({"show_money":false,"day_start_hour":13})")), "一天从几点开始：0~12");
  Json view = ok("settings.get");
  EXPECT_EQ(view["show_money"], false);
  EXPECT_EQ(view["day_start_hour"], 5);
  EXPECT_EQ(row("show_money"), "false");
  EXPECT_EQ(row("settings"), "(no row)");
}

TEST_F(Settings, MembersOfTheDocument) {
  // Unsuitable values here are not errors: the unknown mode comes back as auto and the non-boolean
  // chat_auto_file stays true, while the room in the same call is taken. The danmu members that
  // were not sent keep their values.
  Json view = ok("settings.set", J(R"({"danmu":{"yqt_mode":"never","room":"123"},"chat_auto_file":"no"})"));
  EXPECT_EQ(to_text(view["danmu"]), R"({"platform":"douyin","room":"123","yqt_mode":"auto","not_mine":[]})");
  EXPECT_EQ(view["chat_auto_file"], true);
  EXPECT_EQ(ok("settings.set", J(R"({"danmu":{"yqt_mode":"ask"},"chat_auto_file":false})"))["danmu"]["yqt_mode"],
            "ask");
  EXPECT_EQ(ok("settings.get")["chat_auto_file"], false);

  // The replace swaps three of the forty letters for one character, leaving 38 characters between
  // the blanks. Trimming also has to remove the wide space U+3000.
  std::string forty = "  " + std::string(40, 'a') + "\u3000 ";
  forty.replace(2, 3, "青");  // a three-byte character first
  Json named = ok("settings.set", Json{{"my_name", forty}});
  // The limit is 32 characters, not bytes: one wide character plus 31 letters. A cut at 32 bytes
  // would leave just 29 letters.
  EXPECT_EQ(named["my_name"], "青" + std::string(31, 'a'));
  Json numbered = ok("settings.set", J(R"({"my_name":7})"));
  // A name that is not a string becomes empty instead of failing the call, and the member stays in
  // the view.
  EXPECT_EQ(numbered["my_name"], "");
  std::vector<std::string> keys;
  for (auto it = numbered.begin(); it != numbered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"day_start_hour", "show_money", "chat_auto_file", "ai", "danmu",
                                            "my_name", "ai_presets"}));
}

TEST_F(Settings, StoredDocumentReplacesMembersWhole) {
  sql(R"(INSERT INTO meta (key, value) VALUES ('settings', '{"danmu":{"room":"9"},"extra":1,"day_start_hour":7}'),
         ('day_start_hour', '3'), ('show_money', '"yes"'))");
  Json view = ok("settings.get");
  // Loading replaces a member whole, so the defaults for platform, yqt_mode and not_mine are gone;
  // settings.set, by contrast, merges into danmu member by member.
  EXPECT_EQ(to_text(view["danmu"]), R"({"room":"9"})");
  EXPECT_EQ(view["day_start_hour"], 3);  // its own row wins
  // Type checks belong to settings.set; a stored show_money of another type passes through as it
  // is.
  EXPECT_EQ(view["show_money"], "yes");
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"day_start_hour", "show_money", "chat_auto_file", "ai", "danmu",
                                            "extra", "ai_presets"}));
  // A stored danmu that is not an object is merged into as an empty one.
  sql(R"(UPDATE meta SET value = '{"danmu":"x","ai":"sk-plain"}' WHERE key = 'settings')");
  // An ai member that is not an object gives way to the empty default, so its stray text never
  // reaches the view.
  EXPECT_EQ(to_text(ok("settings.get")["ai"]), R"({"provider":"","base_url":"","model":"","key":""})");
  EXPECT_EQ(to_text(ok("settings.set", J(R"({"danmu":{"room":"1"}})"))["danmu"]), R"({"room":"1"})");
  // Unreadable rows count as absent.
  sql("UPDATE meta SET value = 'not json' WHERE key = 'settings'; UPDATE meta SET value = '' WHERE key = 'show_money'");
  EXPECT_EQ(ok("settings.get")["show_money"], true);
}

TEST_F(Settings, TheAiKeyIsSealedAndMasked) {
  Json ai = J(R"({"provider":"","base_url":"http://127.0.0.1:9/v1","model":"m","key":"sk-1"})");
  Json view = ok("settings.set", Json{{"ai", ai}});
  EXPECT_EQ(view["ai"]["key"], "******");
  EXPECT_EQ(view["ai"]["base_url"], "http://127.0.0.1:9/v1");
  // Three sides of one key: the view shows the mask, the row holds the "enc:" form, and
  // load_settings gives back the plain text.
  std::string stored = row("settings");
  EXPECT_EQ(stored.find("sk-1"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("key":"enc:)"), std::string::npos) << stored;
  EXPECT_EQ(loaded()["ai"]["key"], "sk-1");

  // A page that saves the form sends the mask back, and that must mean "keep the stored key";
  // taken literally, it would overwrite the real key with asterisks.
  ai["key"] = "******";
  EXPECT_EQ(ok("settings.set", Json{{"ai", ai}})["ai"]["key"], "******");
  EXPECT_EQ(loaded()["ai"]["key"], "sk-1");

  // An empty key, unlike the mask, deletes the stored one.
  ai["key"] = "";
  EXPECT_EQ(ok("settings.set", Json{{"ai", ai}})["ai"]["key"], "");
  EXPECT_EQ(loaded()["ai"]["key"], "");

  // A plain key written before sealing still reads; a value that is not an object or null is passed over.
  sql(R"(UPDATE meta SET value = '{"ai":{"key":"sk-old","model":"m"}}' WHERE key = 'settings')");
  EXPECT_EQ(loaded()["ai"]["key"], "sk-old");
  // The ai argument is ignored, but the document is still written, and that write seals the old
  // plain key.
  EXPECT_EQ(ok("settings.set", J(R"({"ai":"x"})"))["ai"]["key"], "******");
  EXPECT_NE(row("settings").find("enc:"), std::string::npos);
}

TEST_F(Settings, MaskedKeyWithoutAStoredKey) {
  Json view = ok("settings.set", J(R"({"ai":{"base_url":"b","model":"m","key":"******"}})"));
  EXPECT_EQ(view["ai"]["key"], "");
  // With no stored key to keep, the mask is not stored as a key: the loaded member is null, which
  // the view shows as an empty string.
  EXPECT_TRUE(loaded()["ai"]["key"].is_null());
  // A key sealed on another computer reads as empty.
  sql(R"(UPDATE meta SET value = '{"ai":{"key":"enc:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}}' WHERE key = 'settings')");
  EXPECT_EQ(loaded()["ai"]["key"], "");
  EXPECT_EQ(ok("settings.get")["ai"]["key"], "");
}

// The day is the date in UTC+8 after moving the clock back by the start hour. 1779224400 is 05:00
// on May 20 there; less the default 5 hours it is midnight, the first second of that day, and one
// second earlier still counts as May 19. An hour of 20 works here although settings.set stops at
// 12.
TEST(BusinessDay, Table) {
  struct Case {
    const char* settings;
    double now;
    const char* day;
  } cases[] = {
      {"{}", 1779224399, "2026-05-19"},                         // 20:59:59 UTC
      {"{}", 1779224400, "2026-05-20"},                         // 21:00:00 UTC = 05:00 in UTC+8
      {R"({"day_start_hour":20})", 1779278399, "2026-05-19"},   // 2026-05-20 11:59:59 UTC
      {R"({"day_start_hour":20})", 1779278400, "2026-05-20"},   // 12:00:00 UTC = 20:00 in UTC+8
      {R"({"day_start_hour":0})", 1779206400, "2026-05-20"},  // midnight in UTC+8
      {R"({"day_start_hour":0})", 1779206399, "2026-05-19"},
      {R"({"day_start_hour":5.5})", 1779224400, "2026-05-20"},  // not an integer: 5
      {R"({"day_start_hour":"20"})", 1779224400, "2026-05-20"},
      {R"({"day_start_hour":18446744073709551615})", 1779224400, "2026-05-20"},
      {R"({"day_start_hour":9223372036854775807})", 1779224400, "2026-05-20"},  // out of range: 5
      {R"({"day_start_hour":-9223372036854775808})", 1779224400, "2026-05-20"},
      {R"({"day_start_hour":12})", 0, "1969-12-31"},
      {"{}", 1e300, "1970-01-01"},   // a date beyond four-digit years does not read back
      {"{}", -1e300, "1970-01-01"},
      {"{}", std::nan(""), "1970-01-01"},
  };
  for (const Case& c : cases) {
    int64_t day = business_day_at(J(c.settings), c.now);
    EXPECT_EQ(core::format_day(day), c.day) << c.settings << " at " << c.now;
  }
  // A negative hour starts the day the evening before: -4 is 20:00 in UTC+8.
  EXPECT_EQ(core::format_day(business_day_at(J(R"({"day_start_hour":-4})"), 1779206400 - 4 * 3600)), "2026-05-20");
  EXPECT_EQ(core::format_day(business_day_at(J(R"({"day_start_hour":-4})"), 1779206399 - 4 * 3600)), "2026-05-19");
}

TEST(RulesConfigRow, Members) {
  // Fractions are cut, 7.9 to 7, and a threshold of the wrong type keeps its default, so the "x"
  // for S leaves 5000.
  auto c = rules_config_from(J(R"({"warn_days":{"A":7.9},"tier_yuan":{"S":"x"}})"));
  core::RulesConfig d;
  EXPECT_EQ(c.warn_days.a, 7);
  EXPECT_EQ(c.tier_yuan.s, 5000);
  EXPECT_EQ(c.warn_days.c, d.warn_days.c);
  EXPECT_EQ(c.revisit_days.s, d.revisit_days.s);
  EXPECT_EQ(c.regular_sessions, 3);
  EXPECT_EQ(c.big_gift_yuan, 10);

  // Whole-number rules clamp to the int64 range, since casting 1e300 directly would be undefined
  // behaviour. Cutting goes towards zero, -4.9 to -4 and not -5, while the yuan tiers keep their
  // fractions.
  auto big = rules_config_from(J(R"({"regular_sessions":1e300,"revisit_days":{"C":-4.9,"S":-1e300},
      "tier_yuan":{"A":12.5,"B":7},"big_gift_yuan":20})"));
  EXPECT_EQ(big.regular_sessions, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(big.revisit_days.c, -4);
  EXPECT_EQ(big.revisit_days.s, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(big.tier_yuan.a, 12.5);
  EXPECT_EQ(big.tier_yuan.b, 7);
  EXPECT_EQ(big.big_gift_yuan, 20);

  // A document or group of the wrong shape counts as empty, and the defaults apply.
  for (const char* doc : {"[]", "null", R"({"warn_days":[1,2]})"}) {
    auto r = rules_config_from(J(doc));
    EXPECT_EQ(r.warn_days.s, 3) << doc;
    EXPECT_EQ(r.tier_yuan.b, 100) << doc;
  }
}

TEST_F(Settings, RulesRowReachesEveryMethod) {
  // The row is written after the store was opened, so the method sees 9 only if the rules are read
  // for each call and not once at opening.
  sql(R"(INSERT INTO meta (key, value) VALUES ('rules', '{"warn_days":{"S":9}}'))");
  auto seen = run_local_method(state_, "test.rules", Json::object(), [](MethodContext& ctx) -> CallResult {
    return Json{{"S", ctx.rules.warn_days.s}, {"today", ctx.today}};
  });
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ((*seen)["S"], 9);
  // Text that does not parse must not stop methods from running: the next call gets the default of
  // 3.
  sql("UPDATE meta SET value = 'garbage' WHERE key = 'rules'");
  auto defaults = run_local_method(state_, "test.rules", Json::object(),
                                   [](MethodContext& ctx) -> CallResult { return Json(ctx.rules.warn_days.s); });
  EXPECT_EQ(defaults.value_or(Json()), 3);
}
