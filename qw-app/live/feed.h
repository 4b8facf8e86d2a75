// The live feed and the came list of the live panel: every counted chat, entry, follow and gift of the open
// session becomes a feed line, the streamer's known fans marked with their call name and tier; a known
// fan's first chat or entry of the session adds them to the came list with what to remember about them.
//
// Runs inside the session recorder's step, with the live-control lock and the database lock held; takes
// no lock of its own and never fails (a failed fan lookup counts as an unknown person).
#pragma once

#include <cstdint>
#include <string_view>

#include "qw-app/live/controller.h"
#include "qw-core/db.h"
#include "qw-core/rules_config.h"

namespace qw::app {

// Feed lines kept, the newest.
inline constexpr size_t kFeedLimit = 80;

// What add_feed_item needs besides the item: the store, the rules and the day the fan views are built for,
// and the session's platform.
struct FeedContext {
  core::Db& db;
  const core::RulesConfig& rules;
  int64_t today;
  std::string_view platform;
};

// One line {kind, nick, text (emoji replaced), gift, yuan, ts} plus, for a known fan, {fan_id, call, tier,
// tier_label}. An entry ("member") of an unknown person adds nothing.
void add_feed_item(LiveController& controller, const FeedContext& ctx, std::string_view kind, std::string_view nick,
                   std::string_view text, std::string_view gift, double yuan, double ts);

}  // namespace qw::app
