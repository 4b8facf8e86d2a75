// The method dispatcher: forwarding by prefix, unknown names, the argument readers, the broken mark of the
// database lock, the write transaction around a writing method, and app.info.
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "qw-app/methods/dispatch.h"
#include "qw-core/schema.h"

using namespace qw;
using namespace qw::app;
using qw::test::J;

namespace {

class Dispatch : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    open();
  }
};

}  // namespace

TEST_F(Dispatch, UnknownNamesAndPrefixes) {
  struct Case {
    const char* method;
    const char* message;
  } cases[] = {
      {"fans.lst", "不认识的命令：fans.lst"},
      {"cloud", "不认识的命令：cloud"},          // no dot: local
      {"clouds.x", "不认识的命令：clouds.x"},    // longer prefix: local
      {".x", "不认识的命令：.x"},                // empty prefix: local
      {"cloud.unknown", "不认识的命令：cloud.unknown"},
      {"usage.clicks", "不认识的命令：usage.clicks"},
      {"danmu.bogus", "不认识的命令：danmu.bogus"},
      {"cloud.sync", "这是本机演示版，不联网"},
      {"cloud.refresh", "这是本机演示版，不联网"},
      {"phone.bind", "这是本机演示版，不联网"},
      {"feedback.send", "这是本机演示版，不联网"},
      {"ai.polish", "缺参数 prompt"},
      {"ai.test", "还没配置 AI：可以在设置里填自己的接口，或者点「复制给豆包」用免费版"},
  };
  for (const Case& c : cases) EXPECT_EQ(err(c.method), c.message) << c.method;
}

TEST_F(Dispatch, ArgumentReaders) {
  for (const char* args : {"null", "[]", "{}", R"({"id":5})", R"({"id":null})"}) {
    auto r = require_str_arg(J(args), "id");
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error(), "缺参数 id");
    EXPECT_EQ(optional_str_arg(J(args), "id"), "");
  }
  EXPECT_EQ(require_str_arg(J(R"({"id":""})"), "id").value_or("x"), "");
  EXPECT_EQ(optional_str_arg(J(R"({"id":"f1"})"), "id"), "f1");
  EXPECT_EQ(strip_date_dashes("2026-05-20"), "20260520");
}

TEST_F(Dispatch, AppInfoOnAFreshStore) {
  set_test_clock(1779249600);  // 2026-05-20 04:00:00 UTC
  Json info = ok("app.info");
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "today", "weekday", "fans", "settings", "platforms",
                                            "has_templates", "online"}));
  EXPECT_EQ(info["version"], "0.1.4");
  EXPECT_EQ(info["today"], "2026-05-20");
  EXPECT_EQ(info["weekday"], "三");
  EXPECT_EQ(info["fans"], 0);
  EXPECT_EQ(info["settings"], ok("settings.get"));
  EXPECT_EQ(to_text(info["platforms"]),
            R"([{"key":"douyin","name":"抖音"},{"key":"kuaishou","name":"快手"},{"key":"bili","name":"B站"},)"
            R"({"key":"shipinhao","name":"视频号"},{"key":"xiaohongshu","name":"小红书"}])");
  EXPECT_EQ(info["has_templates"], false);
  EXPECT_EQ(info["online"], false);

  sql("INSERT INTO templates (id, occasion, body) VALUES ('t1', 'birthday', '{}')");
  EXPECT_EQ(ok("app.info")["has_templates"], true);
}

TEST_F(Dispatch, WeekdayOfTheBusinessDay) {
  struct Case {
    double now;
    const char* today;
    const char* weekday;
  } cases[] = {
      {0, "1970-01-01", "四"},              // 08:00 in UTC+8, after the 05:00 start
      {1779224399, "2026-05-19", "二"},     // 2026-05-19 20:59:59 UTC
      {1779224400, "2026-05-20", "三"},     // 21:00:00 UTC = 05:00 UTC+8
  };
  for (const Case& c : cases) {
    set_test_clock(c.now);
    Json info = ok("app.info");
    EXPECT_EQ(info["today"], c.today) << c.now;
    EXPECT_EQ(info["weekday"], c.weekday) << c.now;
  }
  // Day -1 (1969-12-31) through a day start at noon: at 1970-01-01 00:00 UTC it is 08:00 in UTC+8.
  ok("settings.set", J(R"({"day_start_hour":12})"));
  set_test_clock(0);
  EXPECT_EQ(ok("app.info")["today"], "1969-12-31");
  EXPECT_EQ(ok("app.info")["weekday"], "三");
}

TEST_F(Dispatch, AMethodThatThrowsBreaksTheLockForLocalMethodsOnly) {
  auto thrower = [](MethodContext& ctx) -> CallResult {
    (void)ctx.db();
    throw std::runtime_error("boom");
  };
  auto r = run_local_method(state_, "test.throw", Json::object(), thrower);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "出错了：boom");
  EXPECT_TRUE(state_->db.broken());

  EXPECT_EQ(err("app.info"), "数据库被占用");
  EXPECT_EQ(err("fans.lst"), "数据库被占用");  // the lock is taken before the name is matched
  EXPECT_EQ(err("usage.click"), "数据库被占用");  // forwarded, then needs the lock itself
  EXPECT_EQ(err("cloud.sync"), "这是本机演示版，不联网");  // forwarded and lock-free
  EXPECT_EQ(err("danmu.bogus"), "不认识的命令：danmu.bogus");
}

TEST_F(Dispatch, AFailingMethodLeavesLaterMethodsWorking) {
  EXPECT_EQ(err("settings.set", J(R"({"day_start_hour":"5"})")), "一天从几点开始：0~12");
  EXPECT_EQ(err("ai.polish", J("[1,2]")), "缺参数 prompt");
  EXPECT_FALSE(state_->db.broken());
  EXPECT_EQ(ok("app.info")["version"], "0.1.4");
}

