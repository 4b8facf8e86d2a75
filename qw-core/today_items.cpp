/*
 * Builds single entries of the to-do list: the JSON item together with the values it is sorted by.
 * For a fan the work has three steps: plan_fan_item gathers the context without the database,
 * pick_fan_template chooses a text and marks it in `used`, and finish_fan_item fills the text,
 * reads the saved edit and writes the item. make_fan_item runs all three for one fan, while
 * read_all_last_use fetches the last uses of all fans in one query. make_seen_item covers a person
 * who is not recorded as a fan yet. `used` is shared by the entries of a list, so the order in
 * which they are made affects which texts they get.
 */
#include "qw-core/today_items.h"

#include <array>
#include <string>
#include <vector>

#include "qw-core/num.h"
#include "qw-core/rules.h"
#include "qw-core/text.h"
#include "qw-core/vault.h"

namespace qw::core {

namespace {

// These are data values, not labels: they are compared byte for byte with a template's channel and
// a fan's kind. The live-room text must also equal the constant of that name in templates.cpp, or
// the filter there and the rewrite in finish_fan_item would disagree.
constexpr std::string_view kLiveRoom = "直播里说";
constexpr std::string_view kPrivate = "私信";
constexpr std::string_view kQuiet = "默默陪";

struct BuiltinRow {
  std::string_view occasion;
  BuiltinScript text;
};

// Texts for when no stored template fits. They do not pass through template_applies, so a
// placeholder other than call and bro, such as {milestone}, must be supplied by the candidate or
// its braces stay in the message. The array size has to follow the rows: too small does not
// compile, while too large leaves rows with an empty occasion.
constexpr std::array<BuiltinRow, 14> kBuiltin{{
    {"birthday_soon", {"私信", "提前一句问候比当天的群发更走心", "{call}，你生日快到了，那天来直播间，我给你留个位置。"}},
    {"birthday_today", {"直播里说", "今天直播里说一句，再私信一句", "今天是{call}的生日！生日快乐，这一年都顺顺利利的。"}},
    {"milestone", {"直播里说", "直播里顺嘴提一句就好，别私信", "{call}，我们认识{milestone}天了，谢谢你一直都在。"}},
    {"churn_warn", {"私信", "私信问一句，点到为止，别问为什么不来", "{call}，好几天没见你了，最近还好吗？忙完了来坐坐。"}},
    {"churn_lost", {"私信", "很久没来了，轻轻问候一句就好", "{call}，好久没见你冒泡了，还好吗？"}},
    {"revisit", {"直播里说", "准备一句叫得出名字的欢迎", "{call}来了，坐。"}},
    {"welcome_back", {"私信", "他又回来了，下播后说一句，别提他之前没来", "{call}，今天看到你真好，回来就好。"}},
    {"big_gift_thanks", {"私信", "下播后单独谢一句，只谢不提别的", "{call}，今天谢谢你，心意我记着呢。"}},
    {"after_stream", {"私信", "下播后说一句，谢谢他今天的陪伴", "{call}，今天谢谢你一直在，早点休息。"}},
    {"daily_care", {"私信", "平常问候一句，不为任何事", "{call}，最近怎么样？忙不忙？"}},
    {"stage_up", {"私信", "你们的关系又近了一步，多记一笔他的喜好", "{call}，跟你聊天越来越自在了，谢谢你。"}},
    {"rising", {"直播里说", "新来的最近常来，叫出他的名字", "{call}最近常来呀，欢迎欢迎。"}},
    {"new_regular", {"直播里说", "记一下他的称呼和喜好，下次叫得出名字", "{call}，又见到你了，欢迎常来。"}},
    {"festival", {"私信", "节日问候一句", "{call}，节日快乐，好好休息。"}},
}};

// Uses no placeholder but {call}, so it can be filled for an occasion that has no row of its own.
constexpr BuiltinScript kAnyOther{"私信", "", "{call}，最近好吗？"};

// The rules tell the model to keep off the person's taboos; what these are reaches it through the
// last row of profile_lines.
constexpr std::string_view kPromptHead =
    "你是一位懂直播的朋友，帮我把一句私下发给老粉的话改得更自然、更像我本人说的。\n"
    "要求：口语、真诚、不肉麻、不超过 60 个字；不要提礼物、不要催他来或让他送东西；避开他的忌讳。\n"
    "给我 3 个不同的说法。\n\n";

// In a private message the name is written plainly; the corner brackets only mark it in the live room.
std::string strip_name_brackets(std::string_view call) {
  // Each bracket is several bytes in UTF-8, so whole sequences are removed by size(). Repeated
  // brackets go as well, "「「abc」」" becoming "abc", but one inside the name stays.
  constexpr std::string_view open = "「", close = "」";
  while (call.starts_with(open)) call.remove_prefix(open.size());
  while (call.ends_with(close)) call.remove_suffix(close.size());
  return std::string(call);
}

std::vector<std::string> profile_lines(const Json& fan, const Json& view) {
  std::string tags;
  if (const Json* list = get_array(fan, "tags")) {
    for (const Json& v : *list) {
      const std::string* s = as_str(v);
      if (!s) continue;
      // Elements that are not text are passed over before this point, so they leave no doubled
      // separator: "a", 5, "b" gives "a、b".
      if (!tags.empty()) tags += "、";
      tags += *s;
    }
  }
  // The order here is the order in the prompt. A row whose value is empty or only white space is
  // dropped below, so the model sees no label without content.
  const std::array<std::pair<std::string_view, std::string>, 9> rows{{
      {"称呼", call_shown_name(fan)},
      {"在我这儿算", str_or(view, "tier_label")},
      {"我们的关系", str_or(view, "stage")},
      {"他的性子", get_text_field(fan, "kind")},
      {"他在意的", get_text_field(fan, "need")},
      {"喜欢", tags},
      {"喜欢的歌", get_text_field(fan, "song")},
      {"备注", get_text_field(fan, "note")},
      {"忌讳（千万别提）", get_text_field(fan, "taboo")},
  }};
  std::vector<std::string> lines;
  for (const auto& [label, value] : rows) {
    std::string_view v = trim_ws(value);
    if (!v.empty()) lines.push_back(std::string(label) + "：" + std::string(v));
  }
  return lines;
}

// Expects action and script with their placeholders already filled, as it copies them in
// unchanged.
std::string ai_prompt(std::string_view title, std::string_view action, const std::vector<std::string>& profile,
                      std::string_view script) {
  std::string p(kPromptHead);
  p += "情况：";
  p += title;
  p += "\n我打算：";
  p += action;
  p += "\n";
  for (size_t i = 0; i < profile.size(); ++i) {
    if (i) p += "\n";
    p += profile[i];
  }
  p += "\n\n我原本想说：";
  p += script;
  return p;
}

Result<LastUseMap> read_last_use(Db& db, std::string_view fan_id) {
  auto stmt = db.prepare("SELECT template_id, day FROM template_use WHERE fan_id = ?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, fan_id);
  LastUseMap map;
  // Each step has three outcomes: an error, which discards the partial map, the end of the rows,
  // or a row to store.
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    map[stmt->column_text(0)] = stmt->column_text(1);
  }
  return map;
}

// Gives JSON null when this fan has no saved text for the occasion. A text that cannot be opened
// is passed on as an error, so it is never mistaken for "nothing saved".
Result<Json> read_my_last(Db& db, std::string_view fan_id, std::string_view occasion) {
  auto stmt = db.prepare("SELECT text FROM script_edits WHERE fan_id = ?1 AND occasion = ?2");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, fan_id).bind(2, occasion);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return Json(nullptr);
  auto text = open_field("script_edits.text", stmt->column_text(0));
  if (!text) return fail(text.error());
  return Json(std::move(*text));
}

}  // namespace

