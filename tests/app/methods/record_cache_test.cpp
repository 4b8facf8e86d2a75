// The lists kept between calls in the application state: a long-running state answers fans.list (every
// order and filter), fans.get and today.list with the same bytes as a state that reads the whole record
// afresh, after its own writes, after another connection's write, across a business-day change and after a
// change of the rules.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "qw-core/date.h"
#include "qw-core/export.h"
#include "qw-core/apply_session.h"
#include "qw-core/records.h"

using namespace qw;
using qw::test::J;

namespace {

class RecordCacheTest : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    day_ = *core::parse_day("2026-05-20");
    set_noon_of(day_);
    open();
    ok("templates.load", J(R"({"items":[
      {"id":"t1","occasion":"churn_warn","script":"{call}，最近忙吗？"},
      {"id":"t2","occasion":"churn_warn","script":"{call}，好久不见。"},
      {"id":"t3","occasion":"churn_lost","script":"{call}，还记得我吗？"},
      {"id":"t4","occasion":"revisit","channel":"直播里说","script":"{call}来啦"},
      {"id":"t5","occasion":"daily_care","script":"{call}，今天怎么样？"},
      {"id":"t6","occasion":"new_regular","script":"{call}，常来呀"},
      {"id":"t7","occasion":"new_regular","script":"{call}，欢迎"}]})"));
    for (int i = 0; i < 60; ++i) put_fan(make_fan(i));
    for (int i = 0; i < 8; ++i) {
      put_seen(Json{{"platform", "douyin"}, {"nick", "路人" + std::to_string(i)}, {"sessions", 1 + i % 5},
                    {"last_seen", core::format_day(day_ - i)}, {"days", Json::object()}, {"gifts", Json::array()}});
    }
  }

  // A fan of many kinds: regulars, big spenders, people staying away, birthdays and milestones near.
  Json make_fan(int i) {
    const std::string id = "f" + std::to_string(1000 + i);
    Json fan = core::new_fan_record(id, i % 3 == 0 ? "bili" : "douyin", "粉丝" + std::to_string(i),
                                    core::format_day(day_ - 300));
    Json days = Json::object();
    Json gifts = Json::array();
    const int visits = 1 + (i * 7) % 40;
    const int gap = 1 + i % 6;
    const int away = (i * 5) % 50;
    double total = 0;
    for (int v = visits - 1; v >= 0; --v) {
      const std::string d = core::format_day(day_ - away - v * gap);
      const double yuan = (i % 4 == 0) ? 30.0 * (v % 5) + (i % 7) * 40 : (v % 3 == 0 ? 1.5 : 0);
      days[d] = yuan;
      total += yuan;
      if (yuan > 0) gifts.push_back(Json{{"day", d}, {"gift", v % 2 ? "小心心" : "火箭"}, {"n", 1 + v % 3}, {"yuan", yuan}});
    }
    fan["days"] = std::move(days);
    fan["gifts"] = std::move(gifts);
    fan["sessions"] = visits;
    fan["auto_yuan"] = total;
    fan["first_seen"] = core::format_day(day_ - away - (visits - 1) * gap);
    fan["last_seen"] = core::format_day(day_ - away);
    fan["birthday"] = core::format_day(day_ + i % 9).substr(5);
    if (i % 5 == 0) fan["first_known"] = core::format_day(day_ - 100 + i % 3);
    if (i % 2 == 0) fan["call"] = "阿" + std::to_string(i);
    fan["tags"] = i % 3 == 0 ? Json::array({"钓鱼", "唱歌"}) : Json::array({"聊天"});
    fan["note"] = "第 " + std::to_string(i) + " 位";
    // Texts the row writer must escape: quotes, a backslash, control bytes, a character outside the BMP.
    if (i == 7) fan["note"] = "引号\"反斜杠\\ 控制\x01\x1f 表情😀";
    if (i % 11 == 0) fan["kind"] = "默默陪";
    if (i % 13 == 0) fan["manual_yuan"] = 6000.0;
    return fan;
  }

  // Every reply the comparison covers, as the texts the pages get.
  std::vector<std::string> replies(const std::shared_ptr<app::AppState>& state) {
    std::vector<std::string> out;
    auto text = [&](std::string_view method, const Json& args) {
      auto r = app::dispatch_call_text(state, method, args);
      out.push_back(std::string(method) + " " + to_text(args) + " -> " + (r ? *r : "error: " + r.error()));
    };
    const Json filters[] = {Json::object(),        Json{{"q", "钓鱼"}},         Json{{"q", "  阿1 "}},
                            Json{{"tier", "S"}},   Json{{"tier", "C"}},         Json{{"risk", "warning"}},
                            Json{{"risk", "lost"}}, Json{{"platform", "bili"}}, Json{{"q", "聊天"}, {"tier", "B"}},
                            Json{{"risk", "normal"}}, Json{{"tier", "X"}},     Json{{"platform", "kuaishou"}},
                            Json{{"q", "控制"}}};
    for (const char* sort : {"", "recent", "cold", "total", "tier"}) {
      for (Json args : filters) {
        args["sort"] = sort;
        text("fans.list", args);
      }
    }
    for (uint64_t limit : {uint64_t{20}, uint64_t{3}, uint64_t{500}}) text("today.list", Json{{"limit", limit}});
    auto list = app::dispatch_call(state, "fans.list", Json::object());
    if (list) {
      for (const Json& row : (*list)["rows"]) text("fans.get", Json{{"id", row["id"]}});
    }
    return out;
  }

  // The long-running state against a state opened now on the same store that keeps nothing between calls.
  void expect_same_as_fresh(const std::string& when) {
    auto fresh = app::open_app_state(db_path(), options());
    ASSERT_TRUE(fresh) << fresh.error();
    (*fresh)->records.reset();
    const std::vector<std::string> want = replies(*fresh);
    const std::vector<std::string> got = replies(state_);
    ASSERT_EQ(got.size(), want.size()) << when;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << when;
  }

  int64_t day_ = 0;
};

