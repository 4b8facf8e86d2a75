/*
 * Passes captured items from a sink to the live control through a shared, mutex-guarded queue, and
 * starts the client that fills the bridge queue. The sink holds its own shared reference, so the
 * queue stays alive as long as the sink does, even past the controller. start_bridge_client
 * changes controller fields without taking a lock, so its caller must already hold the one that
 * guards them.
 */
#include "qw-app/live.h"

#include <atomic>
#include <functional>
#include <utility>

#include "build_config.h"
#include "qw-app/recorder.h"
#include "qw-app/state.h"
#include "qw-core/crypto.h"
#include "qw-danmu/bridge.h"
#include "qw-danmu/bridge_client.h"

namespace qw::app {

ItemQueue new_item_queue() { return std::make_shared<ItemQueueData>(); }

danmu::EventSink queue_bridge_item(ItemQueue queue) {
  return [queue = std::move(queue)](danmu::CaptureItem item) {
    std::lock_guard lock(queue->mu);
    // A full queue turns the new item away and keeps the older ones; the sink does not wait for
    // space.
    if (queue->items.size() < kBridgeQueueLimit) queue->items.push_back(std::move(item));
  };
}

size_t SeededTextHash::operator()(const std::string& text) const {
  // Drawn at the first use and then constant: a set finds a text again only if it hashes the same
  // each time.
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

void start_bridge_client(const AppState& state, LiveController& controller, bool live_only, const Json& capture) {
  if (!state.bridge_file) return;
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
  // The new client is started before the old handle is swapped out and dropped.
  danmu::drop_bridge_handle_slot(std::exchange(controller.bridge_client, danmu::start_bridge_thread(std::move(settings))));
  controller.yqt_room_key = wanted.value_or(std::string());
  controller.yqt_room_url = str_or(capture, "room_url");
  controller.broken_since.reset();
  controller.healthy_since.reset();
  controller.wait_until.reset();
  controller.own_backup_blocked = false;
}

}  // namespace qw::app