// The reference points into constant tables that last as long as the program, so callers may keep
// it.
const BuiltinScript& builtin_script(std::string_view occasion) {
  for (const BuiltinRow& row : kBuiltin) {
    if (row.occasion == occasion) return row.text;
  }
  return kAnyOther;
}

FanItemPlan plan_fan_item(const RulesConfig& rules, int64_t today, const Json& fan, TodayCandidate candidate) {
  FanItemPlan plan;
  plan.fan_id = get_text_field(fan, "id");
  const Tier eff = effective_tier(compute_money_tier(rules, fan, today));
  const std::string call_text = get_text_field(fan, "call");
  PlaceholderMap ph = std::move(candidate.placeholders);
  // From here on the placeholders live in plan.context alone; the candidate stored in the plan has
  // an empty map. Clearing is explicit because a moved-from map is left in an unspecified state.
  candidate.placeholders.clear();
  // The fan's own song replaces one given by the candidate, whereas for the gift name and the days
  // known the candidate's value wins. An unknown value is left out instead of set to an empty
  // text, so that template_applies rejects templates that need it.
  if (std::string song = get_text_field(fan, "song"); !song.empty()) ph["song"] = song;
  if (!ph.contains("last_gift_name")) {
    if (std::optional<std::string> gift = gift_name_of_day(fan, std::nullopt)) ph["last_gift_name"] = *gift;
  }
  if (!ph.contains("days_known")) {
    if (std::optional<int64_t> known = known_since_day(fan)) ph["days_known"] = std::to_string(sat_sub(today, *known));
  }
  plan.context = TemplateContext{.tier = std::string(tier_letter(eff)),
                                 .kind = get_text_field(fan, "kind"),
                                 .need = get_text_field(fan, "need"),
                                 .stage = std::string(compute_stage(rules, fan, today)),
                                 .gender = std::string(guess_gender(call_text)),
                                 .placeholders = std::move(ph)};
  plan.quiet = plan.context.kind == kQuiet;
  // Must come before the next line, which moves the candidate away. A fan without a session count
  // sorts as 0.
  plan.sort = {.score = candidate.score, .tier = static_cast<int>(eff), .sessions = get_i64(fan, "sessions").value_or(0)};
  plan.candidate = std::move(candidate);
  return plan;
}

