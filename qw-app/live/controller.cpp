/*
 * Moves captured items from the capture and bridge threads into bounded queues, and starts, swaps
 * and stops the sources that fill them. A sink measures an item, then takes it in or counts it as
 * dropped under the queue's lock; the consumer takes the whole list in one swap and may put items
 * back in front. The functions that change a LiveController take no live-control lock themselves
 * and rely on the caller holding it, while the queue's own lock is taken inside that one.
 */
#include "qw-app/live/controller.h"

#include <atomic>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "build_config.h"
#include "qw-app/live/recorder.h"
#include "qw-app/methods/state.h"
#include "qw-core/clock.h"
#include "qw-core/crypto.h"
#include "qw-danmu/bridge.h"
#include "qw-danmu/bridge_client.h"

namespace qw::app {

ItemQueue new_item_queue() { return std::make_shared<ItemQueueData>(); }

namespace {

// The heap block behind a text; nothing for one held in the string's own buffer.
size_t text_heap_bytes(const std::string& text) {
  // An empty string's capacity is the size of the in-place buffer, which differs between standard
  // libraries. Where it is 15, a text of capacity 15 costs 0 and one of capacity 31 costs 32, the
  // extra byte being the terminator.
  static const size_t in_place = std::string().capacity();
  return text.capacity() > in_place ? text.capacity() + 1 : 0;
}
size_t text_heap_bytes(const std::optional<std::string>& text) { return text ? text_heap_bytes(*text) : 0; }

// The heap each kind of item holds beside its slot; a text member added to an item is added here.
size_t item_heap_bytes(const danmu::CaptureEvent& e) {
  return text_heap_bytes(e.nick) + text_heap_bytes(e.text) + text_heap_bytes(e.gift) +
         text_heap_bytes(e.combo_key) + text_heap_bytes(e.fans_club) + text_heap_bytes(e.wealth_name) +
         text_heap_bytes(e.medal_room);
}
size_t item_heap_bytes(const danmu::MoneyItem& m) { return text_heap_bytes(m.nick) + text_heap_bytes(m.gift); }

struct QueueLimits {
  size_t items;
  size_t bytes;
};

danmu::EventSink queue_sink(ItemQueue queue, QueueLimits limits) {
  return [queue = std::move(queue), limits](danmu::CaptureItem item) {
    // Measured before the lock is taken, so the queue is not held during the sum, and before the
    // move below empties the item's texts.
    const size_t size = queued_item_bytes(item);
    std::lock_guard lock(queue->mu);
    ItemQueueData& q = *queue;
    // The test against limits.bytes comes first so that the subtraction after it cannot wrap below
    // zero. With a limit of 1000 bytes and 700 held, an item of 300 still fits (700 > 700 is
    // false) and one of 301 is dropped (700 > 699).
    if (q.items.size() >= limits.items || size > limits.bytes || q.bytes > limits.bytes - size) {
      ++q.dropped;
    } else {
      q.items.push_back(std::move(item));
      q.bytes += size;
    }
  };
}

}  // namespace

size_t queued_item_bytes(const danmu::CaptureItem& item) {
  return sizeof(danmu::CaptureItem) + std::visit([](const auto& v) { return item_heap_bytes(v); }, item);
}

std::vector<danmu::CaptureItem> take_queued_items(ItemQueueData& queue) {
  // The swap takes constant time however long the list is, so a sink waiting for the lock is held
  // up only briefly. The byte sum must be reset with it, or the sink would go on counting items
  // that have left.
  std::vector<danmu::CaptureItem> taken;
  taken.swap(queue.items);
  queue.bytes = 0;
  return taken;
}

void put_back_queued_items(ItemQueueData& queue, std::vector<danmu::CaptureItem> items) {
  // Sizes are added before the items are moved from, since a moved-from text no longer shows its
  // heap block. The sums may pass the limits: 19990 queued and 100 put back make 20090 in the own
  // queue, and its sink then drops new items until the list is taken.
  for (const danmu::CaptureItem& item : items) queue.bytes += queued_item_bytes(item);
  queue.items.insert(queue.items.begin(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

danmu::EventSink queue_own_item(ItemQueue queue) {
  return queue_sink(std::move(queue), {.items = kOwnQueueLimit, .bytes = kOwnQueueBytes});
}
danmu::EventSink queue_bridge_item(ItemQueue queue) {
  return queue_sink(std::move(queue), {.items = kBridgeQueueLimit, .bytes = kBridgeQueueBytes});
}

void clear_capture_items(std::vector<danmu::CaptureItem>& items) { items.clear(); }

size_t SeededTextHash::operator()(const std::string& text) const {
  // The static is initialised once even when several threads hash at the same time, and it must
  // not change afterwards, or texts already in a set could no longer be found.
  static const std::string seed = [] {
    std::string s(16, '\0');
    if (!random_bytes(s.data(), s.size())) s = "qw-live-set-seed";
    return s;
  }();
  std::string keyed;
  keyed.reserve(seed.size() + text.size());
  keyed.append(seed).append(text);
  return std::hash<std::string>{}(keyed);
}

LiveController::LiveController(ItemQueue own, ItemQueue bridge)
    : own_queue(std::move(own)), bridge_queue(std::move(bridge)) {}

LiveController::~LiveController() = default;

void push_notice(LiveController& controller, std::string text) {
  // Raised before use, so the first id is 1 and a reader that asks for notices after 0 gets that
  // one too.
  ++controller.notice_seq;
  controller.notices.push_back(Json::object(
      {{"id", controller.notice_seq}, {"text", std::move(text)}, {"at", finite_or_null(now_unix_secs())}}));
  while (controller.notices.size() > kNoticeLimit) controller.notices.pop_front();
}

void give_back_held_own_items(LiveController& controller) {
  if (controller.held_own.empty()) return;
  std::vector<danmu::CaptureItem> held = std::move(controller.held_own);
  // A moved-from vector has no guaranteed content, so it is cleared explicitly; otherwise items
  // could be given back twice.
  controller.held_own.clear();
  std::lock_guard lock(controller.own_queue->mu);
  put_back_queued_items(*controller.own_queue, std::move(held));
}

Json make_own_room_ask(std::string room_key, std::string platform, Json room_url, bool have_room) {
  return Json::object({{"kind", "is_own_room"},
                       {"room_key", std::move(room_key)},
                       {"platform", std::move(platform)},
                       {"room_url", std::move(room_url)},
                       {"have_room", have_room}});
}

std::string capture_source_name(const LiveController& controller) {
  const bool own = controller.own_capture != nullptr;
  const bool bridge = controller.bridge_client != nullptr;
  if (own && !bridge) return "own";
  if (own && bridge) return controller.close_own_on_welcome ? "yqt" : "both";
  if (bridge) return "yqt";
  return controller.recorder ? "waiting" : "";
}

Status start_own_capture(const AppState& state, LiveController& controller, const std::string& room,
                         const std::string& platform_hint) {
  danmu::CaptureConfig config{
      .room = room,
      .platform = platform_hint,
      .profile_dir = state.data_dir / "browser",
      .window_title = std::string(kCaptureWindowTitle),
  };
  if (!state.capture_starter) return fail("收弹幕的部分没装上");
  // The starter runs before any controller field is touched, which is what leaves a running
  // capture in place on failure. It can also succeed with an empty handle, which is reported like
  // a missing starter.
  auto started = state.capture_starter(std::move(config), queue_own_item(controller.own_queue));
  if (!started) return fail(started.error());
  if (!*started) return fail("收弹幕的部分没装上");
  // An overlap follow still waiting for its welcome is over: what the own capture held counts again.
  give_back_held_own_items(controller);
  controller.follow_since.reset();
  controller.close_own_on_welcome = false;
  // Dropping the old handle raises its stop flag and leaves its thread to end by itself.
  controller.own_capture = std::move(*started);
  return {};
}

std::optional<std::string> own_capture_platform(LiveController& controller) {
  if (!controller.own_capture) return std::nullopt;
  return controller.own_capture->status().platform;
}

void stop_own_capture_later(std::unique_ptr<danmu::CaptureControl> capture) {
  if (!capture) return;
  // The thread owns the handle; if it cannot start, the handle is simply dropped, which raises the stop
  // flag without waiting and still closes the browser within one turn of the capture loop.
  auto shared = std::make_shared<std::unique_ptr<danmu::CaptureControl>>(std::move(capture));
  try {
    std::thread([shared] { danmu::stop_capture(std::move(*shared)); }).detach();
  } catch (const std::system_error&) {
    shared->reset();
  }
}

std::optional<danmu::BridgeFile> read_sibling_bridge_file(const AppState& state) {
  if (!state.bridge_file) return std::nullopt;
  return danmu::read_bridge_file(*state.bridge_file, state.timings.bridge_max_age);
}

std::optional<danmu::BridgeFile> keep_if_sibling_running(std::optional<danmu::BridgeFile> file) {
  if (file && !danmu::sibling_capture_running(*file)) file.reset();
  return file;
}

void start_bridge_client(const AppState& state, LiveController& controller, bool live_only, const Json& capture) {
  if (!state.bridge_file) return;
  // The same key goes to the client as the room it wants and into yqt_room_key below, where a
  // capture without a usable key is stored as an empty text.
  std::optional<std::string> wanted = danmu::room_key_of_capture(capture);
  danmu::BridgeClientSettings settings{
      .file = *state.bridge_file,
      .client_version = build::kVersion,
      .wanted_room_key = wanted,
      .status = danmu::new_bridge_status(),
      .stop = std::make_shared<std::atomic<bool>>(false),
      .sink = queue_bridge_item(controller.bridge_queue),
      .wait_limit = state.timings.bridge_wait,
      .live_only = live_only,
      .timers = {},
  };
  // The argument is evaluated first, so the new thread already runs when the old handle leaves the
  // slot. The status and stop flag made above are new, so the old client's stop does not reach the
  // new one.
  danmu::drop_bridge_handle_slot(std::exchange(controller.bridge_client, danmu::start_bridge_thread(std::move(settings))));
  controller.yqt_room_key = wanted.value_or(std::string());
  controller.yqt_room_url = str_or(capture, "room_url");
  controller.broken_since.reset();
  controller.healthy_since.reset();
  controller.wait_until.reset();
  controller.own_backup_blocked = false;
}

}  // namespace qw::app
