// The capture thread against a scripted DevTools peer on a fake clock: start-up refusals, the order and ids
// of the commands, the login re-check, window commands, the watchdog over its full 540 s, stop, and bodies
// that arrive while a command waits. The fake clock moves on by the read time whenever the peer is silent.
#include <dirent.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/test_helpers.h"
#include "danmu/capture_support.h"
#include "danmu/wire_support.h"
#include "qw-core/base64.h"
#include "qw-core/clock.h"
#include "qw-danmu/session.h"

using namespace qw;
using namespace qw::danmu;
using namespace std::chrono_literals;
using qw::test::eventually;
using qw::test::J;

namespace {

constexpr double start_time = 1'700'000'000;
std::atomic<double> fake_now{start_time};

void advance(double secs) {
  fake_now = fake_now + secs;
  set_test_clock(fake_now.load());
}

// A platform with a login check on the cookie "sessionid" of 127.0.0.1; every frame decodes to one chat line.
class TestPlatform final : public Platform {
 public:
  bool login = false, forever = false;
  std::string_view platform_id() const override { return "douyin"; }
  std::string_view display_name() const override { return "抖音"; }
  bool accepts_input(std::string_view) const override { return true; }
  std::string page_url(std::string_view input) const override { return "http://127.0.0.1:9/room/" + std::string(input); }
  bool wants_socket(std::string_view) const override { return true; }
  bool wants_response(std::string_view url) const override { return url.ends_with("/feed"); }
  Result<std::vector<CaptureEvent>> decode(ByteView frame, double now, const SeenFn&) override {
    return std::vector<CaptureEvent>{make_capture_event(event_kind::chat, "a", test::to_string(frame), now)};
  }
  std::string login_cookie_domain() const override { return "127.0.0.1"; }
  std::vector<std::string> login_cookie_names() const override { return {"sessionid"}; }
  bool needs_login() const override { return login; }
  bool retries_forever() const override { return forever; }
  std::string_view limitation_note() const override { return ""; }
};

// The peer: records every command with the fake time it came at and queues what `answer` gives for it.
struct Peer {
  std::mutex mutex;
  std::vector<std::pair<Json, double>> commands;
  std::deque<std::string> inbox;
  bool logged_in = false;
  std::optional<std::string> broken;  // the read fails with this
  std::optional<std::string> throws;  // the read throws this
  std::function<void(double now)> tick;  // runs whenever the clock moves on, under the lock
  // The messages a command is answered with; by default a reply with an empty result, cookies for
  // getAllCookies and a window for getWindowForTarget.
  std::function<std::vector<std::string>(const Json&)> answer;

  std::vector<std::string> standard_answer(const Json& command) {
    const std::string id = std::to_string(*get_i64(command, "id"));
    const std::string method = str_or(command, "method");
    if (method == "Network.getAllCookies")
      return {"{\"id\":" + id + ",\"result\":{\"cookies\":[{\"name\":\"" + (logged_in ? "sessionid" : "other") +
              "\",\"domain\":\"127.0.0.1\"}]}}"};
    if (method == "Browser.getWindowForTarget") return {"{\"id\":" + id + ",\"result\":{\"windowId\":7}}"};
    return {"{\"id\":" + id + ",\"result\":{}}"};
  }
  std::vector<std::string> methods() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& [c, t] : commands) out.push_back(str_or(c, "method"));
    return out;
  }
  std::vector<double> times_of(std::string_view method) {
    std::lock_guard lock(mutex);
    std::vector<double> out;
    for (auto& [c, t] : commands)
      if (str_or(c, "method") == method) out.push_back(t);
    return out;
  }
  void push(std::string message) {
    std::lock_guard lock(mutex);
    inbox.push_back(std::move(message));
  }
};

class FakeTransport final : public CdpTransport {
 public:
  explicit FakeTransport(std::shared_ptr<Peer> peer) : peer_(std::move(peer)) {}
  Status send_text(std::string_view text) override {
    Json command = J(text);
    std::lock_guard lock(peer_->mutex);
    peer_->commands.emplace_back(command, fake_now.load());
    for (std::string& m : peer_->answer ? peer_->answer(command) : peer_->standard_answer(command))
      peer_->inbox.push_back(std::move(m));
    return {};
  }
  Result<std::optional<std::string>> read(std::chrono::milliseconds timeout) override {
    {
      std::lock_guard lock(peer_->mutex);
      if (!peer_->inbox.empty()) {
        std::string m = std::move(peer_->inbox.front());
        peer_->inbox.pop_front();
        return std::optional<std::string>(std::move(m));
      }
      if (peer_->broken) return fail(*peer_->broken);
      if (peer_->throws) throw std::runtime_error(*peer_->throws);
      advance(double(timeout.count()) / 1000);
      if (peer_->tick) peer_->tick(fake_now.load());
    }
    std::this_thread::sleep_for(50us);  // lets the test thread in
    return std::optional<std::string>();
  }

