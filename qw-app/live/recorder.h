// The session recorder: one open live session as the live-control state holds it, and the recorder step
// that drains both item queues into it, writes the people in the items into the fan record, rewrites the
// session's row and posts the live report.
//
// The recorder lives in the LiveController (under the live-control lock). record_session_tick and
// close_session take the live-control lock themselves, then each queue's lock only for a swap, then the
// database lock; their callers hold no lock.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qw-core/json.h"
#include "qw-core/apply_session.h"
#include "qw-core/result.h"
#include "qw-danmu/capture.h"

namespace qw::app {

struct AppState;
struct LiveController;

// The counts of one minute of the session.
struct MinuteBucket {
  int64_t chat = 0;
  int64_t member = 0;
  int64_t social = 0;
  double gift_yuan = 0;  // rounded to cents; NaN stands for a sum that is no longer finite
  int64_t gift_n = 0;    // money items, not gift counts
};

// What one nick gave in the session.
struct Giver {
  double yuan = 0;  // rounded to cents
  int64_t n = 0;    // sum of the gift counts
  Json gifts = Json::object();  // gift name -> sum of its counts
  double first = 0;
  double last = 0;
  std::vector<std::pair<double, double>> ev;  // [time rounded to 0.1 s, yuan], at most kGiverEvents
};

// Items stay in insertion order, as the row's JSON objects show them; the index finds a key at once. Each
// entry keeps its `"key":value` text as last written, so that a row of tens of thousands of entries is
// written again by rendering only the entries changed since.
template <class V>
struct OrderedMap {
  std::vector<std::pair<std::string, V>> entries;
  std::unordered_map<std::string, size_t> index;
  std::vector<std::string> texts;  // one per entry; empty: to be rendered
  std::vector<size_t> changed;     // entries whose text is out of date, each once

  // The entry of `key` (created from `initial` when new), marked changed: take it only to change it.
  V& update(const std::string& key, const V& initial) {
    auto [it, fresh] = index.try_emplace(key, entries.size());
    if (fresh) {
      entries.emplace_back(key, initial);
      texts.emplace_back();
    }
    if (fresh || !texts[it->second].empty()) {
      texts[it->second].clear();
      changed.push_back(it->second);
    }
    return entries[it->second].second;
  }
  size_t size() const { return entries.size(); }
  bool empty() const { return entries.empty(); }
};

// Seqs of one capture session of 云雀台 as ranges first -> last. Beyond kSeqRanges ranges the two nearest
// are joined (a seq in the gap between them then counts as recorded): 云雀台 numbers a session's items in
// order, so gaps are few and a gap is what it never delivered.
struct SeqRanges {
  std::map<uint64_t, uint64_t> ranges;