TEST_F(Dispatch, ReleasingEarlyLetsOthersTakeTheLock) {
  auto releaser = [](MethodContext& ctx) -> CallResult {
    if (auto c = ctx.release_db(); !c) return fail(c.error());
    if (ctx.holds_db()) return fail("still held");
    // The lock is free again: the nested call takes it itself.
    return dispatch_call(ctx.state, "settings.get", Json::object());
  };
  auto r = run_local_method(state_, "test.release", Json::object(), releaser);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["day_start_hour"], 5);
}

TEST_F(Dispatch, UsageCountsWithoutAServer) {
  EXPECT_EQ(ok("usage.click", J(R"({"name":"copy"})")), J(R"({"ok":true})"));
  ok("usage.click", J(R"({"name":"copy"})"));
  ok("usage.click");
  ok("usage.click", J(R"({"name":"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十"})"));
  EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'usage_clicks'"),
            R"({"copy":2,"":1,"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二":1})");
  sql(R"(UPDATE meta SET value = '{"a":5,"b":2.5,"c":"x"}' WHERE key = 'usage_clicks')");
  for (const char* n : {"a", "b", "c"}) ok("usage.click", Json{{"name", n}});
  EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'usage_clicks'"), R"({"a":6,"b":1,"c":1})");
}

TEST_F(Dispatch, AdviceListWithoutAServer) {
  EXPECT_EQ(to_text(ok("advice.list")), R"({"items":[],"joined":false,"guild":null,"consent":null})");
  sql("INSERT INTO meta (key, value) VALUES ('advice', 'not json')");
  EXPECT_EQ(ok("advice.list")["items"], Json::array());
  sql("UPDATE meta SET value = 'null' WHERE key = 'advice'");
  EXPECT_TRUE(ok("advice.list")["items"].is_null());
}

// Two states on one store file are two connections that no lock of ours orders, as a second process is:
// one saves a fan's note and reads it back while the other saves only its tags. Each save reads the whole
// fan and writes it back, so without one write transaction around it either would put back what the other
// had just changed.
TEST_F(Dispatch, TwoConnectionsSavingOneFanLoseNothing) {
  const std::string id = str_or(ok("fans.save", J(R"({"patch":{"platform":"douyin","nick":"小月亮"}})"))["fan"], "id");
  auto other = open_app_state(db_path(), options());
  ASSERT_TRUE(other) << other.error();
  constexpr int kRounds = 60;
  std::string tags_failure;
  std::thread tagger([&] {
    for (int i = 0; i < kRounds && tags_failure.empty(); ++i) {
      auto r = dispatch_call(*other, "fans.save", Json{{"id", id}, {"patch", {{"tags", "t" + std::to_string(i)}}}});
      if (!r) tags_failure = r.error();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    const std::string note = "n" + std::to_string(i);
    ok("fans.save", Json{{"id", id}, {"patch", {{"note", note}}}});
    EXPECT_EQ(ok("fans.get", Json{{"id", id}})["fan"]["note"], note) << "round " << i;
  }
  tagger.join();
  EXPECT_EQ(tags_failure, "");
  Json fan = ok("fans.get", Json{{"id", id}})["fan"];
  EXPECT_EQ(fan["note"], "n" + std::to_string(kRounds - 1));
  EXPECT_EQ(fan["tags"], Json::array({"t" + std::to_string(kRounds - 1)}));
}

// A writer that cannot get the store's write lock within the busy timeout answers the store's message and
// writes nothing; readers go on.
TEST_F(Dispatch, AWriterThatCannotGetTheStoreAnswersTheStoresMessage) {
  auto holder = core::Db::open(db_path().string());
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
  EXPECT_EQ(err("fans.save", J(R"({"patch":{"platform":"douyin","nick":"小月亮"}})")), "database is locked");
  EXPECT_EQ(ok("fans.list")["rows"], Json::array());
  ASSERT_TRUE(holder->exec("ROLLBACK"));
  EXPECT_EQ(scalar("SELECT count(*) FROM fans"), "0");
  ok("fans.save", J(R"({"patch":{"platform":"douyin","nick":"小月亮"}})"));
}

// The transaction commits what a method wrote before it refused (as without one) and rolls back what a
// method that throws wrote; a method that gives the lock up early has its writes committed first.
TEST_F(Dispatch, TheWriteTransactionAroundAMethod) {
  auto refuser = [](MethodContext& ctx) -> CallResult {
    if (auto w = core::write_meta(ctx.db(), "k", "refused"); !w) return fail(w.error());
    return fail("no");
  };
  EXPECT_FALSE(run_local_method(state_, "test.refuse", Json::object(), refuser));
  EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'k'"), "refused");

  auto releaser = [](MethodContext& ctx) -> CallResult {
    if (auto w = core::write_meta(ctx.db(), "k", "released"); !w) return fail(w.error());
    if (auto c = ctx.release_db(); !c) return fail(c.error());
    return dispatch_call(ctx.state, "settings.get", Json::object());
  };
  EXPECT_TRUE(run_local_method(state_, "test.release", Json::object(), releaser));
  EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'k'"), "released");

  auto thrower = [](MethodContext& ctx) -> CallResult {
    (void)core::write_meta(ctx.db(), "k", "thrown");
    throw std::runtime_error("boom");
  };
  EXPECT_FALSE(run_local_method(state_, "test.throw", Json::object(), thrower));
  auto reopened = core::Db::open(db_path().string());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(test::query_text(*reopened, "SELECT value FROM meta WHERE key = 'k'"), "released");
}
