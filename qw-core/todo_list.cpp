#include "qw-core/todo_list.h"

#include <algorithm>
#include <array>
#include <map>

#include "qw-core/date.h"
#include "qw-core/festivals.h"
#include "qw-core/num.h"
#include "qw-core/records.h"
#include "qw-core/rules.h"
#include "qw-core/template_store.h"
#include "qw-core/text.h"
#include "qw-core/today_items.h"
#include "qw-core/vault.h"

namespace qw::core {

namespace {

// A snooze longer than a hundred years means "never"; the bound keeps every day number in range.
constexpr int64_t kMaxSnoozeDays = 36500;

std::string num_text(int64_t n) { return std::to_string(n); }

int64_t sessions_of(const Json& record) { return get_i64(record, "sessions").value_or(0); }

std::optional<int64_t> date_member(const Json& record, std::string_view key) {
  const std::string* s = get_str(record, key);
  return s ? parse_day(*s) : std::nullopt;
}

bool is_top_tier(Tier t) { return t == Tier::a || t == Tier::s; }

// The fan's snooze and done marks, read once per fan.
struct Marks {
  const Json* snooze;
  const Json* done;
  std::string today_text;
  int64_t today;

  // The snooze date is today or later (compared as texts, so a date equal to today still hides).
  bool snoozed(std::string_view key) const {
    const std::string* s = snooze ? get_str(*snooze, key) : nullptr;
    return s && *s >= today_text;
  }
  // Done on a day d with 0 <= today - d < window; a done date after today hides nothing.
  bool done_within(std::string_view key, int64_t window) const {
    const std::string* s = done ? get_str(*done, key) : nullptr;
    if (!s) return false;
    std::optional<int64_t> d = parse_day(*s);
    if (!d) return false;
    int64_t since = sat_sub(today, *d);
    return since >= 0 && since < window;
  }
  bool open(std::string_view key, int64_t window) const { return !snoozed(key) && !done_within(key, window); }
};

TodayCandidate candidate(std::string key, std::string occasion, std::string title, double score,
                         int64_t snooze_days, PlaceholderMap placeholders = {}) {
  return TodayCandidate{.key = std::move(key),
                        .title = std::move(title),
                        .occasion = std::move(occasion),
                        .placeholders = std::move(placeholders),
                        .score = score,
                        .snooze_days = snooze_days};
}

double yuan_on(const Json& fan, const std::string& day) {
  const Json* days = get_object(fan, "days");
  const Json* v = days ? member(*days, day) : nullptr;
  return v ? as_f64(*v).value_or(0) : 0;
}

}  // namespace

std::vector<int64_t> collect_visit_days(const Json& days) {
  std::vector<int64_t> out;
  if (!days.is_object()) return out;
  for (auto it = days.begin(); it != days.end(); ++it) {
    if (std::optional<int64_t> d = parse_day(it.key())) out.push_back(*d);
  }
  return out;
}

std::optional<std::string> gift_name_of_day(const Json& fan, std::optional<std::string_view> day) {
  const Json* gifts = get_array(fan, "gifts");
  if (!gifts) return std::nullopt;
  auto named = [](const Json& g) -> const std::string* {
    const std::string* name = get_str(g, "gift");
    return (name && !name->empty() && *name != "礼物") ? name : nullptr;
  };
  const std::string* best = nullptr;
  double best_yuan = 0;
  for (const Json& g : *gifts) {
    const std::string* name = named(g);
    if (!name) continue;
    if (!day) {
      best = name;  // the last named gift of the list
      continue;
    }
    const std::string* gday = get_str(g, "day");
    if (!gday || *gday != *day) continue;
    double yuan = get_f64(g, "yuan").value_or(0);
    if (!best || !total_order_less(yuan, best_yuan)) {
      best = name;
      best_yuan = yuan;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

std::vector<TodayCandidate> collect_today_candidates(const RulesConfig& rules, const Json& fan, int64_t t) {
  std::vector<TodayCandidate> out;
  const std::string shown = call_shown_name(fan);
  const MoneyTier money = compute_money_tier(rules, fan, t);
  const Tier eff = effective_tier(money);
  const Risk risk = compute_risk(rules, fan, t);
  const int64_t sessions = sessions_of(fan);
  const std::optional<int64_t> last_seen = date_member(fan, "last_seen");
  const Marks marks{get_object(fan, "snooze"), get_object(fan, "done"), format_day(t), t};

  // 1. Birthday within a week.
  if (std::optional<int64_t> n = days_until_birthday(get_text_field(fan, "birthday"), t);
      n && *n < 8 && marks.open("birthday", 9)) {
    bool today = *n == 0;
    out.push_back(candidate("birthday", today ? "birthday_today" : "birthday_soon",
                            today ? shown + " 的生日就是今天" : shown + " 的生日还有 " + num_text(*n) + " 天",
                            *n < 2 ? 1.5 : static_cast<double>(*n) / 10 + 4.0, *n < 2 ? 1 : *n,
                            {{"birthday_in", num_text(*n)}}));
  }

  // 2. A round number of days since the acquaintance began, noticed a day early to two days late.
  if (!get_text_field(fan, "first_known").empty() && marks.open("milestone", 5)) {
    if (std::optional<int64_t> since = known_since_day(fan)) {
      int64_t dk = sat_sub(t, *since);
      for (int64_t m : {30, 100, 180, 365}) {
        if (m - 1 <= dk && dk <= m + 2) {
          out.push_back(candidate("milestone", "milestone", "和 " + shown + " 认识满 " + num_text(m) + " 天", 5.0, 1,
                                  {{"milestone", num_text(m)}, {"days_known", num_text(dk)}}));
          break;
        }
      }
    }
  }

  // 3. Staying away (churn), or, for someone who comes regularly, the day they usually come back (revisit).
  if (risk == Risk::warning || risk == Risk::lost) {
    std::optional<int64_t> churn_done = marks.done ? date_member(*marks.done, "churn") : std::nullopt;
    bool handled = churn_done && last_seen && *churn_done >= *last_seen;  // until they are seen again
    // A newcomer who came a few times and gave little is not worth chasing.
    double paid = get_number_field(fan, "auto_yuan") + get_number_field(fan, "manual_yuan");
    bool minor = eff == Tier::c && sessions <= 4 && paid < rules.tier_yuan.b;
    if (!handled && !marks.snoozed("churn") && !minor && last_seen) {
      int64_t days = sat_sub(t, *last_seen);
      bool lost = risk == Risk::lost;
      static constexpr std::array<double, 4> kScore{8.0, 7.0, 2.0, 0.0};
      static constexpr std::array<int64_t, 4> kSnooze{7, 7, 3, 1};
      int ti = static_cast<int>(eff);
      out.push_back(candidate("churn", lost ? "churn_lost" : "churn_warn",
                              shown + " 已经 " + num_text(days) + (lost ? " 天没来了，很久了" : " 天没来了"),
                              kScore[ti] + (lost ? 0.0 : 0.5), kSnooze[ti], {{"days_since", num_text(days)}}));
    }
  } else if (sessions > 2 && marks.open("revisit", 4) && last_seen) {
    int64_t dss = sat_sub(t, *last_seen);
    int64_t g = median_visit_gap(fan).value_or(rules.revisit_days.for_tier(static_cast<int>(money.tier)));
    if (dss > 0 && g >= 2 && sat_sub(g, 1) <= dss && dss <= sat_add(g, 1)) {
      out.push_back(candidate("revisit", "revisit", shown + " 照例这两天会来", 6.0, 3));
    }
  }

  // 4. Back today after a longer absence than usual.
  if (last_seen == t && marks.open("welcome_back", 8)) {
    const Json* days = member(fan, "days");
    std::vector<int64_t> visits = days ? collect_visit_days(*days) : std::vector<int64_t>{};
    std::sort(visits.begin(), visits.end());
    if (visits.size() >= 2) {
      int64_t gap = sat_sub(t, visits[visits.size() - 2]);
      int64_t limit = rules.warn_days.for_tier(static_cast<int>(eff));
      if (std::optional<int64_t> g = median_visit_gap(fan)) limit = std::max(limit, sat_add(*g, 1));
      if (gap > limit && (eff > Tier::c || sessions > 4)) {
        out.push_back(candidate("welcome_back", "welcome_back", shown + " 隔了 " + num_text(gap) + " 天又来了", 3.0,
                                1, {{"days_since", num_text(gap)}}));
      }
    }
  }

  // 5. A big gift today, else yesterday.
  if (marks.open("big_gift", 3)) {
    for (int64_t back : {0, 1}) {
      std::string day = format_day(sat_sub(t, back));
      if (!(yuan_on(fan, day) >= rules.tier_yuan.b)) continue;
      std::string gift_day = back == 0 ? "今天" : "昨天";
      PlaceholderMap ph{{"gift_day", gift_day}};
      if (std::optional<std::string> name = gift_name_of_day(fan, day)) ph["last_gift_name"] = *name;
      out.push_back(candidate("big_gift", "big_gift_thanks", shown + " " + gift_day + "送了一份大心意", 2.5, 1,
                              std::move(ph)));
      break;
    }
  }

  // 6. A close regular came to today's stream.
  if (last_seen == t && is_top_tier(eff) && stage_index(compute_stage(rules, fan, t)) >= 1 &&
      marks.open("after_stream", 3)) {
    out.push_back(candidate("after_stream", "after_stream", shown + " 今天陪了你一场", 7.0, 1));
  }

  // 7. A word now and then to a top fan who is doing fine and was not contacted this week.
  if (is_top_tier(eff) && risk == Risk::normal && marks.open("daily_care", 8)) {
    std::optional<int64_t> lc = date_member(fan, "last_contact");
    if (!(lc && sat_sub(t, *lc) < 7)) {
      out.push_back(candidate("daily_care", "daily_care", "找个由头和 " + shown + " 说说话", 8.0, 3));
    }
  }

  // 8. The relationship moved up a stage this week.
  {
    std::string_view now = compute_stage(rules, fan, t);
    std::string_view before = compute_stage(rules, fan, sat_sub(t, 7));
    if (stage_index(now) > stage_index(before) && stage_index(now) >= 2 && marks.open("stage_up", 31)) {
      out.push_back(candidate("stage_up", "stage_up", "和 " + shown + " 的关系近了一步：" + std::string(now), 6.5, 7));
    }
  }

  // 9. A newcomer who came often this week.
  if (money.tier == Tier::c && marks.open("rising", 8)) {
    int64_t recent = count_recent_days(fan, t);
    if (recent >= 3) {
      out.push_back(candidate("rising", "rising", shown + " 这周来了 " + num_text(recent) + " 天", 8.5, 7));
    }
  }

  // 10. A festival today or tomorrow, for top fans. The key carries today's year, so a festival greeted on
  // 31 December is a different entry from the next day's.
  {
    bool tomorrow = false;
    std::optional<std::string_view> name = festival_of_day(t);
    if (!name) {
      name = festival_of_day(sat_add(t, 1));
      tomorrow = true;
    }
    if (name && is_top_tier(eff)) {
      std::string key = "festival:" + std::string(*name) + ":" + num_text(civil_from_days(t).year);
      bool ever_done = marks.done && get_str(*marks.done, key);
      if (!marks.snoozed(key) && !ever_done) {
        out.push_back(candidate(key, "festival",
                                std::string(tomorrow ? "明天" : "今天") + std::string(*name) + "，问候一下 " + shown,
                                4.5, 1, {{"festival", std::string(*name)}}));
      }
    }
  }
  return out;
}

void sort_regular_candidates(std::vector<RegularCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const RegularCandidate& a, const RegularCandidate& b) { return a.sessions > b.sessions; });
}

bool today_sorts_before(const TodaySortKey& a, const TodaySortKey& b) {
  if (int c = total_order_cmp(a.score, b.score); c != 0) return c < 0;
  if (a.tier != b.tier) return a.tier > b.tier;
  return a.sessions > b.sessions;
}

void sort_today_items(std::vector<TodayEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TodayEntry& a, const TodayEntry& b) { return today_sorts_before(a.sort, b.sort); });
}

