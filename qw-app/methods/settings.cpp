/*
 * Turns rows of the meta table into the settings document, the fan rule thresholds and the current
 * business day, and writes the settings back. Reads go through read_json_row, and load_settings
 * lays what it finds over default_settings. The AI key is plain text in the loaded document,
 * sealed in the row and masked in the view, so the three forms must not be mixed. business_day_at
 * takes its hour from a loaded document, which lets a caller that already holds one avoid a second
 * read.
 */
#include "qw-app/methods/settings.h"

#include <limits>

#include "qw-core/clock.h"
#include "qw-core/date.h"
#include "qw-core/num.h"
#include "qw-core/schema.h"
#include "qw-core/vault.h"

namespace qw::app {

// The count is part of the type declared in the header, so a new entry means changing both.
const std::array<PlatformName, 5> PLATFORM_NAMES{{
    {"douyin", "抖音"},
    {"kuaishou", "快手"},
    {"bili", "B站"},
    {"shipinhao", "视频号"},
    {"xiaohongshu", "小红书"},
}};

const std::array<AiPreset, 3> AI_PRESETS{{
    {"deepseek", "DeepSeek", "https://api.deepseek.com/v1", "deepseek-chat"},
    {"doubao", "豆包（火山方舟）", "https://ark.cn-beijing.volces.com/api/v3", ""},
    {"qwen", "通义千问", "https://dashscope.aliyuncs.com/compatible-mode/v1", "qwen-plus"},
}};

namespace {

// A failed read, an absent row and text that does not parse all come back as nullopt, so callers
// cannot tell them apart.
std::optional<Json> read_json_row(core::Db& db, std::string_view key) {
  auto row = core::read_meta(db, key);
  if (!row || !*row) return std::nullopt;
  auto doc = parse_json(**row);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

Json default_settings() {
  Json s = Json::object();
  s["day_start_hour"] = 5;
  s["show_money"] = true;
  s["chat_auto_file"] = true;
  s["ai"] = Json{{"provider", ""}, {"base_url", ""}, {"model", ""}, {"key", ""}};
  s["danmu"] = Json{{"platform", "douyin"}, {"room", ""}, {"yqt_mode", "auto"}, {"not_mine", Json::array()}};
  return s;
}

Json load_settings(core::Db& db) {
  Json s = default_settings();
  if (auto stored = read_json_row(db, "settings"); stored && stored->is_object()) {
    // Members are replaced, not merged: a stored ai of {"key": "x"} drops the default provider,
    // base_url and model.
    for (auto it = stored->begin(); it != stored->end(); ++it) s[it.key()] = it.value();
  }
  // These rows are applied last and win, so an hour inside the settings document counts only while
  // its own row gives nothing.
  if (auto hour = read_json_row(db, "day_start_hour")) s["day_start_hour"] = std::move(*hour);
  if (auto money = read_json_row(db, "show_money")) s["show_money"] = std::move(*money);
  if (Json* ai = s.contains("ai") && s["ai"].is_object() ? &s["ai"] : nullptr) {
    // A key without the "enc:" prefix is kept as it stands.
    if (const std::string* key = get_str(*ai, "key"); key && key->starts_with("enc:")) {
      (*ai)["key"] = core::open_sealed(*key).value_or("");
    }
  }
  return s;
}

Json settings_view_of(const Json& settings) {
  Json v = settings.is_object() ? settings : default_settings();
  if (!v["ai"].is_object()) v["ai"] = default_settings()["ai"];
  const std::string* key = get_str(v["ai"], "key");
  // Tested before the mask is written, because the next line overwrites the member that was looked
  // up.
  const bool has_key = key != nullptr && !key->empty();
  v["ai"]["key"] = has_key ? "******" : "";
  Json presets = Json::array();
  for (const AiPreset& p : AI_PRESETS) {
    presets.push_back(Json{{"key", p.key}, {"name", p.name}, {"base_url", p.base_url}, {"model", p.model}});
  }
  v["ai_presets"] = std::move(presets);
  return v;
}

Json settings_view(core::Db& db) { return settings_view_of(load_settings(db)); }

// Any non-empty key is sealed as it comes, so pass the opened key from load_settings, not the mask
// from settings_view_of. Sealing works on a copy, which leaves the caller's document readable.
Status store_settings(core::Db& db, const Json& settings) {
  Json doc = settings;
  if (doc.is_object()) {
    auto ai = doc.find("ai");
    if (ai != doc.end() && ai->is_object()) {
      if (const std::string* key = get_str(*ai, "key"); key && !key->empty()) (*ai)["key"] = core::seal_text(*key);
    }
  }
  return core::write_meta(db, "settings", to_text(doc));
}

core::RulesConfig rules_config_from(const Json& doc) {
  core::RulesConfig c;
  if (!doc.is_object()) return c;
  if (const Json* t = get_object(doc, "tier_yuan")) {
    if (auto v = get_f64(*t, "S")) c.tier_yuan.s = *v;
    if (auto v = get_f64(*t, "A")) c.tier_yuan.a = *v;
    if (auto v = get_f64(*t, "B")) c.tier_yuan.b = *v;
  }
  // Each tier is set on its own: {"warn_days": {"S": 7.9}} makes d.s 7 and leaves the other three
  // at their defaults.
  auto days = [&](std::string_view name, core::TierDays& d) {
    const Json* o = get_object(doc, name);
    if (o == nullptr) return;
    if (auto v = get_f64(*o, "C")) d.c = sat_f64_to_i64(*v);
    if (auto v = get_f64(*o, "B")) d.b = sat_f64_to_i64(*v);
    if (auto v = get_f64(*o, "A")) d.a = sat_f64_to_i64(*v);
    if (auto v = get_f64(*o, "S")) d.s = sat_f64_to_i64(*v);
  };
  days("warn_days", c.warn_days);
  days("revisit_days", c.revisit_days);
  if (auto v = get_f64(doc, "regular_sessions")) c.regular_sessions = sat_f64_to_i64(*v);
  if (auto v = get_f64(doc, "big_gift_yuan")) c.big_gift_yuan = *v;
  return c;
}

core::RulesConfig load_rules_config(core::Db& db) {
  auto doc = read_json_row(db, "rules");
  return doc ? rules_config_from(*doc) : core::RulesConfig{};
}

// With hour 5, now = 75600 gives s = 75600 - 18000 + 28800 = 86400, which is day 1; one second
// earlier gives 86399, still day 0.
int64_t business_day_at(const Json& settings, double now) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t hour = 5;
  if (const Json* h = member(settings, "day_start_hour")) hour = as_i64(*h).value_or(5);
  int64_t t = sat_floor_i64(now);
  // s = t - hour*3600 + 28800 with checked arithmetic; an hour that pushes it out of the 64-bit range
  // counts as the default.
  int64_t s = 0;
  auto offset = [&](int64_t h, int64_t& out) {
    int64_t shift = 0;
    return !__builtin_mul_overflow(h, int64_t{3600}, &shift) && !__builtin_sub_overflow(t, shift, &out) &&
           !__builtin_add_overflow(out, int64_t{28800}, &out);
  };
  // When even hour 5 overflows, the time itself is near a 64-bit limit; s is pinned there and the
  // date check below turns the result into 0.
  if (!offset(hour, s) && !offset(5, s)) s = t > 0 ? kMax : kMin;
  // Floor division keeps times before 1970 on the right day: s = -1 gives day -1, where plain
  // division would give 0.
  int64_t day = floor_div(s, 86400);
  auto back = core::parse_day(core::format_day(day));
  return back ? *back : 0;
}

int64_t current_business_day(core::Db& db) { return business_day_at(load_settings(db), now_unix_secs()); }

Json platform_list() {
  Json list = Json::array();
  for (const PlatformName& p : PLATFORM_NAMES) list.push_back(Json{{"key", p.key}, {"name", p.name}});
  return list;
}

}  // namespace qw::app
