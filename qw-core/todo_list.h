// The daily to-do list: who to look after today and why (a birthday coming up, an anniversary, a regular who
// stays away, a gift to thank for, a festival, a newcomer who keeps coming back), one entry per fan with a
// ready message, plus the two answers to an entry, "later" (snooze) and "done" (completion).
//
// Everything runs on the caller's thread while the caller holds the database lock. Building the list
// writes nothing; the snooze and the completion are each one transaction of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qw-core/db.h"
#include "qw-core/json.h"
#include "qw-core/result.h"
#include "qw-core/rules_config.h"
#include "qw-core/templates.h"

namespace qw::core {

// One possible entry for one fan.
struct TodayCandidate {
  std::string key;       // also the key of the fan's snooze and done dates for it
  std::string title;     // the one-line headline
  std::string occasion;  // "birthday_soon", "churn_warn", ...
  PlaceholderMap placeholders;
  double score = 0;  // lower comes first
  int64_t snooze_days = 0;
};

// What every finished entry carries into the ordering.
struct TodaySortKey {
  double score = 0;
  int tier = 0;  // effective tier, C 0 .. S 3 (0 for a person seen)
  int64_t sessions = 0;
};

struct TodayEntry {
  Json item;  // the entry object the pages show
  TodaySortKey sort;
};

// A frequent person seen in the live room who is not a fan yet.
struct RegularCandidate {
  int64_t sessions = 0;
  int64_t sid = 0;
  Json record;  // the SeenRecord
};

// The list of `today` (a day number) with at most `limit` items: {today, total, items, rest}, where `total`
// counts the entries after the per-occasion caps and `rest` counts the entries beyond `limit` per occasion
// in the order they first appear. Fails with the database's error, "粉丝读不出来" / "seen 读不出来" for a
// listed person that cannot be read, a template body that is not JSON, or a saved text sealed on another
// computer.
Result<Json> build_today_list(Db& db, const RulesConfig& rules, int64_t today, uint64_t limit);

struct FanItemPlan;

// How many of the people seen who count as regulars the list offers for filing.
inline constexpr size_t kMaxRegularsShown = 3;

// build_today_list from its parts: the planned entries of the fans that have one, in the order of the
// fans, and the people seen who count as regulars (is_regular_candidate), sorted by
// sort_regular_candidates; their records must be whole. Reads the templates, the template uses and, for
// the entries it shows, the fans' records and saved wordings.
Result<Json> assemble_today_list(Db& db, const RulesConfig& rules, int64_t today, uint64_t limit,
                                 std::span<const FanItemPlan* const> plans,
                                 std::span<const RegularCandidate> regulars);

// The candidate the fan's entry is made for: the first of the lowest score, or nothing.
std::optional<TodayCandidate> best_today_candidate(const RulesConfig& rules, const Json& fan, int64_t today);
// Whether a person seen is offered for filing: not ignored, and seen at enough sessions.
bool is_regular_candidate(const RulesConfig& rules, const Json& person);

// Every candidate of one fan in the fixed order of the occasions (the order decides ties of the score).
std::vector<TodayCandidate> collect_today_candidates(const RulesConfig& rules, const Json& fan, int64_t today);

// The gift the fan gave: with a day, the costliest named gift of that day (the later one among equals);
// without, the last named gift. Entries named "" or "礼物" are not names.
std::optional<std::string> gift_name_of_day(const Json& fan, std::optional<std::string_view> day);

// The day numbers of the keys of a `days` object that are dates, in member order.
std::vector<int64_t> collect_visit_days(const Json& days);

// Stable sort by sessions, most first.
void sort_regular_candidates(std::vector<RegularCandidate>& candidates);
// Stable sort by score (IEEE total order), then effective tier and sessions, both descending.
void sort_today_items(std::vector<TodayEntry>& entries);
// Keeps at most 8 "revisit" and 5 "rising" entries of a sorted list; the others are not capped.
std::vector<TodayEntry> cap_items_per_occasion(std::vector<TodayEntry> sorted);

// The key a fan's snooze and done dates are stored under: the whole key for a festival key (so each
// festival of each year is marked apart), else the part before the first ":".
std::string today_mark_key(std::string_view key);

// Hides the entry until today + days (at least one day, at most 36500). "没有这个人" for an unknown fan;
// nothing is written on any failure.
Status snooze_today_item(Db& db, std::string_view fan_id, std::string_view key, int64_t days, int64_t today);

// Records the contact: marks the entry done today, sets the last contact, logs it, remembers the template
// used (so the next choice rotates) and keeps the streamer's own wording when it differs from the shown
// text. "没有这个人" for an unknown fan; nothing is written on any failure.
Status complete_today_item(Db& db, std::string_view fan_id, std::string_view key, std::string_view occasion,
                           std::string_view how, std::string_view template_id,
                           std::optional<std::string_view> edited, std::string_view filled, int64_t today);

}  // namespace qw::core
