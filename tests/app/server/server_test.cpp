// The server client and the content downloads against a fake of the maker's server on 127.0.0.1: the bytes
// of each request, the message of each kind of reply, the checks of signed replies, what each download
// installs and stores, and the live report's own thread.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "app/fake_server.h"
#include "qw-app/server/downloads.h"
#include "qw-app/methods/dispatch.h"
#include "qw-app/server/server.h"
#include "qw-core/num.h"
#include "qw-core/schema.h"
#include "qw-danmu/rules_store.h"

using namespace qw;
using namespace qw::app;
using qw::test::FakeServer;
using qw::test::J;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A port on which nothing listens any more.
int closed_port() {
  FakeServer gone;
  int port = gone.port();
  gone.stop();
  return port;
}

class Server : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    danmu::reset_platform_rules_for_tests();
  }
  void TearDown() override {
    danmu::reset_platform_rules_for_tests();
    AppTest::TearDown();
  }

  AppOptions online(const FakeServer& fake, std::string origin = {}) {
    return test::online_options(options(), fake, std::move(origin));
  }
  const NetConfig& net() { return *state_->net; }

  // A download run as cloud.refresh runs it, with the database lock held.
  template <class Fetch>
  auto fetch(Fetch f) {
    auto guard = lock_db(*state_);
    EXPECT_TRUE(guard);
    return f(net(), guard->get());
  }
  std::string meta(const std::string& key) {
    auto guard = lock_db(*state_);
    if (!guard) return "error";
    auto row = core::read_meta(guard->get(), key);
    return row && *row ? **row : "(absent)";
  }
  std::string capture_payload(const Json& rules) {
    return to_text(Json{{"kind", "capture"}, {"mid", net().mid}, {"rules", rules}});
  }
};

}  // namespace

TEST(NumberToText, ShortestFixedNotation) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {3.0, "3"},
      {2.25, "2.25"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {1747700000.123456, "1747700000.123456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0"},
      {-1.5, "-1.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(number_to_text(c.x), c.text);
  // Every text reads back as the same number, the largest and smallest magnitudes included.
  for (double x : {1.7976931348623157e308, 4.9406564584124654e-324, 2.2250738585072014e-308}) {
    auto back = parse_decimal_f64(number_to_text(x));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, x);
  }
}

TEST(DownloadDue, UnknownOldOrFutureTimes) {
  const double now = 1'750'000'000;
  EXPECT_TRUE(download_due(std::nullopt, now));
  EXPECT_TRUE(download_due(std::nan(""), now));
  EXPECT_TRUE(download_due(now - 43200.5, now));
  EXPECT_FALSE(download_due(now - 43200, now));
  EXPECT_FALSE(download_due(now - 60, now));
  EXPECT_FALSE(download_due(now, now));
  // A clock set back must not stop refreshes for good.
  EXPECT_TRUE(download_due(now + 3600, now));
}

TEST_F(Server, BindRequestAndReplyMembers) {
  FakeServer fake;
  open(online(fake, fake.origin() + "//"));
  const std::string mid = net().mid;
  ASSERT_EQ(mid.size(), 32u);
  EXPECT_EQ(mid.find_first_not_of("0123456789abcdef"), std::string::npos) << mid;

  fake.then("/bind", {200, R"({"url":"u","svg":"<svg/>","x":1})"});
  EXPECT_EQ(to_text(ok("phone.bind")), R"({"url":"u","svg":"<svg/>"})");
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1/bind");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"mid":")" + mid + R"("})");

  // A list is a result; its members read as absent.
  fake.then("/bind", {200, "[]"});
  EXPECT_EQ(to_text(ok("phone.bind")), R"({"url":null,"svg":null})");
}

