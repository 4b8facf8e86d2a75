// The session recorder with the live feed, the came list and the status view: items of the own capture and
// of the bridge go through the queues into the session row, the fans and people seen, and the panel's
// views; a session of 云雀台 that is followed again is never written to the fans twice.
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "app/fake_capture.h"
#include "core/kill_point.h"
#include "core/store_dump.h"
#include "danmu/bridge_peer.h"
#include "qw-app/live/feed.h"
#include "qw-app/methods/dispatch.h"
#include "qw-app/live/controller.h"
#include "qw-app/live/live_view.h"
#include "qw-app/live/recorder.h"
#include "qw-danmu/bridge_client.h"

using namespace qw;
using danmu::CaptureEvent;
using danmu::CaptureItem;
using danmu::MoneyItem;
using qw::test::BridgePeer;
using qw::test::J;
using qw::test::PeerConn;

namespace {

constexpr double S = 1767225600.0;

CaptureEvent chat(std::string nick, double ts, std::string text = "hi", bool bot = false) {
  CaptureEvent e = danmu::make_capture_event(danmu::event_kind::chat, std::move(nick), std::move(text), ts);
  e.bot = bot;
  return e;
}
CaptureEvent event(uint8_t kind, std::string nick, double ts) {
  return danmu::make_capture_event(kind, std::move(nick), "", ts);
}
CaptureEvent online(int64_t value, double ts) {
  CaptureEvent e = danmu::make_capture_event(danmu::event_kind::online, "", "", ts);
  e.value = value;
  return e;
}
MoneyItem money(std::string nick, std::string gift, int64_t count, double yuan, double ts) {
  return MoneyItem{.nick = std::move(nick), .gift = std::move(gift), .count = count, .yuan = yuan, .ts = ts, .origin = {}};
}

// The chatters of a row, in no particular order (the recorder keeps them in a hash).
std::map<std::string, int64_t> counts_of(const std::string& text) {
  std::map<std::string, int64_t> out;
  const Json doc = J(text);
  for (const auto& [nick, n] : doc.items()) out[nick] = n.get<int64_t>();
  return out;
}
using Counts = std::map<std::string, int64_t>;

class RecorderTest : public test::AppTest {
 protected:
  app::AppState& open_live(bool bridge = false) {
    app::AppOptions o = options();
    o.capture_starter = fake_.starter();
    if (bridge) o.local_app_data = dir_ / "local";
    return open(o);
  }
  app::LiveController& live() {
    guard_.reset();
    auto g = app::lock_live(*state_);
    EXPECT_TRUE(g);
    guard_.emplace(std::move(*g));
    return **guard_;
  }
  void unlock() { guard_.reset(); }

  // Opens a session with an own capture, its items reaching the own queue through the capture's sink.
  uint64_t begin_own(double start = S) {
    auto& c = live();
    EXPECT_TRUE(app::start_own_capture(*state_, c, "https://live.example/123", "douyin"));
    uint64_t g = app::begin_session(c, "douyin", start);
    unlock();
    return g;
  }
  void own(CaptureItem item) { fake_.push(std::move(item)); }
  void bridge(CaptureItem item) {
    auto& c = live();
    app::queue_bridge_item(c.bridge_queue)(std::move(item));
    unlock();
  }
  // A bridge client without a thread whose status the test writes.
  danmu::SharedBridgeStatus hold_bridge() {
    auto h = std::make_unique<danmu::BridgeHandle>();
    h->status = danmu::new_bridge_status();
    h->stop = std::make_shared<std::atomic<bool>>(false);
    h->done = std::make_shared<std::atomic<bool>>(true);
    auto status = h->status;
    live().bridge_client = std::move(h);
    unlock();
    return status;
  }
  void step() {
    auto r = app::record_session_tick(*state_);
    ASSERT_TRUE(r) << r.error();
  }
  std::string row(const std::string& column) { return scalar("SELECT " + column + " FROM sessions"); }
  // The row's extra without the mark of what was recorded, which the continuation tests look at.
  std::string extra_without_mark() {
    Json extra = J(row("extra"));
    extra.erase("recorded");
    return to_text(extra);
  }
  Json status() {
    Json s = app::capture_status_json(live());
    unlock();
    return s;
  }
  int64_t count(const std::string& query) { return std::stoll(scalar(query)); }
  // The chats of the row, summed over its minutes.
  int64_t row_chats() {
    int64_t n = 0;
    const Json minutes = J(row("minutes"));
    for (const auto& [key, bucket] : minutes.items()) n += bucket["chat"].get<int64_t>();
    return n;
  }

  // Follows the peer's capture as danmu.start does for a session of 云雀台 beginning at `start`, until
  // `expected` items have reached the bridge queue, runs one step and lets the bridge go.
  void follow_bridge(double start, size_t expected) {
    {
      auto& c = live();
      app::begin_session(c, "douyin", start);
      app::start_bridge_client(*state_, c, false, BridgePeer::capture());
      unlock();
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        auto& c = live();
        std::lock_guard lock(c.bridge_queue->mu);
        if (c.bridge_queue->items.size() >= expected) break;
      }
      unlock();
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    unlock();
    step();
    std::unique_ptr<danmu::BridgeHandle> h = std::move(live().bridge_client);
    unlock();
    danmu::drop_bridge_handle(std::move(h));
  }

  test::FakeCapture fake_;
  std::optional<Guarded<app::LiveController>::Guard> guard_;
};

}  // namespace

