// Script templates: the message texts the daily to-do list suggests. A template item arrives as JSON (from
// the page method or the maker's server), is stored sealed in the `templates` table and is parsed back into
// a ScriptTemplate every time the list is built. This module holds the test whether a template fits a
// person, the choice among fitting templates (rotating, so one person does not hear the same text twice
// in a row and one list repeats itself as rarely as it can), the filling of placeholders and the test
// whether the streamer changed a text before sending it.
//
// Pure functions; any thread may call them. Storage of the set is template_store.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qw-core/json.h"

namespace qw::core {

// The parsed form of one template item.
struct ScriptTemplate {
  std::string id;
  std::string occasion;
  // The "when" lists: the template fits only people whose tier letter / kind / need / stage label is in the
  // list (an empty list allows everyone).
  std::vector<std::string> tier, kind, need, stage;
  std::string gender;  // "f", "m" or empty for anyone
  std::string action;
  std::string channel;
  std::string script;
  std::string festival;  // from "/extra/festival"; empty for a template that is not for one festival
};

// Placeholder name -> value for one to-do entry. Ordered by name, which is also the order fill_script
// replaces them in, so a value that holds another placeholder is filled the same way on every run.
using PlaceholderMap = std::map<std::string, std::string>;
// The ids and scripts chosen so far in one build of the list.
using UsedSet = std::set<std::string, std::less<>>;
// Template id -> date text of its last use for one fan.
using LastUseMap = std::map<std::string, std::string, std::less<>>;
// Occasion -> its templates in ascending id order.
using TemplateSet = std::map<std::string, std::vector<ScriptTemplate>, std::less<>>;

// What a template is tested against for one to-do entry.
struct TemplateContext {
  std::string tier;    // letter of the effective tier
  std::string kind;    // the fan's `kind`
  std::string need;    // the fan's `need`
  std::string stage;   // today's stage label
  std::string gender;  // guess from the call: "f", "m" or empty
  PlaceholderMap placeholders;
};

// The text elements of the array member `name` of `obj`, in order; other elements are skipped. Nothing for
// a member that is absent or not an array.
std::vector<std::string> text_list_field(const Json& obj, std::string_view name);

// The template of an item, or nothing when the item is not an object or its `id` or `occasion` is not a
// text. Members of the wrong type read as empty.
std::optional<ScriptTemplate> parse_script_template(const Json& item);

// The names written between "{" and the first "}" after it in `action` and then `script`. A name may be
// empty or hold a "{"; a "{" without a closing "}" ends the scan of that text.
std::set<std::string> template_placeholders(const ScriptTemplate& t);

// Whether the template fits the context: every non-empty "when" list holds the person's value, the gender
// and the festival match when given, and every placeholder other than call and bro has a value.
bool template_applies(const TemplateContext& context, const ScriptTemplate& t);

// How narrowly the template is aimed: the non-empty "when" lists, a gender, a festival and each
// placeholder other than call and bro count one each.
int64_t template_specificity(const ScriptTemplate& t);

// For a quiet person: drops the "直播里说" templates when at least one other template remains.
std::vector<ScriptTemplate> drop_live_room_templates(std::vector<ScriptTemplate> fitting);

// The spread hash: FNV-1a 64 over the bytes of `who`, one 0x00 byte and the bytes of `template_id`.
uint64_t template_spread_hash(std::string_view who, std::string_view template_id);

// The template to use for a fan among the fitting ones (in load order), or nullptr for an empty list. Only
// templates at most one below the highest specificity take part; the winner is the first by (not yet used
// in this list, used longest ago for this fan, more specific, smaller spread hash), the earlier on a tie.
// The pointer is into `fitting`.
const ScriptTemplate* pick_template(std::span<const ScriptTemplate> fitting, const UsedSet& used,
                                    const LastUseMap& last_use, std::string_view fan_id);

// The template for a frequent person who is not a fan yet, among all "new_regular" templates: the first by
// (script not yet used in this list, smaller spread hash of the nick), the earlier on a tie.
const ScriptTemplate* pick_seen_template(std::span<const ScriptTemplate> templates, const UsedSet& used,
                                         std::string_view nick);

// Replaces every non-overlapping occurrence of `from` (not empty), left to right; the inserted text is not
// scanned again.
void replace_every(std::string& text, std::string_view from, std::string_view to);

// Fills {call}, {bro} and the map's placeholders. With an empty call, "{call}，" and "{call}," vanish and
// any other {call} becomes "你". {bro} is 哥 for a gender starting with "m", 姐 for "f", else nothing. Every
// replacement is of all non-overlapping occurrences from left to right; unknown placeholders stay.
std::string fill_script(std::string_view text, std::string_view call, std::string_view gender,
                        const PlaceholderMap& placeholders);

// The edited text when the streamer really changed the shown text: nothing for no or an empty edit, or an
// edit equal to the shown text trimmed of white space.
std::optional<std::string> changed_script_text(std::optional<std::string_view> edited, std::string_view shown);

}  // namespace qw::core
