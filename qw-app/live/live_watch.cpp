/*
 * Decides every two seconds which source feeds the live session, and lets the recorder write what
 * arrived. A tick copies the settings, reads the discovery file, then changes the controller under
 * its lock: supervise_bridge when a bridge client is held, look_for_sibling otherwise. Captures
 * and bridges to be ended are moved into Leftovers and disposed of once the lock is free, and a
 * session is closed there too, because close_session takes the same lock. The timers and flags
 * that carry a decision from one tick to the next live in the LiveController.
 */
#include "qw-app/live/live_watch.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "qw-app/methods/dispatch.h"
#include "qw-app/live/controller.h"
#include "qw-app/live/recorder.h"
#include "qw-app/live/rooms.h"
#include "qw-app/methods/settings.h"
#include "qw-app/methods/state.h"
#include "qw-core/clock.h"
#include "qw-danmu/bridge.h"
#include "qw-danmu/bridge_client.h"

namespace qw::app {

namespace {

constexpr std::string_view kAutoFollowNotice = "云雀台开始收弹幕了，青梧跟着记（只开了一个浏览器）";

// What the tick reads of the live settings, under the database lock.
struct WatchSettings {
  // Owned copies, so that they stay valid after the database lock is released.
  std::string mode;
  std::vector<std::string> saved_keys;
  std::vector<std::string> not_mine;