TEST_F(RecorderTest, OneStepWritesBucketsGiversChattersAndExtra) {
  open_live();
  set_test_clock(S + 100);
  begin_own();
  own(chat("甲", S + 5));
  own(money("甲", "玫瑰", 3, 0.3, S + 65));
  own(money("甲", "玫瑰", 2, 0.2, S + 70));
  own(online(3, S + 71));
  own(online(4, S + 72));
  step();
  EXPECT_EQ(row("src_id"), "1767225600000");
  EXPECT_EQ(row("actions"), "[]");
  EXPECT_EQ(row("minutes"),
            R"({"0":{"chat":1,"member":0,"social":0,"gift_yuan":0.0,"gift_n":0},)"
            R"("1":{"chat":0,"member":0,"social":0,"gift_yuan":0.5,"gift_n":2}})");
  EXPECT_EQ(row("givers"),
            R"({"甲":{"yuan":0.5,"n":5,"gifts":{"玫瑰":5},"first":1767225665.0,"last":1767225670.0,)"
            R"("ev":[[1767225665.0,0.3],[1767225670.0,0.2]]}})");
  EXPECT_EQ(row("chatters"), R"({"甲":1})");
  EXPECT_EQ(extra_without_mark(), R"({"last":1767225670.0,"online_avg":3,"online_max":4})");
  // The mark stands at the last counted item; the items at it and after it are told apart by fingerprint.
  EXPECT_EQ(J(row("extra"))["recorded"]["until"], S + 70);
  EXPECT_EQ(J(row("extra"))["recorded"]["tail"].size(), 3u);
  EXPECT_EQ(row("logged_in"), "null");
  EXPECT_DOUBLE_EQ(live().money_total, 0.5);
  unlock();
  // 甲 reached the record through the live session application: filed at one yuan or by chat.
  EXPECT_EQ(count("SELECT COUNT(*) FROM fans WHERE nick = '甲'") + count("SELECT COUNT(*) FROM seen WHERE nick = '甲'"),
            1);
}

TEST_F(RecorderTest, OnlyViewerCountsWriteNoRowAndLaterWritesUpdateInPlace) {
  open_live();
  set_test_clock(S + 100);
  begin_own();
  own(online(10, S + 1));
  own(online(20, S + 2));
  step();
  EXPECT_EQ(row("COUNT(*)"), "0");
  own(chat("乙", S + 30, "x", true));
  step();
  EXPECT_EQ(extra_without_mark(), R"({"last":1767225630.0,"online_avg":15,"online_max":20})");
  sql("UPDATE sessions SET actions = '[1]', src_id = 'kept'");
  own(chat("乙", S + 130, "y", true));
  step();
  EXPECT_EQ(row("COUNT(*)"), "1");
  EXPECT_EQ(row("src_id"), "kept");
  EXPECT_EQ(row("actions"), "[1]");
  EXPECT_EQ(row("\"end\""), "1767225730.0");
}

TEST_F(RecorderTest, MaskedBotAndEmptyNicks) {
  open_live();
  set_test_clock(S + 100);
  begin_own();
  own(chat("用户***8", S + 1));
  own(money("用户***8", "心", 1, 1, S + 2));
  own(chat("机器", S + 3, "自动", true));
  own(chat("", S + 4));
  step();
  EXPECT_EQ(counts_of(row("chatters")), (Counts{{"用户***8", 1}, {"机器", 1}}));
  EXPECT_NE(row("givers").find("用户***8"), std::string::npos);
  EXPECT_EQ(row("minutes"), R"({"0":{"chat":3,"member":0,"social":0,"gift_yuan":1.0,"gift_n":1}})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM seen") + count("SELECT COUNT(*) FROM fans"), 0);
  auto& c = live();
  ASSERT_EQ(c.feed.size(), 4u);  // the masked chat and gift, the bot's chat and the empty nick's
  EXPECT_EQ(c.feed[1]["text"], "送了 心 ×1");
  EXPECT_EQ(c.recorder->nicks_seen, 1u);
  EXPECT_EQ(c.recorder->masked_nicks, 1u);
}

TEST_F(RecorderTest, OwnItemsBesideTheBridgeCountOnlyAfterItsSilence) {
  open_live();
  set_test_clock(S + 100);
  begin_own();
  auto bridge_status = hold_bridge();
  const double T = S + 20;
  (*bridge_status->lock(""))->last_item_at = T;
  bridge(chat("桥", T, "a", true));
  own(chat("近", T + 10, "b", true));
  own(chat("远", T + 10.5, "c", true));
  step();
  EXPECT_EQ(row("chatters").find("近"), std::string::npos);
  EXPECT_NE(row("chatters").find("远"), std::string::npos);
  EXPECT_NE(row("chatters").find("桥"), std::string::npos);
  // During an overlap follow the own items from follow_since on are held back, whatever the bridge did.
  live().follow_since = S + 50;
  live().close_own_on_welcome = true;
  unlock();
  own(chat("前", S + 49, "d", true));
  own(chat("后", S + 50, "e", true));
  step();
  EXPECT_NE(row("chatters").find("前"), std::string::npos);
  EXPECT_EQ(row("chatters").find("后"), std::string::npos);
  EXPECT_EQ(live().held_own.size(), 1u);
  unlock();
}

