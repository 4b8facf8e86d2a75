// The method dispatcher: forwarding by prefix, unknown names, the argument readers, the broken mark of the
// database lock, and app.info.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "qw-app/lib.h"

using namespace qw;
using namespace qw::app;
using qw::test::J;

namespace {

// Drives the dispatcher against a real store opened afresh for each test, so a broken lock or a
// changed setting in one does not reach the next. Methods are called by name through ok and err,
// or a lambda is handed to run_local_method to work on the method context directly; SQL sets up or
// reads stored values between calls. Expected texts are the exact user-facing messages, so
// rewording one fails here.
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
  // The message shows how far a name got: cloud.sync fails for want of a server and ai.polish for
  // want of its argument, so both were recognised, unlike the names that come back as unknown.
  for (const Case& c : cases) EXPECT_EQ(err(c.method), c.message) << c.method;
}

TEST_F(Dispatch, ArgumentReaders) {
  // Arguments that are no object, a missing id, a null and a number all count as absent; none of
  // them is converted to text.
  for (const char* args : {"null", "[]", "{}", R"({"id":5})", R"({"id":null})"}) {
    auto r = require_str_arg(J(args), "id");
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error(), "缺参数 id");
    EXPECT_EQ(optional_str_arg(J(args), "id"), "");
  }
  // An empty string is a present argument; a result of "x" would mean the reader had refused it.
  EXPECT_EQ(require_str_arg(J(R"({"id":""})"), "id").value_or("x"), "");
  EXPECT_EQ(optional_str_arg(J(R"({"id":"f1"})"), "id"), "f1");
  EXPECT_EQ(strip_date_dashes("2026-05-20"), "20260520");
}

TEST_F(Dispatch, AppInfoOnAFreshStore) {
  set_test_clock(1779249600);  // 2026-05-20 04:00:00 UTC
  Json info = ok("app.info");
  std::vector<std::string> keys;
  // Collected into a list so that the order of the keys is checked along with their names.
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

// The default day start, 05:00 in UTC+8, is 21:00 UTC. The last two cases are one second apart:
// 1779224399 is 04:59:59 on the 20th in UTC+8 and still belongs to the 19th.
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
  // The edge is a day number below zero, where C++'s % gives a negative remainder. 1970-01-01 was
  // a Thursday, so the day before must come out as Wednesday.
  set_test_clock(0);
  EXPECT_EQ(ok("app.info")["today"], "1969-12-31");
  EXPECT_EQ(ok("app.info")["weekday"], "三");
}

TEST_F(Dispatch, AMethodThatThrowsBreaksTheLockForLocalMethodsOnly) {
  // Uses the database before throwing, so the exception strikes a method that has the lock.
  auto thrower = [](MethodContext& ctx) -> CallResult {
    (void)ctx.db();
    throw std::runtime_error("boom");
  };
  // The exception comes back as an ordinary error, yet the lock keeps its broken mark.
  auto r = run_local_method(state_, "test.throw", Json::object(), thrower);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "出错了：boom");
  EXPECT_TRUE(state_->db.broken());

  // The mark lasts: the calls below that need the lock are refused, while those that do without it
  // answer as usual.
  EXPECT_EQ(err("app.info"), "数据库被占用");
  EXPECT_EQ(err("fans.lst"), "数据库被占用");  // the lock is taken before the name is matched
  EXPECT_EQ(err("usage.click"), "数据库被占用");  // forwarded, then needs the lock itself
  EXPECT_EQ(err("cloud.sync"), "这是本机演示版，不联网");  // forwarded and lock-free
  EXPECT_EQ(err("danmu.bogus"), "不认识的命令：danmu.bogus");
}

TEST_F(Dispatch, AFailingMethodLeavesLaterMethodsWorking) {
  // A returned error, unlike a thrown exception, must leave the lock unmarked.
  EXPECT_EQ(err("settings.set", J(R"({"day_start_hour":"5"})")), "一天从几点开始：0~12");
  EXPECT_EQ(err("ai.polish", J("[1,2]")), "缺参数 prompt");
  EXPECT_FALSE(state_->db.broken());
  EXPECT_EQ(ok("app.info")["version"], "0.1.4");
}

TEST_F(Dispatch, ReleasingEarlyLetsOthersTakeTheLock) {
  auto releaser = [](MethodContext& ctx) -> CallResult {
    // The nested call needs the same lock, so it can succeed only if this really gives it up.
    ctx.release_db();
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
  // A click without a name is counted under the empty key.
  ok("usage.click");
  // The name has 40 characters and is stored with 32, cut by characters and not by bytes.
  ok("usage.click", J(R"({"name":"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十"})"));
  EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'usage_clicks'"),
            R"({"copy":2,"":1,"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二":1})");
  // Only a whole number is counted on: 5 becomes 6, while 2.5 and "x" both start again at 1.
  sql(R"(UPDATE meta SET value = '{"a":5,"b":2.5,"c":"x"}' WHERE key = 'usage_clicks')");
  for (const char* n : {"a", "b", "c"}) ok("usage.click", Json{{"name", n}});
  EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'usage_clicks'"), R"({"a":6,"b":1,"c":1})");
}

TEST_F(Dispatch, AdviceListWithoutAServer) {
  EXPECT_EQ(to_text(ok("advice.list")), R"({"items":[],"joined":false,"guild":null,"consent":null})");
  // Text that is not JSON falls back to an empty list, whereas a stored JSON null, tested next, is
  // passed through as null.
  sql("INSERT INTO meta (key, value) VALUES ('advice', 'not json')");
  EXPECT_EQ(ok("advice.list")["items"], Json::array());
  sql("UPDATE meta SET value = 'null' WHERE key = 'advice'");
  EXPECT_TRUE(ok("advice.list")["items"].is_null());
}
