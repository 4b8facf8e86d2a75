#include "qw-app/live.h"

#include <functional>

#include "qw-app/recorder.h"
#include "qw-core/crypto.h"
#include "qw-danmu/bridge_client.h"

namespace qw::app {

ItemQueue new_item_queue() { return std::make_shared<ItemQueueData>(); }

size_t SeededTextHash::operator()(const std::string& text) const {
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

}  // namespace qw::app
