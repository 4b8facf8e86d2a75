// The AI chat call and the transport under it, against a loopback fake of an OpenAI-compatible service;
// ai.test and ai.polish through the dispatcher with the key stored sealed.
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "qw-app/server/ai.h"
#include "qw-app/server/net.h"

using namespace qw;
using namespace qw::app;
using qw::test::J;

namespace {

// A chat-completion service on 127.0.0.1 with a scripted reply and a log of what it was sent.
class FakeAi {
 public:
  // Copies of the request's fields, so they outlive the handler call they came from.
  struct Seen {
    std::string method, path, authorization, content_type, body;
  };

  FakeAi() {
    // Runs on the server's own threads while the test thread sets replies and reads the log, so
    // the whole body holds mu_.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.path, req.get_header_value("Authorization"),
                       req.get_header_value("Content-Type"), req.body});
      res.status = status_;
      for (const auto& [k, v] : headers_) res.set_header(k, v);
      res.set_content(body_, "application/json");
    };
    server_.Post("/v1/chat/completions", handler);
    // Target of the redirect in ReplyTable. It shares the handler, so a client that followed the
    // redirect would show up in the log under this path.
    server_.Post("/elsewhere", handler);
    // The system picks a free port, so tests do not collide over a fixed one. Binding happens
    // before the thread starts, which makes the port known as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only reaches a server whose accept loop has begun.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeAi() { stop(); }

  // May be called more than once: the thread is no longer joinable after the first join. The
  // destructor relies on this when a test has already stopped the server, and the join must come
  // before the members the handler uses are destroyed.
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // The reply holds for all later requests until the next call. Leaving out `headers` clears those
  // set before.
  void reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    headers_ = std::move(headers);
  }
  // Returns a copy made under the lock, so the caller can walk it while the server keeps running.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Ends in "/v1", the three characters ReplyTable cuts off to reach "/elsewhere" on the same
  // host.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards status_, body_, headers_ and seen_, which the test thread and the server's threads
  // share.
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<Seen> seen_;
};

// Takes Json rather than text so that a test can also send a null or a number as the content.
std::string content_reply(const Json& content) {
  return to_text(Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})}});
}

class Ai : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    open();
  }
  // Settings already in tidy form, handed straight to chat_completion without passing through the
  // store.
  Json settings_for(const FakeAi& fake) {
    return Json{{"base_url", fake.base()}, {"model", "m1"}, {"key", "sk-t"}};
  }
};

}  // namespace

TEST_F(Ai, ExactRequestThroughTheStoredSettings) {
  FakeAi fake;
  fake.reply(200, content_reply("\n 好的 \n"));
  // The padding and the two trailing slashes must be gone before "/chat/completions" is appended;
  // otherwise the path, the bearer header and the model checked below would differ.
  Json ai = {{"provider", "x"}, {"base_url", "  " + fake.base() + "//  "}, {"key", "  sk-t  "}, {"model", " m1 "}};
  ok("settings.set", Json{{"ai", ai}});
  EXPECT_EQ(to_text(ok("ai.test")), R"({"ok":true,"reply":"好的"})");
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].authorization, "Bearer sk-t");
  EXPECT_EQ(seen[0].content_type, "application/json");
  // Compared as text, so the order of the members and the way numbers are written are fixed as
  // well.
  EXPECT_EQ(seen[0].body,
            R"({"model":"m1","messages":[{"role":"user","content":"只回复两个字：好的"}],"max_tokens":600,"temperature":0.8})");

  // The page sends the masked key back; the real one is what travels.
  Json view_ai = ok("settings.get")["ai"];
  EXPECT_EQ(view_ai["key"], "******");
  ok("settings.set", Json{{"ai", view_ai}});
  fake.reply(200, content_reply("第一行\n第二行  "));
  // The outer blanks are trimmed and the inner line break stays. An empty prompt is a valid one
  // and is sent; only a missing prompt is refused, before any request goes out.
  EXPECT_EQ(to_text(ok("ai.polish", J(R"({"prompt":""})"))), R"({"text":"第一行\n第二行"})");
  seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].authorization, "Bearer sk-t");
  EXPECT_NE(seen[1].body.find(R"("content":"")"), std::string::npos) << seen[1].body;
  EXPECT_EQ(err("ai.polish"), "缺参数 prompt");
  EXPECT_EQ(fake.seen().size(), 2u);
}

