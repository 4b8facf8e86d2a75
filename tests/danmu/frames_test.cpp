// Frame processing with a platform that returns scripted events: counters, the decode-failure warning,
// gift accounting, the choice of sockets and responses, and the memory of message ids.
#include <deque>

#include <gtest/gtest.h>

#include "qw-core/base64.h"
#include "qw-core/clock.h"
#include "core/test_helpers.h"
#include "qw-danmu/frames.h"

using namespace qw;
using namespace qw::danmu;
using qw::test::J;

namespace {

// A platform whose decode returns the next scripted answer and records the bytes it was given.
class ScriptedPlatform final : public Platform {
 public:
  std::deque<Result<std::vector<CaptureEvent>>> script;
  std::vector<std::string> frames;
  bool text_frames = false;

  std::string_view platform_id() const override { return "douyin"; }
  std::string_view display_name() const override { return "抖音"; }
  bool accepts_input(std::string_view) const override { return true; }
  std::string page_url(std::string_view input) const override { return std::string(input); }
  bool wants_socket(std::string_view url) const override { return url.find("live") != std::string_view::npos; }
  bool wants_text_frames() const override { return text_frames; }
  bool wants_response(std::string_view url) const override { return url.ends_with("/feed"); }
  bool wants_special_response(std::string_view url) const override { return url.ends_with("/gifts"); }
  Result<std::vector<CaptureEvent>> decode(ByteView frame, double, const SeenFn&) override {
    frames.emplace_back(frame.begin(), frame.end());
    if (script.empty()) return std::vector<CaptureEvent>{};
    auto next = std::move(script.front());
    script.pop_front();
    return next;
  }
  std::string login_cookie_domain() const override { return ""; }
  std::vector<std::string> login_cookie_names() const override { return {}; }
  std::string_view limitation_note() const override { return ""; }
};

class Frames : public ::testing::Test {
 protected:
  void SetUp() override { set_test_clock(1000.5); }
  void TearDown() override { set_test_clock(std::nullopt); }

  CaptureSession session{std::make_unique<ScriptedPlatform>(), std::make_shared<SharedCaptureStatus>(),
                         [this](CaptureItem item) { items.push_back(std::move(item)); }};
  std::vector<CaptureItem> items;

  ScriptedPlatform& platform() { return static_cast<ScriptedPlatform&>(*session.platform); }
  CaptureStatus status() { return session.status->snapshot(); }
  void frame(Result<std::vector<CaptureEvent>> answer) {
    platform().script.push_back(std::move(answer));
    process_capture_frame(session, {});
  }
  // The counts of the MoneyItems handed out, in order.
  std::vector<int64_t> money_counts() const {
    std::vector<int64_t> out;
    for (const CaptureItem& i : items)
      if (auto* m = std::get_if<MoneyItem>(&i)) out.push_back(m->count);
    return out;
  }
};

CaptureEvent gift(double ts, std::optional<int64_t> total, int64_t count = 0, std::string combo = "",
                  std::string nick = "a") {
  CaptureEvent e = make_capture_event(event_kind::gift, std::move(nick), "", ts);
  e.gift = "rose";
  e.count = count;
  e.combo_total = total;
  e.combo_key = std::move(combo);
  return e;
}

}  // namespace

TEST_F(Frames, AnUnchangedGiftEventIsOneItemWorthNothingThenTheEvent) {
  frame(std::vector{make_capture_event(event_kind::gift, "a", "", 7)});
  ASSERT_EQ(items.size(), 2u);
  const MoneyItem& m = std::get<MoneyItem>(items[0]);
  EXPECT_EQ(m.nick, "a");
  EXPECT_EQ(m.count, 1);
  EXPECT_EQ(m.yuan, 0);
  EXPECT_EQ(m.ts, 7);
  EXPECT_EQ(std::get<CaptureEvent>(items[1]).kind, event_kind::gift);
  CaptureStatus st = status();
  EXPECT_EQ(st.packets, 1u);
  EXPECT_EQ(st.last_packet_at, 1000.5);
  EXPECT_EQ(st.gift, 1u);
}

TEST_F(Frames, StreaksWithAKey) {
  for (int64_t total : {1, 3, 3, 2, 5}) frame(std::vector{gift(10, total, 0, "k")});
  EXPECT_EQ(money_counts(), (std::vector<int64_t>{1, 2, 2}));
  items.clear();
  for (int i = 0; i < 3; ++i) frame(std::vector{gift(10, std::nullopt, 1, "k2")});
  EXPECT_EQ(money_counts(), (std::vector<int64_t>{1, 1, 1}));
}

