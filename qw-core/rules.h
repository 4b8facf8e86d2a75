// The derived fields of one fan: money tier, money sums, risk of drifting away, relationship stage, day
// counts, birthday countdown and the names to show and to address the person by, gathered in the FanView
// object that the pages read.
//
// Nothing here is stored: everything is a pure function of (RulesConfig, FanRecord, today) computed on each
// request, so it always follows the current thresholds and the current business day. The functions read
// the record with checking accessors only (a member of the wrong type counts as absent), write nothing,
// take no lock and cannot fail; they may be called from any thread, usually under the caller's database
// lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qw-core/date.h"
#include "qw-core/json.h"
#include "qw-core/rules_config.h"

namespace qw::core {

// Money tiers, compared by their number.
enum class Tier : int { c = 0, b = 1, a = 2, s = 3 };
// "C", "B", "A", "S".
std::string_view tier_letter(Tier tier);
// "新来", "面熟", "熟客", "铁杆".
std::string_view tier_label(Tier tier);
// The tier of an amount under the thresholds: S at or above tier_yuan.s, then A, then B, else C.
Tier tier_of_yuan(const RulesConfig& rules, double yuan);

enum class Risk : int { normal = 0, warning = 1, lost = 2 };
// "normal", "warning", "lost".
std::string_view risk_text(Risk risk);

struct MoneyTier {
  double month_yuan = 0;    // money of the last 30 days (today included), rounded to cents
  double quarter_yuan = 0;  // money of the last 90 days, rounded to cents
  Tier tier = Tier::c;      // the money tier
  Tier month_tier = Tier::c;  // the tier of month_yuan alone
  Tier peak_tier = Tier::c;   // the tier of the best span of at most 30 days in the whole history
  bool lifetime_big = false;  // manual_yuan + auto_yuan reaches tier_yuan.s
};

// The effective tier: the higher of the money tier and the peak tier. Risk limits, message texts and the
// order of the to-do list use it; the shown tier and "rising" use MoneyTier::tier.
Tier effective_tier(const MoneyTier& money);

// The money tier of a fan. The quarter lifts the tier to A at most, the best span and the lifetime sum to
// B at most, so old money alone never makes a regular look current.
MoneyTier compute_money_tier(const RulesConfig& rules, const Json& fan, int64_t today);

// Normal, warning or lost: days since last seen against warn_days of the effective tier, stretched for
// people who habitually come less often than that.
Risk compute_risk(const RulesConfig& rules, const Json& fan, int64_t today);

// One of "刚认识", "混熟了", "走得近", "自己人", from days since first seen and the month's money.
std::string_view compute_stage(const RulesConfig& rules, const Json& fan, int64_t today);
// 0..3 for the four stage labels in that order, 0 for any other text.
int stage_index(std::string_view label);

// The amount entered by hand for one month and the day it was entered.
struct ManualMonth {
  double yuan;
  int64_t day;
};
// From `extra`.`manual_month` (a number or a text holding a decimal number) and `extra`.`manual_month_day`;
// nothing unless the amount is finite and above 0 and the day is a date.
std::optional<ManualMonth> read_manual_month(const Json& fan);

// The fan's `days` entries sorted by day, stably (equal days keep their member order).
std::vector<DayEntry> collect_day_series(const Json& fan);

// Deriving one fan's figures (its view, tier, risk, stage, every today occasion) asks for the same day
// series many times. While a scope lives, collect_day_series of that very record (the same object) on
// this thread gives the series read when the scope began, so the record must not change meanwhile.
class DaySeriesScope {
 public:
  explicit DaySeriesScope(const Json& fan);
  ~DaySeriesScope();
  DaySeriesScope(const DaySeriesScope&) = delete;
  DaySeriesScope& operator=(const DaySeriesScope&) = delete;

 private:
  friend std::vector<DayEntry> collect_day_series(const Json& fan);
  const Json* fan_;
  std::vector<DayEntry> series_;
  const DaySeriesScope* outer_;
};
// The typical gap in days between the last five visits (median of the positive gaps), or nothing with
// fewer than five visits or no positive gap.
std::optional<int64_t> median_visit_gap(const Json& fan);
// Number of day entries 0 to 6 days before today.
int64_t count_recent_days(const Json& fan, int64_t today);
// The day of `first_known`, else of `first_seen`, else nothing.
std::optional<int64_t> known_since_day(const Json& fan);

// "f", "m" or "" from the way the streamer addresses the person (王姐, 张总, 李老板).
std::string_view guess_gender(std::string_view call);
// The nickname in 「」 brackets when it reads like a name: nothing for an empty or masked nick, a number,
// or a platform's generic "user 1234" style name.
std::optional<std::string> nick_call_name(std::string_view nick);
// The name message texts address the person by: the trimmed `call`, else nick_call_name of `nick`.
std::optional<std::string> script_call_name(const Json& fan);
// The name shown on the pages: the trimmed `call`, else the trimmed `nick`, else "这位老朋友".
std::string call_shown_name(const Json& fan);

// The member as a double (any JSON number), 0 when absent or not a number.
double get_number_field(const Json& obj, std::string_view key);
// The member's text, empty when absent or not a text.
std::string get_text_field(const Json& obj, std::string_view key);

// The FanView object, members in this order: tier, tier_label, was_higher, month_yuan, quarter_yuan,
// total_yuan, risk, stage, days_since_seen, days_since_contact, days_known, birthday_in, recent7, rising,
// gender_guess, call_shown, manual_month, manual_month_day. Counts are JSON integers, money floats; a
// value that does not exist (or a float that is not finite) is null.
Json derive_fan_view(const RulesConfig& rules, const Json& fan, int64_t today);

}  // namespace qw::core
