// The synchronisation with the phone companion through cloud.sync, against the fake maker's server: what
// each request carries (the whole record or `same`, the acknowledgements), the resend and the follow-up,
// the usage counts, one run at a time, and each kind of phone edit applied to the record.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "app/fake_server.h"
#include "qw-app/methods/settings.h"
#include "qw-app/server/sync.h"
#include "qw-core/date.h"
#include "qw-core/export.h"
#include "qw-core/records.h"
#include "qw-core/vault.h"

using namespace qw;
using qw::test::FakeServer;
using qw::test::J;

namespace {

constexpr int64_t kT = 20593;  // 2026-05-20

std::string day(int64_t offset) { return core::format_day(kT + offset); }

// The member names of an object, joined by ','.
std::string keys(const Json& obj) {
  std::string out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out += (out.empty() ? "" : ",") + it.key();
  return out;
}

class Sync : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    set_noon_of(kT);
    open(test::online_options(options(), fake_));
  }

  void put_fan(const std::string& id, const std::string& nick, const Json& members = Json::object()) {
    Json rec = core::new_fan_record(id, "douyin", nick, day(-100));
    for (auto it = members.begin(); it != members.end(); ++it) rec[it.key()] = it.value();
    AppTest::put_fan(rec);
  }
  // The next /sync replies with `body`.
  void reply(const std::string& body, int status = 200) { fake_.then("/sync", {status, body}); }
  // One cloud.sync after which the phone's `actions` are applied; its result.
  Json sync_with(const Json& actions) {
    reply(to_text(Json{{"actions", actions}}));
    return ok("cloud.sync");
  }
  std::vector<Json> posts() {
    std::vector<Json> out;
    for (const auto& s : fake_.seen("/sync")) out.push_back(J(s.body));
    return out;
  }
  Json last_post() {
    auto all = posts();
    return all.empty() ? Json() : all.back();
  }
  std::string meta(const std::string& key) {
    return scalar("SELECT COALESCE((SELECT value FROM meta WHERE key = '" + key + "'), '(absent)')");
  }

  FakeServer fake_;
};

const char* kNothing = R"({"ok":true,"actions":0,"phone":{"contact":0,"edit":0,"new":0,"today":0},"advice":0})";

}  // namespace

TEST_F(Sync, WholeRecordFirstThenSame) {
  put_fan("f1", "小红");
  EXPECT_EQ(to_text(ok("cloud.sync")), kNothing);
  Json first = last_post();
  EXPECT_EQ(keys(first), "usage,anchor_name,app_version,applied,export,today,mid");
  EXPECT_EQ(keys(first["usage"]), "homework_done_30d,done_by_occasion,edits,clicks");
  EXPECT_TRUE(first["anchor_name"].is_null());
  EXPECT_EQ(first["app_version"], "0.1.4");
  EXPECT_EQ(first["applied"], J("[]"));
  EXPECT_EQ(first["mid"], state_->net->mid);
  EXPECT_EQ(first["export"]["format"], "wutong-export");
  const Json& fan = first["export"]["fans"][0];
  auto last = --fan.end();
  EXPECT_EQ(last.key(), "snapshot");
  EXPECT_EQ(to_text(last.value()), R"({"tier":"C","stage":"刚认识","total_yuan":0.0})");
  EXPECT_EQ(first["today"]["today"], day(0));

  EXPECT_EQ(to_text(ok("cloud.sync")), kNothing);
  Json second = last_post();
  EXPECT_EQ(keys(second), "usage,anchor_name,app_version,applied,same,mid");
  EXPECT_EQ(second["same"], true);

  // The money tier alone moving changes the record sent.
  put_fan("f1", "小红", {{"manual_yuan", 6000.0}});
  ok("cloud.sync");
  EXPECT_EQ(last_post()["export"]["fans"][0]["snapshot"]["tier"], "B");
}

