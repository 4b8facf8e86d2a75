// The synchronisation with the phone companion: one POST of "/sync" carries the whole record (only when it
// changed since the last run the server accepted), today's list, the usage counts and the acknowledgement
// of the phone edits applied last time; its reply brings the phone's new edits, applied at once, and the
// guild's advice list with the guild and its consent flag, kept for the advice page.
//
// The database lock is not held across the request. One run at a time: a run holds the state's sync lock
// (taken before the database lock) from start to end, its resend and follow-up included, so two runs never
// apply the same phone edits twice nor mark as accepted a record the server never received.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "qw-app/methods/state.h"
#include "qw-core/db.h"
#include "qw-core/json.h"
#include "qw-core/result.h"
#include "qw-core/rules_config.h"

namespace qw::app {

// {ok: true, actions: the number of phone actions received, phone: {contact, edit, new, today}, advice: the
// number of advice items}, or the message: "这是本机演示版，不联网", "连不上服务器", the server's text, the
// database's text. A server text containing "整份同步" is answered by one resend of the whole record; a run
// that applied phone edits is followed at once by one more run (when `follow_up` is false), whose outcome
// is dropped.
Result<Json> cloud_sync(AppState& state, bool follow_up);

// The export document with each fan's {tier, stage, total_yuan} as its member `snapshot`.
Result<Json> build_sync_snapshot(core::Db& db, const core::RulesConfig& rules, int64_t today);

// build_sync_snapshot as compact text (to_text of its value), written from the scans as data.export writes
// when the store allows; `fans`, `seen`, `sessions`: where the compact texts of those lists stand in it, or
// in `apart` where the whole document was built instead.
struct SyncSnapshotText {
  std::string text;
  std::string apart;
  std::pair<size_t, size_t> fans, seen, sessions;  // offset and length

  std::string_view part(std::pair<size_t, size_t> at) const {
    return std::string_view(apart.empty() ? text : apart).substr(at.first, at.second);
  }
};
Result<SyncSnapshotText> build_sync_snapshot_text(core::Db& db, const core::RulesConfig& rules, int64_t today);

// {homework_done_30d, done_by_occasion, edits, clicks}: the contacts of the last 30 days in all and by
// occasion, the 50 newest own wordings (those that open on this computer) and the click counts.
Result<Json> collect_usage_stats(core::Db& db, int64_t today);

}  // namespace qw::app
