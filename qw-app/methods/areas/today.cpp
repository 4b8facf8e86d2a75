// The methods of the daily to-do list: today.list (the list with the fans who came today, the contacts
// made today and whether money is shown), today.snooze and today.done (the two answers to an entry), and
// templates.load (replacing the stored message templates).
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "qw-app/methods/areas/today.h"

#include "qw-app/methods/dispatch.h"
#include "qw-app/methods/record_cache.h"
#include "qw-app/methods/state.h"
#include "qw-core/db.h"
#include "qw-app/methods/settings.h"
#include "qw-core/date.h"
#include "qw-core/todo_list.h"
#include "qw-core/num.h"
#include "qw-core/records.h"
#include "qw-core/rules.h"
#include "qw-core/template_store.h"

namespace qw::app {

namespace {

constexpr uint64_t kDefaultLimit = 20;
constexpr int64_t kDefaultSnoozeDays = 3;

// A non-negative JSON integer, else the default.
uint64_t limit_arg(const Json& args) {
  const Json* v = member(args, "limit");
  if (!v) return kDefaultLimit;
  if (v->is_number_unsigned()) return v->get_ref<const Json::number_unsigned_t&>();
  if (std::optional<int64_t> n = as_i64(*v); n && *n >= 0) return static_cast<uint64_t>(*n);
  return kDefaultLimit;
}

// The fans, in insertion order, whose stored last_seen can read as `date`: the text itself, or a value stored
// sealed (a last_seen is sealed only when it begins with "enc:", so it never opens to a date, but the check
// on the record read stays the judge).
Result<std::vector<std::string>> fan_ids_maybe_seen_on(core::Db& db, const std::string& date) {
  auto st = db.prepare(
      "SELECT id FROM fans WHERE last_seen = ?1 OR substr(last_seen, 1, 4) = 'enc:' ORDER BY rowid");
  if (!st) return fail(st.error());
  st->bind(1, date);
  std::vector<std::string> ids;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return ids;
    ids.push_back(st->column_text(0));
  }
}

}  // namespace

Json seen_today_row(const Json& fan, const Json& view, const std::string& date) {
  const Json* days = get_object(fan, "days");
  const Json* money = days ? member(*days, date) : nullptr;
  double yuan = money ? as_f64(*money).value_or(0) : 0;
  Json row = Json::object();
  row["id"] = core::get_text_field(fan, "id");
  row["call"] = member_or_null(view, "call_shown");
  row["tier"] = member_or_null(view, "tier");
  row["tier_label"] = member_or_null(view, "tier_label");
  row["yuan"] = finite_or_null(yuan);
  return row;
}

void sort_seen_today_rows(std::vector<Json>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    const std::string* ta = get_str(a, "tier");
    const std::string* tb = get_str(b, "tier");
    if (!ta || !tb) {
      if (ta || tb) return ta != nullptr;  // a row without a tier text comes last
    } else if (*ta != *tb) {
      return *ta > *tb;
    }
    double ya = get_f64(a, "yuan").value_or(0);
    double yb = get_f64(b, "yuan").value_or(0);
    return total_order_less(yb, ya);
  });
}

