/*
 * Turns the state of the LiveController into the JSON that the live panel and the live report
 * show. capture_status_json picks one source, fills the object from it, then lays errors, the
 * source name and the masked-room flag over it. The figures are read from a snapshot of the bridge
 * or from the own capture's status, not computed here. The two smaller functions work from what
 * they are passed, the recorder or the feed, and the summary also reads the clock.
 */
#include "qw-app/live/live_view.h"

#include <cmath>

#include "qw-core/clock.h"
#include "qw-danmu/bridge_client.h"

namespace qw::app {

namespace {

// The counters come from the snapshot itself; room, login and online figures come from the capture
// object inside it, where a missing member becomes null. "bilibili" is shortened to "bili" as the
// hand-over tick does when it opens a session, so that status and session name the platform alike.
Json bridge_status_json(const LiveController& controller) {
  danmu::BridgeStatus snap = danmu::snapshot_bridge_status(controller.bridge_client->status);
  const Json& capture = snap.capture;
  std::string platform = str_or(capture, "platform");
  if (platform == "bilibili") platform = "bili";
  return Json::object({{"running", true},
                       {"platform", platform},
                       {"url", member_or_null(capture, "room_url")},
                       {"logged_in", member_or_null(capture, "logged_in")},
                       {"visible", false},
                       {"last_error", str_or(capture, "last_error")},
                       {"chat", snap.chat},
                       {"member", snap.member},
                       {"gift", snap.money},
                       {"online", member_or_null(capture, "online")},
                       {"started_at", member_or_null(capture, "started_at")},
                       {"truncated", snap.backlog_truncated}});
}

// An unknown login state is written as null, which keeps it apart from false.
Json own_status_json(danmu::CaptureControl& capture) {
  danmu::CaptureStatus st = capture.status();
  return Json::object({{"running", st.running},
                       {"platform", st.platform},
                       {"url", st.url},
                       {"logged_in", st.logged_in ? Json(*st.logged_in) : Json()},
                       {"visible", st.visible},
                       {"last_error", st.last_error},
                       {"packets", st.packets},
                       {"chat", st.chat},
                       {"member", st.member},
                       {"gift", st.gift},
                       {"like", st.like},
                       {"parse_fail", st.parse_fail},
                       {"online", st.online},
                       {"started_at", finite_or_null(st.started_at)},
                       {"last_packet_at", finite_or_null(st.last_packet_at)}});
}

}  // namespace

Json capture_status_json(LiveController& controller) {
  const SessionRecorder* session = controller.recorder.get();
  Json status;
  // The order decides: a bridge client wins even while an own backup capture runs beside it.
  if (controller.bridge_client) {
    status = bridge_status_json(controller);
  } else if (controller.own_capture) {
    status = own_status_json(*controller.own_capture);
  } else if (session) {
    status = Json::object({{"running", true}, {"platform", session->platform}});
  } else {
    status = Json::object({{"running", false}});
  }
  // A failed recorder step or hand-over tick is what the user must hear of first: the session is not
  // being written.
  if (!controller.step_error.empty()) {
    // Replaces the source's own last_error, or adds the member where the branch above wrote none.
    status["last_error"] = controller.step_error;
  } else if (!controller.tick_error.empty()) {
    status["last_error"] = controller.tick_error;
  }
  std::string source = capture_source_name(controller);
  status["source"] = source;
  if (source == "waiting") {
    status["waiting_until"] = controller.wait_until ? finite_or_null(*controller.wait_until) : Json();
  }
  // With 20 nicks seen, 11 masked give 9 < 11, so true; 10 masked give 10 < 10, so false.
  if (session) {
    // More than half of at least 20 nicks masked; masked_nicks never exceeds nicks_seen.
    status["masked_room"] =
        session->nicks_seen > 19 && session->nicks_seen - session->masked_nicks < session->masked_nicks;
  }
  return status;
}

std::optional<Json> session_summary_json(const SessionRecorder* recorder) {
  if (!recorder) return std::nullopt;
  // Half a minute rounds up: 90 seconds give 2, 89 seconds give 1.
  return Json::object({{"start", finite_or_null(recorder->start)},
                       {"minutes", finite_or_null(std::round((now_unix_secs() - recorder->start) / 60))},
                       {"givers", recorder->givers.size()},
                       {"chatters", recorder->chatters.size()}});
}

Json newest_feed_items(const std::deque<Json>& feed, size_t limit) {
  Json out = Json::array();
  // The newest line is at the back of the deque, hence the reverse walk; last_feed_items returns
  // its lines oldest first instead.
  for (auto it = feed.rbegin(); it != feed.rend() && out.size() < limit; ++it) out.push_back(*it);
  return out;
}

}  // namespace qw::app