TEST_F(Server, MidGoesLastOrInPlace) {
  FakeServer fake;
  NetConfig n = fake.net();
  struct Case {
    const char* body;
    std::string sent;
  } cases[] = {
      {"{}", R"({"mid":")" + n.mid + R"("})"},
      {R"({"id":7,"text":null})", R"({"id":7,"text":null,"mid":")" + n.mid + R"("})"},
      {R"({"mid":"x","agree":true})", R"({"mid":")" + n.mid + R"(","agree":true})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(post_with_mid(n, "/guild/consent", J(c.body)));
    EXPECT_EQ(fake.seen().back().body, c.sent) << c.body;
  }
  // /sync is sent as the caller built it, under its own path.
  ASSERT_TRUE(post_sync(n.base_url + "/", J(R"({"same":true,"mid":"m"})")));
  EXPECT_EQ(fake.seen().back().path, "/api/v1/sync");
  EXPECT_EQ(fake.seen().back().body, R"({"same":true,"mid":"m"})");
}

TEST_F(Server, ReplyMapping) {
  FakeServer fake;
  open(online(fake));
  struct Case {
    FakeServer::Reply reply;
    const char* message;
  } cases[] = {
      {{403, R"({"error":"码用完了"})"}, "码用完了"},
      {{403, "<html>"}, "服务器拒绝了"},
      {{500, R"({"error":5})"}, "服务器拒绝了"},
      {{500, ""}, "服务器拒绝了"},
      {{404, R"(["error"])"}, "服务器拒绝了"},
      {{400, R"({"error":""})"}, ""},
      {{200, ""}, "服务器回的东西读不懂"},
      {{200, "{oops"}, "服务器回的东西读不懂"},
      // A redirect is not followed: it is a reply whose body is not JSON.
      {{302, "", 0, fake.origin() + "/api/v1/elsewhere"}, "服务器回的东西读不懂"},
  };
  for (const Case& c : cases) {
    fake.then("/bind", c.reply);
    EXPECT_EQ(err("phone.bind"), c.message) << c.reply.status << " " << c.reply.body;
  }
  EXPECT_TRUE(fake.seen("/elsewhere").empty());

  NetConfig gone = fake.net();
  gone.base_url = "http://127.0.0.1:" + std::to_string(closed_port());
  auto r = post_with_mid(gone, "/bind", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "连不上服务器，检查一下网络");
  auto s = post_sync(gone.base_url, Json::object());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "连不上服务器");
}

TEST_F(Server, PlainHttpOnlyToThisComputer) {
  FakeServer fake;
  // Plain http to any other host is refused before a connection is made.
  auto r = post_api("http://example.invalid", "/bind", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "连不上服务器，检查一下网络");
  ASSERT_TRUE(post_api("http://localhost:" + std::to_string(fake.port()), "/bind", Json::object()));
  EXPECT_EQ(fake.seen().size(), 1u);
}

TEST_F(Server, SlowReplyEndsAtTheTimeLimit) {
  FakeServer fake;
  open(online(fake));
  fake.then("/bind", {200, "{}", 25000});
  auto t0 = Clock::now();
  EXPECT_EQ(err("phone.bind"), "连不上服务器，检查一下网络");
  double took = seconds_since(t0);
  EXPECT_GT(took, 18.5);
  EXPECT_LT(took, 21.5);
}

TEST_F(Server, WithoutServerNothingIsSent) {
  FakeServer fake;
  open();
  ASSERT_FALSE(state_->net);
  for (const char* method : {"cloud.sync", "cloud.refresh", "phone.bind", "advice.reply", "advice.done",
                             "guild.consent", "feedback.send"}) {
    EXPECT_EQ(err(method), "这是本机演示版，不联网") << method;
  }
  EXPECT_TRUE(fake.seen().empty());
}

TEST_F(Server, SignatureChecks) {
  FakeServer fake;
  NetConfig n = fake.net();
  const std::string payload = R"({"kind":"capture"})";
  Json good = fake.envelope(payload);
  ASSERT_EQ(verify_signed_reply(n, good), J(payload));

  const std::string sig = fake.sign_raw(build::kSignContext + payload);
  const std::string sig_text = base64_encode(sig);
  ASSERT_EQ(sig_text.size(), 88u);
  ASSERT_TRUE(sig_text.ends_with("=="));
  auto with_sig = [&](std::string s) { return Json{{"payload", payload}, {"sig", std::move(s)}}; };
  // The last data character carries 2 bits of the signature and 4 unused bits, which must be zero.
  std::string loose_bits = sig_text;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  loose_bits[85] = alphabet[alphabet.find(loose_bits[85]) | 1];
  // A good envelope whose signature text has a '+' or '/', spelt with the URL-safe alphabet instead.
  Json url_safe;
  for (std::string p = payload; url_safe.is_null(); p += ' ') {
    Json e = fake.envelope(p);
    std::string text = *as_str(e["sig"]);
    if (text.find_first_of("+/") == std::string::npos) continue;
    ASSERT_TRUE(verify_signed_reply(n, e));
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    url_safe = Json{{"payload", p}, {"sig", text}};
  }

  Json bad[] = {
      with_sig(sig_text.substr(0, 86)),
      url_safe,
      with_sig(loose_bits),
      with_sig(base64_encode(sig.substr(0, 63))),
      with_sig(base64_encode(sig + "x")),
      with_sig(""),
      Json{{"payload", payload}, {"sig", base64_encode(fake.sign_raw(payload))}},  // no context label
      fake.envelope("nope"),
      Json{{"payload", J(payload)}, {"sig", sig_text}},
      Json{{"payload", payload + " "}, {"sig", sig_text}},
      Json{{"sig", sig_text}},
      J("null"),
      J("[]"),
  };
  for (const Json& e : bad) EXPECT_FALSE(verify_signed_reply(n, e)) << to_text(e);
  // Another server's key refuses a good envelope.
  FakeServer other;
  EXPECT_FALSE(verify_signed_reply(other.net(), good));
}

