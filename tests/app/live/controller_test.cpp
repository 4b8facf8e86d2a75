// The live-control state: the item queues and their sinks, notices, the source name, starting the own
// capture and the bridge client.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "app/fake_capture.h"
#include "danmu/bridge_peer.h"
#include "qw-app/methods/dispatch.h"
#include "qw-app/live/controller.h"
#include "qw-app/live/recorder.h"
#include "qw-danmu/bridge_client.h"

using namespace qw;
using qw::test::BridgePeer;
using qw::test::PeerConn;

namespace {

// Fixture for tests that need a controller with a bridge client. The helpers take the controller
// lock themselves, and the tests call them only where their own guard is out of scope.
class LiveBridge : public test::AppTest {
 protected:
  // The folder given here is the one the test's BridgePeer is built on, dir_ / "local". If the two
  // differed, the client would not find the peer.
  app::AppState& open_with_bridge() {
    app::AppOptions o = options();
    o.local_app_data = dir_ / "local";
    o.timings.bridge_wait = 5;
    return open(o);
  }
  // Takes the controller lock first and the queue's mutex inside it. A failed lock counts as 0
  // items, so a caller that polls simply tries again.
  size_t queued() {
    auto live = app::lock_live(*state_);
    if (!live) return 0;
    std::lock_guard lock((*live)->bridge_queue->mu);
    return (*live)->bridge_queue->items.size();
  }
  // The guard lives only as long as the if statement, so the handle is moved out under the
  // controller lock and dropped after that lock is gone.
  void take_out_client() {
    std::unique_ptr<danmu::BridgeHandle> handle;
    if (auto live = app::lock_live(*state_)) handle = std::move((*live)->bridge_client);
    danmu::drop_bridge_handle(std::move(handle));
  }
};

}  // namespace

// The room key and broken_since hold marker values beforehand, so the test shows that a start
// which finds no bridge file leaves the earlier state alone instead of clearing it first.
TEST_F(LiveBridge, WithoutBridgeFileNothingHappens) {
  app::AppState& state = open();
  auto live = app::lock_live(state);
  ASSERT_TRUE(live);
  (*live)->yqt_room_key = "kept";
  (*live)->broken_since = 5;
  app::start_bridge_client(state, **live, false, BridgePeer::capture());
  EXPECT_FALSE((*live)->bridge_client);
  EXPECT_EQ((*live)->yqt_room_key, "kept");
  EXPECT_EQ((*live)->broken_since, 5);
}

TEST_F(LiveBridge, FollowsTheCaptureIntoTheBridgeQueue) {
  app::AppState& state = open_with_bridge();
  // The peer sends one item and then keeps the connection open, so the item reaches the queue from
  // a client that is still connected.
  BridgePeer peer(dir_ / "local", [](PeerConn& c, int) {
    c.handshake(BridgePeer::capture());
    c.send(Json::object({{"t", "item"}, {"seq", 1}, {"kind", "chat"}, {"nick", "甲"}, {"text", "来了"}}));
    c.wait_for_close(10);
  });
  {
    // The four hand-over fields get values first; otherwise the checks after the start would pass
    // even if it reset nothing.
    auto live = app::lock_live(state);
    ASSERT_TRUE(live);
    (*live)->broken_since = 1;
    (*live)->healthy_since = 2;
    (*live)->wait_until = 3;
    (*live)->own_backup_blocked = true;
    app::start_bridge_client(state, **live, false, BridgePeer::capture());
    EXPECT_TRUE((*live)->bridge_client);
    // The key is the platform, a bar and the address without its scheme, while the URL is kept as
    // given.
    EXPECT_EQ((*live)->yqt_room_key, "douyin|live.example/123");
    EXPECT_EQ((*live)->yqt_room_url, "https://live.example/123");
    EXPECT_FALSE((*live)->broken_since);
    EXPECT_FALSE((*live)->healthy_since);
    EXPECT_FALSE((*live)->wait_until);
    EXPECT_FALSE((*live)->own_backup_blocked);
  }
  // The item arrives while the test goes on, so the queue is polled. The guard above has to end
  // first, because queued() takes the same lock.
  ASSERT_TRUE(eventually([&] { return queued() == 1; }));

  // A second start releases the first client without waiting and takes its place.
  std::shared_ptr<std::atomic<bool>> first_stop;
  {
    auto live = app::lock_live(state);
    ASSERT_TRUE(live);
    // This copy of the shared pointer keeps the first client's flag readable after its handle has
    // been replaced.
    first_stop = (*live)->bridge_client->stop;
    // Here room_url is a number and no platform is given, so both room fields become empty rather
    // than keep the first start's values.
    app::start_bridge_client(state, **live, true, Json::object({{"room_url", 5}}));
    EXPECT_TRUE(first_stop->load());
    EXPECT_FALSE((*live)->bridge_client->stop->load());
    EXPECT_EQ((*live)->yqt_room_key, "");
    EXPECT_EQ((*live)->yqt_room_url, "");
  }
  take_out_client();
}

