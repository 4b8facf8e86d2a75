// Import of an export document and the member-by-member merge of two person records, which also joins two
// fans of the store into one.
//
// An import checks the whole document before it writes anything, then writes everything in one
// transaction: a document is taken completely or not at all, and every failure leaves the store as it was.
// People already in the store are merged with the incoming record, so importing the same document twice
// adds nothing the second time (money per day and gift entries take the larger value, never the sum).
//
// The caller holds the database lock for the whole call and has no transaction open. Nothing here throws.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qw-core/db.h"
#include "qw-core/json.h"
#include "qw-core/result.h"

namespace qw::core {

// The most minutes, and the most givers or chatters, an imported session row may hold: two weeks of minutes
// and ten times the people of the biggest rooms. A document with a row beyond them is refused whole.
inline constexpr size_t kSessionMinutesMost = 20160;
inline constexpr size_t kSessionPeopleMost = 200000;

// What one import did. Stored in the `imports` row and given to the caller.
struct ImportReport {
  int64_t fans_new = 0;           // fans added, those with a new id included
  int64_t fans_merged = 0;        // fan items merged into a fan of the store
  int64_t fans_reassigned = 0;    // new fans whose document id was taken and who got a new one
  int64_t seen_new = 0;
  int64_t seen_merged = 0;
  int64_t contact_log_new = 0;
  int64_t confirmed_days_new = 0;
  int64_t sessions_new = 0;
  int64_t sessions_dup = 0;       // sessions already stored (same platform and start)
  int64_t stream_boards_new = 0;

  // All ten counters, in the order above.
  Json to_json() const;
};

// Imports the text of an export document at time `now` (seconds since 1970). Fails with the message of the
// first check or item that is wrong (for example "文件不是合法的 JSON：…", "格式版本不支持：…",
// "条数对不上，整份不导入：…", "fans 第 2 条 缺平台"), or with a store or record error; in every failure
// nothing is written.
Result<ImportReport> import_document(Db& db, std::string_view text, double now);

// The merge keys of a fan: id, platform, nick, the 42 fan columns, days, gifts (47 names).
std::span<const std::string_view> fan_merge_keys();
// The merge keys of a person seen: platform, nick, the 7 seen columns, days, gifts (11 names).
std::span<const std::string_view> seen_merge_keys();

// A new record holding, for each key in order, the merged member of `stored` (S) and `incoming` (I): S's
// identity; the earliest created/first_seen and latest last_seen/last_gift/last_contact; the larger
// sessions/auto_yuan; the object union of done/snooze/extra with S's members winning; the larger amount of
// each day; the distinct aliases; gift entries of the same day and gift combined by the larger count and
// amount; any other member S's unless S's is empty. Members not in `keys` are not carried over. Pure.
Json merge_person_records(const Json& stored, const Json& incoming, std::span<const std::string_view> keys);

// Joins fan `other_id` into fan `keep_id` in one transaction: the records are merged, then the money per
// day, auto_yuan, manual_yuan and sessions of both are summed (money rounded to cents), the other's nick
// becomes an alias, the other fan is deleted and its contact log moves to the kept fan. Returns the kept
// fan as stored. Fails with "不能和自己合并", "要保留的人不存在", "要并进来的人不存在" or a store or record
// error; on failure neither fan changes.
Result<Json> merge_fans(Db& db, std::string_view keep_id, std::string_view other_id);

}  // namespace qw::core