TEST_F(Ai, ReplyTable) {
  FakeAi fake;
  std::string many(0, ' ');
  // 300 characters of three bytes each. The message keeps the first 120 characters, which is 360
  // bytes, so the cut counts characters and never splits one.
  for (int i = 0; i < 300; ++i) many += "错";
  std::string want120;
  for (int i = 0; i < 120; ++i) want120 += "错";
  // One scripted answer and the error it must turn into.
  struct Case {
    int status;
    std::string body;
    std::string message;  // the whole message, or its start when `prefix`
    bool prefix;
  } cases[] = {
      {401, R"({"choices":[{"message":{"content":"ok"}}]})", "AI 接口不认这个密钥，检查一下有没有填错", false},
      {403, "", "AI 接口不认这个密钥，检查一下有没有填错", false},
      {402, "", "AI 接口说余额不够或调用太频繁", false},
      {429, "slow down", "AI 接口说余额不够或调用太频繁", false},
      {500, many, "AI 接口出错（500）：" + want120, false},
      {500, "", "AI 接口出错（500）：", false},
      {404, "\xff\xfe", "AI 接口出错（404）：\xef\xbf\xbd\xef\xbf\xbd", false},
      {200, "oops", "AI 回的东西读不懂：", true},
      {302, "", "AI 回的东西读不懂：", true},  // redirects are not followed
      {200, R"({"choices":[]})", "AI 没回内容，换个模型或稍后再试", false},
      {200, R"({"choices":{}})", "AI 没回内容，换个模型或稍后再试", false},
      {200, R"({"choices":[{"message":"x"}]})", "AI 没回内容，换个模型或稍后再试", false},
      {200, content_reply(nullptr), "AI 没回内容，换个模型或稍后再试", false},
      {200, content_reply("  "), "AI 没回内容，换个模型或稍后再试", false},
      {200, content_reply(7), "AI 没回内容，换个模型或稍后再试", false},
  };
  // The status is judged before the body: the 401 case carries a usable reply and still fails.
  // Each byte that is not valid UTF-8 becomes one replacement character, so "\xff\xfe" yields two.
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.status == 302) headers.push_back({"Location", fake.base().substr(0, fake.base().size() - 3) + "/elsewhere"});
    fake.reply(c.status, c.body, headers);
    auto r = chat_completion(settings_for(fake), "p");
    // `*r` is evaluated only when the assertion fails, which is exactly when `r` holds a value.
    // The lines below need the error, so the test stops here otherwise.
    ASSERT_FALSE(r) << c.status << " answered " << *r;
    if (c.prefix) {
      EXPECT_TRUE(r.error().starts_with(c.message)) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.message) << c.status;
    }
  }
  for (const auto& s : fake.seen()) EXPECT_EQ(s.path, "/v1/chat/completions");
}

TEST_F(Ai, NotConfiguredSendsNothing) {
  // Nothing should reach this server; its empty log at the end is part of the check.
  FakeAi fake;
  // Values count as missing after tidying: "///" is empty once its slashes are stripped, a blank
  // model is empty once trimmed, and a key that is a number is no key.
  for (const char* ai : {"{}", "null", "[]", R"({"base_url":"///","model":"m","key":"k"})",
                         R"({"base_url":"http://x","model":"  ","key":"k"})", R"({"base_url":"http://x","model":"m","key":7})"}) {
    auto r = chat_completion(J(ai), "p");
    ASSERT_FALSE(r) << ai;
    EXPECT_EQ(r.error(), "还没配置 AI：可以在设置里填自己的接口，或者点「复制给豆包」用免费版") << ai;
  }
  EXPECT_EQ(err("ai.test"), "还没配置 AI：可以在设置里填自己的接口，或者点「复制给豆包」用免费版");
  EXPECT_TRUE(fake.seen().empty());
}

TEST_F(Ai, UnreachableService) {
  int port;
  {
    // Started and stopped only to obtain a port that was free a moment ago and has no listener
    // now, so the connection fails on the local machine.
    FakeAi gone;
    port = gone.port();
    gone.stop();
  }
  Json ai = {{"base_url", "http://127.0.0.1:" + std::to_string(port) + "/v1"}, {"model", "m"}, {"key", "k"}};
  auto r = chat_completion(ai, "p");
  ASSERT_FALSE(r);
  const std::string prefix = "连不上 AI 接口：";
  EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
  // The text after the prefix comes from the failed connection and is not fixed, so only its
  // presence is checked.
  EXPECT_GT(r.error().size(), prefix.size());
}

TEST(Transport, SchemesAndBodyCap) {
  FakeAi fake;
  fake.reply(200, std::string(5000, 'x'));
  HttpRequest req;
  req.url = fake.base() + "/chat/completions";
  req.body = "{}";
  // Plain http to a loopback host is allowed for the server; elsewhere only https.
  auto local = http_post(req);
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->status, 200);
  EXPECT_EQ(local->body.size(), 5000u);

  // The 5000 byte reply is over this limit. The call still succeeds, but the flag is set and the
  // body is empty rather than cut at 100 bytes, so callers have to look at `body_too_large` before
  // using the body.
  req.max_body = 100;
  auto capped = http_post(req);
  ASSERT_TRUE(capped) << capped.error();
  EXPECT_TRUE(capped->body_too_large);
  EXPECT_TRUE(capped->body.empty());

  HttpRequest remote;
  remote.url = "http://example.invalid/x";
  auto refused = http_post(remote);
  EXPECT_FALSE(refused);
  HttpRequest odd;
  odd.url = "file:///etc/passwd";
  // Even the wider setting admits just the two web schemes, so a file URL is refused.
  odd.schemes = Schemes::http_or_https;
  EXPECT_FALSE(http_post(odd));
}