// The loop runs from 0 up to and including the limit, so it sends one item too many: the size
// stays at the limit and one drop is counted. Once the queue is emptied it accepts items again.
TEST_F(LiveBridge, BridgeQueueHoldsAtMostItsLimit) {
  app::ItemQueue queue = app::new_item_queue();
  danmu::EventSink sink = app::queue_bridge_item(queue);
  for (size_t i = 0; i <= app::kBridgeQueueLimit; ++i) sink(danmu::make_capture_event(0, "甲", "x", 1));
  EXPECT_EQ(queue->items.size(), app::kBridgeQueueLimit);
  EXPECT_EQ(queue->dropped, 1u);
  (void)app::take_queued_items(*queue);
  sink(danmu::MoneyItem{.nick = "乙", .gift = "", .count = 1, .yuan = 1, .ts = 1, .origin = {}});
  EXPECT_EQ(queue->items.size(), 1u);
}

// The same count rule for the own capture's sink, which has a limit of its own.
TEST_F(LiveBridge, OwnQueueHoldsAtMostItsLimit) {
  app::ItemQueue queue = app::new_item_queue();
  danmu::EventSink sink = app::queue_own_item(queue);
  for (size_t i = 0; i <= app::kOwnQueueLimit; ++i) sink(danmu::make_capture_event(0, "甲", "x", 1));
  EXPECT_EQ(queue->items.size(), app::kOwnQueueLimit);
  EXPECT_EQ(queue->dropped, 1u);
  (void)app::take_queued_items(*queue);
  sink(danmu::make_capture_event(0, "甲", "x", 1));
  EXPECT_EQ(queue->items.size(), 1u);
}

// Checks the byte limit of both sinks with items so large that it is reached before the limit on
// their number.
TEST_F(LiveBridge, QueuesHoldAtMostTheirBytesAndCountWhatTheyDrop) {
  struct Case {
    const char* name;
    danmu::EventSink (*make)(app::ItemQueue);
    size_t bytes;
  } cases[] = {{"own", app::queue_own_item, app::kOwnQueueBytes},
               {"bridge", app::queue_bridge_item, app::kBridgeQueueBytes}};
  const std::string big(size_t{1} << 20, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app::ItemQueue queue = app::new_item_queue();
    danmu::EventSink sink = c.make(queue);
    const danmu::CaptureItem one = danmu::make_capture_event(0, "甲", big, 1);
    const size_t size = app::queued_item_bytes(one);
    EXPECT_GT(size, big.size());
    // Whole items only: with a limit of 10 bytes and items of 3, fit would be 3, using 9 bytes.
    // The loop then offers fit + 3 items, and the last three are dropped.
    const size_t fit = c.bytes / size;
    for (size_t i = 0; i < fit + 3; ++i) sink(one);
    EXPECT_EQ(queue->items.size(), fit);
    EXPECT_EQ(queue->dropped, 3u);
    EXPECT_LE(queue->bytes, c.bytes);

    // A small item still fits in what is left; another big one does not.
    const danmu::CaptureItem small = danmu::MoneyItem{.nick = "乙", .gift = "", .count = 1, .yuan = 1, .ts = 1, .origin = {}};
    // Makes sure the rest left by the division can hold the small item, so that the next checks
    // test the queue and not an unlucky remainder.
    ASSERT_LE(queue->bytes + app::queued_item_bytes(small), c.bytes);
    sink(small);
    sink(one);
    EXPECT_EQ(queue->items.size(), fit + 1);
    EXPECT_EQ(queue->dropped, 4u);

    // Drained as the recorder drains it, the queue takes big items again from its first byte.
    std::vector<danmu::CaptureItem> drained;
    {
      std::lock_guard lock(queue->mu);
      drained = app::take_queued_items(*queue);
    }
    sink(one);
    EXPECT_EQ(queue->items.size(), 1u);
    // Exactly one item's bytes: taking the items must also set the byte count back to zero, or big
    // items would soon be refused by an empty queue.
    EXPECT_EQ(queue->bytes, size);

    // Items put back in front of the queue (held own items given back) count towards its bytes.
    {
      std::lock_guard lock(queue->mu);
      // The drained list holds fit big items and then the small one, so its first fit - 2 are all
      // big. With the one already queued that makes fit - 1; of the next two, one fills the queue
      // and the other is dropped. The drop count runs on through draining, from 4 to 5. This needs
      // fit to be at least 2, since the unsigned subtraction would wrap.
      app::put_back_queued_items(*queue, {drained.begin(), drained.begin() + static_cast<long>(fit - 2)});
    }
    sink(one);
    sink(one);
    EXPECT_EQ(queue->items.size(), fit);
    EXPECT_EQ(queue->dropped, 5u);
  }
}