TEST_F(Frames, StreaksWithoutAKey) {
  const double t = 100;
  for (auto [ts, total] : {std::pair{t, 10}, {t + 5, 15}, {t + 6, 3}, {t + 19, 20}})
    frame(std::vector{gift(ts, total)});
  EXPECT_EQ(money_counts(), (std::vector<int64_t>{10, 5, 3, 20}));
  items.clear();
  frame(std::vector{gift(t, std::nullopt, 2, "", "b")});
  frame(std::vector{gift(t + 5, std::nullopt, 2, "", "b")});
  frame(std::vector{gift(t + 6, std::nullopt, -4, "", "b")});  // a count below 2 is one item
  EXPECT_EQ(money_counts(), (std::vector<int64_t>{2, 2, 1}));
  items.clear();
  frame(std::vector{gift(t + 30, 5, 0, "", "c")});
  frame(std::vector{gift(t + 29, 9, 0, "", "c")});  // an earlier time starts a new streak
  EXPECT_EQ(money_counts(), (std::vector<int64_t>{5, 9}));
}

TEST_F(Frames, GarbledTotalsSaturate) {
  frame(std::vector{gift(1, INT64_MIN, 0, "k")});
  frame(std::vector{gift(1, INT64_MAX, 0, "k")});
  frame(std::vector{gift(1, std::nullopt, 5, "k")});
  EXPECT_EQ(money_counts(), (std::vector<int64_t>{INT64_MAX}));
  items.clear();
  frame(std::vector{gift(1, INT64_MAX, 0, "", "z")});
  frame(std::vector{gift(2, std::nullopt, 3, "", "z")});
  EXPECT_EQ(money_counts(), (std::vector<int64_t>{INT64_MAX}));
}

TEST_F(Frames, MoneyAndNicks) {
  CaptureEvent priced = gift(1, std::nullopt, 3, "", "p");
  priced.unit_yuan = 0.1;
  frame(std::vector{priced});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::get<MoneyItem>(items[0]).yuan, 0.3);
  items.clear();
  frame(std::vector{gift(1, std::nullopt, 1, "", "")});
  ASSERT_EQ(items.size(), 1u);  // no giver, no money, but the event goes on
  EXPECT_TRUE(std::holds_alternative<CaptureEvent>(items[0]));
  EXPECT_EQ(status().gift, 2u);
}

TEST_F(Frames, CountersLikesAndOnline) {
  CaptureEvent online = make_capture_event(event_kind::online, "", "", 1);
  online.value = 77;
  frame(std::vector{make_capture_event(event_kind::chat, "a", "hi", 1), make_capture_event(event_kind::member, "b", "", 1),
                    make_capture_event(event_kind::social, "c", "", 1), make_capture_event(event_kind::like, "d", "", 1),
                    make_capture_event(event_kind::live_status, "", "ended", 1), online});
  CaptureStatus st = status();
  EXPECT_EQ(st.chat, 1u);
  EXPECT_EQ(st.member, 1u);
  EXPECT_EQ(st.like, 1u);
  EXPECT_EQ(st.online, 77);
  ASSERT_EQ(items.size(), 5u);
  for (const CaptureItem& i : items) EXPECT_NE(std::get<CaptureEvent>(i).kind, event_kind::like);
  EXPECT_EQ(std::get<CaptureEvent>(items.back()).value, 77);
}

TEST_F(Frames, TheDecodeFailureWarning) {
  const std::string warning = "连续解析失败，抖音协议可能变了，请联系我们更新";
  for (int i = 0; i < 29; ++i) frame(fail("bad"));
  EXPECT_EQ(status().last_error, "");
  frame(std::vector<CaptureEvent>{});
  for (int i = 0; i < 30; ++i) frame(fail("bad"));
  EXPECT_EQ(status().last_error, warning);
  EXPECT_EQ(status().parse_fail, 59u);
  frame(std::vector<CaptureEvent>{});  // a good frame with no events clears it
  EXPECT_EQ(status().last_error, "");

  // Another error is never cleared here, nor replaced by the warning.
  session.status->status.last_error = "弹幕浏览器连接断了：x";
  for (int i = 0; i < 30; ++i) frame(fail("bad"));
  EXPECT_EQ(status().last_error, warning);  // the warning replaces only texts that are not already one
  session.status->status.last_error = "弹幕浏览器连接断了：x";
  frame(std::vector<CaptureEvent>{});
  EXPECT_EQ(status().last_error, "弹幕浏览器连接断了：x");
}

