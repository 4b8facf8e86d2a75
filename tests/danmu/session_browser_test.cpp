// The capture end to end: the real starter drives Debian's chromium (headless, kept off the network) on a
// room page of our own whose WebSocket and HTTP body carry frames built here. The platform is douyin as the
// test rules describe it, with a decoder of the test's own frame layout standing in for the platform's.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <mutex>

#include <gtest/gtest.h>

#include "core/test_helpers.h"
#include "danmu/capture_support.h"
#include "danmu/decoder_support.h"
#include "danmu/room_server.h"
#include "danmu/wire_support.h"
#include "qw-danmu/devtools.h"
#include "qw-danmu/proto.h"
#include "qw-danmu/session.h"
#include "qw-danmu/ws.h"

using namespace qw;
using namespace qw::danmu;
using namespace std::chrono_literals;
using qw::test::J;
using qw::test::ProtoWriter;
using qw::test::RoomServer;
using qw::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Waits up to `secs` for `done`.
bool within(double secs, const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
       std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms))
    if (done()) return true;
  return done();
}

// The test's frame layout: repeated field 1, one event each: 1 kind, 2 nick, 3 text, 4 gift, 5 count,
// 6 running total, 7 unit price in fen, 8 streak id.
std::string event_frame(const std::vector<ProtoWriter>& events) {
  ProtoWriter frame;
  for (const ProtoWriter& e : events) frame.message(1, e);
  return frame.str();
}
ProtoWriter chat(std::string_view nick, std::string_view text) {
  ProtoWriter e;
  e.varint(1, event_kind::chat).bytes(2, nick).bytes(3, text);
  return e;
}
ProtoWriter gift(std::string_view nick, std::string_view name, uint64_t total, uint64_t fen) {
  ProtoWriter e;
  e.varint(1, event_kind::gift).bytes(2, nick).bytes(4, name).varint(6, total).varint(7, fen).bytes(8, "k");
  return e;
}

Result<std::vector<CaptureEvent>> decode_test_frame(ByteView frame, double now) {
  auto fields = parse_proto_fields(frame);
  if (!fields) return fail(fields.error());
  std::vector<CaptureEvent> out;
  for (auto bytes : collect_proto_bytes(*fields, 1)) {
    auto f = parse_proto_fields(bytes);
    if (!f) return fail(f.error());
    CaptureEvent e = make_capture_event(uint8_t(last_proto_number(*f, 1).value_or(0)), proto_string_field(*f, 2),
                                        proto_string_field(*f, 3), now);
    e.gift = proto_string_field(*f, 4);
    if (auto total = last_proto_number(*f, 6)) e.combo_total = int64_t(*total);
    if (auto fen = last_proto_number(*f, 7)) e.unit_yuan = double(*fen) / 100;
    e.combo_key = proto_string_field(*f, 8);
    out.push_back(std::move(e));
  }
  return out;
}

// A real platform with the test's decoder in place of its own (and, when asked, a login it needs).
class TestDecoding final : public Platform {
 public:
  TestDecoding(std::unique_ptr<Platform> real, bool login) : real_(std::move(real)), login_(login) {}
  std::string_view platform_id() const override { return real_->platform_id(); }
  std::string_view display_name() const override { return real_->display_name(); }
  bool accepts_input(std::string_view input) const override { return real_->accepts_input(input); }
  std::string page_url(std::string_view input) const override { return real_->page_url(input); }
  bool wants_socket(std::string_view url) const override { return real_->wants_socket(url); }
  bool wants_text_frames() const override { return real_->wants_text_frames(); }
  bool wants_response(std::string_view url) const override { return real_->wants_response(url); }
  bool wants_special_response(std::string_view url) const override { return real_->wants_special_response(url); }
  void on_special_response(std::string_view url, ByteView body) override { real_->on_special_response(url, body); }
  void on_start(std::string_view url) override { real_->on_start(url); }
  Result<std::vector<CaptureEvent>> decode(ByteView frame, double now, const SeenFn&) override {
    return decode_test_frame(frame, now);
  }
  std::string login_cookie_domain() const override { return real_->login_cookie_domain(); }
  std::vector<std::string> login_cookie_names() const override { return real_->login_cookie_names(); }
  bool needs_login() const override { return login_ || real_->needs_login(); }
  std::string_view limitation_note() const override { return real_->limitation_note(); }
  bool retries_forever() const override { return real_->retries_forever(); }

