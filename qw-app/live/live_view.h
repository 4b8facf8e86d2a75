// The live status view shown by the live panel and carried by the live report: which source delivers the
// live events and its counters, the open session's summary, and the newest feed lines.
//
// Read-only views of the LiveController, built with the live-control lock held by the caller. The status
// object asks the own capture for its status and takes a snapshot of the bridge client's status (a leaf
// lock); nothing else is locked.
#pragma once

#include <optional>

#include "qw-app/live/controller.h"
#include "qw-app/live/recorder.h"

namespace qw::app {

// The status object, members in a fixed order per source: the bridge's whenever a bridge client is held
// (source "yqt" or "both"), the own capture's (source "own"), {running true, platform, source "waiting",
// waiting_until} with a session but no source, {running false, source ""} otherwise; with a session open,
// masked_room last (more than half of the nicks seen, at least 20 of them, masked with "***").
Json capture_status_json(LiveController& controller);

// {start, minutes since the start rounded, givers, chatters} of the open session; nothing without one.
std::optional<Json> session_summary_json(const SessionRecorder* recorder);

// Feed lines kept for the status reply.
inline constexpr size_t kStatusFeed = 40;

// Copies of the newest `limit` feed lines, newest first.
Json newest_feed_items(const std::deque<Json>& feed, size_t limit);

}  // namespace qw::app
