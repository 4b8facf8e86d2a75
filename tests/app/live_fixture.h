// The fixture of the live-control tests: an application state with the fake capture starter, the loopback
// stand-in of 云雀台 under a temporary local application-data folder, the platform rules of the tests and
// shortened hand-over durations; the tick and the recorder are run only when a test asks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "app/fake_capture.h"
#include "danmu/bridge_peer.h"
#include "danmu/room_rules.h"
#include "qw-app/methods/dispatch.h"
#include "qw-app/live/controller.h"
#include "qw-app/live/live_watch.h"
#include "qw-app/live/recorder.h"
#include "qw-app/methods/settings.h"
#include "qw-danmu/bridge_client.h"
#include "qw-danmu/rules_store.h"

namespace qw::test {


inline constexpr double S = 1767225600.0;
inline constexpr const char* kRoom = "https://live.example/123";
inline constexpr const char* kAutoFollow = "云雀台开始收弹幕了，青梧跟着记（只开了一个浏览器）";
inline constexpr const char* kSavedRoom =
    R"({"yqt_mode":"auto","rooms":[{"url":"https://live.example/123","platform":"douyin",)"
    R"("label":"抖音 · 123","key":"douyin|live.example/123","used":1}]})";

inline Json capture(const std::string& session = "S1", const std::string& room = kRoom) {
  return Json::object({{"session", session},
                       {"platform", "douyin"},
                       {"room_url", room},
                       {"running", true},
                       {"started_at", S},
                       {"logged_in", true}});
}

inline Json item(int seq, const std::string& nick) {
  return Json::object({{"t", "item"}, {"seq", seq}, {"kind", "chat"}, {"nick", nick}, {"text", "来了"}});
}

class LiveFixture : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_TRUE(danmu::install_platform_rules(J(room_rules)));
  }
  void TearDown() override {
    peer_.reset();
    state_.reset();
    danmu::reset_platform_rules_for_tests();
    AppTest::TearDown();
  }

  std::filesystem::path local() const { return dir_ / "local"; }

  app::AppState& open_live(const std::string& danmu = kSavedRoom) {
    app::AppOptions o = options();
    o.capture_starter = fake_.starter();
    o.local_app_data = local();
    o.timings.bridge_wait = 1.0;
    o.timings.broken_grace = 0.5;
    o.timings.healthy_grace = 0.5;
    o.timings.restart_wait = 1.0;
    o.timings.fatal_backoff = 2.0;
    app::AppState& state = open(o);
    set_danmu(danmu);
    return state;
  }
  void set_danmu(const std::string& danmu) {
    auto db = app::lock_db(*state_);
    ASSERT_TRUE(db);
    Json settings = app::load_settings(db->get());
    settings["danmu"] = J(danmu);
    ASSERT_TRUE(app::store_settings(db->get(), settings));
  }
  // The stand-in of 云雀台 with its file showing `cap`.
  BridgePeer& serve(BridgePeer::Script script, const Json& cap = capture()) {
    peer_.emplace(local(), std::move(script), false);
    peer_->write_file(Json::object({{"capture", cap}}));
    return *peer_;
  }

  void tick() {
    auto r = app::live_watch_tick(*state_);
    ASSERT_TRUE(r) << r.error();
  }
  // Ticks until `pred` holds under the live-control lock (at most 8 seconds).
  bool tick_until(const std::function<bool(app::LiveController&)>& pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    for (;;) {
      if (!app::live_watch_tick(*state_)) return false;
      {
        auto live = app::lock_live(*state_);
        if (live && pred(**live)) return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  template <class F>
  auto with_live(F f) {
    auto live = app::lock_live(*state_);
    EXPECT_TRUE(live);
    return f(**live);
  }
  std::vector<std::string> notices() {
    return with_live([](app::LiveController& c) {
      std::vector<std::string> out;
      for (const Json& n : c.notices) out.push_back(str_or(n, "text"));
      return out;
    });
  }
  std::string source() {
    return with_live([](app::LiveController& c) { return app::capture_source_name(c); });
  }
  bool has_notice(const std::string& text) {
    for (const auto& n : notices()) {
      if (n == text) return true;
    }
    return false;
  }
  static std::function<bool(app::LiveController&)> notice_is(std::string text) {
    return [text](app::LiveController& c) { return !c.notices.empty() && str_or(c.notices.back(), "text") == text; };
  }
  void record() {
    auto r = app::record_session_tick(*state_);
    ASSERT_TRUE(r) << r.error();
  }
  // Opens a session of the own capture of the room, as the live panel's start does.
  void begin_own() {
    with_live([&](app::LiveController& c) {
      ASSERT_TRUE(app::start_own_capture(*state_, c, kRoom, "douyin"));
      app::begin_session(c, "douyin", S);
      c.room_key = "douyin|live.example/123";
      c.room_input = kRoom;
      c.platform = "douyin";
    });
  }
  // 云雀台 shares the saved room; the tick follows it and the first item reaches the session row.
  void follow_saved_room() {
    serve([](PeerConn& c, int) {
      c.handshake(capture());
      c.send(item(1, "甲"));
      c.wait_for_close(10);
    });
    ASSERT_TRUE(tick_until(notice_is(kAutoFollow)));
    ASSERT_TRUE(eventually([&] {
      record();
      return chatters() == R"({"甲":1})";
    }));
  }
  // 云雀台 shares the saved room and the tick follows it; once `end` is set the sibling ends its session
  // (stopped by its streamer), while its file may still show it running.
  void follow_until_ended(std::atomic<bool>& end) {
    serve([&end](PeerConn& c, int) {
      c.handshake(capture());
      while (!end) c.wait(0.02);
      c.send(Json::object({{"t", "ended"}, {"session", "S1"}, {"reason", "stopped"}}));
      c.wait_for_close(5);
    });
    ASSERT_TRUE(tick_until(notice_is(kAutoFollow)));
  }
  // 云雀台 closes: its file goes stale and the followed connection ends.
  void close_sibling() {
    ASSERT_TRUE(eventually([&] {
      auto live = app::lock_live(*state_);
      return live && (*live)->bridge_client && danmu::snapshot_bridge_status((*live)->bridge_client->status).welcomed;
    }));
    peer_->write_file(Json::object({{"updated_at", now_unix_secs() - 100}}));
    peer_.reset();
  }
  std::string chatters() { return scalar("SELECT chatters FROM sessions"); }
  int stops() {
    std::lock_guard lock(fake_.started.back().shared->mu);
    return fake_.started.back().shared->stops;
  }
  void set_own_status(const std::function<void(danmu::CaptureStatus&)>& change) {
    std::lock_guard lock(fake_.started.back().shared->mu);
    change(fake_.started.back().shared->status);
  }

  FakeCapture fake_;
  std::optional<BridgePeer> peer_;
};

}  // namespace qw::test
