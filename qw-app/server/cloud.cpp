// The server methods: the usage counts, the kept advice list, the phone binding, the synchronisation, the
// advice answers, the guild consent, the periodic refresh of downloaded content and the feedback.
//
// Every method runs on the caller's `call` worker. The requests of phone.bind, advice.reply, advice.done,
// guild.consent and feedback.send, and each download of cloud.refresh, are made with the database lock
// held, so record methods wait for them (up to the request's 20 s); the lock is always given up before a
// synchronisation, which takes its own locks.
#include "qw-app/server/cloud.h"

#include <cmath>
#include <optional>
#include <string>

#include "qw-app/server/downloads.h"
#include "qw-app/methods/dispatch.h"
#include "qw-app/server/server.h"
#include "qw-app/server/sync.h"
#include "qw-core/clock.h"
#include "qw-core/num.h"
#include "qw-core/platform.h"
#include "qw-core/records.h"
#include "qw-core/schema.h"
#include "qw-core/text.h"
#include "qw-danmu/rules_store.h"

namespace qw::app {

namespace {

constexpr size_t kUsageNameChars = 32;
constexpr size_t kFeedbackChars = 2000;

// The stored text of a meta row, or nothing when it is absent or cannot be read.
std::optional<std::string> meta_or_none(core::Db& db, std::string_view key) {
  auto row = core::read_meta(db, key);
  if (!row || !*row) return std::nullopt;
  return std::move(**row);
}

// The time written in a meta row, or nothing when the row is absent, unreadable or no finite number.
std::optional<double> time_row(core::Db& db, std::string_view key) {
  auto text = meta_or_none(db, key);
  if (!text) return std::nullopt;
  auto x = parse_decimal_f64(*text);
  if (!x || !std::isfinite(*x)) return std::nullopt;
  return x;
}

Result<int64_t> count_templates(core::Db& db) {
  auto st = db.prepare("SELECT COUNT(*) FROM templates");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row ? st->column_i64(0) : 0;
}

// Only the JSON value true counts; a text "true" is no yes.
bool true_arg(const Json& args, std::string_view key) { return get_bool(args, key).value_or(false); }

CallResult usage_click(AppState& state, const Json& args) {
  auto guard = lock_db(state);
  if (!guard) return fail(guard.error());
  core::Db& db = guard->get();
  std::string name = take_code_points(optional_str_arg(args, "name"), kUsageNameChars);
  // A count read and written back: in one write transaction, like the local methods that write.
  core::Transaction tx(db);
  if (!tx.started()) return fail(tx.started().error());
  auto row = core::read_meta(db, "usage_clicks");
  if (!row) return fail(row.error());
  Json counts = Json::object();
  if (*row) {
    if (auto doc = parse_json(**row); doc && doc->is_object()) counts = std::move(*doc);
  }
  // A count that is not a whole number within 64 bits starts again; the largest one stays where it is.
  const Json* old = member(counts, name);
  int64_t n = old ? as_i64(*old).value_or(0) : 0;
  counts[name] = sat_add(n, 1);
  if (auto w = core::write_meta(db, "usage_clicks", to_text(counts)); !w) return fail(w.error());
  if (auto c = tx.commit(); !c) return fail(c.error());
  return Json{{"ok", true}};
}

CallResult advice_list(AppState& state) {
  auto guard = lock_db(state);
  if (!guard) return fail(guard.error());
  auto advice = core::read_meta(guard->get(), "advice");
  if (!advice) return fail(advice.error());
  // The guild as the last synchronisation reported it; a row that cannot be read is no guild.
  auto guild_row = meta_or_none(guard->get(), "guild");
  guard->release();

  Json items = Json::array();
  if (*advice) {
    if (auto doc = parse_json(**advice)) items = std::move(*doc);
  }
  Json guild = Json::object();
  if (guild_row) {
    if (auto doc = parse_json(*guild_row)) guild = std::move(*doc);
  }
  const std::string* name = get_str(guild, "name");
  const bool joined = name != nullptr && !name->empty();
  auto consent = get_bool(guild, "consent");
  return Json{{"items", std::move(items)},
              {"joined", joined},
              {"guild", joined ? Json(*name) : Json()},
              {"consent", consent ? Json(*consent) : Json()}};
}

// The request is made with the database lock held, so the binding waits for other methods' writes.
CallResult phone_bind(AppState& state) {
  auto net = require_net(state);
  if (!net) return fail(net.error());
  auto guard = lock_db(state);
  if (!guard) return fail(guard.error());
  auto reply = post_with_mid(**net, "/bind", Json::object());
  guard->release();
  if (!reply) return fail(reply.error());
  return Json{{"url", member_or_null(*reply, "url")}, {"svg", member_or_null(*reply, "svg")}};
}

// advice.reply and advice.done: the answer goes to the server, then a synchronisation brings the advice
// list as the server now has it. A failed synchronisation is the method's failure, though the server has
// already taken the answer.
CallResult advice_answer(AppState& state, const Json& args, std::string_view path) {
  auto net = require_net(state);
  if (!net) return fail(net.error());
  auto guard = lock_db(state);
  if (!guard) return fail(guard.error());
  Json body{{"id", member_or_null(args, "id")}, {"text", member_or_null(args, "text")}};
  auto reply = post_with_mid(**net, path, std::move(body));
  guard->release();
  if (!reply) return fail(reply.error());
  if (auto synced = cloud_sync(state, false); !synced) return fail(synced.error());
  return advice_list(state);
}

// The consent is the server's to keep; the synchronisation afterwards only refreshes what advice.list
// shows, so its failure does not undo a consent the server has taken.
CallResult guild_consent(AppState& state, const Json& args) {
  auto net = require_net(state);
  if (!net) return fail(net.error());
  auto guard = lock_db(state);
  if (!guard) return fail(guard.error());
  auto reply = post_with_mid(**net, "/guild/consent", Json{{"agree", true_arg(args, "agree")}});
  guard->release();
  if (!reply) return fail(reply.error());
  (void)cloud_sync(state, false);
  return Json{{"ok", true}};
}

// The number a download gave, or {error: its message}.
template <class T>
Json outcome(const Result<T>& r) {
  if (!r) return Json{{"error", r.error()}};
  return Json(*r);
}

// The templates and the platform rules are downloaded when missing, when asked (templates only) or when
// the last download is more than 12 hours old (or dated in the future); the fan-rule thresholds every
// time. The lock is taken for each decision and each download on its own, so record methods get in
// between; a download's failure is reported inside the reply, a lock that is broken fails the whole call.
CallResult cloud_refresh(AppState& state, const Json& args) {
  auto net = require_net(state);
  if (!net) return fail(net.error());
  Json result = Json::object();

  bool templates_due;
  {
    auto guard = lock_db(state);
    if (!guard) return fail(guard.error());
    auto count = count_templates(guard->get());
    templates_due = !count || *count == 0 || true_arg(args, "force") ||
                    download_due(time_row(guard->get(), "templates_at"), now_unix_secs());
  }
  if (templates_due) {
    auto guard = lock_db(state);
    if (!guard) return fail(guard.error());
    result["templates"] = outcome(fetch_templates(**net, guard->get()));
  }
  {
    auto guard = lock_db(state);
    if (!guard) return fail(guard.error());
    // The thresholds are small and fetched every time; a failure keeps the ones stored.
    (void)fetch_rules(**net, guard->get());
  }
  bool capture_due;
  {
    auto guard = lock_db(state);
    if (!guard) return fail(guard.error());
    capture_due = !danmu::rules_loaded() || download_due(time_row(guard->get(), "capture_at"), now_unix_secs());
  }
  if (capture_due) {
    auto guard = lock_db(state);
    if (!guard) return fail(guard.error());
    result["capture"] = outcome(fetch_capture_rules(**net, guard->get()));
  }
  auto synced = cloud_sync(state, false);
  result["sync"] = synced ? std::move(*synced) : Json{{"error", synced.error()}};
  return result;
}

// "linux x86_64": the system this build runs on, for the maker's diagnosis.
std::string system_name() {
  std::string name(platform::target_os());
  name.append(" ").append(platform::target_arch());
  return name;
}

// The text is checked before anything is locked or sent; the lock is held until the server has the
// feedback, as for the other answers to the server.
CallResult feedback_send(AppState& state, const Json& args) {
  auto net = require_net(state);
  if (!net) return fail(net.error());
  std::string text(trim_ws(optional_str_arg(args, "text")));
  if (text.empty()) return fail("写一句遇到了什么问题");
  auto guard = lock_db(state);
  if (!guard) return fail(guard.error());
  core::Db& db = guard->get();
  auto fans = core::list_fan_ids(db);
  const int64_t fan_count = fans ? static_cast<int64_t>(fans->size()) : 0;
  // The version row's JSON text as stored: a named set keeps its quotes.
  std::string templates_version = meta_or_none(db, "templates_version").value_or("");

  Json body{
      {"text", take_code_points(text, kFeedbackChars)},
      {"contact", optional_str_arg(args, "contact")},
      {"page", optional_str_arg(args, "page")},
      {"image", optional_str_arg(args, "image")},
      {"version", kAppVersion},
      {"diag", Json{{"系统", system_name()}, {"粉丝数", fan_count}, {"话术版本", std::move(templates_version)}}},
  };
  auto reply = post_with_mid(**net, "/feedback", std::move(body));
  if (!reply) return fail(reply.error());
  return Json{{"ok", true}};
}

}  // namespace

CallResult dispatch_cloud_call(const std::shared_ptr<AppState>& state, std::string_view name, const Json& args) {
  if (name == "usage.click") return usage_click(*state, args);
  if (name == "advice.list") return advice_list(*state);
  if (name == "phone.bind") return phone_bind(*state);
  if (name == "cloud.sync") return cloud_sync(*state, false);
  if (name == "cloud.refresh") return cloud_refresh(*state, args);
  if (name == "guild.consent") return guild_consent(*state, args);
  if (name == "advice.reply") return advice_answer(*state, args, "/advice/reply");
  if (name == "advice.done") return advice_answer(*state, args, "/advice/done");
  if (name == "feedback.send") return feedback_send(*state, args);
  return fail(unknown_method_text(name));
}

}  // namespace qw::app