TEST_F(RecordCacheTest, LongRunningStateAnswersLikeAFreshOne) {
  expect_same_as_fresh("at the start");
  ASSERT_GT(ok("today.list")["total"].get<int64_t>(), 5);

  // Writes of its own, through every road that changes a fan or a person seen.
  ok("fans.save", Json{{"id", "f1003"}, {"patch", Json{{"note", "换了备注"}, {"tags", "钓鱼，爬山"}}}});
  ok("fans.save", Json{{"patch", Json{{"platform", "douyin"}, {"nick", "新来的"}, {"tags", "钓鱼"}}}});
  ok("fans.delete", Json{{"id", "f1010"}});
  ok("fans.merge", Json{{"keep", "f1004"}, {"other", "f1008"}});
  ok("fans.del_gift", Json{{"id", "f1012"}, {"day", read_fan("f1012")["gifts"][0]["day"]}, {"gift", read_fan("f1012")["gifts"][0]["gift"]}});
  ok("today.done", Json{{"fan_id", "f1001"}, {"key", "churn"}, {"template_id", "t1"}});
  ok("today.snooze", Json{{"fan_id", "f1002"}, {"key", "revisit"}, {"days", 3}});
  expect_same_as_fresh("after its own writes");

  {
    std::vector<core::PersonEvent> events;
    for (int i = 0; i < 12; ++i) {
      core::PersonEvent e;
      e.kind = i % 3 == 0 ? "money" : "chat";
      e.nick = i % 2 ? "粉丝" + std::to_string(i) : "路人" + std::to_string(i % 8);
      e.gift = "火箭";
      e.yuan = i % 3 == 0 ? 200 : 0;
      e.count = 1;
      e.ts = static_cast<double>(day_) * 86400 + 3 * 3600 + i * 60;
      events.push_back(e);
    }
    auto guard = app::lock_db(*state_);
    ASSERT_TRUE(guard);
    auto applied = core::apply_live_session(guard->get(), "douyin", events, 5, true);
    ASSERT_TRUE(applied) << applied.error();
  }
  expect_same_as_fresh("after a live session");

  // Imports: a few new fans among the kept ones (each refreshed alone), then the whole record again under
  // new names (many at once, read whole).
  {
    Json doc = J(ok("data.export")["text"].get<std::string>());
    Json all = doc["fans"];
    auto renamed = [&](size_t from, size_t to) {
      Json fans = Json::array();
      for (size_t i = from; i < to && i < all.size(); ++i) {
        Json fan = all[i];
        fan["id"] = "imp-" + fan["id"].get<std::string>();
        fan["nick"] = "导入" + fan["nick"].get<std::string>();
        fans.push_back(std::move(fan));
      }
      Json d = doc;
      d["fans"] = std::move(fans);
      d["seen"] = Json::array();
      d["counts"]["fans"] = d["fans"].size();
      d["counts"]["seen"] = 0;
      d["counts"]["gift_entries"] = core::count_gift_entries(d["fans"], d["seen"]);
      return to_text(d);
    };
    ok("data.import", Json{{"text", renamed(3, 6)}});
    expect_same_as_fresh("after importing a few fans");
    ok("data.import", Json{{"text", renamed(0, all.size())}});
    expect_same_as_fresh("after importing many fans");
  }

  // Another process writes to the same store.
  {
    auto other = app::open_app_state(db_path(), options());
    ASSERT_TRUE(other) << other.error();
    auto saved = app::dispatch_call(*other, "fans.save", Json{{"id", "f1005"}, {"patch", Json{{"note", "别处改的"}}}});
    ASSERT_TRUE(saved) << saved.error();
    auto gone = app::dispatch_call(*other, "fans.delete", Json{{"id", "f1020"}});
    ASSERT_TRUE(gone) << gone.error();
  }
  expect_same_as_fresh("after another process wrote");

  set_noon_of(day_ + 1);
  expect_same_as_fresh("the next business day");

  sql(R"(INSERT OR REPLACE INTO meta (key, value) VALUES ('rules', '{"tier_yuan":{"s":300,"a":100,"b":10},"regular_sessions":2}'))");
  expect_same_as_fresh("after the rules changed");
}

TEST_F(RecordCacheTest, StartUpFillAnswersLikeAFreshOne) {
  app::start_record_fill(state_);
  // A call arriving during the fill waits for it.
  expect_same_as_fresh("right after the start-up fill began");
  app::wait_record_fill(*state_);
  ok("fans.save", Json{{"id", "f1007"}, {"patch", Json{{"note", "填完以后改的"}}}});
  expect_same_as_fresh("after a write following the fill");
}

}  // namespace
