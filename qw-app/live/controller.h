// qw-app/live, the live control: this controller with its item queues, the live-watch thread
// (live_watch.h), the session recorder (recorder.h), the live feed (feed.h), the saved rooms (rooms.h),
// the status view (live_view.h) and the live-panel methods (live_methods.h).
//
// The live-control state held in the application state: the LiveController record, the seven hand-over
// durations of LiveTimings and the ItemQueues that the capture and bridge sinks fill.
//
// The LiveController is reached only under the application state's live-control lock; an ItemQueue has its
// own lock. Lock order everywhere: live-control, then an item queue, then the database.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "qw-core/json.h"
#include "qw-core/result.h"
#include "qw-danmu/capture.h"

#include "qw-danmu/bridge.h"

namespace qw::danmu {
struct BridgeHandle;
}

namespace qw::app {

struct AppState;
struct SessionRecorder;

// Seven durations in seconds, fixed when the state is built.
struct LiveTimings {
  double bridge_max_age = 20;
  double bridge_wait = 20;
  double broken_grace = 60;
  double healthy_grace = 60;
  double restart_wait = 180;
  double own_overlap = 10;
  double fatal_backoff = 300;
};

// A list of captured items under its own lock, shared by the controller and one sink. The limits (20000
// items and 32 MiB own, 40000 items and 64 MiB bridge) are applied by the sinks.
struct ItemQueueData {
  std::mutex mu;
  std::vector<danmu::CaptureItem> items;
  // What `items` holds by queued_item_bytes, summed: kept by the sink and by take_queued_items and
  // put_back_queued_items, through which every other change of the list goes.
  size_t bytes = 0;
  // Items the sink turned away since the queue was made, for either limit.
  uint64_t dropped = 0;
};
using ItemQueue = std::shared_ptr<ItemQueueData>;

ItemQueue new_item_queue();

// The most items each queue holds; a further item is dropped (the capture never waits for the recorder).
inline constexpr size_t kOwnQueueLimit = 20000;
inline constexpr size_t kBridgeQueueLimit = 40000;
// The most memory each queue's items hold by queued_item_bytes; an item that would take the queue beyond
// it is dropped and counted like one beyond the count. A real room never comes near: its items are a few
// hundred bytes each (about 16 MB at the bridge's 40000), so these bounds are reached only when the items
// average over 1.6 KB at the count's limit, that is by texts far longer than any platform allows, and they
// keep what such a peer or page can pile up while the recorder waits for the store to a few dozen MB.
inline constexpr size_t kOwnQueueBytes = size_t{32} << 20;
inline constexpr size_t kBridgeQueueBytes = size_t{64} << 20;

// What one queued item holds in memory, as the byte limits count it: its slot in the list and the heap
// blocks of its texts (a text short enough for the in-place buffer costs only its slot).
size_t queued_item_bytes(const danmu::CaptureItem& item);

// Under the queue's lock: every queued item, leaving the queue empty.
std::vector<danmu::CaptureItem> take_queued_items(ItemQueueData& queue);
// Under the queue's lock: `items` put in front of what the queue holds, whatever its limits (they were
// queued once already).
void put_back_queued_items(ItemQueueData& queue, std::vector<danmu::CaptureItem> items);

// The sink of the own capture: appends to `queue` while it holds fewer than kOwnQueueLimit items and the
// item fits within kOwnQueueBytes; otherwise the item is dropped and counted in `dropped`. It takes only the
// queue's lock.
danmu::EventSink queue_own_item(ItemQueue queue);
// The sink of the bridge client: the same with kBridgeQueueLimit and kBridgeQueueBytes.
danmu::EventSink queue_bridge_item(ItemQueue queue);

// Frees every item of the list and leaves it empty.
void clear_capture_items(std::vector<danmu::CaptureItem>& items);

// A hash of texts with a seed drawn once per process, so the sets' bucket layout cannot be steered from
// outside.
struct SeededTextHash {
  size_t operator()(const std::string& text) const;
};
using TextSet = std::unordered_set<std::string, SeededTextHash>;

struct LiveController {
  LiveController(ItemQueue own, ItemQueue bridge);
  ~LiveController();
  LiveController(const LiveController&) = delete;
  LiveController& operator=(const LiveController&) = delete;