int64_t occasion_cap(std::string_view occasion) {
  return occasion == "revisit" ? 8 : occasion == "rising" ? 5 : INT64_MAX;
}

std::vector<TodayEntry> cap_items_per_occasion(std::vector<TodayEntry> sorted) {
  std::vector<TodayEntry> kept;
  std::map<std::string, int64_t, std::less<>> counts;
  for (TodayEntry& e : sorted) {
    std::string occasion = str_or(e.item, "occasion");
    if (++counts[occasion] <= occasion_cap(occasion)) kept.push_back(std::move(e));
  }
  return kept;
}

std::optional<TodayCandidate> best_today_candidate(const RulesConfig& rules, const Json& fan, int64_t today) {
  std::vector<TodayCandidate> cands = collect_today_candidates(rules, fan, today);
  if (cands.empty()) return std::nullopt;
  size_t best = 0;
  for (size_t i = 1; i < cands.size(); ++i) {
    if (total_order_less(cands[i].score, cands[best].score)) best = i;
  }
  return std::move(cands[best]);
}

bool is_regular_candidate(const RulesConfig& rules, const Json& person) {
  const Json* extra = get_object(person, "extra");
  if (extra && get_bool(*extra, "ignored") == true) return false;
  return sessions_of(person) >= rules.regular_sessions;
}