TEST_F(Sync, FailedRequestAcceptsNothing) {
  put_fan("f1", "小红");
  reply(R"({"error":"x"})", 500);
  EXPECT_EQ(err("cloud.sync"), "x");
  ok("cloud.sync");
  EXPECT_TRUE(last_post().contains("export"));

  // A transport failure is not a request for the whole record.
  fake_.stop();
  EXPECT_EQ(err("cloud.sync"), "连不上服务器");
}

TEST_F(Sync, OneResendWhenTheServerAsksForTheWholeRecord) {
  ok("cloud.sync");
  reply(R"({"error":"请整份同步"})", 409);
  EXPECT_EQ(to_text(ok("cloud.sync")), kNothing);
  auto all = posts();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1]["same"], true);
  EXPECT_TRUE(all[2].contains("export"));

  reply(R"({"error":"请整份同步"})", 409);
  reply(R"({"error":"还是要整份同步"})", 409);
  EXPECT_EQ(err("cloud.sync"), "还是要整份同步");
  EXPECT_EQ(posts().size(), 5u);
  EXPECT_EQ(meta("sync_digest"), "");
}

TEST_F(Sync, AcknowledgementsAndAdvice) {
  Json r = sync_with(J(R"([{"id":"a"},{"id":"b","kind":"zzz"}])"));
  EXPECT_EQ(r["actions"], 2);
  EXPECT_EQ(posts().size(), 1u);  // nothing was applied: no follow-up
  EXPECT_EQ(meta("advice"), "null");
  EXPECT_TRUE(ok("advice.list")["items"].is_null());

  reply(R"({"error":"x"})", 500);
  err("cloud.sync");
  EXPECT_EQ(last_post()["applied"], J(R"(["a","b"])"));
  reply(R"({"advice":[{"id":1,"title":"t"},{"id":2}],"actions":{}})");
  EXPECT_EQ(ok("cloud.sync")["advice"], 2);
  EXPECT_EQ(last_post()["applied"], J(R"(["a","b"])"));
  EXPECT_EQ(ok("advice.list")["items"], J(R"([{"id":1,"title":"t"},{"id":2}])"));
  ok("cloud.sync");
  EXPECT_EQ(last_post()["applied"], J("[]"));
  EXPECT_FALSE(meta("synced_at").empty());
}

TEST_F(Sync, PhoneEditsAreFollowedByOneMoreRun) {
  reply(R"({"actions":[{"id":17,"kind":"fan_new","platform":"douyin","nick":"小明","patch":{"call":"明哥"}},)"
        R"({"id":18,"kind":"fan_patch","fan_id":"new17","patch":{"note":"爱唱歌"}}]})");
  // The follow-up's reply brings more edits; they are applied, but no third run follows.
  reply(R"({"actions":[{"id":19,"kind":"fan_patch","fan_id":"new17","patch":{"song":"晴天"}}]})");
  EXPECT_EQ(to_text(ok("cloud.sync")),
            R"({"ok":true,"actions":2,"phone":{"contact":0,"edit":1,"new":1,"today":0},"advice":0})");
  auto all = posts();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["applied"], J("[17,18]"));
  ASSERT_EQ(all[1]["export"]["fans"].size(), 1u);
  const Json& fan = all[1]["export"]["fans"][0];
  EXPECT_EQ(fan["call"], "明哥");
  EXPECT_EQ(fan["note"], "爱唱歌");
  EXPECT_EQ(read_fan(fan["id"].get<std::string>())["song"], "晴天");
  ok("cloud.sync");
  EXPECT_EQ(last_post()["applied"], J("[19]"));
}