 private:
  std::unique_ptr<Platform> real_;
  bool login_;
};

// Every process still alive (not a zombie) in the group `pgid` or whose command line names `marker` (when
// one is given).
std::vector<pid_t> live_processes(pid_t pgid, const std::string& marker) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string stat = test::read_file(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid, pgrp;
    rest >> state >> ppid >> pgrp;
    std::string cmdline = test::read_file(entry.path() / "cmdline");
    if (pgrp == std::to_string(pgid) || (!marker.empty() && cmdline.find(marker) != std::string::npos)) out.push_back(pid_t(std::stol(name)));
  }
  return out;
}

class BrowserCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    browser_ = find_browser(default_browser_search());
    ASSERT_TRUE(browser_) << "chromium is missing (scripts/install-deps)";
    fs::create_directories(dir.path / "tmp");
    wrapper_ = dir.path / "browser";
    // Logs its pid and arguments, then becomes the browser, kept off the network; its temporary files go
    // into the test's own folder so that nothing of it can hide elsewhere.
    test::write_file(wrapper_, "#!/bin/sh\nprintf 'pid %s\\n' \"$$\" >> '" + log().string() +
                                   "'\nfor a in \"$@\"; do printf 'arg %s\\n' \"$a\" >> '" + log().string() +
                                   "'; done\nexport TMPDIR='" + (dir.path / "tmp").string() + "'\nexec '" +
                                   browser_->string() +
                                   "' --headless=new --disable-gpu --disable-background-networking "
                                   "--disable-component-update --disable-sync --disable-domain-reliability "
                                   "--no-pings --disable-breakpad" +
                                   (::geteuid() == 0 ? " --no-sandbox" : "") + " \"$@\"\n");
    fs::permissions(wrapper_, fs::perms::owner_all);
  }
  void TearDown() override { reset_platform_rules_for_tests(); }

  fs::path log() const { return dir.path / "browser.log"; }

  static Json page_rules(uint16_t port) { return test::room_page_rules(port); }
  static void install_rules(uint16_t port) { ASSERT_TRUE(install_platform_rules(page_rules(port))); }

  CaptureEnvironment environment(bool login = false) {
    CaptureEnvironment env;
    env.locate_browser = [w = wrapper_] { return std::optional<fs::path>(w); };
    env.find_platform = [login](std::string_view room, std::string_view hint) -> std::unique_ptr<Platform> {
      auto real = detect_platform(room, hint);
      if (!real) return nullptr;
      return std::make_unique<TestDecoding>(std::move(real), login);
    };
    return env;
  }

  std::unique_ptr<CaptureControl> start(CaptureEnvironment env, const fs::path& profile) {
    return test::start_collecting(CaptureConfig{"123", "", profile, "收弹幕中（请勿关闭）"}, collected, std::move(env));
  }

  // From the wrapper's log: the pids it ran as and the arguments of the last start.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::istringstream in(test::read_file(log()));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("pid ")) out.push_back(pid_t(std::stol(line.substr(4))));
    return out;
  }
  std::vector<std::string> last_args() const {
    std::vector<std::string> out;
    std::istringstream in(test::read_file(log()));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("pid ")) out.clear();
      if (line.starts_with("arg ")) out.push_back(line.substr(4));
    }
    return out;
  }
  uint16_t debugging_port() const {
    for (const std::string& a : last_args())
      if (a.starts_with("--remote-debugging-port=")) return uint16_t(std::stoi(a.substr(24)));
    return 0;
  }

  // A second DevTools client on the capture's page: its list entry, or a command's result.
  Json page_entry() const {
    auto list = get_devtools_list(debugging_port());
    if (!list || !list->is_array()) return Json();
    for (const Json& e : *list)
      if (str_or(e, "type") == "page") return e;
    return Json();
  }
  Json second_client_call(const std::string& method) const {
    auto list = get_devtools_list(debugging_port());
    if (!list) return Json();
    auto target = page_socket_target(*list, debugging_port());
    if (!target) return Json();
    auto ws = WsClient::connect(debugging_port(), *target);
    if (!ws) return Json();
    if (!(*ws)->send(R"({"id":1,"method":")" + method + R"(","params":{}})")) return Json();
    for (int i = 0; i < 50; ++i) {
      auto m = (*ws)->read(100ms);
      if (!m) return Json();
      if (*m) {
        Json j = J((*m)->data);
        if (get_i64(j, "id") == 1) return member_or_null(j, "result");
      }
    }
    return Json();
  }

  // Stops the capture; the browser and all its helpers must be gone, its profile unlocked.
  void stop_and_check(std::unique_ptr<CaptureControl> capture, const fs::path& profile) {
    const std::string before = capture->status().last_error;
    CaptureStatus last = stop_capture(std::move(capture));
    EXPECT_FALSE(last.running);
    EXPECT_EQ(last.last_error, before);
    expect_nothing_left(profile);
  }
  // No browser process left, the profile unlocked and no temporary files left.
  void expect_nothing_left(const fs::path& profile) {
    ASSERT_FALSE(pids().empty());
    const pid_t pid = pids().back();
    EXPECT_TRUE(within(3, [&] { return live_processes(pid, profile.string()).empty(); }))
        << live_processes(pid, profile.string()).size() << " processes left";
    for (const char* lock : {"SingletonLock", "SingletonSocket", "SingletonCookie"})
      EXPECT_FALSE(fs::is_symlink(profile / lock) || fs::exists(profile / lock)) << lock;
    EXPECT_TRUE(fs::is_empty(dir.path / "tmp"));
  }

  TempDir dir;
  test::CollectedItems collected;

 private:
  std::optional<fs::path> browser_;
  fs::path wrapper_;
};

}  // namespace