namespace {

// The side column of the today page: the fans whose last visit is today, top tiers (by letter, so S, C, B,
// A) and bigger spenders first. It runs right after build_today_list, which has read every fan, so only the
// fans that can have been seen today are read again instead of the whole record a second time.
Result<Json> list_seen_today(core::Db& db, const core::RulesConfig& rules, int64_t today) {
  const std::string date = core::format_day(today);
  auto ids = fan_ids_maybe_seen_on(db, date);
  if (!ids) return fail(ids.error());
  std::vector<Json> rows;
  for (const std::string& id : *ids) {
    auto fan = core::read_fan(db, id);
    if (!fan) return fail(fan.error());
    if (!*fan) return fail("读不出");
    const std::string* last_seen = get_str(**fan, "last_seen");
    if (!last_seen || *last_seen != date) continue;
    rows.push_back(seen_today_row(**fan, core::derive_fan_view(rules, **fan, today), date));
  }
  sort_seen_today_rows(rows);
  Json out = Json::array();
  for (Json& r : rows) out.push_back(std::move(r));
  return out;
}

// build_today_list from the kept per-fan plans and people seen.
Result<Json> today_list_from(core::Db& db, const RecordCache& cache, const core::RulesConfig& rules, int64_t today,
                             uint64_t limit) {
  const std::vector<core::FanItemPlan> kept = cache.today_plans();
  std::vector<const core::FanItemPlan*> plans;
  plans.reserve(kept.size());
  for (const core::FanItemPlan& plan : kept) plans.push_back(&plan);
  std::vector<core::RegularCandidate> regulars;
  for (const RecordCache::SeenEntry& e : cache.seen()) {
    if (e.regular) regulars.push_back(core::RegularCandidate{.sessions = e.sessions, .sid = e.sid, .record = {}});
  }
  core::sort_regular_candidates(regulars);
  // Only the first few are shown; those are read whole.
  regulars.resize(std::min(regulars.size(), core::kMaxRegularsShown));
  for (core::RegularCandidate& r : regulars) {
    auto person = core::read_seen(db, r.sid);
    if (!person) return fail(person.error());
    if (!*person) return fail(core::unreadable_seen_error());
    r.record = std::move(**person);
  }
  return core::assemble_today_list(db, rules, today, limit, plans, regulars);
}

Result<int64_t> count_contacts_on_day(core::Db& db, std::string_view date) {
  auto st = db.prepare("SELECT COUNT(*) FROM contact_log WHERE day = ?1");
  if (!st) return fail(st.error());
  st->bind(1, date);
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row ? st->column_i64(0) : 0;
}

CallResult today_list(MethodContext& ctx) {
  core::Db& db = ctx.db();
  // One read transaction for the whole record instead of one per statement (tens of thousands of them);
  // it only reads, so ending it either way changes nothing.
  core::Savepoint read(db, "qw_read");
  RecordCache* cache = ctx.state->records.get();
  Result<Json> list = fail(std::string());
  Result<Json> seen = fail(std::string());
  if (cache && cache->refresh(db, ctx.rules, ctx.today)) {
    list = today_list_from(db, *cache, ctx.rules, ctx.today, limit_arg(ctx.args));
    if (!list) return fail(list.error());
    std::vector<Json> rows;
    for (const RecordCache::FanEntry& e : cache->fans()) {
      if (e.seen_today) rows.push_back(*e.seen_today);
    }
    sort_seen_today_rows(rows);
    seen = Json(std::move(rows));
  } else {
    list = core::build_today_list(db, ctx.rules, ctx.today, limit_arg(ctx.args));
    if (!list) return fail(list.error());
    seen = list_seen_today(db, ctx.rules, ctx.today);
    if (!seen) return fail(seen.error());
  }
  auto done = count_contacts_on_day(db, core::format_day(ctx.today));
  if (!done) return fail(done.error());
  (*list)["seen_today"] = std::move(*seen);
  (*list)["done_today"] = *done;
  (*list)["show_money"] = member_or_null(load_settings(db), "show_money");
  return std::move(*list);
}

CallResult today_snooze(MethodContext& ctx) {
  auto fan_id = require_str_arg(ctx.args, "fan_id");
  if (!fan_id) return fail(fan_id.error());
  auto key = require_str_arg(ctx.args, "key");
  if (!key) return fail(key.error());
  int64_t days = get_i64(ctx.args, "days").value_or(kDefaultSnoozeDays);
  if (auto r = core::snooze_today_item(ctx.db(), *fan_id, *key, days, ctx.today); !r) return fail(r.error());
  return Json{{"ok", true}};
}

CallResult today_done(MethodContext& ctx) {
  auto fan_id = require_str_arg(ctx.args, "fan_id");
  if (!fan_id) return fail(fan_id.error());
  auto key = require_str_arg(ctx.args, "key");
  if (!key) return fail(key.error());
  const std::string occasion = optional_str_arg(ctx.args, "occasion");
  const std::string template_id = optional_str_arg(ctx.args, "template_id");
  const std::string filled = optional_str_arg(ctx.args, "filled");
  const std::string* how = get_str(ctx.args, "how");
  const std::string* text = get_str(ctx.args, "text");
  std::optional<std::string_view> edited;
  if (text) edited = *text;
  if (auto r = core::complete_today_item(ctx.db(), *fan_id, *key, occasion, how ? std::string_view(*how) : "私信",
                                         template_id, edited, filled, ctx.today);
      !r) {
    return fail(r.error());
  }
  return Json{{"ok", true}};
}

CallResult templates_load(MethodContext& ctx) {
  const Json* items = get_array(ctx.args, "items");
  if (!items) return fail("缺参数 items");
  auto n = core::save_templates(ctx.db(), *items);
  if (!n) return fail(n.error());
  return Json{{"count", *n}};
}

}  // namespace

std::span<const Method> today_methods() {
  static constexpr Method table[] = {
      {"today.list", today_list, Access::reads},
      {"today.snooze", today_snooze},
      {"today.done", today_done},
      {"templates.load", templates_load},
  };
  return table;
}

}  // namespace qw::app