TEST_F(Sync, UsageCountsAndMoney) {
  put_fan("f1", "小红", {{"auto_yuan", 0.125}});
  sql("INSERT INTO contact_log (day, fan_id, how, item) VALUES ('" + day(0) + "', 'f1', '私信', 'x:1'), ('" +
      day(0) + "', 'f1', '私信', 'x:2'), ('" + day(-2) + "', 'f1', '私信', 'x'), ('" + day(-30) +
      "', 'f1', '私信', NULL), ('" + day(-31) + "', 'f1', '私信', 'x')");
  sql("INSERT INTO script_edits (fan_id, occasion, text, day) VALUES ('f1', 'birthday', '" +
      core::seal_text("生日快乐呀") + "', '" + day(-1) + "'), ('f2', 'revisit', 'enc:" +
      std::string(60, 'A') + "', '" + day(0) + "')");
  ok("usage.click", J(R"({"name":"copy"})"));
  ok("cloud.sync");
  Json usage = last_post()["usage"];
  EXPECT_EQ(usage["homework_done_30d"], 4);
  EXPECT_EQ(to_text(usage["done_by_occasion"]), R"({"":1,"x":3})");
  EXPECT_EQ(to_text(usage["edits"]), R"([{"occasion":"birthday","text":"生日快乐呀"}])");
  EXPECT_EQ(to_text(usage["clicks"]), R"({"copy":1})");
  EXPECT_EQ(last_post()["export"]["fans"][0]["snapshot"]["total_yuan"], 0.13);

  ok("settings.set", J(R"({"my_name":"阿青"})"));
  ok("cloud.sync");
  EXPECT_EQ(last_post()["anchor_name"], "阿青");
}

TEST_F(Sync, OneRunAtATime) {
  fake_.then("/sync", {200, "{}", 600});
  std::thread other([this] { (void)app::cloud_sync(*state_, false); });
  ASSERT_TRUE(fake_.wait_for("/sync", 1));
  auto mine = app::cloud_sync(*state_, false);
  other.join();
  ASSERT_TRUE(mine) << mine.error();
  auto seen = fake_.seen("/sync");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_GE(seen[1].at - seen[0].at, std::chrono::milliseconds(550));
  // The second run saw the first one's accepted record.
  EXPECT_EQ(J(seen[1].body)["same"], true);
}

TEST_F(Sync, PhoneContactDays) {
  put_fan("f1", "a");
  put_fan("f2", "b", {{"last_contact", day(-5)}});
  const char* others[] = {"f3", "f4", "f5", "f6"};
  for (const char* id : others) put_fan(id, id);
  Json actions = J(R"([{"id":1,"kind":"contact","fan_id":"f1","day":")" + day(-30) + R"("},)"
                   R"({"id":2,"kind":"contact","fan_id":"f2","day":")" + day(-30) + R"(","how":""},)"
                   R"({"id":3,"kind":"contact","fan_id":"f3","day":")" + day(-60) + R"("},)"
                   R"({"id":4,"kind":"contact","fan_id":"f4","day":")" + day(0) + R"(","how":"电话"},)"
                   R"({"id":5,"kind":"contact","fan_id":"f5","day":")" + day(1) + R"("},)"
                   R"({"id":6,"kind":"contact","fan_id":"f6","day":"bad"},)"
                   R"({"id":7,"kind":"contact","fan_id":"nobody"}])");
  EXPECT_EQ(sync_with(actions)["phone"]["contact"], 6);
  auto row = [&](const std::string& id) {
    return scalar("SELECT day || ',' || how || ',' || item FROM contact_log WHERE fan_id = '" + id + "'");
  };
  EXPECT_EQ(row("f1"), day(-30) + ",私信,手机记的");
  EXPECT_EQ(read_fan("f1")["last_contact"], day(-30));
  EXPECT_EQ(row("f2"), day(-30) + ",私信,手机记的");
  EXPECT_EQ(read_fan("f2")["last_contact"], day(-5));
  EXPECT_EQ(row("f3"), day(0) + ",私信,手机记的");
  EXPECT_EQ(row("f4"), day(0) + ",电话,手机记的");
  EXPECT_EQ(row("f5"), day(0) + ",私信,手机记的");
  EXPECT_EQ(row("f6"), day(0) + ",私信,手机记的");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contact_log"), "6");
}

