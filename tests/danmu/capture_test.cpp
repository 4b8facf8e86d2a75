// The capture handle and its command channel, with a stand-in capture thread.
#include <chrono>
#include <pthread.h>

#include <gtest/gtest.h>

#include "danmu/wire_support.h"
#include "qw-danmu/capture.h"

using namespace qw;
using namespace qw::danmu;
using namespace std::chrono_literals;

namespace {

// What a capture thread shares with its handle.
struct Shares {
  std::shared_ptr<SharedCaptureStatus> status = std::make_shared<SharedCaptureStatus>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

// A capture thread that polls its channel like the real one: every command it takes sets `visible`;
// it ends when the stop flag is set or after `turns` turns, setting `last_error` when it ran out.
std::unique_ptr<CaptureControl> start_fake(Shares s, int turns, std::string* thread_name = nullptr) {
  auto [tx, rx] = make_channel<WindowCommand>();
  auto thread = start_capture_thread([rx = std::move(rx), s, turns, thread_name]() mutable {
    if (thread_name) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      *thread_name = name;
    }
    bool stopped = false;
    for (int i = 0; i < turns && !stopped; ++i) {
      if (auto c = rx.try_recv()) {
        std::lock_guard lock(s.status->mutex);
        s.status->status.visible = *c == WindowCommand::show;
      }
      stopped = s.stop->load();
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(s.status->mutex);
    if (!stopped) s.status->status.last_error = "ended";
    s.status->status.running = false;
  });
  EXPECT_TRUE(thread) << thread.error();
  return std::make_unique<CaptureHandle>(std::move(tx), s.status, s.stop, std::move(*thread));
}

}  // namespace

TEST(CaptureEvent, MadeWithDefaults) {
  CaptureEvent e = make_capture_event(event_kind::gift, "a", "", 12.5);
  EXPECT_EQ(e.kind, 3);
  EXPECT_EQ(e.nick, "a");
  EXPECT_EQ(e.ts, 12.5);
  EXPECT_EQ(e.count, 0);
  EXPECT_EQ(e.value, 0);
  EXPECT_FALSE(e.unit_yuan || e.combo_total || e.fans_level || e.fans_club || e.wealth_level || e.wealth_name ||
               e.medal_room || e.bot);
  EXPECT_TRUE(e.gift.empty() && e.combo_key.empty());

  CaptureStatus fresh;
  EXPECT_TRUE(fresh.running);
  EXPECT_FALSE(fresh.visible || fresh.logged_in);
  EXPECT_EQ(fresh.packets + fresh.chat + fresh.member + fresh.gift + fresh.like + fresh.parse_fail, 0u);
}

TEST(Channel, QueuesInOrderAndDropsAfterTheReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  ChannelSender<int> second = tx;
  tx.send(1);
  second.send(2);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), std::nullopt);

  second.close();
  second.send(3);  // a closed sender drops quietly
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  { ChannelReceiver<int> gone = std::move(rx); }
  tx.send(4);  // the receiver is gone: nothing to deliver to, nothing thrown
}

TEST(CaptureHandle, CommandsReachTheThreadAndStopGivesTheFinalStatus) {
  Shares s;
  std::string name;
  auto capture = start_fake(s, 100000, &name);
  capture->send_window_command(WindowCommand::show);
  EXPECT_TRUE(qw::test::eventually([&] { return capture->status().visible; }));
  CaptureStatus last = stop_capture(std::move(capture));
  EXPECT_FALSE(last.running);
  EXPECT_TRUE(last.visible);
  EXPECT_EQ(last.last_error, "");  // a normal stop leaves no error
  EXPECT_EQ(name, "danmu");
}

TEST(CaptureHandle, AfterTheThreadEndedCommandsAreDiscardedAndStopReturnsAtOnce) {
  Shares s;
  auto capture = start_fake(s, 1);
  ASSERT_TRUE(qw::test::eventually([&] { return !capture->status().running; }));
  capture->send_window_command(WindowCommand::show);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(capture->status().visible);
  auto before = std::chrono::steady_clock::now();
  CaptureStatus last = stop_capture(std::move(capture));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
  EXPECT_FALSE(last.running);
  EXPECT_EQ(last.last_error, "ended");
}

TEST(CaptureHandle, DroppingRaisesTheStopFlagAndTheThreadEndsOnItsOwn) {
  Shares s;
  auto capture = start_fake(s, 100000);
  capture.reset();
  EXPECT_TRUE(s.stop->load());
  EXPECT_TRUE(qw::test::eventually([&] { return !s.status->snapshot().running; }));
  EXPECT_EQ(s.status->snapshot().last_error, "");
}
