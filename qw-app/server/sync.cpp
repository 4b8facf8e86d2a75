#include "qw-app/server/sync.h"

#include <mutex>
#include <string>

#include "qw-app/methods/dispatch.h"
#include "qw-app/server/phone.h"
#include "qw-app/server/server.h"
#include "qw-app/methods/settings.h"
#include "qw-core/clock.h"
#include "qw-core/crypto.h"
#include "qw-core/date.h"
#include "qw-core/export.h"
#include "qw-core/todo_list.h"
#include "qw-core/num.h"
#include "qw-core/rules.h"
#include "qw-core/schema.h"
#include "qw-core/text.h"
#include "qw-core/vault.h"

namespace qw::app {

namespace {

constexpr uint64_t kTodayLimit = 30;
constexpr int kEditsLimit = 50;

// The row's value parsed, or `fallback` when the row is absent or not JSON; the database's error passed on.
Result<Json> meta_json_or(core::Db& db, std::string_view key, Json fallback) {
  auto row = core::read_meta(db, key);
  if (!row) return fail(row.error());
  if (*row) {
    if (auto doc = parse_json(**row)) return std::move(*doc);
  }
  return fallback;
}

// What decides between `same` and the whole record: the fans (with their snapshots), the people seen, the
// sessions and today's list. The export time is left
// out on purpose.
std::string sync_digest(const SyncSnapshotText& snapshot, const Json& today_list) {
  const std::string today = to_text(today_list);
  return to_hex(
      sha256({snapshot.part(snapshot.fans), snapshot.part(snapshot.seen), snapshot.part(snapshot.sessions), today}));
}

Result<int64_t> count_contacts_since(core::Db& db, const std::string& since) {
  auto st = db.prepare("SELECT COUNT(*) FROM contact_log WHERE day >= ?1");
  if (!st) return fail(st.error());
  st->bind(1, since);
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row ? st->column_i64(0) : 0;
}

bool any_counted(const Json& counters) {
  for (const Json& n : counters) {
    if (as_i64(n).value_or(0) != 0) return true;
  }
  return false;
}

// One run: `resend` marks the single resend the server may ask for.
Result<Json> sync_once(AppState& state, const NetConfig& net, bool follow_up, bool resend) {
  std::string body;
  {
    auto guard = lock_db(state);
    if (!guard) return fail(guard.error());
    core::Db& db = guard->get();
    const int64_t today = current_business_day(db);
    const core::RulesConfig rules = load_rules_config(db);
    auto applied = meta_json_or(db, "applied_pending", Json::array());
    if (!applied) return fail(applied.error());
    Json settings = load_settings(db);
    auto snapshot = build_sync_snapshot_text(db, rules, today);
    if (!snapshot) return fail(snapshot.error());
    auto today_list = core::build_today_list(db, rules, today, kTodayLimit);
    if (!today_list) return fail(today_list.error());

    const std::string digest = sync_digest(*snapshot, *today_list);
    auto accepted = core::read_meta(db, "sync_digest");
    const bool same = accepted && *accepted && **accepted == digest;
    if (auto w = core::write_meta(db, "sync_digest_pending", digest); !w) return fail(w.error());
    auto usage = collect_usage_stats(db, today);
    if (!usage) return fail(usage.error());

    // The body as compact text, the record written once: {usage, anchor_name, app_version, applied,
    // same or export and today, mid}.
    body = "{\"usage\":" + to_text(*usage);
    body += ",\"anchor_name\":" + to_text(member_or_null(settings, "my_name"));
    body += ",\"app_version\":" + to_text(Json(std::string(kAppVersion)));
    body += ",\"applied\":" + to_text(*applied);
    if (same) {
      body += ",\"same\":true";
    } else {
      body.reserve(body.size() + snapshot->text.size() + 4096);
      body += ",\"export\":";
      body += snapshot->text;
      snapshot->text = std::string();
      body += ",\"today\":" + to_text(*today_list);
    }
  }
  body += ",\"mid\":" + to_text(Json(net.mid)) + "}";
  auto reply = post_sync_text(net.base_url, std::move(body));

  if (!reply) {
    if (resend || reply.error().find("整份同步") == std::string::npos) return fail(reply.error());
    {
      auto guard = lock_db(state);
      if (!guard) return fail(guard.error());
      if (auto w = core::write_meta(guard->get(), "sync_digest", ""); !w) return fail(w.error());
    }
    return sync_once(state, net, follow_up, true);
  }

  PhoneOutcome applied;
  int64_t advice_count = 0;
  {
    auto guard = lock_db(state);
    if (!guard) return fail(guard.error());
    core::Db& db = guard->get();
    // The phone's edits read fans and write them back: one write transaction, like the local methods.
    core::Transaction tx(db);
    if (!tx.started()) return fail(tx.started().error());
    // The request may have crossed the start of a new business day.
    const int64_t today = current_business_day(db);
    // Accepted before the phone's edits are applied, which may empty it again.
    if (auto pending = core::read_meta(db, "sync_digest_pending"); pending && *pending) {
      if (auto w = core::write_meta(db, "sync_digest", **pending); !w) return fail(w.error());
    }
    const Json* actions = get_array(*reply, "actions");
    applied = apply_phone_actions(db, actions ? *actions : Json::array(), today);
    if (auto w = core::write_meta(db, "applied_pending", to_text(applied.acks)); !w) return fail(w.error());
    const Json advice = member_or_null(*reply, "advice");
    if (auto w = core::write_meta(db, "advice", to_text(advice)); !w) return fail(w.error());
    // The streamer's guild as the server reports it for this machine, read by advice.list; each reply
    // replaces what the one before said.
    const Json guild{{"name", member_or_null(*reply, "guild")}, {"consent", member_or_null(*reply, "consent")}};
    if (auto w = core::write_meta(db, "guild", to_text(guild)); !w) return fail(w.error());
    if (auto w = core::write_meta(db, "synced_at", number_to_text(now_unix_secs())); !w) return fail(w.error());
    if (advice.is_array()) advice_count = static_cast<int64_t>(advice.size());
    if (auto c = tx.commit(); !c) return fail(c.error());
  }

  // The phone's edits changed the record: send it at once, with their acknowledgement.
  if (!follow_up && any_counted(applied.counters)) (void)sync_once(state, net, true, false);
  return Json{{"ok", true},
              {"actions", applied.acks.size()},
              {"phone", std::move(applied.counters)},
              {"advice", advice_count}};
}

}  // namespace

Result<Json> cloud_sync(AppState& state, bool follow_up) {
  auto net = require_net(state);
  if (!net) return fail(net.error());
  std::lock_guard one_run(state.sync_run);
  return sync_once(state, **net, follow_up, false);
}

namespace {

void add_fan_snapshot(const core::RulesConfig& rules, int64_t today, Json& fan) {
  if (!fan.is_object()) return;
  const core::DaySeriesScope series(fan);  // the tier and the stage read the same day series
  double total = as_f64(member_or_null(fan, "auto_yuan")).value_or(0) +
                 as_f64(member_or_null(fan, "manual_yuan")).value_or(0);
  Json snapshot = Json::object();
  snapshot["tier"] = std::string(core::tier_letter(core::compute_money_tier(rules, fan, today).tier));
  snapshot["stage"] = std::string(core::compute_stage(rules, fan, today));
  snapshot["total_yuan"] = finite_or_null(round_cents(total));
  fan["snapshot"] = std::move(snapshot);
}

}  // namespace

Result<Json> build_sync_snapshot(core::Db& db, const core::RulesConfig& rules, int64_t today) {
  auto doc = core::build_export_document(db, now_unix_secs());
  if (!doc) return fail(doc.error());
  auto fans = doc->find("fans");
  if (fans == doc->end() || !fans->is_array()) return std::move(*doc);
  for (Json& fan : *fans) add_fan_snapshot(rules, today, fan);
  return std::move(*doc);
}

Result<SyncSnapshotText> build_sync_snapshot_text(core::Db& db, const core::RulesConfig& rules, int64_t today) {
  SyncSnapshotText out;
  std::optional<core::CompactExport> written;
  try {
    written = core::render_compact_export(db, now_unix_secs(),
                                          [&rules, today](Json& fan) { add_fan_snapshot(rules, today, fan); });
  } catch (const std::exception&) {
    // Out of memory, most likely: the whole document meets it again and says so in its own words.
  }
  if (written) {
    out.text = std::move(written->text);
    out.fans = written->fans;
    out.seen = written->seen;
    out.sessions = written->sessions;
    return out;
  }
  // A store the scans do not take: the whole document, with its errors in the order it meets them. Its
  // lists are written apart for the digest (a document without one digests as `null`).
  auto doc = build_sync_snapshot(db, rules, today);
  if (!doc) return fail(doc.error());
  out.text = to_text(*doc);
  const std::pair<const char*, std::pair<size_t, size_t>*> lists[] = {
      {"fans", &out.fans}, {"seen", &out.seen}, {"sessions", &out.sessions}};
  for (const auto& [name, place] : lists) {
    const std::string list = to_text(member_or_null(*doc, name));
    *place = {out.apart.size(), list.size()};
    out.apart += list;
  }
  return out;
}

Result<Json> collect_usage_stats(core::Db& db, int64_t today) {
  const std::string since = core::format_day(today - 30);
  auto done = count_contacts_since(db, since);
  if (!done) return fail(done.error());

  Json by_occasion = Json::object();
  {
    auto st = db.prepare("SELECT item, COUNT(*) FROM contact_log WHERE day >= ?1 GROUP BY item");
    if (!st) return fail(st.error());
    st->bind(1, since);
    while (true) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      std::string item = st->is_null(0) ? std::string() : st->column_text(0);
      std::string name = item.substr(0, item.find(':'));
      by_occasion[name] = sat_add(as_i64(member_or_null(by_occasion, name)).value_or(0), st->column_i64(1));
    }
  }

  // The streamer's own wordings, opened; one that does not open on this computer is left out.
  Json edits = Json::array();
  {
    auto st = db.prepare("SELECT occasion, text FROM script_edits ORDER BY day DESC LIMIT ?1");
    if (!st) return fail(st.error());
    st->bind(1, kEditsLimit);
    while (true) {
      auto row = st->step();
      if (!row) break;
      if (!*row) break;
      auto text = core::open_field("script_edits.text", st->column_text(1));
      if (!text) continue;
      edits.push_back(Json{{"occasion", st->column_text(0)}, {"text", std::move(*text)}});
    }
  }

  auto clicks = meta_json_or(db, "usage_clicks", Json::object());
  if (!clicks) return fail(clicks.error());
  return Json{{"homework_done_30d", *done},
              {"done_by_occasion", std::move(by_occasion)},
              {"edits", std::move(edits)},
              {"clicks", std::move(*clicks)}};
}

}  // namespace qw::app
