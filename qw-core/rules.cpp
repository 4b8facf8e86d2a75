/*
 * Turns one fan's JSON record into tiers, risk, stage, names and the combined view. The work sits
 * in file-local helpers that take a day series already collected; public functions collect the
 * series and hand it on, so derive_fan_view reads the days once for money, risk and recent visits.
 * Money comes first, because risk takes its limit from the effective tier and stage looks at the
 * month's sum. The only shared state is a per-thread pointer to the innermost DaySeriesScope,
 * which lets repeated calls for the same record reuse one series.
 */
#include "qw-core/rules.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "qw-core/num.h"
#include "qw-core/text.h"

namespace qw::core {

namespace {

// Both tier tables are indexed by the number of Tier, so their order has to follow the enum: c = 0
// up to s = 3.
constexpr std::array<std::string_view, 4> kTierLetters = {"C", "B", "A", "S"};
constexpr std::array<std::string_view, 4> kTierLabels = {"新来", "面熟", "熟客", "铁杆"};
constexpr std::array<std::string_view, 4> kStageLabels = {"刚认识", "混熟了", "走得近", "自己人"};

// The stage thresholds are the house's own sense of closeness; they do not follow the money tiers.
constexpr double kStageCloseYuan = 3000;
constexpr double kStageNearYuan = 1000;

// The clamp keeps a Tier cast from an out-of-range integer from indexing past the tables.
int tier_index(Tier tier) { return std::clamp(static_cast<int>(tier), 0, 3); }

// An absent member, one that is not text and text that is not a day all give nothing, so callers
// need one test only.
std::optional<int64_t> day_of_member(const Json& fan, std::string_view key) {
  const std::string* text = get_str(fan, key);
  if (!text) return std::nullopt;
  return parse_day(*text);
}

// Both ends count, so max_back 29 means 30 days. With today = 100, days 71 to 100 are inside,
// while 70 is too old and 101 lies in the future.
bool within(int64_t today, int64_t day, int64_t max_back) {
  const int64_t back = sat_sub(today, day);
  return back >= 0 && back <= max_back;
}

}  // namespace

std::string_view tier_letter(Tier tier) { return kTierLetters[tier_index(tier)]; }
std::string_view tier_label(Tier tier) { return kTierLabels[tier_index(tier)]; }

// Checked from the top down, so the highest threshold reached wins. A NaN amount fails each
// comparison and ends as C.
Tier tier_of_yuan(const RulesConfig& rules, double yuan) {
  if (yuan >= rules.tier_yuan.s) return Tier::s;
  if (yuan >= rules.tier_yuan.a) return Tier::a;
  if (yuan >= rules.tier_yuan.b) return Tier::b;
  return Tier::c;
}

std::string_view risk_text(Risk risk) {
  switch (risk) {
    case Risk::warning:
      return "warning";
    case Risk::lost:
      return "lost";
    default:
      return "normal";
  }
}

Tier effective_tier(const MoneyTier& money) { return std::max(money.tier, money.peak_tier); }

double get_number_field(const Json& obj, std::string_view key) { return get_f64(obj, key).value_or(0.0); }

std::string get_text_field(const Json& obj, std::string_view key) { return str_or(obj, key); }

namespace {

// Entries that share a day stay separate; nothing is merged here.
std::vector<DayEntry> sorted_day_series(const Json& fan) {
  std::vector<DayEntry> series = day_entries(fan);
  const auto by_day = [](const DayEntry& a, const DayEntry& b) { return a.day < b.day; };
  // Stored days come in day order; sorting them again would change nothing.
  if (!std::is_sorted(series.begin(), series.end(), by_day)) std::stable_sort(series.begin(), series.end(), by_day);
  return series;
}

// Top of this thread's stack of living scopes, linked through outer_; null when there is none.
thread_local const DaySeriesScope* innermost_series = nullptr;

}  // namespace

// Only the record's address is kept for matching, so the record must stay in place as well as
// unchanged while the scope lives.
DaySeriesScope::DaySeriesScope(const Json& fan)
    : fan_(&fan), series_(sorted_day_series(fan)), outer_(innermost_series) {
  innermost_series = this;
}

// Putting the outer scope back is right only when scopes end in reverse order of creation on the
// thread that made them, as block locals do.
DaySeriesScope::~DaySeriesScope() { innermost_series = outer_; }

// The match is by address and looks at the innermost scope only: an equal copy, or the record of
// an outer scope, is read afresh. The caller gets its own copy of the series.
std::vector<DayEntry> collect_day_series(const Json& fan) {
  if (innermost_series && innermost_series->fan_ == &fan) return innermost_series->series_;
  return sorted_day_series(fan);
}

std::optional<ManualMonth> read_manual_month(const Json& fan) {
  const Json* extra = get_object(fan, "extra");
  if (!extra) return std::nullopt;
  const Json* raw = member(*extra, "manual_month");
  if (!raw) return std::nullopt;
  std::optional<double> amount = as_f64(*raw);
  if (!amount) {
    const std::string* text = as_str(*raw);
    if (!text) return std::nullopt;
    amount = parse_decimal_f64(trim_ws(*text));
    if (!amount) return std::nullopt;
  }
  // An amount without a usable day is dropped, since the day decides which money windows it falls
  // into.
  const std::string* day_text = get_str(*extra, "manual_month_day");
  if (!day_text) return std::nullopt;
  std::optional<int64_t> day = parse_day(*day_text);
  if (!day) return std::nullopt;
  // An infinite month is no amount anyone entered; it would show as null yet rank the fan S.
  if (!(*amount > 0) || !std::isfinite(*amount)) return std::nullopt;
  return ManualMonth{*amount, *day};
}

namespace {

// Needs the series in ascending day order: the sliding window below drops entries from the front
// only.
MoneyTier money_tier_of(const RulesConfig& rules, const Json& fan, const std::vector<DayEntry>& series,
                        int64_t today) {
  double month = 0, quarter = 0;
  for (const DayEntry& e : series) {
    if (within(today, e.day, 29)) month += e.yuan;
    if (within(today, e.day, 89)) quarter += e.yuan;
  }
  // The hand-entered amount counts in full on the day it was entered, on top of the day entries.
  // Entered 40 days ago, it adds to the quarter but not to the month.
  if (auto manual = read_manual_month(fan); manual && within(today, manual->day, 89)) {
    quarter += manual->yuan;
    if (within(today, manual->day, 29)) month += manual->yuan;
  }

  // Best span: a window over consecutive entries (not calendar days) whose first and last days are at most
  // 29 apart, over the whole history, future days included, without the hand-entered month.
  double peak = 0, running = 0;
  size_t oldest = 0;
  for (size_t i = 0; i < series.size(); ++i) {
    // With 600 on day 1, 500 on day 20 and 300 on day 40, the sum reaches 1100; day 40 is 39 days
    // after day 1, so 600 leaves and 800 remains. The peak stays 1100, tier A under the default
    // thresholds. The inner loop cannot pass i, because an entry's distance to itself is 0.
    running += series[i].yuan;
    while (sat_sub(series[i].day, series[oldest].day) > 29) {
      running -= series[oldest].yuan;
      ++oldest;
    }
    if (i == 0 || running > peak) peak = running;
  }

  MoneyTier m;
  m.month_yuan = round_cents(month);
  m.quarter_yuan = round_cents(quarter);
  m.month_tier = tier_of_yuan(rules, m.month_yuan);
  m.peak_tier = tier_of_yuan(rules, peak);
  m.lifetime_big =
      round_cents(get_number_field(fan, "manual_yuan") + get_number_field(fan, "auto_yuan")) >= rules.tier_yuan.s;

  // Older money lifts by a step less than its own tier. Under the default thresholds, 80 in the
  // month is C, but 5200 in the quarter lifts the result to A.
  const Tier quarter_lift = m.quarter_yuan >= rules.tier_yuan.s   ? Tier::a
                            : m.quarter_yuan >= rules.tier_yuan.a ? Tier::b
                                                                  : Tier::c;
  const Tier peak_lift = m.peak_tier == Tier::s ? Tier::b : Tier::c;
  const Tier lifetime_lift = m.lifetime_big ? Tier::b : Tier::c;
  m.tier = std::max({m.month_tier, quarter_lift, peak_lift, lifetime_lift});
  return m;
}

std::optional<int64_t> median_gap_of(const std::vector<DayEntry>& series) {
  // Four gaps need five entries; this check also keeps the series[i - 1] below in range.
  if (series.size() < 5) return std::nullopt;
  std::vector<int64_t> gaps;
  for (size_t i = series.size() - 4; i < series.size(); ++i) {
    const int64_t gap = sat_sub(series[i].day, series[i - 1].day);
    // Two entries on the same day give a gap of 0, which would pull the median down.
    if (gap > 0) gaps.push_back(gap);
  }
  if (gaps.empty()) return std::nullopt;
  std::sort(gaps.begin(), gaps.end());
  const size_t mid = gaps.size() / 2;
  if (gaps.size() % 2 == 1) return gaps[mid];
  // An even count averages the middle two in whole days: gaps 3, 7, 8 and 12 give (7 + 8) / 2 = 7.
  return sat_add(gaps[mid - 1], gaps[mid]) / 2;
}

Risk risk_of(const RulesConfig& rules, const Json& fan, int64_t today, const MoneyTier& money,
             const std::vector<DayEntry>& series) {
  const std::optional<int64_t> last_seen = day_of_member(fan, "last_seen");
  if (!last_seen) return Risk::normal;
  int64_t limit = rules.warn_days.for_tier(static_cast<int>(effective_tier(money)));
  // Someone who habitually comes every ten days is not drifting away after a week.
  if (auto gap = median_gap_of(series)) {
    // One day of grace on top of the habit. A median gap of 10 raises a limit of 3 to 11: up to 11
    // days is normal, 12 to 22 is a warning, 23 and more is lost.
    const int64_t stretched = sat_add(*gap, 1);
    if (limit < stretched) limit = stretched;
  }
  const int64_t since = sat_sub(today, *last_seen);
  // Tested before the warning, because a lost fan is past the single limit too.
  if (since > sat_mul(2, limit)) return Risk::lost;
  if (since > limit) return Risk::warning;
  return Risk::normal;
}

// The upper two stages need both time and money. After 70 days, 1500 in the month gives the third
// label and 500 only the second.
std::string_view stage_of(const Json& fan, int64_t today, const MoneyTier& money) {
  const std::optional<int64_t> first_seen = day_of_member(fan, "first_seen");
  if (!first_seen) return kStageLabels[0];
  const int64_t since = sat_sub(today, *first_seen);
  if (since >= 60 && money.month_yuan >= kStageCloseYuan) return kStageLabels[3];
  if (since >= 30 && money.month_yuan >= kStageNearYuan) return kStageLabels[2];
  if (since >= 14) return kStageLabels[1];
  return kStageLabels[0];
}

}  // namespace

MoneyTier compute_money_tier(const RulesConfig& rules, const Json& fan, int64_t today) {
  return money_tier_of(rules, fan, collect_day_series(fan), today);
}

std::optional<int64_t> median_visit_gap(const Json& fan) { return median_gap_of(collect_day_series(fan)); }

Risk compute_risk(const RulesConfig& rules, const Json& fan, int64_t today) {
  const std::vector<DayEntry> series = collect_day_series(fan);
  return risk_of(rules, fan, today, money_tier_of(rules, fan, series, today), series);
}

std::string_view compute_stage(const RulesConfig& rules, const Json& fan, int64_t today) {
  return stage_of(fan, today, compute_money_tier(rules, fan, today));
}

int stage_index(std::string_view label) {
  for (size_t i = 0; i < kStageLabels.size(); ++i) {
    if (kStageLabels[i] == label) return static_cast<int>(i);
  }
  return 0;
}

// Counts entries rather than distinct days, and needs no sorted order.
int64_t count_recent_days(const Json& fan, int64_t today) {
  int64_t n = 0;
  for (const DayEntry& e : day_entries(fan)) {
    if (within(today, e.day, 6)) ++n;
  }
  return n;
}

std::optional<int64_t> known_since_day(const Json& fan) {
  // A first_known that is present but not a valid day also falls through to first_seen.
  if (auto day = day_of_member(fan, "first_known")) return day;
  return day_of_member(fan, "first_seen");
}

std::string_view guess_gender(std::string_view call) {
  const std::string_view t = trim_ws(call);
  if (t.empty()) return "";
  const std::string last = last_code_point(t);
  static constexpr std::array<std::string_view, 6> kFemale = {"姐", "妹", "姨", "妈", "婶", "娘"};
  static constexpr std::array<std::string_view, 7> kMale = {"哥", "总", "叔", "爷", "伯", "弟", "兄"};
  if (std::find(kFemale.begin(), kFemale.end(), last) != kFemale.end()) return "f";
  if (std::find(kMale.begin(), kMale.end(), last) != kMale.end()) return "m";
  // Two characters long, so the single-character lists above cannot catch it.
  if (t.ends_with("老板")) return "m";
  return "";
}

std::optional<std::string> nick_call_name(std::string_view nick) {
  const std::string_view t = trim_ws(nick);
  if (t.empty() || t.find("***") != std::string_view::npos) return std::nullopt;
  const auto is_ascii_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (std::all_of(t.begin(), t.end(), is_ascii_digit)) return std::nullopt;
  // Platforms name people who never chose a name "用户1234" and the like; such a name would make a
  // message sound like a form letter.
  static constexpr std::array<std::string_view, 9> kGeneric = {
      "用户", "游客", "访客", "手机用户", "抖音用户", "快手用户", "小红书用户", "微信用户", "路人"};
  const bool has_digit = std::any_of(t.begin(), t.end(), is_ascii_digit);
  const bool short_text = code_point_count(t) < 7;
  for (std::string_view prefix : kGeneric) {
    // A generic prefix alone does not reject a long name: "游客小王" has four characters and is
    // refused, while "路人甲的快乐生活" has eight and no digit and is kept.
    if (t.starts_with(prefix) && (has_digit || short_text)) return std::nullopt;
  }
  return "「" + std::string(t) + "」";
}

std::optional<std::string> script_call_name(const Json& fan) {
  const std::string call = get_text_field(fan, "call");
  // The view points into the local call, so the text is copied out before returning.
  if (std::string_view t = trim_ws(call); !t.empty()) return std::string(t);
  return nick_call_name(get_text_field(fan, "nick"));
}

// Unlike script_call_name, this shows a masked or generic nick as it stands, without brackets, and
// never gives an empty text.
std::string call_shown_name(const Json& fan) {
  const std::string call = get_text_field(fan, "call");
  if (std::string_view t = trim_ws(call); !t.empty()) return std::string(t);
  const std::string nick = get_text_field(fan, "nick");
  if (std::string_view t = trim_ws(nick); !t.empty()) return std::string(t);
  return "这位老朋友";
}

Json derive_fan_view(const RulesConfig& rules, const Json& fan, int64_t today) {
  const std::vector<DayEntry> series = collect_day_series(fan);
  const MoneyTier money = money_tier_of(rules, fan, series, today);
  // A missing date becomes null, while a date in the future gives a negative count.
  const auto days_since = [&](std::string_view key) -> Json {
    if (auto day = day_of_member(fan, key)) return sat_sub(today, *day);
    return nullptr;
  };
  int64_t recent7 = 0;
  for (const DayEntry& e : series) {
    if (within(today, e.day, 6)) ++recent7;
  }
  const std::optional<ManualMonth> manual = read_manual_month(fan);
  // Each part is rounded before adding, so the total agrees with the two amounts in cents: 0.004
  // and 0.004 give 0, not 0.01.
  const double total = round_cents(round_cents(get_number_field(fan, "manual_yuan")) +
                                   round_cents(get_number_field(fan, "auto_yuan")));

  Json view = Json::object();
  view["tier"] = tier_letter(money.tier);
  view["tier_label"] = tier_label(money.tier);
  // Filled only when the best span outranks the current money tier; otherwise an empty text.
  view["was_higher"] = money.peak_tier > money.tier ? tier_label(money.peak_tier) : std::string_view();
  view["month_yuan"] = finite_or_null(money.month_yuan);
  view["quarter_yuan"] = finite_or_null(money.quarter_yuan);
  view["total_yuan"] = finite_or_null(total);
  view["risk"] = risk_text(risk_of(rules, fan, today, money, series));
  view["stage"] = stage_of(fan, today, money);
  view["days_since_seen"] = days_since("last_seen");
  view["days_since_contact"] = days_since("last_contact");
  if (auto known = known_since_day(fan)) {
    view["days_known"] = sat_sub(today, *known);
  } else {
    view["days_known"] = nullptr;
  }
  if (auto until = days_until_birthday(get_text_field(fan, "birthday"), today)) {
    view["birthday_in"] = *until;
  } else {
    view["birthday_in"] = nullptr;
  }
  view["recent7"] = recent7;
  // Looks at the money tier, not the effective one, so a fan with a high past peak can still be
  // rising.
  view["rising"] = money.tier == Tier::c && recent7 >= 3;
  view["gender_guess"] = guess_gender(get_text_field(fan, "call"));
  view["call_shown"] = call_shown_name(fan);
  if (manual) {
    view["manual_month"] = finite_or_null(manual->yuan);
    view["manual_month_day"] = format_day(manual->day);
  } else {
    view["manual_month"] = nullptr;
    view["manual_month_day"] = nullptr;
  }
  return view;
}

}  // namespace qw::core
