/*
 * Applies a batch of phone actions to the local database, one after another, and returns the
 * acknowledgements and counters. apply_one swaps a phone-made fan id for the local one, then picks
 * the step by the action's kind; edits of fans go through apply_fan_patch, which tries again
 * member by member. The map of phone-made ids is kept in a meta row between batches, so an action
 * may name a fan created in an earlier one. A fan_new must come before the actions that refer to
 * it.
 */
#include "qw-app/server/phone.h"

#include <optional>
#include <string>

#include "qw-app/methods/areas/fans.h"
#include "qw-app/methods/areas/seen.h"
#include "qw-app/methods/settings.h"
#include "qw-core/date.h"
#include "qw-core/todo_list.h"
#include "qw-core/records.h"
#include "qw-core/rules.h"
#include "qw-core/schema.h"
#include "qw-core/text.h"

namespace qw::app {

namespace {

// The item key under which apply_contact records a contact; a "done" action brings its own key
// instead.
constexpr std::string_view kPhoneContactKey = "手机记的";

// What the steps of one batch share. `today` is fixed for the batch, so all its actions are judged
// against the same day.
struct Applying {
  core::Db& db;
  core::RulesConfig rules;
  int64_t today;
  Json new_ids;  // "new" + JSON text of an action id -> the local fan id
  Json counters;

  void count(std::string_view name) { counters[std::string(name)] = counters.value(std::string(name), int64_t{0}) + 1; }
};

std::string how_of(const Json& action) {
  std::string how = str_or(action, "how");
  return how.empty() ? std::string("私信") : how;
}

// Exact match against the keys of PLATFORM_NAMES; apply_new_fan drops an action whose platform is
// not among them.
bool is_platform_id(std::string_view id) {
  for (const PlatformName& p : PLATFORM_NAMES) {
    if (p.key == id) return true;
  }
  return false;
}

// Whether the fan's own member counts as not filled in, so that a phone's new fan may fill it.
bool is_empty_member(const Json* m) {
  if (m == nullptr || m->is_null()) return true;
  // Zero counts as not filled in, like blank text and an empty array; a boolean, even false,
  // counts as filled.
  if (m->is_number()) return as_f64(*m) == 0.0;
  if (const std::string* s = as_str(*m)) return trim_ws(*s).empty();
  if (m->is_array()) return m->empty();
  return false;
}

// A contact noted on the phone for an earlier day; the fan's last contact never moves backwards.
void apply_contact(Applying& a, const std::string& fan_id, const Json& action) {
  int64_t day = a.today;
  if (const std::string* text = get_str(action, "day")) {
    // Only a day before today and less than 60 days back is taken. With today = 1000, days 941 to
    // 999 stand, while 940, a future day or unreadable text is recorded as today.
    if (auto d = core::parse_day(*text); d && *d > a.today - 60 && *d < a.today) day = *d;
  }
  std::optional<int64_t> last;
  // Read before the contact is recorded, because recording may overwrite last_contact with the
  // earlier day.
  if (auto fan = core::read_fan(a.db, fan_id); fan && *fan) last = core::parse_day(str_or(**fan, "last_contact"));
  if (!core::complete_today_item(a.db, fan_id, kPhoneContactKey, "", how_of(action), "", std::nullopt, "", day)) {
    return;
  }
  a.count("contact");
  if (!last || *last <= day) return;
  // Read again rather than reusing the first copy, so that what complete_today_item stored
  // survives. With a last contact on day 998 and a noted day of 990, last_contact is put back to
  // 998.
  if (auto fan = core::read_fan(a.db, fan_id); fan && *fan) {
    Json record = std::move(**fan);
    record["last_contact"] = core::format_day(*last);
    (void)core::write_fan(a.db, record);
  }
}

// A new fan from the phone: an existing fan of that platform and nick has only its empty members filled;
// a person seen is filed; anyone else is created.
void apply_new_fan(Applying& a, const Json& action) {
  const std::string* platform = get_str(action, "platform");
  if (platform == nullptr || !is_platform_id(*platform)) return;
  std::string nick = core::normalize_nick(str_or(action, "nick"));
  if (nick.empty()) return;
  const Json* given = get_object(action, "patch");
  Json patch = given ? *given : Json::object();
  // The id's JSON text keeps the quotes of a string: the number 7 gives new7, the text "7" gives
  // new"7". Later actions must carry exactly this text as fan_id.
  const std::string map_key = "new" + to_text(member_or_null(action, "id"));

  auto found = core::find_fan_id(a.db, *platform, nick);
  if (found && *found) {
    const std::string& id = **found;
    auto fan = core::read_fan(a.db, id);
    if (!fan || !*fan) return;
    // The month and its day are judged together: both are taken from the phone only if the fan has
    // no manual month, so neither is filled in beside an existing one.
    const bool has_month = core::read_manual_month(**fan).has_value();
    Json filtered = Json::object();
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      bool month = it.key() == "manual_month" || it.key() == "manual_month_day";
      if (month ? !has_month : is_empty_member(member(**fan, it.key()))) filtered[it.key()] = it.value();
    }
    (void)apply_fan_patch(a.db, a.rules, a.today, id, filtered);
    // Mapped even when nothing was filled in, so that later actions for the phone's new fan reach
    // this existing fan.
    a.new_ids[map_key] = id;
    a.count("new");
    return;
  }

