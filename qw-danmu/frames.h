// Frame processing: the capture session's side that turns the DevTools events of the capture browser into
// items for the sink. It follows the page's WebSocket connections and HTTP responses, picks the frames and
// bodies the platform wants, counts every frame, lets the platform decode it, keeps the per-kind counters
// and the decode-failure warning of the status, drops likes and runs the gift accounting, which hands the
// sink a MoneyItem for the newly given items before the gift event itself.
//
// Thread-safety: a CaptureSession belongs to the capture thread alone. The status mutex is taken once per
// frame and once per event, and is never held while the platform decodes or the sink runs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "qw-core/json.h"
#include "qw-core/result.h"
#include "qw-danmu/capture.h"
#include "qw-danmu/platform.h"

namespace qw::danmu {

// The message ids this capture has delivered, at most `limit`, oldest dropped first.
struct SeenIds {
  static constexpr size_t limit = 5000;
  std::unordered_set<uint64_t> set;
  std::deque<uint64_t> order;
};

// True when `id` was seen before; otherwise remembers it. Id 0 is never remembered and answers false.
bool remember_message_id(SeenIds& seen, uint64_t id);

// The running totals of gift streaks, by the events' own times.
class GiftAccounts {
 public:
  // The MoneyItem of the items in a gift event that were not counted before, or nothing when none are new
  // (or the nick is empty).
  std::optional<MoneyItem> account(const CaptureEvent& gift);

 private:
  struct Streak {
    int64_t total = 0;
    double ts = 0;
  };
  // Streaks the platform names: (nick, gift, combo key).
  std::map<std::tuple<std::string, std::string, std::string>, Streak> combos_;
  // Streaks guessed from nick and gift within 12 s.
  std::map<std::pair<std::string, std::string>, Streak> gifts_;
};

// Sends one DevTools command without waiting for its reply: the command id, or the error text.
using CdpSendFn = std::function<Result<uint64_t>(std::string_view method, Json params)>;

// A response body asked for with Network.getResponseBody, waiting for its reply.
struct PendingBody {
  std::string url;
  bool special = false;  // goes to on_special_response instead of the decoder
};

// The capture thread's working state for frames.
struct CaptureSession {
  CaptureSession(std::unique_ptr<Platform> platform, std::shared_ptr<SharedCaptureStatus> status, EventSink sink)
      : platform(std::move(platform)), status(std::move(status)), sink(std::move(sink)) {}

  std::unique_ptr<Platform> platform;
  std::shared_ptr<SharedCaptureStatus> status;
  EventSink sink;
  std::unordered_map<std::string, std::string> sockets;  // DevTools request id -> socket address
  // Wanted responses still loading: DevTools request id -> the body. A body is asked for once its loading
  // has finished; asked for earlier, a large one is not there yet and would be lost.
  std::unordered_map<std::string, PendingBody> loading_bodies;
  std::unordered_map<uint64_t, PendingBody> pending_bodies;  // command id -> the body it asks for
  uint32_t failures_in_a_row = 0;
  SeenIds seen;
  GiftAccounts gifts;
};

// The warning shown after 30 decode failures in a row, and how it is recognised.
inline constexpr size_t decode_failures_before_warning = 30;
inline constexpr std::string_view decode_warning_start = "连续解析失败";

// Handles one DevTools event (a message with a `method`): records sockets, decodes the frames the platform
// wants and, once their loading has finished, asks for the bodies of the responses it wants (remembered in
// pending_bodies). Everything unexpected is dropped without a trace.
void dispatch_cdp_event(CaptureSession& session, const CdpSendFn& send, const Json& message);

// Counts, decodes and forwards one frame or body.
void process_capture_frame(CaptureSession& session, ByteView bytes);

}  // namespace qw::danmu