TEST_F(BrowserCapture, FramesBodiesTitleLoginAndStop) {
  RoomServer::Room room;
  room.set_cookie = true;
  room.frames = {event_frame({chat("ann", "hello"), gift("bob", "rose", 1, 10)}),
                 event_frame({gift("bob", "rose", 3, 10), chat("ann", std::string(300, 'm'))}),
                 event_frame({chat("cat", std::string(70000, 'l'))})};  // 16- and 64-bit frame lengths
  room.body = event_frame({chat("dan", "from the body")});
  // The page changes its title later and reloads itself once.
  room.script = "setTimeout(function () { document.title = 'Y'; }, 200);\n"
                "if (!sessionStorage.getItem('r')) { sessionStorage.setItem('r', '1');"
                " setTimeout(function () { location.reload(); }, 600); }";
  RoomServer server(room);
  install_rules(server.port);
  const fs::path profile = dir.path / "profile";
  auto capture = start(environment(), profile);
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->status().url, "http://127.0.0.1:" + std::to_string(server.port) + "/room/123");

  ASSERT_TRUE(within(10, [&] { return last_args().size() >= 12; }));
  const std::vector<std::string> args = last_args();
  const std::vector<std::string> expected = capture_browser_args(debugging_port(), profile);
  EXPECT_EQ(args, expected);
  ASSERT_EQ(args.size(), 12u);
  EXPECT_EQ(args[1], "--user-data-dir=" + profile.string());
  EXPECT_EQ(args[11], "about:blank");

  // Both page loads deliver their frames and their body.
  ASSERT_TRUE(within(15, [&] { return server.room_gets >= 2 && capture->status().packets >= 8; }))
      << capture->status().packets << " " << capture->status().last_error;
  ASSERT_TRUE(within(5, [&] { return capture->status().chat >= 8; }));
  CaptureStatus st = capture->status();
  EXPECT_EQ(st.logged_in, true);
  EXPECT_EQ(st.parse_fail, 0u);
  EXPECT_EQ(st.gift, 4u);
  EXPECT_FALSE(st.visible);
  {
    std::lock_guard lock(collected.mutex);
    const auto& items = collected.items;
    // The first load: bob's streak books 1 then 2 roses at 0.1 yuan, each before its gift event.
    std::vector<std::pair<int64_t, double>> money;
    for (size_t i = 0; i < items.size(); ++i)
      if (auto* m = std::get_if<MoneyItem>(&items[i])) {
        money.emplace_back(m->count, m->yuan);
        EXPECT_EQ(m->nick, "bob");
        ASSERT_LT(i + 1, items.size());
        EXPECT_EQ(std::get<CaptureEvent>(items[i + 1]).gift, "rose");
      }
    // The reloaded page opens a new socket and starts its streak again from 1: nothing new.
    EXPECT_EQ(money, (std::vector<std::pair<int64_t, double>>{{1, 0.1}, {2, 0.2}}));
  }
  std::vector<std::string> texts;
  for (const CaptureEvent& e : collected.events()) texts.push_back(e.text);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "from the body"), 2);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), std::string(70000, 'l')), 2);

  // The tab keeps the pinned title over the page's own, also after the reload.
  EXPECT_TRUE(within(5, [&] { return str_or(page_entry(), "title") == "收弹幕中（请勿关闭）"; }))
      << str_or(page_entry(), "title");

  stop_and_check(std::move(capture), profile);
}

