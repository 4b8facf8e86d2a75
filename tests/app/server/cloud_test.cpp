// The server methods against the fake maker's server: what each one sends and answers, the refresh's
// decisions by time, the advice answers and the guild consent with the synchronisation after them, and the
// feedback with its attachments.
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "app/fake_server.h"
#include "qw-app/methods/dispatch.h"
#include "qw-core/records.h"
#include "qw-danmu/rules_store.h"

using namespace qw;
using namespace qw::app;
using qw::test::FakeServer;
using qw::test::J;

namespace {

constexpr double kNow = 1'779'249'600;  // 2026-05-20 12:00 in UTC+8
constexpr const char* kSynced = R"({"ok":true,"actions":0,"phone":{"contact":0,"edit":0,"new":0,"today":0},"advice":0})";

class Cloud : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    danmu::reset_platform_rules_for_tests();
    set_test_clock(kNow);
    open(test::online_options(options(), fake_));
    mid_ = state_->net->mid;
  }
  void TearDown() override {
    fake_.stop();
    danmu::reset_platform_rules_for_tests();
    AppTest::TearDown();
  }

  // The fake answers every download as a working server does.
  void serve_downloads() {
    fake_.always("/templates",
                 {200, R"({"items":[{"id":"t1","occasion":"birthday_soon","script":"{call}生日快乐"}],"version":"v3"})"});
    fake_.always("/rules", {200, fake_.rules_reply(R"({"rules":{"tier_yuan":{"S":8000,"A":1000,"B":100}}})")});
    fake_.always("/capture", {200, fake_.rules_reply(to_text(
                                       Json{{"kind", "capture"}, {"mid", mid_}, {"rules", J(R"({"1f":"x"})")}}))});
  }
  // The paths the fake was asked for since the last call of this, without "/api/v1".
  std::string asked() {
    std::string out;
    auto all = fake_.seen();
    for (size_t i = taken_; i < all.size(); ++i) out += (out.empty() ? "" : " ") + all[i].path.substr(7);
    taken_ = all.size();
    return out;
  }
  std::string meta(const std::string& key) {
    return scalar("SELECT COALESCE((SELECT value FROM meta WHERE key = '" + key + "'), '(absent)')");
  }
  std::string with_mid(const std::string& head) { return head + R"("mid":")" + mid_ + R"("})"; }

  FakeServer fake_;
  std::string mid_;
  size_t taken_ = 0;
};

}  // namespace

TEST_F(Cloud, UsageCountStopsAtTheLargest) {
  sql(R"(INSERT INTO meta (key, value) VALUES ('usage_clicks', '{"max":9223372036854775807,"over":9223372036854775808,"neg":-3}'))");
  for (const char* n : {"max", "over", "neg"}) ok("usage.click", Json{{"name", n}});
  EXPECT_EQ(meta("usage_clicks"), R"({"max":9223372036854775807,"over":1,"neg":-2})");
  EXPECT_EQ(asked(), "");
}

TEST_F(Cloud, RefreshDownloadsWhatIsDue) {
  serve_downloads();
  ASSERT_FALSE(danmu::rules_loaded());
  EXPECT_EQ(to_text(ok("cloud.refresh")), std::string(R"({"templates":1,"capture":1,"sync":)") + kSynced + "}");
  EXPECT_EQ(asked(), "/templates /rules /capture /sync");
  EXPECT_EQ(meta("rules"), R"({"tier_yuan":{"S":8000,"A":1000,"B":100}})");
  for (const auto& s : fake_.seen()) {
    if (s.path != "/api/v1/sync") {
      EXPECT_EQ(s.body, with_mid("{")) << s.path;
    }
  }

  EXPECT_EQ(to_text(ok("cloud.refresh")), std::string(R"({"sync":)") + kSynced + "}");
  EXPECT_EQ(asked(), "/rules /sync");
  // Only the JSON value true forces the templates.
  for (const char* args : {R"({"force":"true"})", R"({"force":1})", "[true]", "null"}) {
    EXPECT_FALSE(ok("cloud.refresh", J(args)).contains("templates")) << args;
  }
  asked();
  EXPECT_EQ(ok("cloud.refresh", J(R"({"force":true})"))["templates"], 1);
  EXPECT_EQ(asked(), "/templates /rules /sync");

  // Exactly 12 hours later nothing is due yet; a moment after, both are.
  set_test_clock(kNow + 43200);
  ok("cloud.refresh");
  EXPECT_EQ(asked(), "/rules /sync");
  set_test_clock(kNow + 43200.5);
  Json late = ok("cloud.refresh");
  EXPECT_EQ(late["templates"], 1);
  EXPECT_EQ(late["capture"], 1);
  EXPECT_EQ(asked(), "/templates /rules /capture /sync");
}