TEST_F(RecorderTest, RowKeepsThe400MostActiveAndGiverEventsStopAt200) {
  open_live();
  set_test_clock(S + 100);
  begin_own();
  {
    auto& c = live();
    auto sink = app::queue_own_item(c.own_queue);
    for (int i = 0; i < 450; ++i) {
      sink(chat("c" + std::to_string(i), S + 1, "x", true));
      if (i < 400) sink(chat("c" + std::to_string(i), S + 2, "x", true));
    }
    unlock();
  }
  for (int i = 0; i < 201; ++i) own(money("用户***1", "星", 1, 0.1, S + 3 + i * 0.01));
  step();
  Json chatters = J(row("chatters"));
  EXPECT_EQ(chatters.size(), 400u);
  for (const auto& [nick, n] : chatters.items()) EXPECT_EQ(n, 2) << nick;
  Json giver = J(row("givers"))["用户***1"];
  EXPECT_EQ(giver["ev"].size(), 200u);
  EXPECT_EQ(giver["n"], 201);
  EXPECT_DOUBLE_EQ(giver["yuan"].get<double>(), 20.1);
}

TEST_F(RecorderTest, MinuteBucketsAndBridgeValues) {
  open_live();
  set_test_clock(S + 100);
  begin_own();
  struct Case {
    double ts;
    const char* minute;
  } cases[] = {{S - 30, "0"}, {S + 59.9, "0"}, {S + 60, "1"}, {std::nan(""), "0"}};
  for (const Case& c : cases) {
    app::SessionRecorder r;
    r.start = S;
    r.last = S;
    app::add_to_minute_bucket(r, c.ts, "chat", 1);
    ASSERT_EQ(r.minutes.size(), 1u);
    EXPECT_EQ(r.minutes.entries[0].first, c.minute) << c.ts;
  }
  // Money of either source and times from 云雀台 are outside input: negative, absurd or unreadable money
  // counts none (the gift itself still counts), no time a day away.
  bridge(money("丙", "火箭", 1, -50, S + 10));
  bridge(money("丙", "火箭", 1, 1e9, S + 11));
  bridge(money("丙", "火箭", 1, std::nan(""), S + 12));
  bridge(money("丙", "火箭", 1, 1000000, S + 13));
  bridge(chat("丁", S + 86400 * 30, "来自未来", true));
  own(money("戊", "心", -1, -3.5, S + 14));
  own(money("戊", "心", 1, 2e6, S + 15));
  own(money("戊", "心", 1, std::numeric_limits<double>::infinity(), S + 16));
  own(money("戊", "心", 1, 1.5, S + 17));
  step();
  Json givers = J(row("givers"));
  EXPECT_DOUBLE_EQ(givers["丙"]["yuan"].get<double>(), 1000000.0);
  EXPECT_DOUBLE_EQ(givers["戊"]["yuan"].get<double>(), 1.5);
  EXPECT_EQ(to_text(givers["戊"]["ev"][0]), "[1767225614.0,0.0]");
  Json minute = J(row("minutes"))["0"];
  EXPECT_DOUBLE_EQ(minute["gift_yuan"].get<double>(), 1000001.5);
  EXPECT_EQ(minute["gift_n"], 8);
  EXPECT_EQ(J(row("extra"))["last"], S + 100);
  EXPECT_EQ(scalar("SELECT auto_yuan FROM fans WHERE nick = '戊'"), "1.5");  // filed at one yuan
  auto& c = live();
  EXPECT_DOUBLE_EQ(c.money_total, 1000001.5);
}

TEST_F(RecorderTest, FeedMarksKnownFansAndCameListsThemOnce) {
  open_live();
  set_noon_of(20454);
  const double now = now_unix_secs();
  Json fan = core::new_fan_record("f1", "douyin", "甲", "2025-12-01");
  fan["tags"] = Json::array({"老粉"});
  fan["taboo"] = "别提前任";
  fan["call"] = "甲哥";
  put_fan(fan);
  begin_own(now - 10);
  own(event(danmu::event_kind::member, "甲", now - 9));
  own(chat("甲", now - 8, "[鼓掌][不存在]"));
  own(chat("甲", now - 7));
  own(event(danmu::event_kind::member, "路人", now - 6));
  own(chat("路人", now - 5));
  own(event(danmu::event_kind::social, "甲", now - 4));
  own(money("甲", "玫瑰", 1, 0.1, now - 3));
  step();
  auto& c = live();
  ASSERT_EQ(c.came_ends.size(), 1u);
  EXPECT_EQ(to_text(app::last_came_entries(c, 60)[0]),
            to_text(Json::object({{"fan_id", "f1"},
                                  {"call", "甲哥"},
                                  {"tier", "C"},
                                  {"tier_label", "新来"},
                                  {"days_since", nullptr},
                                  {"tag", "老粉"},
                                  {"ts", now - 9},
                                  {"taboo", "别提前任"}})));
  ASSERT_EQ(c.feed.size(), 6u);  // the unknown person's entry is dropped
  int marked = 0;
  for (const Json& line : c.feed) marked += line.contains("fan_id");
  EXPECT_EQ(marked, 5);
  EXPECT_EQ(c.feed[1]["text"], "👏[不存在]");
  EXPECT_FALSE(c.feed[3].contains("fan_id"));
  EXPECT_EQ(to_text(c.feed[0]), R"({"kind":"member","nick":"甲","text":"","gift":"","yuan":0.0,"ts":)" +
                                    to_text(Json(now - 9)) + R"(,"fan_id":"f1","call":"甲哥","tier":"C","tier_label":"新来"})");
  // The status reply shows the newest 40, newest first; the ring keeps 80.
  for (int i = 0; i < 81; ++i) c.feed.push_back(Json::object({{"n", i}}));
  unlock();
  own(chat("路人", now - 1, "满", true));
  step();
  auto& d = live();
  EXPECT_EQ(d.feed.size(), app::kFeedLimit);
  EXPECT_EQ(d.feed.front()["n"], 2);
  Json newest = app::newest_feed_items(d.feed, app::kStatusFeed);
  ASSERT_EQ(newest.size(), 40u);
  EXPECT_EQ(newest[0]["text"], "满");
  EXPECT_EQ(newest[1]["n"], 80);
  EXPECT_EQ(app::newest_feed_items(std::deque<Json>(), 40), Json::array());
}