TEST_F(Server, CaptureRulesChecksBeforeInstalling) {
  FakeServer fake;
  open(online(fake));
  const std::string mid = net().mid;
  std::string upper = mid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // A good download first, so that every refusal below can be seen to leave it in use.
  fake.then("/capture", {200, fake.rules_reply(capture_payload(J(R"({"+1f":"a","1F":"b"})")))});
  auto first = fetch(fetch_capture_rules);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(danmu::rule_string(0x1f), "b");
  EXPECT_TRUE(meta("capture_rules").starts_with("enc:"));
  auto at = parse_decimal_f64(meta("capture_at"));
  ASSERT_TRUE(at);
  EXPECT_NEAR(*at, now_unix_secs(), 5);

  const std::string not_mine = "平台规则不是发给这台电脑的";
  struct Case {
    std::string reply;
    std::string message;
  } cases[] = {
      {fake.rules_reply(to_text(Json{{"kind", "rules"}, {"mid", mid}, {"rules", J(R"({"1f":"x"})")}})), not_mine},
      {fake.rules_reply(to_text(Json{{"kind", "capture"}, {"mid", upper}, {"rules", J(R"({"1f":"x"})")}})), not_mine},
      {fake.rules_reply(to_text(Json{{"kind", "capture"}, {"rules", J(R"({"1f":"x"})")}})), not_mine},
      {fake.rules_reply(to_text(Json{{"kind", "capture"}, {"mid", 123}, {"rules", J(R"({"1f":"x"})")}})), not_mine},
      {fake.rules_reply(capture_payload(J("[]"))), "规则格式不对"},
      {fake.rules_reply(to_text(Json{{"kind", "capture"}, {"mid", mid}})), "规则格式不对"},
      {fake.rules_reply(capture_payload(J(R"({"zz":1})"))), "规则是空的"},
      {to_text(Json{{"rules", Json{{"payload", capture_payload(J(R"({"1f":"x"})"))}, {"sig", "AAAA"}}}}),
       "平台规则没通过验证"},
      {"{}", "平台规则没通过验证"},
      {to_text(Json{{"rules", fake.envelope("nope")}}), "平台规则没通过验证"},
  };
  const std::string stored = meta("capture_rules");
  for (const Case& c : cases) {
    fake.then("/capture", {200, c.reply});
    auto r = fetch(fetch_capture_rules);
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error(), c.message) << c.reply;
    EXPECT_EQ(danmu::rule_string(0x1f), "b") << c.reply;
  }
  EXPECT_EQ(meta("capture_rules"), stored);

  // The next start installs what was stored, with the server gone.
  danmu::reset_platform_rules_for_tests();
  fake.stop();
  open(online(fake));
  EXPECT_TRUE(danmu::rules_loaded());
  EXPECT_EQ(danmu::rule_string(0x1f), "b");
}