 private:
  std::shared_ptr<Peer> peer_;
};

size_t thread_count() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_now = start_time;
    set_test_clock(start_time);
    ASSERT_TRUE(install_platform_rules(J(R"({"315976d812a0cd71":"http://127.0.0.1:9/room/","1":1})")));
  }
  void TearDown() override {
    set_test_clock(std::nullopt);
    reset_platform_rules_for_tests();
  }

  // Starts a capture of the test platform against the peer.
  std::unique_ptr<CaptureControl> start(bool login = false, bool forever = false, double silence = 90,
                                        std::filesystem::path profile = "/nonexistent",
                                        std::chrono::milliseconds profile_wait = 10s) {
    CaptureEnvironment env;
    env.launch = [peer = peer](const std::filesystem::path&) -> Result<std::unique_ptr<CdpTransport>> {
      return std::unique_ptr<CdpTransport>(new FakeTransport(peer));
    };
    env.find_platform = [login, forever](std::string_view, std::string_view) {
      auto p = std::make_unique<TestPlatform>();
      p->login = login;
      p->forever = forever;
      return std::unique_ptr<Platform>(std::move(p));
    };
    env.timings.close_wait = 0ms;
    env.timings.silence_secs = silence;
    env.timings.clock = [] { return fake_now.load(); };
    env.timings.profile_wait = profile_wait;
    return test::start_collecting(CaptureConfig{"1", "", std::move(profile), "收弹幕中"}, collected, std::move(env));
  }

  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
  test::CollectedItems collected;
};

}  // namespace