Result<Json> assemble_today_list(Db& db, const RulesConfig& rules, int64_t today, uint64_t limit,
                                 std::span<const FanItemPlan* const> plans,
                                 std::span<const RegularCandidate> regulars) {
  auto templates = load_templates(db);
  if (!templates) return fail(templates.error());
  const size_t n_regulars = std::min(regulars.size(), kMaxRegularsShown);

  // Every entry as its place in the list before sorting: fans first, then the people seen.
  struct Slot {
    TodaySortKey sort;
    std::string_view occasion;
    size_t index;  // into plans, or plans.size() + the regular's index
  };
  std::vector<Slot> slots;
  slots.reserve(plans.size() + n_regulars);
  for (size_t i = 0; i < plans.size(); ++i) slots.push_back({plans[i]->sort, plans[i]->candidate.occasion, i});
  static constexpr std::string_view kNewRegular = "new_regular";
  for (size_t i = 0; i < n_regulars; ++i) {
    slots.push_back({TodaySortKey{.score = 9.0, .tier = 0, .sessions = regulars[i].sessions}, kNewRegular,
                     plans.size() + i});
  }
  std::stable_sort(slots.begin(), slots.end(),
                   [](const Slot& a, const Slot& b) { return today_sorts_before(a.sort, b.sort); });
  {
    std::map<std::string_view, int64_t, std::less<>> counts;
    std::erase_if(slots, [&](const Slot& s) { return ++counts[s.occasion] > occasion_cap(s.occasion); });
  }
  const size_t shown = std::min<uint64_t>(limit, slots.size());

  // The template picks depend on the picks before them in the order the entries were made, so they are
  // replayed in that order up to the last entry shown; only the shown entries are finished.
  size_t replay_to = 0;  // entries [0, replay_to) of the making order
  for (size_t i = 0; i < shown; ++i) replay_to = std::max(replay_to, slots[i].index + 1);
  std::vector<const ScriptTemplate*> picked(replay_to, nullptr);
  UsedSet used;
  std::map<std::string, LastUseMap, std::less<>> last_use;
  if (!templates->empty()) {
    auto all = read_all_last_use(db);
    if (!all) return fail(all.error());
    last_use = std::move(*all);
  }
  static const LastUseMap kNoUse;
  for (size_t i = 0; i < replay_to && i < plans.size(); ++i) {
    auto it = last_use.find(plans[i]->fan_id);
    picked[i] = pick_fan_template(*plans[i], *templates, used, it == last_use.end() ? kNoUse : it->second);
  }

  static const std::vector<ScriptTemplate> kNone;
  auto nr = templates->find(kNewRegular);
  std::span<const ScriptTemplate> regular_templates = nr == templates->end() ? kNone : nr->second;
  std::vector<Json> regular_items;
  for (size_t i = 0; plans.size() + i < replay_to; ++i) {
    regular_items.push_back(make_seen_item(regular_templates, used, regulars[i]).item);
  }

  Json items = Json::array();
  for (size_t i = 0; i < shown; ++i) {
    const size_t index = slots[i].index;
    if (index >= plans.size()) {
      items.push_back(std::move(regular_items[index - plans.size()]));
      continue;
    }
    const FanItemPlan& plan = *plans[index];
    auto fan = read_fan(db, plan.fan_id);
    if (!fan) return fail(fan.error());
    if (!*fan) return fail("粉丝读不出来");
    auto entry = finish_fan_item(db, rules, today, **fan, plan, picked[index]);
    if (!entry) return fail(entry.error());
    items.push_back(std::move(entry->item));
  }
  Json rest = Json::object();
  for (size_t i = shown; i < slots.size(); ++i) {
    Json& n = rest[std::string(slots[i].occasion)];
    n = n.is_null() ? 1 : as_i64(n).value_or(0) + 1;
  }
  Json list = Json::object();
  list["today"] = format_day(today);
  list["total"] = static_cast<int64_t>(slots.size());
  list["items"] = std::move(items);
  list["rest"] = std::move(rest);
  return list;
}