TEST_F(Cloud, RefreshTimeRowsThatCannotBeTrusted) {
  serve_downloads();
  ok("cloud.refresh");
  asked();
  // A time row that is no finite number, or one written while the clock ran ahead, makes its content due.
  for (const char* at : {"garbage", "inf", "nan", "", "1e400", "1800000000"}) {
    sql(std::string("UPDATE meta SET value = '") + at + "' WHERE key IN ('templates_at', 'capture_at')");
    Json r = ok("cloud.refresh");
    EXPECT_EQ(r["templates"], 1) << at;
    EXPECT_EQ(r["capture"], 1) << at;
    EXPECT_EQ(asked(), "/templates /rules /capture /sync") << at;
  }
  // No templates stored: downloaded whatever the time row says; no platform rules installed: the same.
  sql("DELETE FROM templates");
  danmu::reset_platform_rules_for_tests();
  Json r = ok("cloud.refresh");
  EXPECT_EQ(r["templates"], 1);
  EXPECT_EQ(r["capture"], 1);
}

TEST_F(Cloud, RefreshReportsFailuresInsideItsReply) {
  fake_.then("/templates", {503, R"({"error":"维护中"})"});
  fake_.then("/rules", {500, R"({"error":"规则挂了"})"});
  fake_.then("/capture", {200, "{}"});
  fake_.then("/sync", {500, R"({"error":"挂了"})"});
  EXPECT_EQ(to_text(ok("cloud.refresh")),
            R"({"templates":{"error":"维护中"},"capture":{"error":"平台规则没通过验证"},"sync":{"error":"挂了"}})");
  EXPECT_EQ(asked(), "/templates /rules /capture /sync");
  EXPECT_EQ(meta("templates_at"), "(absent)");
  EXPECT_EQ(meta("capture_at"), "(absent)");
  // An empty set from the server is no download: nothing saved, so the templates stay due.
  fake_.then("/templates", {200, R"({"items":[]})"});
  EXPECT_EQ(ok("cloud.refresh")["templates"], 0);
  EXPECT_EQ(ok("cloud.refresh")["templates"], 0);
}

TEST_F(Cloud, RefreshWithABrokenLock) {
  serve_downloads();
  auto thrower = [](MethodContext& ctx) -> CallResult {
    (void)ctx.db();
    throw std::runtime_error("boom");
  };
  ASSERT_FALSE(run_local_method(state_, "test.throw", Json::object(), thrower));
  for (const char* m : {"cloud.refresh", "phone.bind", "advice.done", "guild.consent", "advice.list"}) {
    EXPECT_EQ(err(m), "数据库被占用") << m;
  }
  EXPECT_EQ(err("feedback.send", J(R"({"text":"卡住了"})")), "数据库被占用");
  EXPECT_EQ(asked(), "");
}

TEST_F(Cloud, AdviceAnswersAndTheListAfterThem) {
  fake_.then("/sync", {200, R"({"advice":[{"id":"a1","title":"多夸夸","done":true}]})"});
  Json list = ok("advice.done", J(R"({"id":"a1"})"));
  EXPECT_EQ(to_text(list), R"({"items":[{"id":"a1","title":"多夸夸","done":true}],"joined":false,"guild":null,"consent":null})");
  EXPECT_EQ(asked(), "/advice/done /sync");
  EXPECT_EQ(fake_.seen("/advice/done").back().body, with_mid(R"({"id":"a1","text":null,)"));

  // Any JSON is copied as given; a non-object carries nothing.
  ok("advice.reply", J(R"({"text":["好的"],"id":7,"x":1})"));
  EXPECT_EQ(fake_.seen("/advice/reply").back().body, with_mid(R"({"id":7,"text":["好的"],)"));
  ok("advice.reply", J(R"("a1")"));
  EXPECT_EQ(fake_.seen("/advice/reply").back().body, with_mid(R"({"id":null,"text":null,)"));
  asked();

  // The server took the answer, but the synchronisation failed: its message is the method's.
  fake_.then("/sync", {500, R"({"error":"同步挂了"})"});
  EXPECT_EQ(err("advice.done", J(R"({"id":"a1","text":"做了"})")), "同步挂了");
  EXPECT_EQ(asked(), "/advice/done /sync");
  // A refused answer is reported, and no synchronisation follows it.
  fake_.then("/advice/reply", {404, R"({"error":"这条建议没有了"})"});
  EXPECT_EQ(err("advice.reply", J(R"({"id":"gone","text":"好"})")), "这条建议没有了");
  EXPECT_EQ(asked(), "/advice/reply");
}