// A null result means that the occasion has no templates or none fits, and finish_fan_item then
// takes the built-in text. `used` changes only when a template was chosen.
const ScriptTemplate* pick_fan_template(const FanItemPlan& plan, const TemplateSet& templates, UsedSet& used,
                                        const LastUseMap& last_use) {
  auto it = templates.find(plan.candidate.occasion);
  if (it == templates.end()) return nullptr;
  std::vector<const ScriptTemplate*> fitting;
  for (const ScriptTemplate& t : it->second) {
    if (template_applies(plan.context, t)) fitting.push_back(&t);
  }
  if (fitting.empty()) return nullptr;
  // pick_template needs its candidates side by side in memory, and the live-room filter removes
  // elements, so both work on copies and the shared set stays as loaded. `fitting` keeps the
  // pointers to the originals for the way back.
  std::vector<ScriptTemplate> copies;
  copies.reserve(fitting.size());
  for (const ScriptTemplate* t : fitting) copies.push_back(*t);
  if (plan.quiet) copies = drop_live_room_templates(std::move(copies));
  const ScriptTemplate* chosen = pick_template(copies, used, last_use, plan.fan_id);
  if (!chosen) return nullptr;
  // Both are inserted because pick_template checks both: another template with a different id but
  // the same script then counts as used too.
  used.insert(chosen->id);
  used.insert(chosen->script);
  // The pointer into the set, which outlives the copies.
  for (const ScriptTemplate* t : fitting) {
    if (t->id == chosen->id && t->script == chosen->script) return t;
  }
  return nullptr;
}

// Runs after the choice and does not touch `used`. The steps depend on their order: the channel
// decides how the name is written, filling comes before the changes of wording, and the prompt is
// made from the final text.
Result<TodayEntry> finish_fan_item(Db& db, const RulesConfig& rules, int64_t today, const Json& fan,
                                   const FanItemPlan& plan, const ScriptTemplate* picked) {
  const TodayCandidate& candidate = plan.candidate;
  const PlaceholderMap& ph = plan.context.placeholders;
  Json view = derive_fan_view(rules, fan, today);
  // Without a usable name this is empty, and fill_script then drops the greeting or says 你.
  const std::string call = script_call_name(fan).value_or("");

  std::string channel, action, script, template_id;
  if (picked) {
    channel = picked->channel;
    action = picked->action;
    script = picked->script;
    template_id = picked->id;
  } else {
    // template_id stays empty on this path, which marks the entry as not coming from a stored
    // template.
    const BuiltinScript& b = builtin_script(candidate.occasion);
    channel = b.channel;
    action = b.action;
    script = b.script;
  }

  const std::string_view gender = plan.context.gender;
  const std::string fill_call = channel == kLiveRoom ? call : strip_name_brackets(call);
  action = fill_script(action, fill_call, gender, ph);
  script = fill_script(script, fill_call, gender, ph);
  // The texts are worded for a gift of the same day. For one given yesterday the built-in thanks,
  // with no name, turns from "今天谢谢你，心意我记着呢。" into "昨天谢谢你，心意我记着呢。".
  if (auto it = ph.find("gift_day"); it != ph.end() && it->second == "昨天") {
    replace_every(action, "今天", "昨天");
    replace_every(script, "今天", "昨天");
  }
  // A quiet person is not named in front of the room: the live-room line becomes a private message.
  if (plan.quiet && channel == kLiveRoom) {
    // The name was filled in while the channel was still the live room, so its brackets are in the
    // script and have to be taken out here. This also covers a quiet fan for whom only live-room
    // templates fitted, since drop_live_room_templates keeps those.
    replace_every(script, "「", "");
    replace_every(script, "」", "");
    channel = kPrivate;
    // The old action spoke of the live room, so it is replaced as a whole and not reworded.
    action = kSilentHint;
  }

  auto my_last = read_my_last(db, plan.fan_id, candidate.occasion);
  if (!my_last) return fail(my_last.error());

  // Has to stand after the last change to action and script, so that the prompt matches what is
  // shown, and before the moves below, which leave view, action and script without a dependable
  // value.
  std::string prompt = ai_prompt(candidate.title, action, profile_lines(fan, view), script);

  Json item = Json::object();
  item["key"] = candidate.key;
  item["occasion"] = candidate.occasion;
  item["fan_id"] = plan.fan_id;
  item["fan"] = std::move(view);
  item["nick"] = get_text_field(fan, "nick");
  item["platform"] = get_text_field(fan, "platform");
  item["title"] = candidate.title;
  item["action"] = std::move(action);
  item["channel"] = std::move(channel);
  item["script"] = std::move(script);
  item["template_id"] = std::move(template_id);
  item["my_last"] = std::move(*my_last);
  item["snooze_days"] = candidate.snooze_days;
  item["ai_prompt"] = std::move(prompt);
  return TodayEntry{.item = std::move(item), .sort = plan.sort};
}

