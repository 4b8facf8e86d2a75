/*
 * Turns JSON items into ScriptTemplate values, tests them against a TemplateContext, ranks those
 * that fit and fills the text of the winner. template_placeholders feeds both the fit test and the
 * specificity count, so a placeholder that a template demands also makes it rank as more narrowly
 * aimed. The pick functions read `used` but do not change it: the caller has to insert what was
 * chosen before the next pick, or the rotation within one list stops working. Nothing is kept
 * between calls.
 */
#include "qw-core/templates.h"

#include <algorithm>
#include <tuple>

#include "qw-core/text.h"

namespace qw::core {

namespace {

constexpr std::string_view kLiveRoom = "直播里说";

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Goes on after each closing brace, so names do not nest: "{a{b}" gives the one name "a{b". In
// "{call},{song}" the first close is at 5, the scan resumes at 6 and finds the next open at 7.
void scan_placeholders(std::string_view text, std::set<std::string>& out) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find('{', pos);
    if (open == std::string_view::npos) return;
    size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) return;
    out.emplace(text.substr(open + 1, close - open - 1));
    pos = close + 1;
  }
}

// fill_script takes these two from its own arguments and not from the placeholder map. Demanding a
// map value for them would reject each template that greets by name, so the fit test and the
// specificity count both pass over them.
bool is_call_or_bro(std::string_view name) { return name == "call" || name == "bro"; }

}  // namespace

std::vector<std::string> text_list_field(const Json& obj, std::string_view name) {
  std::vector<std::string> out;
  const Json* list = get_array(obj, name);
  if (!list) return out;
  for (const Json& v : *list) {
    if (const std::string* s = as_str(v)) out.push_back(*s);
  }
  return out;
}

std::optional<ScriptTemplate> parse_script_template(const Json& item) {
  const std::string* id = get_str(item, "id");
  const std::string* occasion = get_str(item, "occasion");
  if (!id || !occasion) return std::nullopt;
  ScriptTemplate t;
  t.id = *id;
  t.occasion = *occasion;
  // Without a "when" object the lists and the gender stay empty, which template_applies reads as
  // no restriction.
  if (const Json* when = get_object(item, "when")) {
    t.tier = text_list_field(*when, "tier");
    t.kind = text_list_field(*when, "kind");
    t.need = text_list_field(*when, "need");
    t.stage = text_list_field(*when, "stage");
    t.gender = str_or(*when, "gender");
  }
  t.action = str_or(item, "action");
  t.channel = str_or(item, "channel");
  t.script = str_or(item, "script");
  if (const Json* extra = get_object(item, "extra")) t.festival = str_or(*extra, "festival");
  return t;
}

std::set<std::string> template_placeholders(const ScriptTemplate& t) {
  std::set<std::string> names;
  scan_placeholders(t.action, names);
  scan_placeholders(t.script, names);
  return names;
}

bool template_applies(const TemplateContext& context, const ScriptTemplate& t) {
  if (!t.tier.empty() && !contains(t.tier, context.tier)) return false;
  if (!t.kind.empty() && !contains(t.kind, context.kind)) return false;
  if (!t.need.empty() && !contains(t.need, context.need)) return false;
  if (!t.stage.empty() && !contains(t.stage, context.stage)) return false;
  if (!t.gender.empty() && t.gender != context.gender) return false;
  // One-way test: a festival template needs the same festival in the context, but a template
  // without one still fits on a festival day.
  if (!t.festival.empty()) {
    auto it = context.placeholders.find("festival");
    if (it == context.placeholders.end() || it->second != t.festival) return false;
  }
  for (const std::string& name : template_placeholders(t)) {
    if (!is_call_or_bro(name) && !context.placeholders.contains(name)) return false;
  }
  return true;
}

int64_t template_specificity(const ScriptTemplate& t) {
  int64_t n = 0;
  for (const auto* list : {&t.tier, &t.kind, &t.need, &t.stage}) n += list->empty() ? 0 : 1;
  if (!t.gender.empty()) ++n;
  if (!t.festival.empty()) ++n;
  // The names come from a set, so one used in both action and script counts once. A tier list of
  // two letters, a gender and the script "{call}, {song}" give 1 + 1 + 1 = 3.
  for (const std::string& name : template_placeholders(t)) n += is_call_or_bro(name) ? 0 : 1;
  return n;
}

