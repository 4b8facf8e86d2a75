// The live panel's methods. None of them holds the live-control lock while it stops a capture browser, joins
// a bridge thread, reads the discovery file, writes the settings or builds another method's reply; the
// database lock is never taken with the live-control lock held.
#include "qw-app/live/live_methods.h"

#include <cmath>

#include "qw-app/methods/dispatch.h"
#include "qw-app/live/controller.h"
#include "qw-app/live/live_view.h"
#include "qw-app/live/live_watch.h"
#include "qw-app/live/recorder.h"
#include "qw-app/live/rooms.h"
#include "qw-app/methods/settings.h"
#include "qw-core/clock.h"
#include "qw-core/num.h"
#include "qw-core/text.h"
#include "qw-danmu/bridge.h"
#include "qw-danmu/bridge_client.h"
#include "qw-danmu/platform.h"
#include "qw-danmu/rules_store.h"

namespace qw::app {

namespace {

// The notices whose id is an unsigned integer greater than `after`, oldest first.
Json collect_new_notices(const std::deque<Json>& notices, uint64_t after) {
  // The comparison is strict, so a caller passes the last id it has seen: with ids 4, 5 and 6 kept
  // and `after` 5, only 6 is returned. Notices already pushed out by the limit are not made up
  // for.
  Json out = Json::array();
  for (const Json& n : notices) {
    const Json* id = member(n, "id");
    if (id != nullptr && id->is_number_unsigned() && id->get<uint64_t>() > after) out.push_back(n);
  }
  return out;
}

// The platform id of the platform found for a room input, or "".
std::string take_platform_id(std::unique_ptr<danmu::Platform> platform) {
  return platform ? std::string(platform->platform_id()) : std::string();
}

bool same_optional_text(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

Json ask_or_null(const LiveController& c) { return c.pending_ask ? *c.pending_ask : Json(); }

// A failure to lock the database comes back through `error`, with a null value as the result. The
// lock ends with this function, so callers can take the live-control lock afterwards without
// holding both. Without a danmu section the result is an empty object, and the callers' defaults
// apply.
Json danmu_settings(AppState& state, Status& error) {
  auto db = lock_db(state);
  if (!db) {
    error = fail(db.error());
    return Json();
  }
  Json settings = load_settings(db->get());
  const Json* danmu = get_object(settings, "danmu");
  return danmu ? *danmu : Json::object();
}

CallResult peek(AppState& state, const Json& args) {
  // The tick comes before the lock, so the reply already shows what it changed, such as a new
  // notice or question.
  if (auto ticked = live_watch_tick(state); !ticked) return fail(ticked.error());
  uint64_t after = 0;
  // A missing, negative or non-numeric `after` leaves 0, which returns all the notices still kept.
  if (const Json* a = member(args, "after"); a != nullptr && a->is_number_unsigned()) after = a->get<uint64_t>();
  auto live = lock_live(state);
  if (!live) return fail(live.error());
  LiveController& c = **live;
  // The notices and the last id are read under one hold of the lock, so no notice can fall between
  // them and be skipped by the next poll.
  return Json::object({{"running", c.recorder != nullptr},
                       {"source", capture_source_name(c)},
                       {"ask", ask_or_null(c)},
                       {"notices", collect_new_notices(c.notices, after)},
                       {"last_notice", c.notice_seq}});
}

CallResult window_command(AppState& state, danmu::WindowCommand command) {
  auto live = lock_live(state);
  if (!live) return fail(live.error());
  // Without an own capture there is no window to command, and the call still answers ok.
  if ((*live)->own_capture) (*live)->own_capture->send_window_command(command);
  return Json::object({{"ok", true}});
}

// Works in three steps: under the lock it takes both source handles out of the controller and
// notes which session is open, then it stops the sources without the lock, and last it closes that
// session. Closing comes after the sources have been stopped.
CallResult stop(AppState& state) {
  std::unique_ptr<danmu::CaptureControl> own;
  std::unique_ptr<danmu::BridgeHandle> bridge;
  std::optional<uint64_t> generation;
  {
    auto live = lock_live(state);
    if (!live) return fail(live.error());
    LiveController& c = **live;
    if (c.bridge_client) {
      // Read while the handle is still in the controller, because the move below empties the slot.
      c.last_yqt_session = danmu::snapshot_bridge_status(c.bridge_client->status).session;
    } else if (c.wait_until) {
      // Stopped while waiting for 云雀台 to come back: the session that ended is not followed again.
      c.last_yqt_session = c.ended_yqt_session;
    }
    c.wait_until.reset();
    c.close_own_on_welcome = false;
    own = std::move(c.own_capture);
    bridge = std::move(c.bridge_client);
    // Only this session is closed below, not one a start begins in the meantime.
    generation = open_session_generation(c);
  }
  if (own) (void)danmu::stop_capture(std::move(own));
  danmu::drop_bridge_handle(std::move(bridge));
  // Empty when no session was open; stopping then succeeds with nothing to close.
  if (generation) {
    if (auto closed = close_session(state, *generation); !closed) return fail(closed.error());
  }
  return Json::object({{"running", false}});
}

CallResult rooms(AppState& state) {
  Status error;
  Json danmu = danmu_settings(state, error);
  // A Status tests true on success, so despite the variable's name `!error` is the failure branch.
  if (!error) return fail(error.error());
  return Json::object({{"rooms", Json(saved_rooms(danmu))}});
}

// The reply as the text the page receives. The came list of a big room runs to thousands of entries, so it
// is carried as the texts kept of its entries rather than copied and written out at every poll.
Result<std::string> status_text(AppState& state) {
  // The hand-over tick runs first and the recorder step second, both before the lock is taken, so
  // the reply is built from the state they leave behind.
  if (auto ticked = live_watch_tick(state); !ticked) return fail(ticked.error());
  if (auto recorded = record_session_tick(state); !recorded) return fail(recorded.error());
  const bool rules = danmu::rules_loaded();
  auto live = lock_live(state);
  if (!live) return fail(live.error());
  LiveController& c = **live;
  auto summary = session_summary_json(c.recorder.get());
  Json head = Json::object({{"status", capture_status_json(c)},
                            {"feed", newest_feed_items(c.feed, kStatusFeed)},
                            {"session", summary ? *summary : Json()},
                            {"money", finite_or_null(round_cents(c.money_total))}});
  // The reply is put together as text: a head ending in `"money":12.5}` loses its brace, then the
  // came array, rules and ask are appended and the tail closes the object. The head must keep at
  // least one member, because the next piece starts with a comma.
  std::string text = to_text(head);
  text.pop_back();  // the closing brace: the members after it follow
  const std::string tail = ",\"rules\":" + to_text(Json(rules)) + ",\"ask\":" + to_text(ask_or_null(c)) + "}";
  // The 10 extra bytes are the 9 of the opening came text and its closing bracket, so the appends
  // below need no further allocation.
  text.reserve(text.size() + c.came_text.size() + tail.size() + 10);
  // The came entries' texts as they were written when each one came.
  text += ",\"came\":[";
  // Copied while the live-control lock is held, since a recorder step may append to this text. The
  // entries are already joined by commas, and an empty list gives `[]`.
  text += c.came_text;
  text += ']';
  text += tail;
  return text;
}

// Parses the finished text back into a value, for callers that need one. The text dispatcher goes
// to status_text directly and saves this round trip.
CallResult status(AppState& state) {
  auto text = status_text(state);
  if (!text) return fail(text.error());
  return parse_json(*text);
}

// Decides first, without the live-control lock, whether to follow the running capture of the
// discovery file or to open an own one. It then takes the old sources out under the lock, stops
// them with the lock released, and takes the lock again to begin the new session. Other calls can
// run between the two holds, so nothing read in the first is reused in the second.
CallResult start(AppState& state, const Json& args) {
  Status error;
  const Json danmu = danmu_settings(state, error);
  if (!error) return fail(error.error());
  const std::string* url_arg = get_str(args, "url");
  // A blank url counts as not given and falls back to the saved room.
  const std::string input =
      url_arg != nullptr && !trim_ws(*url_arg).empty() ? *url_arg : str_or(danmu, "room");
  const std::string hint = str_or(danmu, "platform", "douyin");
  const std::string mode = str_or(danmu, "yqt_mode", "auto");
  if (trim_ws(input).empty()) return fail("先在设置里填你的直播间地址");

  const std::string use = str_or(args, "use");
  const bool remember = get_bool(args, "remember") == true;
  // The choice is stored only for the two values that name a source; `remember` with another value
  // of `use` stores nothing.
  if (remember && (use == "yqt" || use == "own")) {
    if (auto stored = store_yqt_choice(state, use); !stored) return fail(stored.error());
  }

  std::optional<Json> follow;  // the capture of 云雀台 to follow
  auto file = keep_if_sibling_running(read_sibling_bridge_file(state));
  // Following is ruled out by the setting `off` or by an explicit `own` for this call; an explicit
  // `yqt` does not override `off`.
  if (file && mode != "off" && use != "own") {
    const std::string detected = take_platform_id(danmu::detect_platform(input, hint));
    // The detected platform names the room; the hint only when nothing was detected.
    const auto wanted = danmu::room_key_of(detected.empty() ? hint : detected, input);
    std::string capture_platform = str_or(file->capture, "platform");
    // The capture's name for the platform is mapped to the id used here before the two are
    // compared; left as it is, the same room would not match.
    if (capture_platform == "bilibili") capture_platform = "bili";
    // Two empty keys compare equal, so `wanted` must be present first; otherwise two rooms without
    // a usable key would count as the same one.
    if (detected == capture_platform && wanted &&
        same_optional_text(wanted, danmu::room_key_of_capture(file->capture))) {
      // The question is returned before any source is touched, so a running session goes on while
      // the user decides. The next call carries the answer in `use` and passes this test.
      if (mode == "ask" && use.empty() && !remember) {
        return Json::object({{"ask", Json::object({{"kind", "use_yqt"},
                                                   {"platform", capture_platform},
                                                   {"room_url", member_or_null(file->capture, "room_url")},
                                                   {"logged_in", member_or_null(file->capture, "logged_in")}})}});
      }
      follow = file->capture;
    }
  }

  std::unique_ptr<danmu::CaptureControl> own;
  std::unique_ptr<danmu::BridgeHandle> bridge;
  {
    auto live = lock_live(state);
    if (!live) return fail(live.error());
    LiveController& c = **live;
    own = std::move(c.own_capture);
    bridge = std::move(c.bridge_client);
    // No stale item of the old sources reaches the new session.
    clear_capture_items(c.held_own);
    // Each queue's lock is taken inside the live-control lock, which is the order used everywhere.
    // Going through take_queued_items also sets the byte sum back to 0.
    for (const ItemQueue& queue : {c.own_queue, c.bridge_queue}) {
      std::lock_guard lock(queue->mu);
      std::vector<danmu::CaptureItem> stale = take_queued_items(*queue);
      clear_capture_items(stale);
    }
  }
  if (own) (void)danmu::stop_capture(std::move(own));
  danmu::drop_bridge_handle(std::move(bridge));

  {
    auto live = lock_live(state);
    if (!live) return fail(live.error());
    LiveController& c = **live;
    c.pending_ask.reset();
    if (!follow) {
      // The capture starts before begin_session, so a failed start returns without opening a new
      // session.
      if (auto started = start_own_capture(state, c, input, hint); !started) return fail(started.error());
      // The session uses the platform the started capture reports, which may still be unknown and
      // is then an empty text; the hint is kept separately in the controller.
      const std::string platform = own_capture_platform(c).value_or(std::string());
      begin_session(c, platform, now_unix_secs());
      c.room_key = danmu::room_key_of(platform, input).value_or(std::string());
      c.room_input = input;
      c.platform = hint;
    } else {
      std::string platform = str_or(*follow, "platform");
      if (platform == "bilibili") platform = "bili";
      auto started_at = get_f64(*follow, "started_at");
      // The session starts when the followed capture did, if that time is known: a missing, zero
      // or negative started_at gives the present time instead.
      begin_session(c, platform, started_at && *started_at > 0 ? *started_at : now_unix_secs());
      start_bridge_client(state, c, false, *follow);
      // Must come after start_bridge_client, which sets both yqt fields from the followed capture;
      // read earlier, they would still name the previous room.
      c.room_key = c.yqt_room_key;
      c.room_input = c.yqt_room_url;
      c.platform = platform;
      push_notice(c, "云雀台正在收这个直播间，青梧直接用它的，不再另开浏览器");
    }
  }
  (void)remember_room(state, input, hint);
  // Called after the lock's block has ended, because building the status takes that lock itself.
  return status(state);
}

CallResult answer(AppState& state, const Json& args) {
  std::optional<Json> ask;
  {
    auto live = lock_live(state);
    if (!live) return fail(live.error());
    // Taking the question out under the lock means it is answered once: a second answer finds
    // nothing and returns ok without storing anything.
    ask = std::exchange((*live)->pending_ask, std::nullopt);
  }
  if (!ask) return Json::object({{"ok", true}});
  // Anything but a true `yes`, a missing one included, counts as a refusal. It is stored by room
  // key, so a question without a key stores nothing.
  if (get_bool(args, "yes") == true) {
    if (auto saved = remember_room(state, str_or(*ask, "room_url"), str_or(*ask, "platform")); !saved) {
      return fail(saved.error());
    }
  } else if (const std::string* key = get_str(*ask, "room_key"); key != nullptr && !key->empty()) {
    if (auto refused = add_not_mine_room(state, *key); !refused) return fail(refused.error());
  }
  // Runs after the answer has been stored, so the tick can already act on it.
  if (auto ticked = live_watch_tick(state); !ticked) return fail(ticked.error());
  return Json::object({{"ok", true}});
}

CallResult takeover(AppState& state) {
  {
    auto live = lock_live(state);
    if (!live) return fail(live.error());
    LiveController& c = **live;
    // Does something only when a session is open without an own capture; in other cases the call
    // just returns the status. begin_session is not called, so the open session and its totals
    // carry on with the new source.
    if (c.recorder && !c.own_capture) {
      // The room of the open session is preferred, with the last followed room's address as the
      // fallback.
      const std::string input = c.room_input.empty() ? c.yqt_room_url : c.room_input;
      c.wait_until.reset();
      if (auto started = start_own_capture(state, c, input, c.platform); !started) return fail(started.error());
      push_notice(c, "青梧自己接着收了，这一场接着记");
    }
  }
  return status(state);
}

CallResult room_forget(AppState& state, const Json& args) {
  if (auto forgotten = forget_room(state, str_or(args, "url")); !forgotten) return fail(forgotten.error());
  return rooms(state);
}

}  // namespace

Result<std::string> dispatch_danmu_call_text(const std::shared_ptr<AppState>& shared, std::string_view name,
                                             const Json& args) {
  // The status reply already exists as text and is passed on as it is; other replies are built as
  // values and written out below.
  if (name == "danmu.status") return status_text(*shared);
  auto reply = dispatch_danmu_call(shared, name, args);
  if (!reply) return fail(reply.error());
  return to_text(*reply);
}

CallResult dispatch_danmu_call(const std::shared_ptr<AppState>& shared, std::string_view name, const Json& args) {
  AppState& state = *shared;
  if (name == "danmu.peek") return peek(state, args);
  if (name == "danmu.show") return window_command(state, danmu::WindowCommand::show);
  if (name == "danmu.hide") return window_command(state, danmu::WindowCommand::hide);
  if (name == "danmu.stop") return stop(state);
  if (name == "danmu.rooms") return rooms(state);
  if (name == "danmu.start") return start(state, args);
  if (name == "danmu.status") return status(state);
  if (name == "danmu.answer") return answer(state, args);
  if (name == "danmu.takeover") return takeover(state);
  if (name == "danmu.room_forget") return room_forget(state, args);
  return fail(unknown_method_text(name));
}

}  // namespace qw::app