TEST_F(BrowserCapture, LoginLaterReloadsAndTheWindowShowsAndHides) {
  RoomServer::Room room;
  room.script = "setTimeout(function () { document.cookie = 'sessionid=1; path=/'; }, 1500);";
  RoomServer server(room);
  install_rules(server.port);
  const fs::path profile = dir.path / "profile";
  CaptureEnvironment env = environment(/*login=*/true);
  env.timings.login_shown_secs = 0.3;
  auto capture = start(env, profile);
  ASSERT_TRUE(capture);

  // Not logged in: the window comes to the front at 120,80 with 1180×860.
  ASSERT_TRUE(within(10, [&] { return capture->status().visible; })) << capture->status().last_error;
  EXPECT_EQ(capture->status().logged_in, false);
  Json window = second_client_call("Browser.getWindowForTarget");
  EXPECT_EQ(to_text(member_or_null(window, "bounds")),
            R"({"left":120,"top":80,"width":1180,"height":860,"windowState":"normal"})");

  // The page logs in: the next check sees it and opens the room page again, once.
  ASSERT_TRUE(within(8, [&] { return capture->status().logged_in == true; }));
  ASSERT_TRUE(within(5, [&] { return server.room_gets == 2; }));

  capture->send_window_command(WindowCommand::hide);
  ASSERT_TRUE(within(5, [&] { return !capture->status().visible; }));
  window = second_client_call("Browser.getWindowForTarget");
  EXPECT_EQ(str_or(member_or_null(window, "bounds"), "windowState"), "minimized");
  capture->send_window_command(WindowCommand::show);
  ASSERT_TRUE(within(5, [&] { return capture->status().visible; }));
  EXPECT_EQ(server.room_gets, 2);

  stop_and_check(std::move(capture), profile);
}

TEST_F(BrowserCapture, ASilentRoomIsReloadedThenGivenUp) {
  RoomServer server(RoomServer::Room{});
  install_rules(server.port);
  const fs::path profile = dir.path / "profile";
  CaptureEnvironment env = environment();
  env.timings.silence_secs = 0.5;
  auto capture = start(env, profile);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(within(20, [&] { return !capture->status().running; }));
  EXPECT_EQ(capture->status().last_error,
            "连不上这个直播间了（已自动重试 5 次）——确认主播在播，或点「停止」再「开始」");
  EXPECT_EQ(capture->status().packets, 0u);
  EXPECT_TRUE(within(3, [&] { return server.room_gets == 6; })) << server.room_gets;
  stop_and_check(std::move(capture), profile);
}