std::vector<ScriptTemplate> drop_live_room_templates(std::vector<ScriptTemplate> fitting) {
  bool other = std::any_of(fitting.begin(), fitting.end(), [](const ScriptTemplate& t) { return t.channel != kLiveRoom; });
  // With only live-room templates the list comes back whole, so a non-empty list never turns empty
  // here.
  if (!other) return fitting;
  std::erase_if(fitting, [](const ScriptTemplate& t) { return t.channel == kLiveRoom; });
  return fitting;
}

uint64_t template_spread_hash(std::string_view who, std::string_view template_id) {
  uint64_t h = fnv1a64(who);
  // The length 1 is needed: a view made from "\0" alone would be empty. The zero byte keeps pairs
  // such as "ab" + "c" and "a" + "bc" from feeding the same bytes to the hash.
  h = fnv1a64(std::string_view("\0", 1), h);
  return fnv1a64(template_id, h);
}

const ScriptTemplate* pick_template(std::span<const ScriptTemplate> fitting, const UsedSet& used,
                                    const LastUseMap& last_use, std::string_view fan_id) {
  if (fitting.empty()) return nullptr;
  int64_t top = INT64_MIN;
  for (const auto& t : fitting) top = std::max(top, template_specificity(t));
  using Key = std::tuple<int, std::string_view, int64_t, uint64_t>;  // used, last use, -specificity, spread
  const ScriptTemplate* best = nullptr;
  Key best_key;
  for (const auto& t : fitting) {
    int64_t spec = template_specificity(t);
    // With specificities 3, 2 and 1 the last is out, while the 2 can still win once the 3 has been
    // used.
    if (spec < top - 1) continue;
    int is_used = (used.contains(t.id) || used.contains(t.script)) ? 1 : 0;
    auto it = last_use.find(t.id);
    // A template without a recorded use gets the empty text, which sorts before every date, so it
    // beats those already sent to this fan. Dates are compared as text, so their format must sort
    // in time order.
    std::string_view last = it == last_use.end() ? std::string_view() : std::string_view(it->second);
    Key key{is_used, last, -spec, template_spread_hash(fan_id, t.id)};
    // The strict comparison keeps the earlier template when keys are equal.
    if (!best || key < best_key) {
      best = &t;
      best_key = key;
    }
  }
  return best;
}

const ScriptTemplate* pick_seen_template(std::span<const ScriptTemplate> templates, const UsedSet& used,
                                         std::string_view nick) {
  const ScriptTemplate* best = nullptr;
  std::pair<int, uint64_t> best_key;
  for (const auto& t : templates) {
    // Looks up the script only, which is also all that make_seen_item inserts. When every script
    // is used the hash alone decides, so a non-empty list still gives a result.
    std::pair<int, uint64_t> key{used.contains(t.script) ? 1 : 0, template_spread_hash(nick, t.id)};
    if (!best || key < best_key) {
      best = &t;
      best_key = key;
    }
  }
  return best;
}

void replace_every(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  // A hit always moves pos past the non-empty `from`, so 0 means nothing was found and the text
  // stays untouched.
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

std::string fill_script(std::string_view text, std::string_view call, std::string_view gender,
                        const PlaceholderMap& placeholders) {
  std::string out(text);
  if (call.empty()) {
    // Without a name the greeting reads naturally with the name and its comma left out.
    replace_every(out, "{call}，", "");
    replace_every(out, "{call},", "");
    replace_every(out, "{call}", "你");
  }
  replace_every(out, "{call}", call);
  std::string_view bro = gender.starts_with('m') ? "哥" : gender.starts_with('f') ? "姐" : "";
  replace_every(out, "{bro}", bro);
  for (const auto& [name, value] : placeholders) replace_every(out, "{" + name + "}", value);
  return out;
}

std::optional<std::string> changed_script_text(std::optional<std::string_view> edited, std::string_view shown) {
  if (!edited || edited->empty()) return std::nullopt;
  // Only the shown text is trimmed, so an edit with spaces around the same words counts as
  // changed.
  if (*edited == trim_ws(shown)) return std::nullopt;
  return std::string(*edited);
}

}  // namespace qw::core