Result<Json> build_today_list(Db& db, const RulesConfig& rules, int64_t today, uint64_t limit) {
  // A broken template body is reported before anything else is read.
  if (auto templates = load_templates(db); !templates) return fail(templates.error());
  std::vector<FanItemPlan> plans;
  auto fans = for_each_fan(db, [&](Json& fan) -> Status {
    if (std::optional<TodayCandidate> best = best_today_candidate(rules, fan, today)) {
      plans.push_back(plan_fan_item(rules, today, fan, std::move(*best)));
    }
    return {};
  });
  if (!fans) return fail(fans.error());

  std::vector<RegularCandidate> regulars;
  auto seen = for_each_seen(db, [&](int64_t sid, Json& person) -> Status {
    if (!is_regular_candidate(rules, person)) return {};
    regulars.push_back(RegularCandidate{.sessions = sessions_of(person), .sid = sid, .record = std::move(person)});
    return {};
  });
  if (!seen) return fail(seen.error());
  sort_regular_candidates(regulars);

  std::vector<const FanItemPlan*> pointers;
  pointers.reserve(plans.size());
  for (const FanItemPlan& p : plans) pointers.push_back(&p);
  return assemble_today_list(db, rules, today, limit, pointers, regulars);
}

std::string today_mark_key(std::string_view key) {
  if (key.size() >= 9 && key.starts_with("festival:")) return std::string(key);
  return std::string(key.substr(0, key.find(':')));
}