TEST_F(Sync, IgnoredEditsKeepTheAcceptedRecord) {
  put_fan("f1", "a");
  ok("cloud.sync");
  EXPECT_EQ(to_text(sync_with(J(R"([{"kind":"zzz"},{"id":5,"kind":"done","fan_id":"nobody","key":"k"},7])"))),
            R"({"ok":true,"actions":3,"phone":{"contact":0,"edit":0,"new":0,"today":0},"advice":0})");
  EXPECT_EQ(posts().size(), 2u);
  ok("cloud.sync");
  EXPECT_EQ(last_post()["applied"], J("[null,5,null]"));
  EXPECT_EQ(last_post()["same"], true);
  EXPECT_EQ(meta("phone_new_ids"), "{}");
}

TEST_F(Sync, NewFanFillsOnlyWhatIsEmpty) {
  put_fan("f1", core::normalize_nick("小 明"),
          {{"call", "老明"}, {"note", ""}, {"extra", Json{{"manual_month", 300}, {"manual_month_day", day(-3)}}}});
  Json action = {{"id", 9},
                 {"kind", "fan_new"},
                 {"platform", "douyin"},
                 {"nick", "小\u200b  明"},
                 {"patch", Json{{"call", "x"}, {"note", "n"}, {"manual_month", 500}, {"manual_month_day", day(0)}}}};
  EXPECT_EQ(sync_with(Json::array({action}))["phone"]["new"], 1);
  Json fan = read_fan("f1");
  EXPECT_EQ(fan["call"], "老明");
  EXPECT_EQ(fan["note"], "n");
  EXPECT_EQ(fan["extra"]["manual_month"], 300);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM fans"), "1");
  EXPECT_EQ(meta("phone_new_ids"), R"({"new9":"f1"})");
}

TEST_F(Sync, NewFanIgnoredFiledOrSeenFiled) {
  auto seen = [](const std::string& nick) {
    return Json{{"platform", "douyin"}, {"nick", nick}, {"sessions", 3}, {"auto_yuan", 5.0},
                {"days", Json{{day(-2), 5.0}}},
                {"gifts", J(R"([{"day":")" + day(-2) + R"(","gift":"花","n":1,"yuan":5.0}])")}};
  };
  put_seen(seen("阿花"));
  put_seen(seen("阿草"));
  Json r = sync_with(J(R"([{"id":1,"kind":"fan_new","platform":"Douyin","nick":"甲"},)"
                       R"({"id":2,"kind":"fan_new","platform":"douyin","nick":" \u200b "},)"
                       R"({"id":3,"kind":"fan_new","platform":"douyin","nick":"阿花","patch":{"call":"花姐"}},)"
                       R"({"id":4,"kind":"seen_file","platform":"douyin","nick":"阿草","call":"  "},)"
                       R"({"id":5,"kind":"seen_file","platform":"douyin","nick":"没见过"}])"));
  EXPECT_EQ(r["actions"], 5);
  EXPECT_EQ(r["phone"]["new"], 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM seen"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM fans"), "2");
  const std::string flower = scalar("SELECT id FROM fans WHERE nick = '阿花'");
  Json fan = read_fan(flower);
  EXPECT_EQ(fan["call"], "花姐");
  EXPECT_EQ(fan["days"], (Json{{day(-2), 5.0}}));
  EXPECT_EQ(fan["gifts"].size(), 1u);
  EXPECT_EQ(read_fan(scalar("SELECT id FROM fans WHERE nick = '阿草'"))["call"], "");
  EXPECT_EQ(meta("phone_new_ids"), R"({"new3":")" + flower + R"("})");
}