TEST_F(RecorderTest, StatusViewShapes) {
  open_live();
  set_test_clock(S + 100);
  EXPECT_EQ(to_text(status()), R"({"running":false,"source":""})");
  EXPECT_FALSE(app::session_summary_json(nullptr));

  // A session without a source and without a deadline.
  app::begin_session(live(), "douyin", S);
  unlock();
  EXPECT_EQ(to_text(status()),
            R"({"running":true,"platform":"douyin","source":"waiting","waiting_until":null,"masked_room":false})");

  // Own capture: the capture's members.
  ASSERT_TRUE(app::start_own_capture(*state_, live(), "https://live.example/123", "douyin"));
  unlock();
  Json own_status = status();
  EXPECT_EQ(to_text(own_status),
            R"({"running":true,"platform":"douyin","url":"https://live.example/123","logged_in":null,)"
            R"("visible":false,"last_error":"","packets":0,"chat":0,"member":0,"gift":0,"like":0,)"
            R"("parse_fail":0,"online":0,"started_at":0.0,"last_packet_at":0.0,"source":"own","masked_room":false})");

  // A bridge client: its shape wins, and bilibili shows as bili.
  auto bridge_status = hold_bridge();
  {
    auto st = *bridge_status->lock("");
    st->capture = J(R"({"session":"S1","platform":"bilibili","room_url":"u","logged_in":false,"online":7,"started_at":5})");
    st->chat = 1;
    st->money = 1;
  }
  EXPECT_EQ(to_text(status()),
            R"({"running":true,"platform":"bili","url":"u","logged_in":false,"visible":false,"last_error":"",)"
            R"("chat":1,"member":0,"gift":1,"online":7,"started_at":5,"truncated":false,"source":"both",)"
            R"("masked_room":false})");
  EXPECT_EQ(app::source_logged_in(live()), false);
  unlock();

  // masked_room: more than half of at least 20 nicks.
  struct Case {
    int nicks, masked;
    bool want;
  } cases[] = {{20, 11, true}, {20, 10, false}, {19, 19, false}};
  for (const Case& k : cases) {
    app::begin_session(live(), "douyin", S);
    unlock();
    for (int i = 0; i < k.nicks; ++i) {
      bridge(chat(std::string(i < k.masked ? "用户***" : "人") + std::to_string(i), S + 1, "x", true));
    }
    // Bots do not count as nicks seen; these are not bots.
    {
      auto& c = live();
      auto sink = app::queue_bridge_item(c.bridge_queue);
      (void)app::take_queued_items(*c.bridge_queue);
      for (int i = 0; i < k.nicks; ++i) {
        sink(chat(std::string(i < k.masked ? "用户***" : "人") + std::to_string(i), S + 1, "x"));
      }
      unlock();
    }
    step();
    EXPECT_EQ(status()["masked_room"], k.want) << k.nicks << "/" << k.masked;
  }

  // Summary minutes round half away from zero.
  app::SessionRecorder r;
  r.start = S;
  set_test_clock(S + 89);
  EXPECT_EQ((*app::session_summary_json(&r))["minutes"], 1);
  set_test_clock(S + 90);
  EXPECT_EQ((*app::session_summary_json(&r))["minutes"], 2);
}

TEST_F(RecorderTest, ClosingStepClosesOnlyItsOwnSession) {
  open_live();
  set_test_clock(S + 100);
  uint64_t first = begin_own();
  own(chat("甲", S + 1, "x", true));
  ASSERT_TRUE(app::close_session(*state_, first));
  EXPECT_FALSE(live().recorder);
  EXPECT_EQ(row("\"end\""), "1767225700.0");  // at least now at the last step
  unlock();

  // A closing step meant for a session that was replaced records into the newer one and leaves it open.
  uint64_t second = begin_own(S + 200);
  uint64_t third = app::begin_session(live(), "douyin", S + 300);
  unlock();
  EXPECT_NE(second, third);
  own(chat("乙", S + 301, "y", true));
  ASSERT_TRUE(app::close_session(*state_, second));
  ASSERT_TRUE(live().recorder);
  EXPECT_EQ(live().recorder->generation, third);
  unlock();
  EXPECT_EQ(scalar("SELECT chatters FROM sessions WHERE start = " + std::to_string(S + 300)), R"({"乙":1})");
}

