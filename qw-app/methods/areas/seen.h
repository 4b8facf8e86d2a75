// The people-seen methods (seen.list, seen.file, seen.dismiss) and the filing of a person seen as a fan,
// which the phone companion's edits use too.
//
// Every function taking a Db runs with the database lock held by its caller.
#pragma once

#include <cstdint>
#include <span>

#include "qw-app/methods/method.h"
#include "qw-core/db.h"
#include "qw-core/json.h"
#include "qw-core/rules_config.h"

namespace qw::app {

// {rows}: every person seen who was not dismissed, most sessions first, then latest seen; rows
// {sid, nick, platform, sessions, auto_yuan, first_seen, last_seen}. "seen 读不出来" when a listed sid vanished.
CallResult list_seen(core::Db& db);

// The order of seen.list rows (strict weak order for std::stable_sort): sessions (an integer) larger first,
// rows without one after; then last_seen as bytes, later first, rows without a text after.
bool cmp_seen_rows(const Json& a, const Json& b);

// Files the person seen args.sid as a new fan with their visits, days and gifts, and removes the seen row;
// then applies args.patch (an object) through save_fan, or answers the new fan's detail. "缺参数 sid",
// "没有这个人", "这个人已经在档案里了" (a fan with that platform and nick exists; nothing changes), or the
// store's text. A refused patch leaves the person filed, with the patch's message as the reply.
CallResult file_seen_person(core::Db& db, const core::RulesConfig& rules, int64_t today, const Json& args);

std::span<const Method> seen_methods();

}  // namespace qw::app
