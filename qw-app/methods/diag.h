// Session records and their diagnosis: the recent sessions with their headline figures, one session in
// detail with its seven metrics, top givers and activity curve, and the streamer's own figures copied from
// the platform's back office, which always win over the program's estimates.
//
// The store operations run under the caller's database lock (the dispatcher holds it for the whole method)
// and open no transaction: the one write is a single statement. diagnose_session is pure and may be called
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "qw-core/db.h"
#include "qw-core/json.h"
#include "qw-core/result.h"

namespace qw::app {

// Sources of a metric value.
inline constexpr std::string_view kSourceManual = "主播填";
inline constexpr std::string_view kSourceEstimate = "软件估算";
// The store's answer for a single-row query that found nothing.
inline constexpr std::string_view kNoRowsText = "Query returned no rows";
// How many sessions the list shows, the latest start first.
inline constexpr int64_t kSessionListLimit = 200;

// The diagnosis of one session row ({seq, platform, start, end, minutes, givers, chatters, extra}, the JSON
// columns parsed): {minutes, metrics {entries, acu, avg_stay, interact_rate, pay_rate, follow_rate, yuan},
// chat_people, givers, top_givers, curve}. Each metric is {value, source}: the streamer's figure from
// extra.manual ("主播填"), else the estimate ("软件估算"), else {null, ""}. Missing or mistyped members count
// as absent or 0; it cannot fail.
Json diagnose_session(const Json& row);

// The number a figure entered by the streamer stands for: a JSON number, or a text holding a decimal number
// once trimmed (which may read as an infinity or NaN). Nothing for anything else.
std::optional<double> is_numeric_value(const Json& value);

// {rows: [{seq, platform, start, end, minutes, yuan, entries, chat_people, givers}]} for the latest sessions;
// a row that cannot be read is left out. Fails only with the store's error.
Result<Json> list_sessions(core::Db& db);

// {session: {seq, platform, start, end}, diag} of one session, "Query returned no rows" when there is none.
Result<Json> get_session_detail(core::Db& db, int64_t seq);

// Stores the streamer's figures in the session's extra.manual: null or "" clears a figure, a number or a
// numeric text sets it (an infinite or NaN text stores null); anything else answers "{key} 要填数字" and
// nothing is written. Then answers get_session_detail of the session.
Result<Json> set_session_manual(core::Db& db, int64_t seq, const Json& values);

}  // namespace qw::app