TEST_F(RecorderTest, ErrorsKeepTheSession) {
  open_live();
  set_test_clock(S + 100);
  begin_own();
  sql("DROP TABLE sessions");
  own(chat("甲", S + 1, "x", true));
  EXPECT_FALSE(app::record_session_tick(*state_));
  EXPECT_TRUE(live().recorder);
  unlock();
  // No session: the items are discarded.
  live().recorder.reset();
  unlock();
  own(chat("甲", S + 2, "x", true));
  EXPECT_TRUE(app::record_session_tick(*state_));
  EXPECT_TRUE(live().own_queue->items.empty());
}

// A write of the people that the store rolls back loses nobody: the next step writes them first, once.
TEST_F(RecorderTest, PeopleOfARolledBackWriteAreWrittenAtTheNextStep) {
  open_live();
  set_test_clock(S + 100);
  begin_own();
  sql("CREATE TRIGGER refuse BEFORE INSERT ON seen BEGIN SELECT RAISE(ABORT, 'refused'); END");
  own(event(danmu::event_kind::member, "甲", S + 1));
  own(money("乙", "心", 1, 0.5, S + 2));
  EXPECT_FALSE(app::record_session_tick(*state_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM seen"), 0);
  EXPECT_EQ(live().recorder->unwritten.size(), 2u);
  unlock();
  // Still refused, with a new person: all three wait.
  own(event(danmu::event_kind::member, "丙", S + 3));
  EXPECT_FALSE(app::record_session_tick(*state_));
  EXPECT_EQ(live().recorder->unwritten.size(), 3u);
  unlock();
  sql("DROP TRIGGER refuse");
  step();
  EXPECT_EQ(count("SELECT COUNT(*) FROM seen"), 3);
  EXPECT_EQ(scalar("SELECT sessions || '|' || auto_yuan FROM seen WHERE nick = '乙'"), "1|0.5");
  EXPECT_TRUE(live().recorder->unwritten.empty());
  unlock();
  EXPECT_EQ(row("minutes"), R"({"0":{"chat":0,"member":2,"social":0,"gift_yuan":0.5,"gift_n":1}})");
  // Nobody twice.
  step();
  EXPECT_EQ(scalar("SELECT sessions || '|' || auto_yuan FROM seen WHERE nick = '乙'"), "1|0.5");
}

// 云雀台 replays the whole session on every connection, as after a restart of this program or a second
// start for the followed room: the session continues its row and nobody's gifts or days count twice.
TEST_F(RecorderTest, ReplayedBridgeSessionIsRecordedOnce) {
  const double T0 = 1700000000.0;
  set_test_clock(T0 + 100);
  open_live(true);
  std::vector<Json> items = {
      J(R"({"t":"item","seq":1,"kind":"chat","nick":"甲","text":"来了","ts":1700000010.0})"),
      J(R"({"t":"money","seq":2,"nick":"甲","gift":"玫瑰","count":1,"yuan":2.0,"ts":1700000020.0})"),
      J(R"({"t":"item","seq":3,"kind":"chat","nick":"乙","text":"好","ts":1700000030.0})"),
      J(R"({"t":"item","seq":4,"kind":"chat","nick":"丙","text":"晚","ts":1700000040.0})"),
      J(R"({"t":"money","seq":5,"nick":"甲","gift":"玫瑰","count":1,"yuan":3.0,"ts":1700000050.0})"),
  };
  BridgePeer peer(dir_ / "local", [&](PeerConn& c, int n) {
    if (!c.handshake(BridgePeer::capture())) return;
    // The n-th connection replays everything up to item n + 2, from the start.
    for (int i = 0; i < n + 2 && i < static_cast<int>(items.size()); ++i) c.send(items[i]);
    c.wait_for_close(10);
  });
  auto follow = [&](size_t expected) { follow_bridge(T0, expected); };
  auto yuan_of_甲 = [&] {
    return scalar("SELECT auto_yuan FROM fans WHERE nick = '甲'") + "|" +
           scalar("SELECT auto_yuan FROM seen WHERE nick = '甲'");
  };

  follow(3);
  EXPECT_EQ(counts_of(row("chatters")), (Counts{{"甲", 1}, {"乙", 1}}));
  const std::string after_first = yuan_of_甲();

  // A second start for the same room within this run.
  follow(4);
  EXPECT_EQ(counts_of(row("chatters")), (Counts{{"甲", 1}, {"乙", 1}, {"丙", 1}}));
  EXPECT_EQ(J(row("givers"))["甲"]["yuan"], 2.0);
  EXPECT_EQ(yuan_of_甲(), after_first);

  // The program restarts mid-stream and follows the same session again.
  unlock();
  open_live(true);
  follow(5);
  EXPECT_EQ(row("COUNT(*)"), "1");
  Json giver = J(row("givers"))["甲"];
  EXPECT_EQ(giver["yuan"], 5.0);
  EXPECT_EQ(giver["n"], 2);
  EXPECT_EQ(giver["ev"].size(), 2u);
  EXPECT_EQ(counts_of(row("chatters")), (Counts{{"甲", 1}, {"乙", 1}, {"丙", 1}}));
  EXPECT_NE(yuan_of_甲(), after_first);
  EXPECT_NE(yuan_of_甲().find('5'), std::string::npos);
}

TEST_F(RecorderTest, AProcessKilledDuringARecordingStepLeavesTheStoreAsBeforeOrAsAfter) {
  // Each case from the same store: a session of the own capture with 60 viewers who chat and give, waiting
  // in the queue for the step that writes them.
  open_live();
  state_.reset();
  const std::filesystem::path pristine = dir_ / "pristine.sqlite";
  std::filesystem::copy_file(db_path(), pristine);
  auto prepare = [&] {
    state_.reset();
    std::filesystem::copy_file(pristine, db_path(), std::filesystem::copy_options::overwrite_existing);
    for (const char* side : {"-wal", "-shm"}) std::filesystem::remove(db_path().string() + side);
    open_live();
    set_test_clock(S + 100);
    begin_own();
    for (int i = 0; i < 60; ++i) {
      own(chat("观众" + std::to_string(i), S + i));
      own(money("观众" + std::to_string(i), "玫瑰", 1, 1.0 + i, S + i + 0.5));
    }
  };
  auto dump = [&] {
    auto db = core::Db::open(db_path().string());
    return db ? test::dump_store(*db) : "error: " + db.error();
  };
  // What a finished step leaves, without the fan ids it makes up: how many rows, the money, the session row.
  auto written = [&] {
    auto db = core::Db::open(db_path().string());
    if (!db) return "error: " + db.error();
    std::string out;
    for (const char* q : {"SELECT COUNT(*) FROM fans", "SELECT COUNT(*) FROM seen", "SELECT COUNT(*) FROM days",
                          "SELECT total(yuan) FROM days", "SELECT COUNT(*) FROM gifts",
                          "SELECT minutes || givers || chatters || extra FROM sessions"}) {
      out += test::query_text(*db, q) + "\n";
    }
    return out;
  };
  auto step_in_child = [&] {
    {
      auto g = app::lock_db(*state_);
      if (!g) return false;
      test::arm_kill_point(g->get().raw());
    }
    return app::record_session_tick(*state_).has_value();
  };

  prepare();
  const std::string before = dump();
  test::ChildEnd whole = test::run_killed_at({}, step_in_child);
  ASSERT_TRUE(whole.succeeded);
  ASSERT_GT(whole.steps, 20u);
  state_.reset();
  ASSERT_NE(dump(), before);
  const std::string after = written();

  using Kill = test::KillPoint;
  std::vector<Kill> points = {{1}, {whole.steps}, {0, Kill::commit_begins}, {0, Kill::commit_done}};
  for (int k = 1; k < 10; ++k) points.push_back({whole.steps * k / 10});
  int afters = 0;
  for (Kill point : points) {
    const std::string at = std::to_string(point.step) + "/" + std::to_string(whole.steps) + " " +
                           std::to_string(int(point.commit));
    prepare();
    ASSERT_EQ(dump(), before) << at;
    test::ChildEnd end = test::run_killed_at(point, step_in_child);
    ASSERT_TRUE(end.killed) << "kill point " << at;
    state_.reset();
    const std::string now = dump();
    if (now != before) {
      ++afters;
      EXPECT_EQ(written(), after) << "kill point " << at;
    }
    open_live();  // and it opens
    EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok") << at;
  }
  EXPECT_EQ(afters, 1);  // only the kill after the commit finds the step done
}

// A session continued on the same row (a second start for the followed room, or the program restarted) skips
// only what its row recorded. An item stamped ahead of the clock does not hide what is delivered after it,
// and items at the mark are told apart by what they are, also over a second continuation.
TEST_F(RecorderTest, AContinuedSessionRecordsEverythingOnce) {
  open_live();
  set_test_clock(S + 100);
  auto run = [&](std::vector<CaptureItem> items, bool close) {
    uint64_t g = app::begin_session(live(), "douyin", S);
    unlock();
    for (auto& item : items) bridge(std::move(item));
    ASSERT_TRUE(close ? app::close_session(*state_, g) : app::record_session_tick(*state_));
  };

  // Ten minutes ahead of the clock, then stopped.
  run({chat("甲", S + 700, "早到")}, true);
  EXPECT_EQ(J(row("extra"))["recorded"]["until"], S + 100);  // never past the clock
  set_test_clock(S + 110);
  run({chat("甲", S + 700, "早到"), chat("乙", S + 110, "一"), chat("乙", S + 111, "二"), chat("乙", S + 112, "三"),
       money("乙", "火箭", 1, 50, S + 113)},
      false);
  EXPECT_EQ(counts_of(row("chatters")), (std::map<std::string, int64_t>{{"甲", 1}, {"乙", 3}}));
  EXPECT_EQ(J(row("givers"))["乙"]["yuan"], 50.0);
  EXPECT_DOUBLE_EQ(live().money_total, 50);
  EXPECT_EQ(live().feed.size(), 4u);
  unlock();
  EXPECT_EQ(count("SELECT COUNT(*) FROM fans WHERE nick = '乙'") + count("SELECT COUNT(*) FROM seen WHERE nick = '乙'"),
            1);
  const std::string minutes = row("minutes");

  // Once more from the start, with one new item at the very time of the mark.
  run({chat("甲", S + 700, "早到"), chat("乙", S + 110, "一"), chat("乙", S + 111, "二"), chat("乙", S + 112, "三"),
       money("乙", "火箭", 1, 50, S + 113), chat("丙", S + 113, "同一秒")},
      false);
  EXPECT_EQ(counts_of(row("chatters")), (std::map<std::string, int64_t>{{"甲", 1}, {"乙", 3}, {"丙", 1}}));
  EXPECT_EQ(J(row("givers"))["乙"]["yuan"], 50.0);
  EXPECT_NE(row("minutes"), minutes);

  // And again: nothing new, nothing counted.
  const std::string before = row("minutes || givers");
  run({chat("甲", S + 700, "早到"), money("乙", "火箭", 1, 50, S + 113), chat("丙", S + 113, "同一秒")}, false);
  EXPECT_EQ(row("minutes || givers"), before);
  EXPECT_EQ(counts_of(row("chatters")), (std::map<std::string, int64_t>{{"甲", 1}, {"乙", 3}, {"丙", 1}}));
  EXPECT_EQ(scalar("SELECT auto_yuan FROM fans WHERE nick = '乙'"), "50.0");
}

// A row of an earlier version carries no mark: everything up to its last time counts as recorded.
TEST_F(RecorderTest, ARowWithoutAMarkContinuesAtItsLastTime) {
  open_live();
  set_test_clock(S + 100);
  uint64_t g = app::begin_session(live(), "douyin", S);
  unlock();
  bridge(chat("甲", S + 10));
  ASSERT_TRUE(app::close_session(*state_, g));
  sql("UPDATE sessions SET extra = json_remove(extra, '$.recorded')");
  app::begin_session(live(), "douyin", S);
  unlock();
  bridge(chat("甲", S + 10));
  bridge(chat("乙", S + 11));
  step();
  EXPECT_EQ(counts_of(row("chatters")), (std::map<std::string, int64_t>{{"甲", 1}, {"乙", 1}}));
}

// A closing step that cannot write keeps the session's people and row: the next step writes them, with the
// end of the first attempt. Its error is the panel's last error until a step succeeds.
TEST_F(RecorderTest, AFailedClosingStepIsWrittenByTheNextStep) {
  open_live();
  set_test_clock(S + 100);
  uint64_t g = begin_own();
  {
    std::lock_guard lock(fake_.started.back().shared->mu);
    fake_.started.back().shared->status.logged_in = true;
  }
  own(event(danmu::event_kind::member, "甲", S + 1));
  step();
  sql("CREATE TRIGGER refuse BEFORE INSERT ON seen BEGIN SELECT RAISE(ABORT, 'refused'); END");
  own(event(danmu::event_kind::member, "乙", S + 2));
  // As the stop does: the sources are taken away before the last step.
  std::unique_ptr<danmu::CaptureControl> taken = std::move(live().own_capture);
  unlock();
  auto closed = app::close_session(*state_, g);
  ASSERT_FALSE(closed);
  EXPECT_FALSE(live().recorder);  // closed for the user
  EXPECT_TRUE(live().closing);
  unlock();
  EXPECT_EQ(status()["last_error"], closed.error());
  EXPECT_EQ(count("SELECT COUNT(*) FROM seen WHERE nick = '乙'"), 0);

  sql("DROP TRIGGER refuse");
  set_test_clock(S + 400);
  step();
  EXPECT_FALSE(live().closing);
  unlock();
  EXPECT_EQ(count("SELECT COUNT(*) FROM seen WHERE nick = '乙'"), 1);
  EXPECT_EQ(row("minutes"), R"({"0":{"chat":0,"member":2,"social":0,"gift_yuan":0.0,"gift_n":0}})");
  EXPECT_EQ(row("\"end\""), "1767225700.0");  // the end of the first attempt
  EXPECT_EQ(row("logged_in"), "true");        // the last known state, though no source was left
  EXPECT_FALSE(status().contains("last_error"));
  step();
  EXPECT_EQ(count("SELECT COUNT(*) FROM seen WHERE nick = '乙'"), 1);
}

// A continued session never skips an item because a time stored with its row lies ahead of the clock, in
// any of the forms such a row can take; what it writes back is not ahead of the clock, and the row's earlier
// counts stay.
TEST_F(RecorderTest, AStoredTimeAheadOfTheClockHidesNothingOfAContinuedSession) {
  const double now = S + 1000;
  struct Case {
    const char* name;
    const char* edit;  // applied to the stored row
  };
  const Case cases[] = {
      {"mark an hour ahead", "UPDATE sessions SET extra = json_set(extra, '$.recorded.until', 1767230200.0)"},
      {"mark at 1e308", "UPDATE sessions SET extra = json_set(extra, '$.recorded.until', 1e308)"},
      {"no mark, last ten minutes ahead",
       "UPDATE sessions SET extra = json_set(json_remove(extra, '$.recorded'), '$.last', 1767227200.0)"},
      {"no mark, no last, end at 1e308",
       "UPDATE sessions SET extra = json_remove(extra, '$.recorded', '$.last'), \"end\" = 1e308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_live();
    sql("DELETE FROM sessions");
    set_test_clock(S + 10);
    uint64_t g = app::begin_session(live(), "douyin", S);
    unlock();
    for (int i = 0; i < 5; ++i) bridge(chat("早" + std::to_string(i), S + i));
    ASSERT_TRUE(app::close_session(*state_, g));
    sql(c.edit);

    // Followed again later: 20 chats and a gift, stamped now.
    set_test_clock(now);
    g = app::begin_session(live(), "douyin", S);
    unlock();
    for (int i = 0; i < 20; ++i) bridge(chat("晚" + std::to_string(i), now - 1));
    bridge(money("晚0", "玫瑰", 1, 1.0, now - 1));
    ASSERT_TRUE(app::close_session(*state_, g));
    EXPECT_EQ(row_chats(), 25);
    EXPECT_EQ(J(row("givers"))["晚0"]["yuan"], 1.0);
    const Json extra = J(row("extra"));
    EXPECT_LE(extra["recorded"]["until"].get<double>(), now);
    EXPECT_LE(extra["last"].get<double>(), now);
    EXPECT_LE(std::stod(row("\"end\"")), now);

    // And once more: the row written back hides nothing either, and skips what it recorded.
    set_test_clock(now + 100);
    g = app::begin_session(live(), "douyin", S);
    unlock();
    bridge(chat("晚0", now - 1));  // the first of the twenty again
    bridge(chat("再", now + 99));
    ASSERT_TRUE(app::close_session(*state_, g));
    EXPECT_EQ(row_chats(), 26);
    state_.reset();
  }
}

// 云雀台 sends the whole session again to a client that asks for it from its start (a stop and a start on
// the same capture). Each item is counted once, told by its capture session and seq whatever time it gets
// here: without a time of its own, with a time in milliseconds (taken as now), and stamped ahead of the
// clock in numbers beyond the kept fingerprints. Two items that look alike but carry two seqs are two.
TEST_F(RecorderTest, AResentBridgeSessionCountsEachItemOnce) {
  const double T0 = 1700000000.0;
  struct Case {
    const char* name;
    int first;  // items of the first delivery; the second sends them again and five new ones
    std::function<Json(int seq)> item;
    int64_t expected;
  };
  auto base = [](int seq, const std::string& nick) {
    return Json::object({{"t", "item"}, {"seq", seq}, {"kind", "chat"}, {"nick", nick}, {"text", "来了"}});
  };
  const Case cases[] = {
      {"no time", 10, [&](int seq) { return base(seq, "观众" + std::to_string(seq % 3)); }, 15},
      {"milliseconds",
       10,
       [&](int seq) {
         Json j = base(seq, "观众" + std::to_string(seq));
         j["ts"] = (T0 + seq) * 1000;
         return j;
       },
       15},
      {"ahead of the clock",
       3000,
       [&](int seq) {
         Json j = base(seq, "观众" + std::to_string(seq % 500));
         j["ts"] = T0 + 130;
         return j;
       },
       3005},
      {"alike, two seqs",
       2,
       [&](int seq) {
         Json j = base(seq, "甲");
         j["ts"] = T0 + 10;
         return j;
       },
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_test_clock(T0 + 100);
    open_live(true);
    sql("DELETE FROM sessions");
    {
      BridgePeer peer(dir_ / "local", [&](PeerConn& conn, int n) {
        if (!conn.handshake(BridgePeer::capture())) return;
        const int total = n == 1 ? c.first : c.first + 5;
        for (int seq = 1; seq <= total; ++seq) conn.send(c.item(seq));
        conn.wait_for_close(30);
      });
      follow_bridge(T0, static_cast<size_t>(c.first));
      EXPECT_EQ(row_chats(), c.first);
      set_test_clock(T0 + 200);  // what gets the time of its arrival gets another one now
      peer.write_file();         // kept fresh, as 云雀台 does
      follow_bridge(T0, static_cast<size_t>(c.first + 5));
      EXPECT_EQ(row_chats(), c.expected);
    }
    state_.reset();
    std::filesystem::remove_all(dir_ / "local");
  }
}

// The step writes the row from the texts it keeps of each minute and giver, rendering only what changed:
// after steps that change some entries, add new ones and continue the row in a new recorder, the row is
// still exactly the session's summary, and a step with nothing new leaves the row as it was.
TEST_F(RecorderTest, TheRowIsTheSummaryAfterEveryKindOfStep) {
  open_live();
  set_test_clock(S + 4000);
  uint64_t g = app::begin_session(live(), "douyin", S);
  unlock();
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    Json summary = app::summarize_session(*live().recorder);
    unlock();
    EXPECT_EQ(row("minutes"), to_text(summary["minutes"]));
    EXPECT_EQ(row("givers"), to_text(summary["givers"]));
    EXPECT_EQ(row("chatters"), to_text(summary["chatters"]));
    Json extra = J(row("extra"));
    extra.erase("recorded");
    EXPECT_EQ(to_text(extra), to_text(summary["extra"]));
  };
  for (int i = 0; i < 30; ++i) {
    bridge(chat("观众" + std::to_string(i % 7), S + i * 50));
    bridge(money("送礼" + std::to_string(i % 5), i % 2 ? "玫瑰" : "火箭", 1 + i % 3, 0.1 * i, S + i * 50 + 1));
  }
  step();
  check("first step");
  bridge(money("送礼2", "玫瑰", 2, 1.5, S + 3000));  // an old giver and an old minute change
  bridge(chat("观众3", S + 10));
  bridge(money("新人", "", 1, 0.2, S + 3900));        // a new giver in a new minute
  step();
  check("some entries changed");
  const std::string before = row("minutes || givers || chatters || extra || \"end\"");
  step();
  EXPECT_EQ(row("minutes || givers || chatters || extra || \"end\""), before);
  // A write that fails is made by the next step, also when nothing new came in between.
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'refused'); END");
  bridge(money("送礼4", "火箭", 1, 2.0, S + 3910));
  EXPECT_FALSE(app::record_session_tick(*state_));
  sql("DROP TRIGGER refuse");
  step();
  check("after a failed write");
  ASSERT_TRUE(app::close_session(*state_, g));
  app::begin_session(live(), "douyin", S);
  unlock();
  bridge(money("送礼0", "火箭", 1, 3.0, S + 3950));
  step();
  check("continued");
}
