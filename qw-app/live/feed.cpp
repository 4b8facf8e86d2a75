/*
 * Turns one counted item into a feed line and, for a known fan's first chat or entry, into an
 * entry of the came list. The person is looked up first, since that decides whether the line is
 * kept and which fan fields it gets. The came list grows as ready-made JSON text, with came_set,
 * came_text and came_ends changed together so that they describe the same entries.
 */
#include "qw-app/live/feed.h"

#include <optional>
#include <string>

#include "qw-core/date.h"
#include "qw-core/records.h"
#include "qw-core/rules.h"
#include "qw-danmu/emoji.h"

namespace qw::app {

namespace {

// The fan record of that person on the platform; nothing for an unknown person or any store failure.
std::optional<Json> find_known_fan(core::Db& db, std::string_view platform, std::string_view nick) {
  // The nick is normalised before the lookup. Both store calls return a result around an optional,
  // so each test covers a failed read as well as a missing record.
  auto id = core::find_fan_id(db, platform, core::normalize_nick(nick));
  if (!id || !*id) return std::nullopt;
  auto fan = core::read_fan(db, **id);
  if (!fan || !*fan) return std::nullopt;
  return std::move(**fan);
}

Json came_entry(const Json& fan, const Json& view, double ts) {
  std::string tag;
  if (const Json* tags = get_array(fan, "tags"); tags && !tags->empty()) {
    if (const std::string* first = as_str(tags->front())) tag = *first;
  }
  return Json::object({{"fan_id", str_or(fan, "id")},
                       {"call", member_or_null(view, "call_shown")},
                       {"tier", member_or_null(view, "tier")},
                       {"tier_label", member_or_null(view, "tier_label")},
                       {"days_since", member_or_null(view, "days_since_seen")},
                       {"tag", tag},
                       {"ts", finite_or_null(ts)},
                       {"taboo", member_or_null(fan, "taboo")}});
}

}  // namespace

void add_feed_item(LiveController& controller, const FeedContext& ctx, std::string_view kind, std::string_view nick,
                   std::string_view text, std::string_view gift, double yuan, double ts) {
  std::optional<Json> fan = find_known_fan(ctx.db, ctx.platform, nick);
  if (!fan && kind == "member") return;
  Json line = Json::object({{"kind", kind},
                            {"nick", nick},
                            {"text", danmu::replace_emoji(text)},
                            {"gift", gift},
                            {"yuan", finite_or_null(yuan)},
                            {"ts", finite_or_null(ts)}});
  if (fan) {
    Json view = core::derive_fan_view(ctx.rules, *fan, ctx.today);
    std::string id = str_or(*fan, "id");
    line["fan_id"] = id;
    line["call"] = member_or_null(view, "call_shown");
    line["tier"] = member_or_null(view, "tier");
    line["tier_label"] = member_or_null(view, "tier_label");
    // The kind is tested first, so a gift or follow does not mark the fan as come and a later chat
    // still adds the entry. The set holds fan ids, so two nicks that lead to one fan give one
    // entry.
    if ((kind == "chat" || kind == "member") && controller.came_set.insert(id).second) {
      // The comma goes in before the entry and is not part of it. Entries of 10 and 12 bytes give
      // a text of 23 bytes and ends 10 and 23, the second entry starting at 11.
      if (!controller.came_ends.empty()) controller.came_text += ',';
      controller.came_text += to_text(came_entry(*fan, view, ts));
      controller.came_ends.push_back(controller.came_text.size());
    }
  }
  controller.feed.push_back(std::move(line));
  while (controller.feed.size() > kFeedLimit) controller.feed.pop_front();
}

}  // namespace qw::app