TEST_F(Sync, SnoozeAndFanPatch) {
  put_fan("f1", "a", {{"first_known", "2026-01-02"}});
  Json r = sync_with(J(R"([{"id":1,"kind":"snooze","fan_id":"f1","key":"a:1","days":0},)"
                       R"({"id":2,"kind":"snooze","fan_id":"f1","key":"b","days":2.5},)"
                       R"({"id":3,"kind":"snooze","fan_id":"f1","key":"c"},)"
                       R"({"id":4,"kind":"fan_patch","fan_id":"f1","patch":{"note":"ok","first_known":"20260520"}},)"
                       R"({"id":5,"kind":"fan_patch","fan_id":"f1","patch":"note"}])"));
  EXPECT_EQ(r["phone"]["today"], 3);
  EXPECT_EQ(r["phone"]["edit"], 1);
  Json fan = read_fan("f1");
  EXPECT_EQ(fan["snooze"], (Json{{"a", day(1)}, {"b", day(3)}, {"c", day(3)}}));
  EXPECT_EQ(fan["note"], "ok");
  EXPECT_EQ(fan["first_known"], "2026-01-02");
}

// The snapshot is written as text from the scans: the same bytes as the whole snapshot value's text, its
// lists' texts for the digest, and the body posted carries exactly that text.
TEST_F(Sync, SnapshotTextIsTheWholeSnapshotsText) {
  for (int i = 0; i < 150; ++i) {
    Json days = Json::object();
    for (int d = 0; d < i % 7; ++d) days[day(-3 * d - i % 5)] = 1.5 * d + 0.01 * i;
    Json gifts = Json::array();
    for (int g = 0; g < i % 4; ++g) gifts.push_back(J(R"({"day":")" + day(-g) + R"(","gift":"小心心","n":)" +
                                                      std::to_string(g + 1) + R"(,"yuan":0.1})"));
    put_fan("f" + std::to_string(1000 + (i * 37) % 150), "粉丝" + std::to_string(i),
            {{"days", days}, {"gifts", gifts}, {"note", "备注\"" + std::to_string(i)}, {"manual_yuan", 40.0 * i}});
  }
  for (int i = 0; i < 12; ++i) {
    put_seen(J(R"({"platform":"douyin","nick":"路人)" + std::to_string(i) + R"(","days":{")" + day(-i) +
               R"(":2.5},"gifts":[]})"));
  }
  sql("INSERT INTO sessions (src_id, platform, start, \"end\", logged_in, minutes, givers, chatters, actions, extra) "
      "VALUES ('s1', 'douyin', 100, 200, 'true', '[]', '[]', '[]', '[]', '{}')");
  {
    auto guard = app::lock_db(*state_);
    ASSERT_TRUE(guard) << guard.error();
    core::Db& db = guard->get();
    const core::RulesConfig rules = app::load_rules_config(db);
    auto text = app::build_sync_snapshot_text(db, rules, kT);
    ASSERT_TRUE(text) << text.error();
    auto whole = app::build_sync_snapshot(db, rules, kT);
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_EQ((*whole)["fans"].size(), 150u);
    ASSERT_EQ((*whole)["seen"].size(), 12u);
    EXPECT_TRUE(core::render_compact_export(db, 0, [](Json&) {}));  // the scans' way, not the whole value's
    EXPECT_EQ(text->text, to_text(*whole));
    EXPECT_EQ(text->part(text->fans), to_text((*whole)["fans"]));
    EXPECT_EQ(text->part(text->seen), to_text((*whole)["seen"]));
    EXPECT_EQ(text->part(text->sessions), to_text((*whole)["sessions"]));
  }
  ok("cloud.sync");
  const auto sent = fake_.seen("/sync");
  ASSERT_FALSE(sent.empty());
  const Json body = J(sent.back().body);
  EXPECT_EQ(keys(body), "usage,anchor_name,app_version,applied,export,today,mid");
  EXPECT_EQ(sent.back().body, to_text(body));  // compact, as the whole value's text was
  EXPECT_EQ(body["export"]["fans"].size(), 150u);
}