TEST_F(Frames, WhichFramesAndBodiesAreDecoded) {
  std::vector<std::pair<std::string, Json>> sent;
  uint64_t next_id = 40;
  CdpSendFn send = [&](std::string_view method, Json params) -> Result<uint64_t> {
    sent.emplace_back(std::string(method), params);
    uint64_t id = next_id++;
    if (id == 42) return fail("调试口断了：x");
    return id;
  };
  auto event = [&](const char* text) { dispatch_cdp_event(session, send, J(text)); };
  const std::string b64 = base64_encode("bin");

  event(R"({"method":"Network.webSocketCreated","params":{"requestId":"1","url":"wss://h/live/im"}})");
  event(R"({"method":"Network.webSocketCreated","params":{"requestId":"2","url":"wss://h/other"}})");
  event(R"({"method":"Network.webSocketCreated","params":{"requestId":"3","url":""}})");
  auto frame_of = [&](const char* id, const std::string& opcode, const std::string& payload) {
    event(("{\"method\":\"Network.webSocketFrameReceived\",\"params\":{\"requestId\":\"" + std::string(id) +
           "\",\"response\":{" + opcode + "\"payloadData\":\"" + payload + "\"}}}").c_str());
  };
  frame_of("1", "\"opcode\":2,", b64);   // wanted socket, binary
  frame_of("2", "\"opcode\":2,", b64);   // refused socket
  frame_of("3", "\"opcode\":2,", b64);   // empty address: not checked
  frame_of("9", "", b64);                // unknown socket, no opcode: Base64 as well
  frame_of("1", "\"opcode\":2,", "!!");  // not Base64
  frame_of("1", "\"opcode\":1,", "text");  // text frames are not wanted here
  EXPECT_EQ(platform().frames, (std::vector<std::string>{"bin", "bin", "bin"}));
  platform().text_frames = true;
  frame_of("1", "\"opcode\":1,", "text");
  frame_of("1", "\"opcode\":2,", "");  // an empty frame is passed on like any other
  EXPECT_EQ(platform().frames.back(), "");
  EXPECT_EQ(platform().frames[3], "text");

  event(R"({"method":"Network.responseReceived","params":{"requestId":"r1","response":{"url":"https://h/feed"}}})");
  event(R"({"method":"Network.responseReceived","params":{"requestId":"r2","response":{"url":"https://h/gifts"}}})");
  event(R"({"method":"Network.responseReceived","params":{"requestId":"r3","response":{"url":"https://h/feed"}}})");
  event(R"({"method":"Network.responseReceived","params":{"requestId":"r4","response":{"url":"https://h/page"}}})");
  event(R"({"method":"Network.responseReceived","params":{"requestId":"r5","response":{"url":"https://h/feed"}}})");
  event(R"({"method":"Network.responseReceived","params":{"response":{"url":"https://h/feed"}}})");
  event(R"({"method":"Page.loadEventFired","params":{}})");
  // Bodies are asked for once loading has finished, not before: a large one would not be there yet.
  EXPECT_TRUE(sent.empty());
  event(R"({"method":"Network.loadingFailed","params":{"requestId":"r5"}})");
  for (const char* id : {"r1", "r2", "r3", "r4", "r5", "r1"})
    event(("{\"method\":\"Network.loadingFinished\",\"params\":{\"requestId\":\"" + std::string(id) + "\"}}").c_str());
  ASSERT_EQ(sent.size(), 3u);  // r4 is not wanted, r5 failed, r1 is asked for once
  EXPECT_EQ(sent[0].first, "Network.getResponseBody");
  EXPECT_EQ(to_text(sent[0].second), R"({"requestId":"r1"})");
  EXPECT_EQ(to_text(sent[2].second), R"({"requestId":"r3"})");
  ASSERT_EQ(session.pending_bodies.size(), 2u);  // the failed send (id 42) is forgotten
  EXPECT_EQ(session.pending_bodies.at(40).url, "https://h/feed");
  EXPECT_FALSE(session.pending_bodies.at(40).special);
  EXPECT_TRUE(session.pending_bodies.at(41).special);
  EXPECT_FALSE(session.pending_bodies.contains(42));
  EXPECT_TRUE(session.loading_bodies.empty());
}

TEST(SeenIds, RemembersTheLast5000) {
  SeenIds seen;
  EXPECT_FALSE(remember_message_id(seen, 9));
  EXPECT_TRUE(remember_message_id(seen, 9));
  for (uint64_t id = 100; id < 100 + 5000; ++id) EXPECT_FALSE(remember_message_id(seen, id));
  EXPECT_FALSE(remember_message_id(seen, 9));
  EXPECT_TRUE(remember_message_id(seen, 5099));
  EXPECT_FALSE(remember_message_id(seen, 0));
  EXPECT_FALSE(remember_message_id(seen, 0));
  EXPECT_EQ(seen.order.size(), 5000u);
}