// Same data as read_last_use, grouped by fan, so a long list needs one query instead of one per
// fan. A fan without any recorded use has no entry, which a caller must treat as an empty map.
Result<std::map<std::string, LastUseMap, std::less<>>> read_all_last_use(Db& db) {
  auto stmt = db.prepare("SELECT fan_id, template_id, day FROM template_use");
  if (!stmt) return fail(stmt.error());
  std::map<std::string, LastUseMap, std::less<>> all;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    all[stmt->column_text(0)][stmt->column_text(1)] = stmt->column_text(2);
  }
  return all;
}

// The last uses are read before the choice, so an error there leaves `used` unchanged. An error
// from finish_fan_item comes later, when the chosen id and script are already marked.
Result<TodayEntry> make_fan_item(Db& db, const RulesConfig& rules, int64_t today, const Json& fan,
                                 const TodayCandidate& candidate, const TemplateSet& templates, UsedSet& used) {
  FanItemPlan plan = plan_fan_item(rules, today, fan, candidate);
  auto last_use = read_last_use(db, plan.fan_id);
  if (!last_use) return fail(last_use.error());
  const ScriptTemplate* picked = pick_fan_template(plan, templates, used, *last_use);
  return finish_fan_item(db, rules, today, fan, plan, picked);
}

TodayEntry make_seen_item(std::span<const ScriptTemplate> templates, UsedSet& used, const RegularCandidate& person) {
  const std::string nick = get_text_field(person.record, "nick");
  std::string action, script;
  if (const ScriptTemplate* t = pick_seen_template(templates, used, nick)) {
    // Only the script is marked, in line with the test in pick_seen_template; a second new person
    // in the same list therefore gets another text as long as an unused one is left.
    used.insert(t->script);
    action = t->action;
    script = t->script;
  } else {
    const BuiltinScript& b = builtin_script("new_regular");
    action = b.action;
    script = b.script;
  }
  const std::string call = nick_call_name(nick).value_or("");
  // Nothing but the nick is used for filling, so {bro} vanishes and any placeholder besides {call}
  // stays as written. Templates for this occasion should do with {call}.
  static const PlaceholderMap kEmpty;
  Json item = Json::object();
  item["key"] = "file";
  item["occasion"] = "new_regular";
  // There is no fan_id, because no fan record exists yet; the person is identified by seen_sid.
  item["seen_sid"] = person.sid;
  item["nick"] = nick;
  item["platform"] = get_text_field(person.record, "platform");
  item["title"] = "「" + nick + "」来过 " + std::to_string(person.sessions) + " 场了，还没记下来";
  item["action"] = fill_script(action, call, "", kEmpty);
  item["channel"] = kLiveRoom;
  item["script"] = fill_script(script, call, "", kEmpty);
  item["snooze_days"] = 0;
  // Score and tier are the same for everyone here, so among these entries only the number of
  // sessions can make a difference in the sort values.
  return TodayEntry{.item = std::move(item), .sort = {.score = 9.0, .tier = 0, .sessions = person.sessions}};
}

}  // namespace qw::core
