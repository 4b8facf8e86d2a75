// The fan record methods (fans.list, fans.get, fans.save, fans.delete, fans.del_gift, fans.edit_gift,
// fans.merge) and the functions other method areas share with them: the fan detail that every method
// changing one fan answers with, and save_fan, through which the pages, the filing of a person seen and the
// phone companion's edits all change a fan.
//
// Every function taking a Db runs with the database lock held by its caller and opens no transaction of
// its own (fans.delete uses a savepoint so that the fan and the seen copy of its money go together).
#pragma once

#include <array>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qw-app/methods/method.h"
#include "qw-core/db.h"
#include "qw-core/json.h"
#include "qw-core/result.h"
#include "qw-core/rules_config.h"

namespace qw::app {

// The fan members a saved patch may set, in this order. Every other member of a patch is passed over
// (platform and nick are read only when a fan is created, manual_month_day only with manual_month).
extern const std::array<std::string_view, 27> PATCH_FIELDS;

// {fan, view, contact_log}: the stored record, its FanView and its 50 most recent contacts, newest first.
// "没有这个人" for an unknown id, or the store's text.
CallResult get_fan_detail(core::Db& db, const core::RulesConfig& rules, int64_t today, std::string_view id);

// Creates a fan (no `id`, or an empty one: platform and nick from the patch) or changes one, from
// args {id, patch}. The patch members of PATCH_FIELDS are cleaned and checked in patch order; the first
// refusal is the reply and nothing is written. Answers get_fan_detail of the saved fan.
CallResult save_fan(core::Db& db, const core::RulesConfig& rules, int64_t today, const Json& args);

// The fans.list reply {rows, counts} for args {q, tier, risk, platform, sort}.
CallResult list_fans(core::Db& db, const core::RulesConfig& rules, int64_t today, const Json& args);

// What fans.list reads of its arguments: the search lower-cased and trimmed, the three filters and the order.
enum class FanOrder { tier, recent, cold, total };
struct FanListFilter {
  std::string q, tier, risk, platform;
  FanOrder order = FanOrder::tier;
};
FanListFilter fan_list_filter(const Json& args);
// "recent", "cold", "total"; anything else the default order by tier.
FanOrder fan_order_of(std::string_view sort);

// The list row of a fan: the shown members of the record, then every member of its FanView.
Json fan_list_row(const Json& fan, const Json& view);
// What a search looks in: the lower-cased compact JSON of nick, call, note, aliases, tags and real_name.
std::string fan_search_text(const Json& fan);
// The names of the counts in the reply, in order: all, S, A, B, C, warning, lost.
inline constexpr size_t kFanCountNames = 7;
std::string_view fan_count_name(size_t i);

// What the orders of list rows read of a row.
struct FanSortKey {
  int tier_group = 2;  // 0: a tier letter of "CBAS", 1: another text, 2: no text
  size_t tier_rank = 0;
  double month_yuan = -1, days_since_seen = -1, total_yuan = -1;  // a non-number counts as -1
  bool has_last_seen = false;
  std::string last_seen;
};
FanSortKey fan_sort_key(const Json& row);
// The order of two rows; a strict weak order for std::stable_sort.
bool fan_sorts_before(FanOrder order, const FanSortKey& a, const FanSortKey& b);

// The orders of list rows; each is a strict weak order for std::stable_sort.
// Tier rank (S A B C, unknown tier texts after, non-texts last), then month_yuan, then last_seen.
bool cmp_fans_by_tier(const Json& a, const Json& b);
// last_seen as bytes, later first, a non-text last.
bool cmp_fans_by_last_seen(const Json& a, const Json& b);
// A number member, larger first, a non-number counting as -1 (cold: days_since_seen; total: total_yuan).
bool cmp_fans_by_number(const Json& a, const Json& b, std::string_view key);
// Orders the rows by the `sort` argument ("recent", "cold", "total", anything else the default), stably.
void sort_fan_rows(std::vector<Json>& rows, std::string_view sort);

// The pieces between ',', '，', '、' and ' ', each trimmed, empty pieces included.
std::vector<std::string> split_list_text(std::string_view text);
// The runs of ASCII digits, each as an unsigned 32-bit number; a run too large for that is passed over.
std::vector<uint32_t> next_number_in_text(std::string_view text);
// The stored form of a birthday as the streamer typed it: "MM-DD", "YYYY-MM-DD" or "" for an empty text,
// or the message for a text that names no date.
Result<std::string> clean_birthday(std::string_view text);

std::span<const Method> fans_methods();

}  // namespace qw::app