TEST_F(LiveBridge, QueuedItemBytesCountTheTextsHeldOnTheHeap) {
  const size_t slot = sizeof(danmu::CaptureItem);
  // Three bytes in UTF-8, short enough for the string to keep inside itself, so nothing is added
  // to the slot.
  const std::string in_place = "短";
  EXPECT_EQ(app::queued_item_bytes(danmu::make_capture_event(0, in_place, "", 1)), slot);
  danmu::CaptureEvent e = danmu::make_capture_event(0, std::string(100, 'n'), std::string(1000, 't'), 1);
  e.gift = std::string(200, 'g');
  e.combo_key = std::string(300, 'k');
  e.fans_club = std::string(400, 'f');
  e.wealth_name = std::string(500, 'w');
  e.medal_room = std::string(600, 'm');
  size_t heap = 0;
  // Capacity is counted, not length, because a string may reserve more than it uses; the 1 is for
  // the terminating zero. The last three texts are optional and are dereferenced here.
  for (const std::string* s :
       {&e.nick, &e.text, &e.gift, &e.combo_key, &*e.fans_club, &*e.wealth_name, &*e.medal_room}) {
    heap += s->capacity() + 1;
  }
  EXPECT_EQ(app::queued_item_bytes(e), slot + heap);
  danmu::MoneyItem m{.nick = std::string(50, 'n'), .gift = std::string(60, 'g'), .count = 1, .yuan = 1, .ts = 1, .origin = {}};
  // The slot is the size of CaptureItem whichever kind it holds, so a money item starts from the
  // same base.
  EXPECT_EQ(app::queued_item_bytes(m), slot + m.nick.capacity() + 1 + m.gift.capacity() + 1);
}

// Of 21 notices the one with id 1 falls out, leaving 2 to 21. Ids come from the running counter,
// not from the list's size, so they never repeat after a removal.
TEST_F(LiveBridge, NoticesKeepTheNewest20AndIdsKeepCounting) {
  app::LiveController c(app::new_item_queue(), app::new_item_queue());
  // A half second has an exact binary form, so the time can be compared as text below.
  set_test_clock(1700000000.5);
  for (int i = 1; i <= 21; ++i) app::push_notice(c, "n" + std::to_string(i));
  ASSERT_EQ(c.notices.size(), 20u);
  EXPECT_EQ(c.notices.front()["id"], 2);
  EXPECT_EQ(to_text(c.notices.back()), R"({"id":21,"text":"n21","at":1700000000.5})");
  EXPECT_EQ(c.notice_seq, 21u);
}

TEST_F(LiveBridge, SourceNameAndOwnCaptureStart) {
  test::FakeCapture fake;
  app::AppOptions o = options();
  o.capture_starter = fake.starter();
  app::AppState& state = open(o);
  auto live = app::lock_live(state);
  ASSERT_TRUE(live);
  app::LiveController& c = **live;
  EXPECT_EQ(app::capture_source_name(c), "");
  app::begin_session(c, "douyin", 1);
  EXPECT_EQ(app::capture_source_name(c), "waiting");

  // Both fields are set so that the start can be seen to clear them.
  c.follow_since = 5;
  c.close_own_on_welcome = true;
  ASSERT_TRUE(app::start_own_capture(state, c, " https://live.example/1 ", "bili"));
  ASSERT_EQ(fake.started.size(), 1u);
  EXPECT_EQ(fake.started[0].config.room, " https://live.example/1 ");
  EXPECT_EQ(fake.started[0].config.platform, "bili");
  EXPECT_EQ(fake.started[0].config.profile_dir, state.data_dir / "browser");
  EXPECT_EQ(fake.started[0].config.window_title, "收弹幕中（请勿关闭）");
  EXPECT_FALSE(c.follow_since);
  EXPECT_FALSE(c.close_own_on_welcome);
  // The platform comes from the capture's status, not from the request: "bili" was asked for, but
  // the fake reports its own "douyin".
  EXPECT_EQ(app::own_capture_platform(c), "douyin");
  EXPECT_EQ(app::capture_source_name(c), "own");
  fake.push(danmu::make_capture_event(0, "甲", "x", 1));
  EXPECT_EQ(c.own_queue->items.size(), 1u);

  // A failing start keeps the running capture.
  danmu::CaptureControl* running = c.own_capture.get();
  fake.failure = "X";
  auto failed = app::start_own_capture(state, c, "https://live.example/2", "douyin");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "X");
  EXPECT_EQ(c.own_capture.get(), running);

  c.bridge_client = std::make_unique<danmu::BridgeHandle>();
  EXPECT_EQ(app::capture_source_name(c), "both");
  // An own capture that is due to close no longer counts as a source, so "both" turns into "yqt"
  // while it still exists.
  c.close_own_on_welcome = true;
  EXPECT_EQ(app::capture_source_name(c), "yqt");
  // Held separately, because the control is about to be given away and its stop count is still
  // needed.
  auto shared = fake.started[0].shared;
  app::stop_own_capture_later(std::move(c.own_capture));
  EXPECT_EQ(app::capture_source_name(c), "yqt");
  EXPECT_FALSE(app::own_capture_platform(c));
  c.bridge_client.reset();
  // The guard is given up before the wait, and c is not used after this point. The stop may happen
  // later than the call that asked for it, hence the polling.
  live->release();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(shared->mu);
    return shared->stops == 1;
  }));
}
