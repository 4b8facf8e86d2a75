// The entries of the daily to-do list: for a kept candidate of a fan, or a frequent person seen, the
// channel, the suggested action and the message text (from the best fitting template, else a built-in
// text), the streamer's own wording from last time and a ready prompt asking the AI service for better
// wordings.
//
// Runs on the caller's thread under the caller's database lock; reads only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <span>
#include <string_view>

#include "qw-core/db.h"
#include "qw-core/todo_list.h"
#include "qw-core/json.h"
#include "qw-core/result.h"
#include "qw-core/rules_config.h"
#include "qw-core/templates.h"

namespace qw::core {

// The action given to a quiet person instead of a suggestion to speak in the live room.
inline constexpr std::string_view kSilentHint = "私信他话少，别在直播间当众点名，私信说一句就好，不用等回复";

// A built-in text of an occasion, used when no template fits.
struct BuiltinScript {
  std::string_view channel, action, script;
};
// The built-in text of `occasion` (a plain greeting for an occasion without one of its own).
const BuiltinScript& builtin_script(std::string_view occasion);

// A fan's entry for today before its template is chosen: everything that does not depend on the entries
// made before it in the list. Building the list plans every fan's entry but finishes only those it shows.
struct FanItemPlan {
  std::string fan_id;
  TodayCandidate candidate;  // its placeholders are moved into the context
  TemplateContext context;   // what templates are tested against, with the placeholders they are filled with
  bool quiet = false;        // kind "默默陪": not named in the live room
  TodaySortKey sort;
};
FanItemPlan plan_fan_item(const RulesConfig& rules, int64_t today, const Json& fan, TodayCandidate candidate);

// The template the planned entry gets after the picks so far in `used` (nothing: the built-in text), which
// it then adds to `used`; `last_use` is the fan's own.
const ScriptTemplate* pick_fan_template(const FanItemPlan& plan, const TemplateSet& templates, UsedSet& used,
                                        const LastUseMap& last_use);

// The finished entry of a planned fan with its chosen template. Fails like make_fan_item.
Result<TodayEntry> finish_fan_item(Db& db, const RulesConfig& rules, int64_t today, const Json& fan,
                                   const FanItemPlan& plan, const ScriptTemplate* picked);

// Every fan's template uses (read_last_use of each fan at once): fan id -> its LastUseMap.
Result<std::map<std::string, LastUseMap, std::less<>>> read_all_last_use(Db& db);

// The entry of a fan for its kept candidate. Adds the chosen template's id and script to `used`. Fails
// with the database's error or, for a saved wording sealed on another computer, the foreign-machine
// message naming "script_edits.text".
Result<TodayEntry> make_fan_item(Db& db, const RulesConfig& rules, int64_t today, const Json& fan,
                                 const TodayCandidate& candidate, const TemplateSet& templates, UsedSet& used);

// The entry of a frequent person seen, from the "new_regular" templates. Adds the chosen script to `used`.
TodayEntry make_seen_item(std::span<const ScriptTemplate> templates, UsedSet& used, const RegularCandidate& person);

}  // namespace qw::core