  bool contains(uint64_t seq) const;
  void insert(uint64_t seq);
  void add_range(uint64_t lo, uint64_t hi);
};
inline constexpr size_t kSeqRanges = 1000;

struct SessionRecorder {
  std::string platform;
  OrderedMap<MinuteBucket> minutes;  // key: the minute index as decimal text
  OrderedMap<Giver> givers;          // in order of the first gift
  std::vector<int64_t> online_samples;
  std::unordered_map<std::string, int64_t> chatters;
  double start = 0;
  double last = 0;  // latest counted item; never moves back
  uint64_t nicks_seen = 0;
  uint64_t masked_nicks = 0;
  // Counts the sessions begun in this run, so that a closing step knows whether it still looks at the
  // session it was meant for.
  uint64_t generation = 0;
  // Whether the step has looked for a row already stored for (platform, start): a session of 云雀台 that
  // is followed again (after a restart of this program, or a second start for the room) continues that row.
  bool row_checked = false;
  // What that row had recorded, so that nothing is recorded twice: every item before `recorded_until`, and
  // the items at or after it that `replayed` counts by their fingerprints (each taken once). A row of an
  // older version has no mark: every item up to its last time counts as recorded (`until_inclusive`). A
  // stored time ahead of the clock when the session continues is no such limit: nothing is skipped by it.
  std::optional<double> recorded_until;
  bool until_inclusive = false;
  std::unordered_map<uint64_t, uint32_t> replayed;
  // 云雀台's items by the FNV-1a of their capture session: the seqs recorded. The items of a session that
  // the continued row knew by seq are told by their seqs alone.
  std::map<uint64_t, SeqRanges> seqs;
  std::unordered_set<uint64_t> seq_sessions_of_row;
  // The mark written with the row: all items recorded before it are in the row, and `tail` holds the time
  // and fingerprint of each recorded item at or after it. It follows the items but never passes the clock,
  // so that an item stamped ahead of the clock cannot hide the items delivered after it.
  double mark = -std::numeric_limits<double>::infinity();
  std::vector<std::pair<double, uint64_t>> tail;
  // The source's last known login state: the closing step runs after the sources were taken away.
  std::optional<bool> logged_in;
  // When the session was first asked to close; a closing step that failed is tried again with this end.
  std::optional<double> closing_at;
  // People counted in the session whose writing to the fans was rolled back; the next step writes them
  // first.
  std::vector<core::PersonEvent> unwritten;
  // The small columns of the row as this recorder last wrote it (chatters, extra, end, logged_in): a step
  // in which no minute or giver changed and these are the same would write the same row again, and writes
  // nothing. Forgotten while a write is under way and when its transaction could not be committed.
  std::optional<std::array<std::string, 4>> written;
};

// Fingerprints of recorded items without a seq kept with the row's mark, the newest.
inline constexpr size_t kRecordedTail = 2000;

// Gifts listed per giver in `ev`.
inline constexpr size_t kGiverEvents = 200;
// Nicks kept in the row's chatters, the most active.
inline constexpr size_t kRowChatters = 400;
// Least seconds between two live reports.
inline constexpr double kReportInterval = 12;
// Came entries and feed lines a live report carries.
inline constexpr size_t kReportCame = 60;
inline constexpr size_t kReportFeed = 30;
// A time from 云雀台 further from now than this is no time of this stream.
inline constexpr double kBridgeTimeSlack = 86400;

// Opens a session: a new recorder (one held before is discarded without a last write) with start = last =
// started_at and a new generation number; empties the feed, the came list and set, money_total and
// wait_until. Called with the live-control lock held. Returns the session's generation.
uint64_t begin_session(LiveController& controller, std::string platform, double started_at);

// The generation of the open session, nothing when none is open.
std::optional<uint64_t> open_session_generation(const LiveController& controller);

// One recorder step (see the .cpp for its order): "忙" when the live-control lock is broken, "数据库被占用"
// when the database lock is, the store's text when the people or the row cannot be written. Without an
// open session the queued items are discarded. The session stays open after every step, also a failed one.
// A session whose closing step failed is written first. The step's error stays in the controller's
// `step_error` (the live panel shows it) until a step succeeds.
Status record_session_tick(AppState& state);

// The last step of the session of `generation`: as record_session_tick, the row's end at least now, the
// live report marked not running, and the session closed. When the step fails the session is closed all the
// same for the user, but kept aside (`closing`) and written by the next step. When the open session is not
// that one (a newer session began in between) the step is an ordinary one and closes nothing.
Status close_session(AppState& state, uint64_t generation);

// Adds `amount` to member `which` ("chat", "member", "social", "gift_yuan", "gift_n") of the bucket of the
// minute of ts, and moves `last` up to ts.
void add_to_minute_bucket(SessionRecorder& recorder, double ts, std::string_view which, double amount);

// {minutes, givers, chatters (the kRowChatters most active), extra {last, online_avg, online_max}}: the row's
// JSON columns as values. The step itself writes the same texts through the entries' kept texts.
Json summarize_session(const SessionRecorder& recorder);

// Whether the session's source is logged in on the platform: the bridge's capture `logged_in` while a
// bridge client is held, else the own capture's flag, else unknown.
std::optional<bool> source_logged_in(LiveController& controller);
// "true", "false", or `fallback` when unknown.
std::string logged_in_text(std::optional<bool> value, std::string_view fallback);

// Copies of the last n came entries and feed lines, oldest first.
Json last_came_entries(const LiveController& controller, size_t n);
Json last_feed_items(const LiveController& controller, size_t n);

}  // namespace qw::app