  CallResult made = fail("");
  auto sid = core::find_seen_sid(a.db, *platform, nick);
  if (sid && *sid) {
    made = file_seen_person(a.db, a.rules, a.today, Json{{"sid", **sid}});
  } else {
    // Created from platform and nick alone; the patch follows separately, so a refused member
    // cannot prevent the fan from being created.
    made = save_fan(a.db, a.rules, a.today, Json{{"patch", Json{{"platform", *platform}, {"nick", nick}}}});
  }
  if (!made) return;
  const Json* fan = get_object(*made, "fan");
  const std::string* id = fan ? get_str(*fan, "id") : nullptr;
  if (id == nullptr) return;
  const std::string fan_id = *id;
  (void)apply_fan_patch(a.db, a.rules, a.today, fan_id, patch);
  a.new_ids[map_key] = fan_id;
  a.count("new");
}

// Files a person already seen and, unlike apply_new_fan, creates nobody when the lookup finds
// none. No id is mapped either. An empty `call` is left out of the arguments, so no blank one is
// passed on.
void apply_seen_file(Applying& a, const Json& action) {
  std::string nick = core::normalize_nick(str_or(action, "nick"));
  std::string call(trim_ws(str_or(action, "call")));
  auto sid = core::find_seen_sid(a.db, str_or(action, "platform"), nick);
  if (!sid || !*sid) return;
  Json args = Json{{"sid", **sid}};
  if (!call.empty()) args["patch"] = Json{{"call", call}};
  if (file_seen_person(a.db, a.rules, a.today, args)) a.count("new");
}

void apply_one(Applying& a, const Json& action) {
  std::string fan_id = str_or(action, "fan_id");
  // An id that is not in the map is used as it stands, as a local fan id.
  if (const std::string* local = get_str(a.new_ids, fan_id)) fan_id = *local;
  const std::string kind = str_or(action, "kind");
  if (kind == "done") {
    if (core::complete_today_item(a.db, fan_id, str_or(action, "key"), str_or(action, "occasion"), how_of(action),
                                  str_or(action, "template_id"), std::nullopt, "", a.today)) {
      a.count("today");
    }
  } else if (kind == "snooze") {
    // Without a whole number in `days` the item is put off for 3 days.
    if (core::snooze_today_item(a.db, fan_id, str_or(action, "key"), get_i64(action, "days").value_or(3), a.today)) {
      a.count("today");
    }
  } else if (kind == "contact") {
    apply_contact(a, fan_id, action);
  } else if (kind == "fan_patch") {
    if (apply_fan_patch(a.db, a.rules, a.today, fan_id, member_or_null(action, "patch"))) a.count("edit");
  } else if (kind == "fan_new") {
    apply_new_fan(a, action);
  } else if (kind == "seen_file") {
    apply_seen_file(a, action);
  } else {
    // Leaves before the digest is cleared, since an unknown kind changes nothing;
    // apply_phone_actions acknowledges the action all the same.
    return;
  }
  // The record changed (or may have): the next synchronisation sends it whole.
  if (kind != "done" && kind != "snooze") (void)core::write_meta(a.db, "sync_digest", "");
}

}  // namespace

// Saves the patch whole first; if that is refused, each member is saved on its own, so one bad
// value does not cost the others. True means that at least one save succeeded, not that every
// member was taken: with one good and one refused member the result is true.
bool apply_fan_patch(core::Db& db, const core::RulesConfig& rules, int64_t today, std::string_view fan_id,
                     const Json& patch) {
  if (!patch.is_object()) return false;
  const std::string id(fan_id);
  if (save_fan(db, rules, today, Json{{"id", id}, {"patch", patch}})) return true;
  bool any = false;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (save_fan(db, rules, today, Json{{"id", id}, {"patch", Json{{it.key(), it.value()}}}})) any = true;
  }
  return any;
}

PhoneOutcome apply_phone_actions(core::Db& db, const Json& actions, int64_t today) {
  // All four counters start at 0, so the outcome names each of them even when nothing was applied.
  Applying a{db, load_rules_config(db), today, Json::object(),
             Json{{"contact", 0}, {"edit", 0}, {"new", 0}, {"today", 0}}};
  // A missing, unreadable or non-object row leaves the map empty.
  if (auto row = core::read_meta(db, "phone_new_ids"); row && *row) {
    if (auto doc = parse_json(**row); doc && doc->is_object()) a.new_ids = std::move(*doc);
  }
  Json acks = Json::array();
  if (actions.is_array()) {
    for (const Json& action : actions) {
      apply_one(a, action);
      // Each action is acknowledged by its id whether or not it took effect, with null for one
      // that has no id. If `actions` is not an array, the list stays empty.
      acks.push_back(member_or_null(action, "id"));
    }
  }
  (void)core::write_meta(db, "phone_new_ids", to_text(a.new_ids));
  return PhoneOutcome{std::move(acks), std::move(a.counters)};
}

}  // namespace qw::app