TEST_F(Session, RefusalsBeforeAnyThread) {
  reset_platform_rules_for_tests();
  const size_t threads = thread_count();
  auto none = start_capture(CaptureConfig{"123", "douyin", "/nonexistent", "t"}, [](CaptureItem) {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "第一次收弹幕要先联网一次（取最新的平台规则），联上网再点开始");
  EXPECT_EQ(thread_count(), threads);

  ASSERT_TRUE(install_platform_rules(J(R"({"315976d812a0cd71":"http://127.0.0.1:9/room/"})")));
  auto unknown = start_capture(CaptureConfig{"hello", "", "/nonexistent", "t"}, [](CaptureItem) {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "认不出这是哪个平台的直播间：贴直播间地址或手机分享链接");
  EXPECT_EQ(thread_count(), threads);

  // A hint names the platform; "hello" is no web address, so that capture ends before any browser starts.
  for (const char* hint : {"douyin", "bili"}) {
    bool launched = false;
    CaptureEnvironment env;
    env.launch = [&](const std::filesystem::path&) -> Result<std::unique_ptr<CdpTransport>> {
      launched = true;
      return fail("x");
    };
    auto c = start_capture(CaptureConfig{"hello", hint, "/nonexistent", "t"}, [](CaptureItem) {}, env);
    ASSERT_TRUE(c) << c.error();
    CaptureStatus st = stop_capture(std::move(*c));
    EXPECT_EQ(st.platform, hint);
    EXPECT_EQ(st.url, "hello");
    EXPECT_EQ(st.started_at, start_time);
    EXPECT_EQ(st.last_error, "打不开这个直播间地址：要以 http:// 或 https:// 开头");
    EXPECT_FALSE(launched);
  }

  // No browser on this machine.
  CaptureEnvironment env;
  env.locate_browser = [] { return std::optional<std::filesystem::path>(); };
  auto c = start_capture(CaptureConfig{"123", "", "/nonexistent", "t"}, [](CaptureItem) {}, env);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->status().url, "http://127.0.0.1:9/room/123");
  ASSERT_TRUE(eventually([&] { return !(*c)->status().running; }));
  EXPECT_EQ((*c)->status().last_error, "本机没找到 Edge 或 Chrome，装一个再用");
}

TEST_F(Session, StartUpCommandsLoginShowAndStop) {
  auto capture = start(/*login=*/true, false, 1e9);
  ASSERT_TRUE(eventually([&] { return peer->methods().size() >= 9; }));
  {
    std::lock_guard lock(peer->mutex);
    std::vector<std::string> texts;
    for (auto& [c, t] : peer->commands) texts.push_back(to_text(c));
    EXPECT_EQ(texts[0], R"({"id":1,"method":"Network.enable","params":{}})");
    EXPECT_EQ(texts[1], R"({"id":2,"method":"Page.enable","params":{}})");
    EXPECT_TRUE(texts[2].starts_with(
        R"({"id":3,"method":"Page.addScriptToEvaluateOnNewDocument","params":{"source":"(function(){window.__qw_title=\"收弹幕中\";)"))
        << texts[2];
    EXPECT_EQ(texts[3], R"({"id":4,"method":"Page.navigate","params":{"url":"http://127.0.0.1:9/room/1"}})");
    EXPECT_EQ(texts[4], R"({"id":5,"method":"Network.getAllCookies","params":{}})");
    EXPECT_EQ(texts[5], R"({"id":6,"method":"Browser.getWindowForTarget","params":{}})");
    EXPECT_EQ(texts[6], R"({"id":7,"method":"Browser.setWindowBounds","params":{"windowId":7,"bounds":{"windowState":"normal"}}})");
    EXPECT_EQ(texts[7],
              R"({"id":8,"method":"Browser.setWindowBounds","params":{"windowId":7,"bounds":{"left":120,"top":80,"width":1180,"height":860}}})");
    EXPECT_EQ(texts[8], R"({"id":9,"method":"Page.bringToFront","params":{}})");
  }
  ASSERT_TRUE(eventually([&] { return capture->status().visible; }));
  EXPECT_EQ(capture->status().logged_in, false);

  // Shown, the login is checked every 3 s; logging in reloads the page once.
  ASSERT_TRUE(eventually([&] { return peer->times_of("Network.getAllCookies").size() >= 3; }));
  auto checks = peer->times_of("Network.getAllCookies");
  EXPECT_NEAR(checks[2] - checks[1], 3.5, 0.01);  // the first turn after more than 3 s
  {
    std::lock_guard lock(peer->mutex);
    peer->logged_in = true;
  }
  ASSERT_TRUE(eventually([&] { return peer->times_of("Page.navigate").size() == 2; }));
  ASSERT_TRUE(eventually([&] { return peer->times_of("Network.getAllCookies").size() >= 8; }));
  EXPECT_EQ(peer->times_of("Page.navigate").size(), 2u);
  EXPECT_EQ(capture->status().logged_in, true);
  ASSERT_TRUE(eventually([&] { return !peer->times_of("Runtime.evaluate").empty(); }));  // the keep-alive

  // Hidden: minimised, and the check slows to every 20 s.
  capture->send_window_command(WindowCommand::hide);
  ASSERT_TRUE(eventually([&] { return !capture->status().visible; }));
  {
    std::lock_guard lock(peer->mutex);
    auto last = std::find_if(peer->commands.rbegin(), peer->commands.rend(),
                             [](auto& c) { return str_or(c.first, "method") == "Browser.setWindowBounds"; });
    EXPECT_EQ(to_text(last->first["params"]), R"({"windowId":7,"bounds":{"windowState":"minimized"}})");
  }
  const size_t before = peer->times_of("Network.getAllCookies").size();
  ASSERT_TRUE(eventually([&] { return peer->times_of("Network.getAllCookies").size() >= before + 2; }));
  checks = peer->times_of("Network.getAllCookies");
  EXPECT_NEAR(checks.back() - checks[checks.size() - 2], 20.5, 0.01);

  CaptureStatus last = stop_capture(std::move(capture));
  EXPECT_EQ(peer->methods().back(), "Browser.close");
  EXPECT_FALSE(last.running);
  EXPECT_EQ(last.last_error, "");
}

TEST_F(Session, WindowCommandsThatFailChangeNothing) {
  // An error reply to the bounds, then no reply at all to the second window lookup within 15 s.
  // The count lives with the answer, which the peer's thread may still call after this body ends.
  auto lookups = std::make_shared<int>(0);
  auto* fake = peer.get();
  peer->answer = [lookups, fake](const Json& c) -> std::vector<std::string> {
    const std::string id = std::to_string(*get_i64(c, "id"));
    if (str_or(c, "method") == "Browser.setWindowBounds")
      return {"{\"id\":" + id + ",\"error\":{\"code\":-32000,\"message\":\"no window\"}}"};
    if (str_or(c, "method") == "Browser.getWindowForTarget" && ++*lookups == 2) return {};
    return fake->standard_answer(c);
  };
  auto capture = start(false, false, 1e9);
  ASSERT_TRUE(eventually([&] { return peer->methods().size() >= 5; }));
  EXPECT_EQ(peer->times_of("Browser.getWindowForTarget").size(), 0u);  // no login needed: the window stays hidden
  capture->send_window_command(WindowCommand::show);
  ASSERT_TRUE(eventually([&] { return peer->times_of("Browser.setWindowBounds").size() == 1; }));
  capture->send_window_command(WindowCommand::show);
  ASSERT_TRUE(eventually([&] { return peer->times_of("Browser.getWindowForTarget").size() == 2; }));
  const double asked = peer->times_of("Browser.getWindowForTarget").back();
  ASSERT_TRUE(eventually([&] { return fake_now - asked > 16; }));
  CaptureStatus st = capture->status();
  EXPECT_FALSE(st.visible);
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.last_error, "");
  EXPECT_EQ(peer->times_of("Page.bringToFront").size(), 0u);
  stop_capture(std::move(capture));
}

TEST_F(Session, TheWatchdogReloadsFiveTimesThenGivesUp) {
  auto capture = start();
  ASSERT_TRUE(eventually([&] { return !capture->status().running; }));
  auto navigates = peer->times_of("Page.navigate");
  ASSERT_EQ(navigates.size(), 6u);  // the first opening and five reloads
  for (size_t i = 2; i < navigates.size(); ++i) EXPECT_NEAR(navigates[i] - navigates[i - 1], 90.5, 0.01);
  CaptureStatus st = capture->status();
  EXPECT_EQ(st.last_error, "连不上这个直播间了（已自动重试 5 次）——确认主播在播，或点「停止」再「开始」");
  EXPECT_NEAR(fake_now - start_time, 543, 3);
  EXPECT_EQ(peer->times_of("Browser.close").size(), 1u);  // asked to close, as at a stop
}

TEST_F(Session, ReloadsGoOnForAPlatformThatRetriesForeverAndFramesResetTheCount) {
  auto forever = start(false, true);
  ASSERT_TRUE(eventually([&] { return peer->times_of("Page.navigate").size() >= 9; }));
  EXPECT_TRUE(forever->status().running);
  stop_capture(std::move(forever));

  // A frame every 100 s: each reload is followed by a frame within 30 s before the next check.
  peer = std::make_shared<Peer>();
  double next_frame = start_time + 100;
  peer->tick = [&](double now) {
    if (now < next_frame) return;
    peer->inbox.push_back(R"({"method":"Network.webSocketFrameReceived","params":{"requestId":"s","response":{"opcode":2,"payloadData":")" +
                          base64_encode("hi") + "\"}}}");
    next_frame += 100;
  };
  auto capture = start();
  ASSERT_TRUE(eventually([&] { return fake_now > start_time + 1500 || !capture->status().running; }));
  EXPECT_TRUE(capture->status().running);
  CaptureStatus st = stop_capture(std::move(capture));
  EXPECT_GE(st.packets, 10u);
  EXPECT_EQ(st.chat, st.packets);
  EXPECT_EQ(st.last_error, "");
  EXPECT_GE(peer->times_of("Page.navigate").size(), 8u);
}

TEST_F(Session, ABodyThatArrivesWhileACommandWaitsIsProcessed) {
  const std::string body = R"({"id":ID,"result":{"body":")" + base64_encode("feed") + R"(","base64Encoded":true}})";
  const std::string loaded =
      R"({"method":"Network.responseReceived","params":{"requestId":"rID","response":{"url":"http://h/feed"}}})"
      R"(|{"method":"Network.loadingFinished","params":{"requestId":"rID"}})";
  auto split = [](std::string s, const std::string& id) {
    std::vector<std::string> out;
    for (size_t at; (at = s.find("ID")) != std::string::npos;) s.replace(at, 2, id);
    for (size_t at; (at = s.find('|')) != std::string::npos; s.erase(0, at + 1)) out.push_back(s.substr(0, at));
    out.push_back(s);
    return out;
  };
  std::vector<std::string> held;
  peer->answer = [&](const Json& c) -> std::vector<std::string> {
    const std::string id = std::to_string(*get_i64(c, "id"));
    const std::string method = str_or(c, "method");
    if (method == "Network.getAllCookies" && id == "5") {
      held = peer->standard_answer(c);
      return split(loaded, "1");  // a body loads while the login check waits
    }
    if (method == "Network.getResponseBody" && id == "6") {
      std::vector<std::string> out = split(body, id);  // its reply comes first ...
      out.insert(out.end(), held.begin(), held.end());  // ... then the check's own
      out.push_back(split(loaded, "2")[0]);             // and another body, read by the loop
      out.push_back(split(loaded, "2")[1]);
      return out;
    }
    if (method == "Network.getResponseBody") return split(body, id);
    return peer->standard_answer(c);
  };
  auto capture = start(false, false, 1e9);
  ASSERT_TRUE(eventually([&] { return capture->status().packets == 2; }));
  std::this_thread::sleep_for(20ms);
  CaptureStatus st = stop_capture(std::move(capture));
  EXPECT_EQ(st.packets, 2u);
  EXPECT_EQ(st.logged_in, false);
  std::lock_guard lock(collected.mutex);
  ASSERT_EQ(collected.items.size(), 2u);
  for (const CaptureItem& item : collected.items) EXPECT_EQ(std::get<CaptureEvent>(item).text, "feed");
}

TEST_F(Session, StartUpAndReadFailuresEndTheCapture) {
  peer->answer = [&](const Json& c) -> std::vector<std::string> {
    if (str_or(c, "method") == "Page.enable") return {};
    return peer->standard_answer(c);
  };
  auto silent = start();
  ASSERT_TRUE(eventually([&] { return !silent->status().running; }));
  EXPECT_EQ(silent->status().last_error, "Page.enable 没回应");
  EXPECT_NEAR(fake_now - start_time, 15, 1);

  peer = std::make_shared<Peer>();
  auto broken = start(false, false, 1e9);
  ASSERT_TRUE(eventually([&] { return peer->methods().size() >= 5; }));
  {
    std::lock_guard lock(peer->mutex);
    peer->broken = "Connection reset by peer";
  }
  ASSERT_TRUE(eventually([&] { return !broken->status().running; }));
  EXPECT_EQ(broken->status().last_error, "弹幕浏览器连接断了：Connection reset by peer");

  // Something thrown inside the capture ends it the same way, the browser asked to close.
  peer = std::make_shared<Peer>();
  auto thrown = start(false, false, 1e9);
  ASSERT_TRUE(eventually([&] { return peer->methods().size() >= 5; }));
  {
    std::lock_guard lock(peer->mutex);
    peer->throws = "std::bad_alloc";
  }
  ASSERT_TRUE(eventually([&] { return !thrown->status().running; }));
  EXPECT_EQ(thrown->status().last_error, "收弹幕出错了：std::bad_alloc");
  EXPECT_EQ(peer->methods().back(), "Browser.close");
}

// The browser of an earlier capture still holds the profile: the capture waits for it, and starts no browser
// of its own while it does; one that holds on past the wait ends the capture, saying so.
TEST_F(Session, ABrowserStillOnTheProfileIsWaitedFor) {
  test::TempDir dir;
  auto holder = test::lock_holder(dir.path, "30");
  ASSERT_TRUE(holder);
  auto capture = start(false, false, 1e9, dir.path, 300ms);
  ASSERT_TRUE(eventually([&] { return !capture->status().running; }));
  EXPECT_EQ(capture->status().last_error, "上一次的弹幕浏览器还没关掉，等它关掉再点开始");
  EXPECT_TRUE(peer->methods().empty());
  stop_capture(std::move(capture));

  // Stopped while it waits: it ends without a word and without a browser.
  auto stopped = start(false, false, 1e9, dir.path);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(stopped->status().running);
  CaptureStatus st = stop_capture(std::move(stopped));
  EXPECT_EQ(st.last_error, "");
  EXPECT_TRUE(peer->methods().empty());

  // Let go of in time: the capture goes on, and not before.
  auto waiting = start(false, false, 1e9, dir.path);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(peer->methods().empty());
  std::filesystem::remove(dir.path / "SingletonLock");
  ASSERT_TRUE(eventually([&] { return peer->methods().size() >= 5; }));
  st = stop_capture(std::move(waiting));
  EXPECT_EQ(st.last_error, "");
}