  bool is_saved(const std::string& key) const {
    return std::find(saved_keys.begin(), saved_keys.end(), key) != saved_keys.end();
  }
  bool refused(const std::string& key) const {
    return std::find(not_mine.begin(), not_mine.end(), key) != not_mine.end();
  }
};

WatchSettings read_watch_settings(core::Db& db) {
  const Json settings = load_settings(db);
  const Json* danmu = get_object(settings, "danmu");
  const Json empty = Json::object();
  // Binds to the stored object or to the empty one without copying; both must outlive d.
  const Json& d = danmu ? *danmu : empty;
  WatchSettings out;
  // A missing mode counts as "auto", so following is on by default.
  out.mode = str_or(d, "yqt_mode", "auto");
  for (const Json& room : saved_rooms(d)) {
    if (const std::string* key = get_str(room, "key")) out.saved_keys.push_back(*key);
  }
  if (const Json* list = get_array(d, "not_mine")) {
    for (const Json& v : *list) {
      if (const std::string* key = as_str(v)) out.not_mine.push_back(*key);
    }
  }
  return out;
}

// The followable capture of the discovery file and what the tick compares of it.
struct Followable {
  Json capture;
  std::optional<std::string> key;
  std::string session;
};

// The one reading of the discovery file a tick makes.
struct SiblingReading {
  std::optional<Followable> followable;
  std::optional<danmu::ForeignBridgeFile> foreign;
};

// The foreign reading is tried only when the file gave no usable sibling. A usable file whose
// sibling is no longer running leaves both members empty.
SiblingReading read_sibling(const AppState& state) {
  SiblingReading out;
  auto file = read_sibling_bridge_file(state);
  if (!file) {
    out.foreign = danmu::read_foreign_bridge_file(*state.bridge_file, state.timings.bridge_max_age);
  } else if (auto running = keep_if_sibling_running(std::move(file))) {
    out.followable = Followable{.capture = running->capture,
                                .key = danmu::room_key_of_capture(running->capture),
                                .session = str_or(running->capture, "session")};
  }
  return out;
}

std::string session_platform(const Json& capture) {
  std::string p = str_or(capture, "platform");
  return p == "bilibili" ? "bili" : p;
}

// A missing, zero or negative start falls back to now. The capture's own time is preferred because
// the stored row is found by platform and start: following the same capture again then continues
// its row.
double capture_start(const Json& capture, double now) {
  auto started = get_f64(capture, "started_at");
  return started && *started > 0 ? *started : now;
}

// Members that are absent compare unequal here, so a capture that reports neither counts as
// healthy.
bool capture_broken(const Json& capture) {
  return get_bool(capture, "parse_broken") == true || get_bool(capture, "channel_alive") == false;
}

// An end reason or a room mismatch counts at once. Room and running flag are judged only after the
// welcome, and a capture without a room key is not taken for a change of room.
bool capture_ended(const danmu::BridgeStatus& snap, const LiveController& c) {
  if (snap.end_reason || snap.room_mismatch) return true;
  if (!snap.welcomed) return false;
  auto key = danmu::room_key_of_capture(snap.capture);
  if (key && *key != c.yqt_room_key) return true;
  return get_bool(snap.capture, "running") == false;
}

// The overlap follow ended without the own capture being closed: its held items count again, and the next
// overlap follow waits, so that a bridge that never delivers does not keep the own items on hold.
void abandon_overlap_follow(const AppState& state, LiveController& c, double now) {
  c.close_own_on_welcome = false;
  c.follow_since.reset();
  give_back_held_own_items(c);
  // The maximum keeps a longer back-off that is already running.
  c.fatal_until = std::max(c.fatal_until, now + state.timings.fatal_backoff);
}

// What a tick hands to the part after the lock.
struct Leftovers {
  // Ownership moves here under the lock, so the controller stops using the object before it is
  // ended.
  std::unique_ptr<danmu::CaptureControl> own;
  std::unique_ptr<danmu::BridgeHandle> bridge;
  std::optional<uint64_t> close_generation;
};

void version_notice(const AppState&, LiveController& c, const WatchSettings& s, const SiblingReading& r) {
  if (!r.foreign || c.version_notice_shown || s.mode == "off") return;
  auto key = danmu::room_key_of_capture(r.foreign->capture);
  if (!key || key->empty()) return;
  if (!s.is_saved(*key) && *key != c.room_key && *key != "shipinhao") return;
  if (get_bool(r.foreign->capture, "running") != true) return;
  // Set before posting, so that the following ticks do not repeat the notice.
  c.version_notice_shown = true;
  if (r.foreign->version < danmu::kBridgeProtocol) {
    push_notice(c, "云雀台版本太老，和青梧没法共用弹幕，先自己收（把云雀台更新到 2.11.5 以上，两边能共用一个浏览器）");
  } else {
    push_notice(c, "青梧版本太老，和云雀台没法共用弹幕，先自己收（更新青梧后两边能共用一个浏览器）");
  }
}

// Step 6: a bridge client is held. Fails only when the own capture cannot start after a fatal failure.
Status supervise_bridge(const AppState& state, LiveController& c, double now, Leftovers& out) {
  // One snapshot serves the whole step, so the branches below cannot see different states of the
  // bridge.
  const danmu::BridgeStatus snap = danmu::snapshot_bridge_status(c.bridge_client->status);
  if (snap.error) {
    out.bridge = std::move(c.bridge_client);
    c.fatal_until = now + state.timings.fatal_backoff;
    push_notice(c, *snap.error + "：先自己收（更新云雀台后两边能共用一个浏览器）");
    // An own capture is started only when a session would otherwise be left without a source.
    if (c.recorder && !c.own_capture) {
      if (auto started = start_own_capture(state, c, c.yqt_room_url, c.platform); !started) return started;
    } else {
      // Read before it is cleared: only an overlap follow has put own items on hold that must be
      // given back.
      const bool overlap = c.close_own_on_welcome;
      c.close_own_on_welcome = false;
      if (c.own_capture) {
        // While follow_since is set, recorder_step keeps own items from that time on out of the
        // session.
        c.follow_since.reset();
        if (overlap) give_back_held_own_items(c);
      }
    }
    return {};
  }
  if (snap.gave_up) {
    out.bridge = std::move(c.bridge_client);
    const bool overlap = c.close_own_on_welcome;
    c.close_own_on_welcome = false;
    if (c.own_capture) {
      c.follow_since.reset();
      if (overlap) give_back_held_own_items(c);
    } else if (c.recorder) {
      if (auto started = start_own_capture(state, c, c.yqt_room_url, c.platform)) {
        push_notice(c, "云雀台关了，青梧接着记");
      } else {
        // Unlike after a fatal error, a failed start is only told to the user and the tick still
        // succeeds.
        push_notice(c, "云雀台关了，青梧想接着收但没起来：" + started.error());
      }
    }
    // A port that never welcomes us is not tried again on the next tick.
    if (!snap.welcomed) c.fatal_until = std::max(c.fatal_until, now + state.timings.fatal_backoff);
    return {};
  }
  if (capture_ended(snap, c)) {
    out.bridge = std::move(c.bridge_client);
    if (c.close_own_on_welcome) {
      // The own capture is still running at this point and simply carries on, so no wait is
      // started.
      abandon_overlap_follow(state, c, now);
      return {};
    }
    out.own = std::move(c.own_capture);
    // look_for_sibling compares against this id, so the ended capture is not taken for a restart
    // while the file still lists it.
    c.ended_yqt_session = snap.session.empty() ? str_or(snap.capture, "session") : snap.session;
    c.wait_until = now + state.timings.restart_wait;
    push_notice(c, "云雀台停了。几分钟内它重新开始就接着记；还在播的话，点「青梧接着收」");
    return {};
  }
  // Until the welcome the own capture is the working source; the return keeps the health checks
  // below from judging a bridge that has not begun to deliver.
  if (c.close_own_on_welcome) {
    if (snap.welcomed) {
      out.own = std::move(c.own_capture);
      c.close_own_on_welcome = false;
      // The bridge delivers the room from the follow on; what the own capture held since then is its double.
      c.held_own.clear();
      push_notice(c, "云雀台也在收这个直播间，已改用它的，少开一个浏览器");
    }
    return {};
  }
  if (capture_broken(snap.capture)) {
    c.healthy_since.reset();
    // Set by the first broken tick only. One healthy tick clears it, so the backup starts after an
    // unbroken run of bad ticks; with a grace of 60 seconds, trouble seen from second 100 starts
    // it at 160 at the earliest.
    if (!c.broken_since) c.broken_since = now;
    if (now - *c.broken_since >= state.timings.broken_grace && !c.own_capture && !c.own_backup_blocked) {
      // A failed start posts nothing, and broken_since stays, so the next broken tick tries again.
      if (start_own_capture(state, c, c.yqt_room_url, c.platform)) {
        push_notice(c, "云雀台这会儿收不到弹幕，青梧先自己顶上");
      }
    }
  } else {
    c.broken_since.reset();
    // A healthy tick lifts the block, so a later breakdown may start a backup again.
    c.own_backup_blocked = false;
    if (c.own_capture) {
      // Counts only while a backup runs; a broken tick resets it, so a flickering bridge does not
      // open and close the backup in turn.
      if (!c.healthy_since) c.healthy_since = now;
      if (now - *c.healthy_since >= state.timings.healthy_grace) {
        out.own = std::move(c.own_capture);
        c.healthy_since.reset();
        push_notice(c, "云雀台恢复了，青梧关掉了自己那一路");
        return {};
      }
    }
  }
  if (c.own_capture) {
    const danmu::CaptureStatus own = c.own_capture->status();
    if (!own.last_error.empty() || !own.running) {
      out.own = std::move(c.own_capture);
      // Keeps the next broken tick from starting the refused backup again.
      c.own_backup_blocked = true;
      push_notice(c, "青梧自己那一路被平台挡了，以云雀台为准");
    }
  }
  return {};
}

// Step 7: no bridge client is held.
void look_for_sibling(const AppState& state, LiveController& c, double now, const WatchSettings& s,
                      const SiblingReading& r, Leftovers& out) {
  const Followable* f = r.followable ? &*r.followable : nullptr;
  if (c.wait_until) {
    // Only a new capture session in the same room resumes the recording. This is tested before the
    // deadline, so a return seen in the very tick the wait runs out still counts.
    if (f && f->key && !f->key->empty() && *f->key == c.yqt_room_key && f->session != c.last_yqt_session &&
        f->session != c.ended_yqt_session) {
      start_bridge_client(state, c, false, f->capture);
      push_notice(c, "云雀台又开始收了，这一场接着记");
    } else if (now >= *c.wait_until) {
      c.wait_until.reset();
      // The ended session is over for us: it is not followed again while the file still shows it running.
      c.last_yqt_session = c.ended_yqt_session;
      out.close_generation = open_session_generation(c);
    }
    return;
  }
  if (c.recorder) {
    // Any mode but "off" allows this overlap while a session is open; opening a session by itself,
    // further down, needs "auto".
    if (c.own_capture && s.mode != "off" && now >= c.fatal_until && !c.room_key.empty() && f && f->key &&
        *f->key == c.room_key && f->session != c.last_yqt_session) {
      start_bridge_client(state, c, true, f->capture);
      // Own items stamped from here on are held by recorder_step until the welcome drops them or a
      // failure gives them back.
      c.follow_since = now;
      c.close_own_on_welcome = true;
    }
    return;
  }
  if (s.mode != "auto" || now < c.fatal_until || !f || !f->key) return;
  if (f->session == c.last_yqt_session) return;
  const std::string& key = *f->key;
  if (s.is_saved(key) || key == "shipinhao") {
    begin_session(c, session_platform(f->capture), capture_start(f->capture, now));
    start_bridge_client(state, c, false, f->capture);
    c.room_key = key;
    c.room_input = c.yqt_room_url;
    c.platform = session_platform(f->capture);
    push_notice(c, std::string(kAutoFollowNotice));
    return;
  }
  // A room enters asked_rooms only when its question is really put, so one that meets another
  // pending question gets its turn later.
  if (!s.refused(key) && !c.asked_rooms.contains(key) && !c.pending_ask) {
    c.asked_rooms.insert(key);
    c.pending_ask =
        make_own_room_ask(key, session_platform(f->capture), member_or_null(f->capture, "room_url"), !s.saved_keys.empty());
  }
}

// Step 8: a question about a room 云雀台 no longer shares goes away.
void clean_up_question(LiveController& c, const SiblingReading& r) {
  // Questions of another kind are left alone. A reading without a followable capture also counts
  // as no longer shared.
  if (!c.pending_ask || str_or(*c.pending_ask, "kind") != "is_own_room") return;
  const std::string* key = get_str(*c.pending_ask, "room_key");
  if (key == nullptr) return;
  const bool still_shared = r.followable && r.followable->key && *r.followable->key == *key;
  if (!still_shared) c.pending_ask.reset();
}

Status hand_over_tick(AppState& state) {
  if (!state.bridge_file) return {};
  WatchSettings settings;
  {
    auto db = lock_db(state);
    if (!db) return fail(db.error());
    settings = read_watch_settings(db->get());
  }
  const SiblingReading reading = read_sibling(state);

  Leftovers out;
  {
    auto live = lock_live(state);
    if (!live) return fail(live.error());
    LiveController& c = **live;
    const double now = now_unix_secs();
    version_notice(state, c, settings, reading);
    if (c.bridge_client) {
      if (auto supervised = supervise_bridge(state, c, now, out); !supervised) {
        // Released by hand because the return happens inside the lock's scope, and ending the
        // leftovers must not wait under it.
        live->release();
        stop_own_capture_later(std::move(out.own));
        danmu::drop_bridge_handle_slot(std::move(out.bridge));
        return supervised;
      }
    } else {
      look_for_sibling(state, c, now, settings, reading, out);
    }
    clean_up_question(c, reading);
  }

  stop_own_capture_later(std::move(out.own));
  danmu::drop_bridge_handle(std::move(out.bridge));
  if (out.close_generation) {
    // The generation guards against a session begun since the lock was released: if 3 was handed
    // out and 4 is open by now, the step records items but does not close 4.
    if (auto closed = close_session(state, *out.close_generation); !closed) return closed;
    if (auto live = lock_live(state)) push_notice(**live, "这一场记好了");
  }
  return {};
}

}  // namespace

Status live_watch_tick(AppState& state) {
  Status done = hand_over_tick(state);
  // Kept for the live panel; a broken live-control lock has nowhere to keep it.
  if (auto live = lock_live(state)) (*live)->tick_error = done ? std::string() : done.error();
  return done;
}

void live_watch_loop(AppState& state, const std::function<bool()>& keep_going) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (!keep_going()) return;
    (void)live_watch_tick(state);
    bool open = false;
    {
      // The scope ends before record_session_tick, which takes this lock itself.
      auto live = lock_live(state);
      if (!live) continue;
      // A recorder in `closing` is a session whose last write failed; it needs further steps even
      // with no session open.
      open = (*live)->recorder != nullptr || (*live)->closing != nullptr;
    }
    if (open) (void)record_session_tick(state);
  }
}

void run_live_watch_thread(std::shared_ptr<AppState> state) {
  // The shared pointer held by this call keeps the state alive for the references used in the
  // loop.
  live_watch_loop(*state, [] { return true; });
}

}  // namespace qw::app