TEST_F(Cloud, GuildConsentAndWhatTheListShows) {
  // The synchronisation after the consent reports the guild; advice.list shows it from then on.
  fake_.then("/sync", {200, R"({"advice":[],"guild":"青梧公会","consent":true})"});
  EXPECT_EQ(to_text(ok("guild.consent", J(R"({"agree":true})"))), R"({"ok":true})");
  EXPECT_EQ(fake_.seen("/guild/consent").back().body, with_mid(R"({"agree":true,)"));
  EXPECT_EQ(to_text(ok("advice.list")), R"({"items":[],"joined":true,"guild":"青梧公会","consent":true})");

  // Only the JSON value true agrees; a failed synchronisation does not undo a consent the server took.
  fake_.then("/sync", {500, R"({"error":"同步挂了"})"});
  EXPECT_EQ(to_text(ok("guild.consent", J(R"({"agree":"true"})"))), R"({"ok":true})");
  EXPECT_EQ(fake_.seen("/guild/consent").back().body, with_mid(R"({"agree":false,)"));
  ok("guild.consent", J("[]"));
  EXPECT_EQ(fake_.seen("/guild/consent").back().body, with_mid(R"({"agree":false,)"));
  // A refused consent is reported.
  fake_.then("/guild/consent", {403, R"({"error":"还没加入公会"})"});
  EXPECT_EQ(err("guild.consent", J(R"({"agree":true})")), "还没加入公会");

  // A server that names no guild (or an empty one), or sends the flags in other types, shows none.
  struct Case {
    const char* sync;
    const char* list;
  } cases[] = {
      {R"({"guild":"","consent":false})", R"({"items":null,"joined":false,"guild":null,"consent":false})"},
      {R"({"guild":null})", R"({"items":null,"joined":false,"guild":null,"consent":null})"},
      {R"({"guild":5,"consent":"yes"})", R"({"items":null,"joined":false,"guild":null,"consent":null})"},
      {R"({"guild":"青梧公会","consent":false})", R"({"items":null,"joined":true,"guild":"青梧公会","consent":false})"},
  };
  for (const Case& c : cases) {
    fake_.then("/sync", {200, c.sync});
    ok("cloud.sync");
    EXPECT_EQ(to_text(ok("advice.list")), c.list) << c.sync;
  }
  // A guild row that cannot be read is no guild.
  sql("UPDATE meta SET value = 'x{' WHERE key = 'guild'");
  EXPECT_EQ(to_text(ok("advice.list")), R"({"items":null,"joined":false,"guild":null,"consent":null})");
}

TEST_F(Cloud, FeedbackBody) {
  EXPECT_EQ(err("feedback.send", J(R"({"text":" \t "})")), "写一句遇到了什么问题");
  EXPECT_EQ(err("feedback.send", J(R"({"text":"\u3000\n"})")), "写一句遇到了什么问题");
  EXPECT_EQ(err("feedback.send", J(R"({"text":5})")), "写一句遇到了什么问题");
  EXPECT_EQ(err("feedback.send"), "写一句遇到了什么问题");
  EXPECT_EQ(asked(), "");

  EXPECT_EQ(to_text(ok("feedback.send", J(R"({"text":"  卡住了 ","page":"今天"})"))), R"({"ok":true})");
  EXPECT_EQ(fake_.seen("/feedback").back().body,
            with_mid(R"({"text":"卡住了","contact":"","page":"今天","image":"","version":"0.1.4",)"
                     R"("diag":{"系统":"linux x86_64","粉丝数":0,"话术版本":""},)"));

  // The attachments are sent as they are: not trimmed, not cut, however large the image.
  put_fan(core::new_fan_record("f1", "douyin", "小红", "2026-01-01"));
  put_fan(core::new_fan_record("f2", "douyin", "小蓝", "2026-01-01"));
  fake_.then("/templates", {200, R"({"items":[{"id":"t1","occasion":"birthday_soon"}],"version":"v3"})"});
  ok("cloud.refresh");
  std::string image = "data:image/png;base64," + std::string(3 << 20, 'A');
  std::string long_text;
  for (int i = 0; i < 2500; ++i) long_text += "字";
  Json args{{"text", long_text}, {"contact", " qq 123 "}, {"page", 7}, {"image", image}};
  ok("feedback.send", args);
  Json sent = J(fake_.seen("/feedback").back().body);
  EXPECT_EQ(sent["text"], long_text.substr(0, 2000 * 3));
  EXPECT_EQ(sent["contact"], " qq 123 ");
  EXPECT_EQ(sent["page"], "");
  EXPECT_EQ(sent["image"], image);
  EXPECT_EQ(to_text(sent["diag"]), R"({"系统":"linux x86_64","粉丝数":2,"话术版本":"\"v3\""})");

  fake_.then("/feedback", {413, R"({"error":"图片太大了"})"});
  EXPECT_EQ(err("feedback.send", J(R"({"text":"再试"})")), "图片太大了");
}