TEST_F(BrowserCapture, TwentyStartsAndStopsLeaveNoBrowserAndNoLockBehind) {
  RoomServer server(RoomServer::Room{});
  install_rules(server.port);
  const fs::path profile = dir.path / "profile";  // the same profile every time, as in the program
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto capture = start(environment(), profile);
    ASSERT_TRUE(capture);
    // Started up to the login check: the browser has the room page open.
    ASSERT_TRUE(within(15, [&] { return capture->status().logged_in.has_value() || !capture->status().running; }));
    ASSERT_TRUE(capture->status().running) << capture->status().last_error;
    stop_and_check(std::move(capture), profile);
  }
  EXPECT_EQ(pids().size(), 20u);
  EXPECT_EQ(server.room_gets, 20);

  // A handle dropped without stop: its thread closes the browser by itself.
  auto capture = start(environment(), profile);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(within(15, [&] { return capture->status().logged_in.has_value(); }));
  const pid_t pid = pids().back();
  capture.reset();
  EXPECT_TRUE(within(2.5, [&] { return live_processes(pid, profile.string()).empty(); }));
  expect_nothing_left(profile);
}

// The same road with douyin's own decoder and the decoder tests' rules: a gzipped push frame of one chat.
TEST_F(BrowserCapture, DouyinsOwnDecoder) {
  ProtoWriter chat_message;
  chat_message.bytes(1, "T.Chat").varint(2, 7).message(3, ProtoWriter().message(2, ProtoWriter().bytes(1, "小明")).bytes(3, "你好"));
  ProtoWriter frame;
  frame.message(7, ProtoWriter().bytes(1, "compress").bytes(2, "gzip"))
      .bytes(8, test::to_string(test::gzip_bytes(ProtoWriter().message(1, chat_message).str())))
      .varint(9, 1);
  RoomServer::Room room;
  room.frames = {frame.str(), frame.str()};  // the second is a repeat of message 7
  RoomServer server(room);
  test::install_decoder_rules(page_rules(server.port));
  const fs::path profile = dir.path / "profile";
  CaptureEnvironment env;
  env.locate_browser = environment().locate_browser;
  auto capture = start(env, profile);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(within(15, [&] { return capture->status().packets == 2; })) << capture->status().last_error;
  CaptureStatus st = capture->status();
  EXPECT_EQ(st.platform, "douyin");
  EXPECT_EQ(st.parse_fail, 0u);
  EXPECT_EQ(st.chat, 1u);
  auto events = collected.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].nick, "小明");
  EXPECT_EQ(events[0].text, "你好");
  stop_and_check(std::move(capture), profile);
}

// A capture dropped without stop closes its browser on its own thread, which takes a while (seconds on a busy
// machine); a start on the same profile meanwhile waits for that browser to let go of the profile instead of
// handing itself over to it and failing. The second round holds the old browser still for a while as such a
// machine would.
TEST_F(BrowserCapture, AStartRightAfterADropWaitsForTheOldBrowser) {
  RoomServer server(RoomServer::Room{});
  install_rules(server.port);
  const fs::path profile = dir.path / "profile";
  for (bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "slow" : "quick");
    auto dropped = start(environment(), profile);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(within(15, [&] { return dropped->status().logged_in.has_value() || !dropped->status().running; }));
    ASSERT_TRUE(dropped->status().running) << dropped->status().last_error;
    const pid_t old = pids().back();
    ASSERT_TRUE(fs::is_symlink(profile / "SingletonLock"));
    if (slow) {
      ASSERT_EQ(::kill(old, SIGSTOP), 0);
    }
    dropped.reset();

    auto capture = start(environment(), profile);
    ASSERT_TRUE(capture);
    if (slow) {
      std::this_thread::sleep_for(2s);
      EXPECT_EQ(pids().size(), 3u) << "started while the old browser still held the profile";
      ASSERT_EQ(::kill(old, SIGCONT), 0);
    }
    ASSERT_TRUE(within(30, [&] { return capture->status().logged_in.has_value() || !capture->status().running; }));
    ASSERT_TRUE(capture->status().running) << capture->status().last_error;
    EXPECT_EQ(capture->status().last_error, "");
    // The old browser's group is gone.
    EXPECT_TRUE(within(3, [&] { return live_processes(old, "").empty(); })) << [&] {
      std::string left;
      for (pid_t p : live_processes(old, ""))
        left += std::to_string(p) + ": " + test::read_file("/proc/" + std::to_string(p) + "/cmdline") + "\n";
      return left;
    }();
    stop_and_check(std::move(capture), profile);
  }
  EXPECT_EQ(pids().size(), 4u);
  EXPECT_EQ(server.room_gets, 4);
}
