// People seen in the live room who are not fans yet: listing them, filing one as a fan, dismissing one for
// good. Runs on the worker of one call with the database lock held by the dispatcher.
#include "qw-app/methods/areas/seen.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qw-app/methods/dispatch.h"
#include "qw-app/methods/areas/fans.h"
#include "qw-core/date.h"
#include "qw-core/fan_id.h"
#include "qw-core/records.h"

namespace qw::app {

namespace {

// The seen members a filed fan starts with; the fan's defaults stay for those the seen row lacks.
constexpr std::array<std::string_view, 8> kFiledMembers = {
    "uid", "first_seen", "last_seen", "last_gift", "sessions", "auto_yuan", "days", "gifts",
};

bool is_dismissed(const Json& seen) {
  const Json* extra = get_object(seen, "extra");
  return extra != nullptr && get_bool(*extra, "ignored") == true;
}

// The listed members of a person seen, taken out of the record read for the list.
Json seen_row(int64_t sid, Json& seen) {
  Json row = Json::object();
  row["sid"] = sid;
  for (std::string_view key : {"nick", "platform", "sessions", "auto_yuan", "first_seen", "last_seen"}) {
    auto it = seen.find(key);
    row[std::string(key)] = it != seen.end() ? std::move(*it) : Json();
  }
  return row;
}

// The order of the list: more days seen first (a row without a count last), then the later last visit
// (a row without one last), else as read.
bool seen_before(std::optional<int64_t> sa, const std::string* la, std::optional<int64_t> sb, const std::string* lb) {
  if (sa.has_value() != sb.has_value()) return sa.has_value();
  if (sa && *sa != *sb) return *sa > *sb;
  if ((la != nullptr) != (lb != nullptr)) return la != nullptr;
  return la != nullptr && *la > *lb;  // byte order
}

// The sid argument: a JSON integer, else "缺参数 sid".
Result<int64_t> sid_arg(const Json& args) {
  if (auto sid = get_i64(args, "sid")) return *sid;
  return fail("缺参数 sid");
}

Result<Json> read_seen_or_none(core::Db& db, int64_t sid) {
  auto seen = core::read_seen(db, sid);
  if (!seen) return fail(seen.error());
  if (!*seen) return fail("没有这个人");
  return std::move(**seen);
}

}  // namespace

bool cmp_seen_rows(const Json& a, const Json& b) {
  return seen_before(get_i64(a, "sessions"), get_str(a, "last_seen"), get_i64(b, "sessions"), get_str(b, "last_seen"));
}

CallResult list_seen(core::Db& db) {
  std::vector<Json> rows;
  // One scan of the rows without their days and gifts, which the list does not show: reading each person
  // whole took three statements a person, about a second for a big streamer's tens of thousands.
  auto read = core::scan_seen_rows(db, [&rows](int64_t sid, Json& seen) -> Status {
    if (!is_dismissed(seen)) rows.push_back(seen_row(sid, seen));
    return {};
  });
  if (!read) return fail(read.error());
  // Sorted by keys taken once from each row: looking the members up at every comparison was a third of
  // the list's time.
  struct Key {
    std::optional<int64_t> sessions;
    const std::string* last_seen;
    size_t at;
  };
  std::vector<Key> keys;
  keys.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) keys.push_back({get_i64(rows[i], "sessions"), get_str(rows[i], "last_seen"), i});
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return seen_before(a.sessions, a.last_seen, b.sessions, b.last_seen);
  });
  Json list = Json::array();
  auto& items = list.get_ref<Json::array_t&>();
  items.reserve(rows.size());
  for (const Key& k : keys) items.push_back(std::move(rows[k.at]));
  return Json{{"rows", std::move(list)}};
}

CallResult file_seen_person(core::Db& db, const core::RulesConfig& rules, int64_t today, const Json& args) {
  auto sid = sid_arg(args);
  if (!sid) return fail(sid.error());
  auto seen = read_seen_or_none(db, *sid);
  if (!seen) return fail(seen.error());
  const std::string platform = str_or(*seen, "platform");
  const std::string nick = str_or(*seen, "nick");
  auto existing = core::find_fan_id(db, platform, nick);
  if (!existing) return fail(existing.error());
  if (*existing) return fail("这个人已经在档案里了");

  auto id = core::new_fan_id(db, core::FanIdForm::clock_micros_hex);
  if (!id) return fail(id.error());
  Json fan = core::new_fan_record(*id, platform, nick, core::format_day(today));
  for (std::string_view key : kFiledMembers) {
    if (const Json* v = member(*seen, key)) fan[std::string(key)] = *v;
  }

  // The new fan and the removal of the seen row go together, so the person's money is never held twice.
  {
    core::Savepoint savepoint(db, "seen_file");
    if (!savepoint.started()) return fail(savepoint.started().error());
    auto written = core::insert_fan(db, fan);
    if (!written) return fail(written.error());
    auto deleted = core::delete_seen(db, *sid);
    if (!deleted) return fail(deleted.error());
    auto released = savepoint.release();
    if (!released) return fail(released.error());
  }

  if (const Json* patch = get_object(args, "patch")) {
    return save_fan(db, rules, today, Json{{"id", *id}, {"patch", *patch}});
  }
  return get_fan_detail(db, rules, today, *id);
}

namespace {

CallResult seen_list(MethodContext& ctx) { return list_seen(ctx.db()); }

CallResult seen_file(MethodContext& ctx) { return file_seen_person(ctx.db(), ctx.rules, ctx.today, ctx.args); }

CallResult seen_dismiss(MethodContext& ctx) {
  auto sid = sid_arg(ctx.args);
  if (!sid) return fail(sid.error());
  auto seen = read_seen_or_none(ctx.db(), *sid);
  if (!seen) return fail(seen.error());
  // Only an object can carry the mark; anything else there (which only an imported document can bring)
  // has no reader and is replaced.
  Json& extra = (*seen)["extra"];
  if (!extra.is_object()) extra = Json::object();
  extra["ignored"] = true;
  auto written = core::write_seen(ctx.db(), *sid, *seen);
  if (!written) return fail(written.error());
  return Json{{"ok", true}};
}

constexpr Method kSeenMethods[] = {
    {"seen.list", seen_list, Access::reads},
    {"seen.file", seen_file},
    {"seen.dismiss", seen_dismiss},
};

}  // namespace

std::span<const Method> seen_methods() { return kSeenMethods; }

}  // namespace qw::app