  std::optional<double> follow_since;
  std::optional<double> wait_until;
  std::optional<double> broken_since;
  std::optional<double> healthy_since;
  std::string yqt_room_key;
  std::string yqt_room_url;
  std::string room_key;
  std::string room_input;
  std::string platform;
  std::string last_yqt_session;
  std::deque<Json> notices;  // Notice objects {id, text, at}, at most 20, oldest first
  std::deque<Json> feed;     // FeedItem objects, at most 80, oldest first
  // The CameEntry objects in order of arrival, kept as their compact texts joined by commas (as the status
  // reply carries them, and a quarter of their size as values), with where each one ends in the text.
  std::string came_text;
  std::vector<size_t> came_ends;
  std::unique_ptr<SessionRecorder> recorder;
  // A session whose closing step failed: closed for the user, written by the next recorder step.
  std::unique_ptr<SessionRecorder> closing;
  // The error of the last recorder step and of the last hand-over tick, each cleared by the next one that
  // succeeds; shown by the live panel as the status's last error.
  std::string step_error;
  std::string tick_error;
  std::optional<Json> pending_ask;  // PendingAsk object
  ItemQueue own_queue;
  ItemQueue bridge_queue;
  TextSet asked_rooms;
  TextSet came_set;
  std::unique_ptr<danmu::CaptureControl> own_capture;
  std::unique_ptr<danmu::BridgeHandle> bridge_client;
  uint64_t notice_seq = 0;
  double fatal_until = 0;
  double money_total = 0;
  double report_at = 0;
  bool close_own_on_welcome = false;
  bool version_notice_shown = false;
  bool own_backup_blocked = false;
  uint64_t session_seq = 0;  // generation of the newest session begun (begin_session)
  // Own items stamped at or after follow_since, held by the recorder while an overlap follow waits for its
  // welcome: dropped once 云雀台 delivers the room, given back to the session when the follow is abandoned.
  std::vector<danmu::CaptureItem> held_own;
  // The session of the followed capture that ended last; a restart is followed only for another session,
  // so that its backlog is never recorded twice.
  std::string ended_yqt_session;
};

// Notices shown to the user are kept this many, the newest.
inline constexpr size_t kNoticeLimit = 20;

// Appends the notice {id: ++notice_seq, text, at: now (null when not finite)}, dropping the oldest beyond
// kNoticeLimit.
void push_notice(LiveController& controller, std::string text);

// Gives the held own items back to the front of the own queue, so that the next recorder step counts them
// (the overlap follow was abandoned). Called with the live-control lock held; takes the queue's lock.
void give_back_held_own_items(LiveController& controller);

// The question waiting for the user whether a room 云雀台 collects is their own:
// {kind "is_own_room", room_key, platform, room_url (any JSON), have_room}.
Json make_own_room_ask(std::string room_key, std::string platform, Json room_url, bool have_room);

// Where the live events come from: "own", "yqt", "both", "waiting" (a session is open without a source) or
// "" (nothing). An own capture still running while the bridge is being welcomed (close_own_on_welcome)
// counts as "yqt".
std::string capture_source_name(const LiveController& controller);

// The title of the capture browser's window.
inline constexpr std::string_view kCaptureWindowTitle = "收弹幕中（请勿关闭）";

// Starts the own capture of `room` through the state's capture starter, its items going to the own queue.
// On failure the starter's text comes back and nothing changes (a running own capture stays). On success
// the overlap follow is over (follow_since cleared, close_own_on_welcome false) and an own capture held
// before is dropped without waiting. Called with the live-control lock held; the starter must not block.
Status start_own_capture(const AppState& state, LiveController& controller, const std::string& room,
                         const std::string& platform_hint);

// The platform of the own capture's current status; nothing without an own capture.
std::optional<std::string> own_capture_platform(LiveController& controller);

// Stops a capture taken out of the controller on a short-lived thread of its own, so the caller never
// waits for a browser to close. Called after the live-control lock was released.
void stop_own_capture_later(std::unique_ptr<danmu::CaptureControl> capture);

// Starts following 云雀台's capture `capture` (the capture object of the discovery file that was chosen):
// a new bridge client thread with a fresh status, filling the bridge queue, asking for events from now on at
// its first connection when `live_only`. A client already held is released without waiting; the followed
// room becomes the capture's, and the broken, healthy and restart clocks are cleared. Without a discovery
// file path (no local application-data folder) nothing happens. Called with the live-control lock held.
void start_bridge_client(const AppState& state, LiveController& controller, bool live_only, const Json& capture);

// The sibling program's discovery file at the state's path when it is fresh (bridge_max_age); nothing
// without a path. Reads a file: never called with the live-control lock held.
std::optional<danmu::BridgeFile> read_sibling_bridge_file(const AppState& state);
// The file only when its capture runs and is offered for sharing.
std::optional<danmu::BridgeFile> keep_if_sibling_running(std::optional<danmu::BridgeFile> file);

}  // namespace qw::app