TEST_F(Server, TemplatesReplaceTheSetOnlyWhenThereIsOne) {
  FakeServer fake;
  open(online(fake));
  auto templates = [&] { return scalar("SELECT COUNT(*) FROM templates"); };

  fake.then("/templates", {200, R"({"items":[],"version":3})"});
  auto empty = fetch(fetch_templates);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, 0);
  EXPECT_EQ(templates(), "0");
  EXPECT_EQ(meta("templates_version"), "(absent)");
  EXPECT_EQ(meta("templates_at"), "(absent)");

  fake.then("/templates",
            {200, R"({"items":[{"id":"t1","occasion":"birthday_soon","script":"生日快乐"}],"version":"v3"})"});
  auto one = fetch(fetch_templates);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, 1);
  EXPECT_EQ(templates(), "1");
  EXPECT_TRUE(scalar("SELECT body FROM templates").starts_with("enc:"));
  EXPECT_EQ(meta("templates_version"), R"("v3")");
  auto at = parse_decimal_f64(meta("templates_at"));
  ASSERT_TRUE(at);
  EXPECT_NEAR(*at, now_unix_secs(), 5);
  EXPECT_EQ(fake.seen("/templates").back().body, R"({"mid":")" + net().mid + R"("})");

  // Replies without a usable list change nothing.
  for (const char* reply : {"[]", "{}", R"({"items":{"id":"t1"}})", R"({"items":[]})"}) {
    fake.then("/templates", {200, reply});
    auto r = fetch(fetch_templates);
    ASSERT_TRUE(r) << reply;
    EXPECT_EQ(*r, 0) << reply;
  }
  EXPECT_EQ(templates(), "1");
  EXPECT_EQ(meta("templates_version"), R"("v3")");

  fake.then("/templates", {200, R"({"items":[{"id":"t1"}],"version":4})"});
  auto refused = fetch(fetch_templates);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"(话术条目格式不对：{"id":"t1"})");
  EXPECT_EQ(templates(), "1");
  EXPECT_EQ(meta("templates_version"), R"("v3")");

  fake.then("/templates", {200, R"({"items":[{"id":"t2","occasion":"revisit"},{"id":"t3","occasion":"revisit"}]})"});
  auto two = fetch(fetch_templates);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, 2);
  EXPECT_EQ(meta("templates_version"), "null");

  fake.then("/templates", {503, R"({"error":"维护中"})"});
  auto down = fetch(fetch_templates);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), "维护中");
  EXPECT_EQ(templates(), "2");
}

TEST_F(Server, RulesRowFollowsTheSignedPayload) {
  FakeServer fake;
  open(online(fake));
  fake.then("/rules", {200, fake.rules_reply(R"({"rules":{"warn_days":{"A":7}}})")});
  ASSERT_TRUE(fetch(fetch_rules));
  EXPECT_EQ(meta("rules"), R"({"warn_days":{"A":7}})");

  Json bad = fake.envelope(R"({"rules":{"warn_days":{"A":1}}})");
  bad["sig"] = base64_encode(fake.sign_raw(R"({"rules":{"warn_days":{"A":1}}})"));
  for (const std::string& reply : {to_text(Json{{"rules", bad}}), std::string("{}"), std::string("[]")}) {
    fake.then("/rules", {200, reply});
    auto r = fetch(fetch_rules);
    ASSERT_FALSE(r) << reply;
    EXPECT_EQ(r.error(), "规则没通过验证");
  }
  EXPECT_EQ(meta("rules"), R"({"warn_days":{"A":7}})");

  fake.then("/rules", {200, fake.rules_reply("{}")});
  ASSERT_TRUE(fetch(fetch_rules));
  EXPECT_EQ(meta("rules"), "null");
}

TEST_F(Server, LiveReportLeavesAtOnceFromItsOwnThread) {
  FakeServer fake;
  fake.always("/live", {200, "{}", 30000});
  NetConfig n = fake.net();
  Json report = J(R"({"running":true,"platform":"douyin","started_at":1750000000.5,"at":1750000012.5,"online":12,)"
                  R"("came":[],"feed":[],"counts":{"member":1,"chat":2,"yuan":0.8}})");
  auto t0 = Clock::now();
  send_live_report(n, report);
  report["running"] = false;
  send_live_report(n, report);
  EXPECT_LT(seconds_since(t0), 1.0);

  ASSERT_TRUE(fake.wait_for("/live", 2));
  std::vector<std::string> bodies;
  for (const auto& s : fake.seen("/live")) bodies.push_back(s.body);
  std::sort(bodies.begin(), bodies.end());
  const std::string head = R"({"mid":")" + n.mid + R"(","live":{"running":)";
  const std::string tail = R"(,"platform":"douyin","started_at":1750000000.5,"at":1750000012.5,"online":12,)"
                           R"("came":[],"feed":[],"counts":{"member":1,"chat":2,"yuan":0.8}}})";
  EXPECT_EQ(bodies[0], head + "false" + tail);
  EXPECT_EQ(bodies[1], head + "true" + tail);
  // Stopping the fake releases the held replies; the report threads end on their own.
}
