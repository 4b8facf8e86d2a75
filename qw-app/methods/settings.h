// The settings document, the rules configuration and the business day: three documents computed afresh
// from the meta rows each time they are needed (nothing is cached), plus the fixed tables PLATFORM_NAMES
// and AI_PRESETS.
//
// Every function taking a Db runs with the database lock held by its caller. Loading never fails: a row
// that cannot be read or parsed gives the defaults for what it would have held.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "qw-core/db.h"
#include "qw-core/json.h"
#include "qw-core/result.h"
#include "qw-core/rules_config.h"

namespace qw::app {

struct PlatformName {
  std::string_view key;
  std::string_view name;
};
extern const std::array<PlatformName, 5> PLATFORM_NAMES;

struct AiPreset {
  std::string_view key;
  std::string_view name;
  std::string_view base_url;
  std::string_view model;
};
extern const std::array<AiPreset, 3> AI_PRESETS;

// The defaults: day_start_hour 5, show_money true, chat_auto_file true, ai {provider, base_url, model,
// key: ""}, danmu {platform "douyin", room "", yqt_mode "auto", not_mine []}.
Json default_settings();

// The defaults, then each member of the "settings" row (an object) replacing its member whole or appended,
// then the rows "day_start_hour" and "show_money" (any JSON value). The AI key is opened from its sealed
// form; a key sealed on another computer reads as "".
Json load_settings(core::Db& db);

// The view shown to the pages: `ai.key` masked as "******" (or "" when no key is stored), a non-object
// `ai` shown as the default object, and `ai_presets` appended last.
Json settings_view_of(const Json& settings);
Json settings_view(core::Db& db);

// Writes the whole document as compact JSON into the "settings" row, the AI key sealed. Every writer of
// the settings (the settings method and the live panel's room writers) goes through this.
Status store_settings(core::Db& db, const Json& settings);

// The thresholds of the fan rules from the "rules" row: number members only, day counts converted toward
// zero with saturation; everything else keeps its default.
core::RulesConfig rules_config_from(const Json& document);
core::RulesConfig load_rules_config(core::Db& db);

// The business day (days since 1970-01-01 in UTC+8, each day starting at day_start_hour) at `now`.
// The hour is the settings' day_start_hour when it is a 64-bit integer (no range check), else 5; an hour so
// large that the computation would leave the 64-bit range also counts as 5. A day whose date text does not
// read back (years beyond four digits) gives 0.
int64_t business_day_at(const Json& settings, double now);
// The same for the stored settings and the program's clock.
int64_t current_business_day(core::Db& db);

// [{key, name}] of PLATFORM_NAMES in table order.
Json platform_list();

}  // namespace qw::app
