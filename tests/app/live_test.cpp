// The live-control state: starting the bridge client and the bridge item queue it fills.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "danmu/bridge_peer.h"
#include "qw-app/lib.h"
#include "qw-app/live.h"
#include "qw-danmu/bridge_client.h"

using namespace qw;
using qw::test::BridgePeer;
using qw::test::PeerConn;

namespace {

// Both ends of the bridge meet under `dir_ / "local"`: tests that run a peer pass that folder to
// `BridgePeer`, and the app state is opened with the same path.
class LiveBridge : public test::AppTest {
 protected:
  app::AppState& open_with_bridge() {
    app::AppOptions o = options();
    o.local_app_data = dir_ / "local";
    o.timings.bridge_wait = 5;
    return open(o);
  }
  static bool eventually(const std::function<bool()>& pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Takes the live lock and then the queue's mutex, so a caller closes its own live guard before
  // polling. A live state that cannot be locked reads as 0.
  size_t queued() {
    auto live = app::lock_live(*state_);
    if (!live) return 0;
    std::lock_guard lock((*live)->bridge_queue->mu);
    return (*live)->bridge_queue->items.size();
  }
  // The guard lives only for the `if` statement, so the handle is moved out under the lock and
  // dropped after the lock is released.
  void take_out_client() {
    std::unique_ptr<danmu::BridgeHandle> handle;
    if (auto live = app::lock_live(*state_)) handle = std::move((*live)->bridge_client);
    danmu::drop_bridge_handle(std::move(handle));
  }
};

}  // namespace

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
  BridgePeer peer(dir_ / "local", [](PeerConn& c, int) {
    c.handshake(BridgePeer::capture());
    c.send(Json::object({{"t", "item"}, {"seq", 1}, {"kind", "chat"}, {"nick", "甲"}, {"text", "来了"}}));
    c.wait_for_close(10);
  });
  {
    auto live = app::lock_live(state);
    ASSERT_TRUE(live);
    (*live)->broken_since = 1;
    (*live)->healthy_since = 2;
    (*live)->wait_until = 3;
    (*live)->own_backup_blocked = true;
    // The four fields above hold values first, so finding them empty afterwards proves that
    // starting the client reset them.
    app::start_bridge_client(state, **live, false, BridgePeer::capture());
    EXPECT_TRUE((*live)->bridge_client);
    EXPECT_EQ((*live)->yqt_room_key, "douyin|live.example/123");
    EXPECT_EQ((*live)->yqt_room_url, "https://live.example/123");
    EXPECT_FALSE((*live)->broken_since);
    EXPECT_FALSE((*live)->healthy_since);
    EXPECT_FALSE((*live)->wait_until);
    EXPECT_FALSE((*live)->own_backup_blocked);
  }
  // The item arrives from the peer while this thread polls, and `queued()` needs the live lock,
  // hence the closed block above.
  ASSERT_TRUE(eventually([&] { return queued() == 1; }));

  // A second start releases the first client without waiting and takes its place.
  std::shared_ptr<std::atomic<bool>> first_stop;
  {
    auto live = app::lock_live(state);
    ASSERT_TRUE(live);
    // Holds a share of the stop flag, because the handle that owns it is replaced by the next call
    // and could not be read afterwards.
    first_stop = (*live)->bridge_client->stop;
    // A `room_url` that is a number gives an empty key and url, replacing those of the first
    // capture.
    app::start_bridge_client(state, **live, true, Json::object({{"room_url", 5}}));
    EXPECT_TRUE(first_stop->load());
    EXPECT_FALSE((*live)->bridge_client->stop->load());
    EXPECT_EQ((*live)->yqt_room_key, "");
    EXPECT_EQ((*live)->yqt_room_url, "");
  }
  take_out_client();
}

TEST_F(LiveBridge, BridgeQueueHoldsAtMostItsLimit) {
  app::ItemQueue queue = app::new_item_queue();
  danmu::EventSink sink = app::queue_bridge_item(queue);
  // The `<=` pushes one event more than the limit. Only the size is checked, not which event gave
  // way.
  for (size_t i = 0; i <= app::kBridgeQueueLimit; ++i) sink(danmu::make_capture_event(0, "甲", "x", 1));
  EXPECT_EQ(queue->items.size(), app::kBridgeQueueLimit);
  queue->items.clear();
  // After clearing, the same sink accepts again, so the limit applies to what is queued now and
  // not to a running total.
  sink(danmu::MoneyItem{.nick = "乙", .gift = "", .count = 1, .yuan = 1, .ts = 1});
  EXPECT_EQ(queue->items.size(), 1u);
}