namespace {

// The object member `name` of the record, made an empty object first when it is absent or not an object.
Json& object_member(Json& record, const char* name) {
  Json& m = record[name];
  if (!m.is_object()) m = Json::object();
  return m;
}

Status run_bound(Db& db, std::string_view sql, std::initializer_list<std::string_view> values) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  int i = 1;
  for (std::string_view v : values) stmt->bind(i++, v);
  return stmt->run();
}

}  // namespace

Status snooze_today_item(Db& db, std::string_view fan_id, std::string_view key, int64_t days, int64_t today) {
  days = std::clamp<int64_t>(days, 1, kMaxSnoozeDays);
  Transaction tx(db);
  if (!tx.started()) return fail(tx.started().error());
  auto fan = read_fan(db, fan_id);
  if (!fan) return fail(fan.error());
  if (!*fan) return fail("没有这个人");
  Json record = std::move(**fan);
  object_member(record, "snooze")[today_mark_key(key)] = format_day(sat_add(today, days));
  if (auto r = write_fan(db, record); !r) return r;
  return tx.commit();
}

Status complete_today_item(Db& db, std::string_view fan_id, std::string_view key, std::string_view occasion,
                           std::string_view how, std::string_view template_id,
                           std::optional<std::string_view> edited, std::string_view filled, int64_t today) {
  const std::string day = format_day(today);
  Transaction tx(db);
  if (!tx.started()) return fail(tx.started().error());
  auto fan = read_fan(db, fan_id);
  if (!fan) return fail(fan.error());
  if (!*fan) return fail("没有这个人");
  Json record = std::move(**fan);
  object_member(record, "done")[today_mark_key(key)] = day;
  record["last_contact"] = day;
  if (auto r = write_fan(db, record); !r) return r;
  if (auto r = run_bound(db, "INSERT INTO contact_log (day, fan_id, how, item) VALUES (?1, ?2, ?3, ?4)",
                         {day, fan_id, how, key});
      !r) {
    return r;
  }
  if (!template_id.empty()) {
    if (auto r = run_bound(db,
                           "INSERT INTO template_use (fan_id, template_id, day) VALUES (?1, ?2, ?3) "
                           "ON CONFLICT(fan_id, template_id) DO UPDATE SET day = excluded.day",
                           {fan_id, template_id, day});
        !r) {
      return r;
    }
  }
  if (edited) {
    if (std::optional<std::string> mine = changed_script_text(trim_ws(*edited), filled)) {
      if (auto r = run_bound(db,
                             "INSERT INTO script_edits (fan_id, occasion, text, day) VALUES (?1, ?2, ?3, ?4) "
                             "ON CONFLICT(fan_id, occasion) DO UPDATE SET text = excluded.text, day = excluded.day",
                             {fan_id, occasion, seal_text(*mine), day});
          !r) {
        return r;
      }
    }
  }
  return tx.commit();
}

}  // namespace qw::core
