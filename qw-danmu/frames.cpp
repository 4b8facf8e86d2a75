// Frame processing and gift accounting.
#include "qw-danmu/frames.h"

#include <algorithm>

#include "qw-core/base64.h"
#include "qw-core/clock.h"
#include "qw-core/num.h"

namespace qw::danmu {

bool remember_message_id(SeenIds& seen, uint64_t id) {
  if (id == 0) return false;
  if (!seen.set.insert(id).second) return true;
  seen.order.push_back(id);
  if (seen.order.size() > SeenIds::limit) {
    seen.set.erase(seen.order.front());
    seen.order.pop_front();
  }
  return false;
}

namespace {
template <class Map>
void prune_older_than(Map& map, double cutoff) {
  std::erase_if(map, [&](const auto& entry) { return entry.second.ts < cutoff; });
}
}  // namespace

std::optional<MoneyItem> GiftAccounts::account(const CaptureEvent& e) {
  if (e.nick.empty()) return std::nullopt;
  const int64_t n = e.count >= 2 ? e.count : 1;
  int64_t fresh = 0;
  // Totals come from the wire and may be garbled near the ends of the range, so all sums saturate.
  if (!e.combo_key.empty()) {
    Streak& s = combos_[{e.nick, e.gift, e.combo_key}];
    const int64_t last = s.total;
    const int64_t t = e.combo_total ? *e.combo_total : sat_add(last, n);
    fresh = sat_sub(t, last);
    s = Streak{std::max(last, t), e.ts};
    if (combos_.size() > 500) prune_older_than(combos_, e.ts - 600);
  } else {
    auto key = std::pair{e.nick, e.gift};
    auto it = gifts_.find(key);
    int64_t t = 0;
    if (it != gifts_.end() && e.ts - it->second.ts >= 0 && e.ts - it->second.ts <= 12 &&
        (!e.combo_total || *e.combo_total >= it->second.total)) {
      t = e.combo_total ? *e.combo_total : sat_add(it->second.total, n);
      fresh = sat_sub(t, it->second.total);
    } else {
      t = e.combo_total ? *e.combo_total : n;
      fresh = t;
    }
    gifts_[key] = Streak{t, e.ts};
    if (gifts_.size() > 400) prune_older_than(gifts_, e.ts - 12);
  }
  if (fresh < 1) return std::nullopt;
  const double price = e.unit_yuan.value_or(0);
  // The money of a gift message is that message's too: told apart from its gift event by the key's low bit.
  return MoneyItem{e.nick, e.gift, fresh, round_cents(price * double(fresh)), e.ts,
                   ItemOrigin{.key = e.origin.key != 0 ? e.origin.key ^ 1 : 0}};
}

void process_capture_frame(CaptureSession& session, ByteView bytes) {
  const double now = now_unix_secs();
  {
    std::lock_guard lock(session.status->mutex);
    session.status->status.packets += 1;
    session.status->status.last_packet_at = now;
  }
  auto events = session.platform->decode(bytes, now, [&](uint64_t id) { return remember_message_id(session.seen, id); });
  if (!events) {
    // The decoder's own text is not shown: one bad frame means little, a run of them a changed protocol.
    if (session.failures_in_a_row < UINT32_MAX) session.failures_in_a_row += 1;
    std::lock_guard lock(session.status->mutex);
    CaptureStatus& st = session.status->status;
    st.parse_fail += 1;
    if (session.failures_in_a_row >= decode_failures_before_warning && !st.last_error.starts_with(decode_warning_start))
      st.last_error = std::string(decode_warning_start) + "，" + std::string(session.platform->display_name()) +
                      "协议可能变了，请联系我们更新";
    return;
  }
  if (session.failures_in_a_row > 0) {
    {
      std::lock_guard lock(session.status->mutex);
      std::string& last_error = session.status->status.last_error;
      if (last_error.starts_with(decode_warning_start)) last_error.clear();
    }
    session.failures_in_a_row = 0;
  }
  for (CaptureEvent& e : *events) {
    {
      std::lock_guard lock(session.status->mutex);
      CaptureStatus& st = session.status->status;
      switch (e.kind) {
        case event_kind::chat: st.chat += 1; break;
        case event_kind::member: st.member += 1; break;
        case event_kind::gift: st.gift += 1; break;
        case event_kind::like: st.like += 1; break;
        case event_kind::online: st.online = e.value; break;
        default: break;
      }
    }
    if (e.kind == event_kind::like) continue;
    if (e.kind == event_kind::gift)
      if (auto money = session.gifts.account(e)) session.sink(std::move(*money));
    session.sink(std::move(e));
  }
}

namespace {

ByteView bytes_of(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

void on_frame_received(CaptureSession& session, const Json& params) {
  if (const std::string* id = get_str(params, "requestId")) {
    auto it = session.sockets.find(*id);
    if (it != session.sockets.end() && !it->second.empty() && !session.platform->wants_socket(it->second)) return;
  }
  const Json* response = get_object(params, "response");
  if (!response) return;
  const std::string* payload = get_str(*response, "payloadData");
  const Json* opcode = member(*response, "opcode");
  if (opcode && as_i64(*opcode) == 1) {
    if (session.platform->wants_text_frames() && payload) process_capture_frame(session, bytes_of(*payload));
    return;
  }
  if (!payload) return;
  if (std::optional<std::string> decoded = base64_decode(*payload)) process_capture_frame(session, bytes_of(*decoded));
}

void on_response_received(CaptureSession& session, const Json& params) {
  const std::string* id = get_str(params, "requestId");
  if (!id) return;  // a body is asked for by its request id
  std::string url;
  if (const Json* response = get_object(params, "response")) url = str_or(*response, "url");
  const bool special = session.platform->wants_special_response(url);
  if (!special && !session.platform->wants_response(url)) return;
  session.loading_bodies[*id] = PendingBody{std::move(url), special};
}

void on_loading_finished(CaptureSession& session, const CdpSendFn& send, const Json& params) {
  const std::string* id = get_str(params, "requestId");
  if (!id) return;
  auto it = session.loading_bodies.find(*id);
  if (it == session.loading_bodies.end()) return;
  PendingBody body = std::move(it->second);
  session.loading_bodies.erase(it);
  if (auto command = send("Network.getResponseBody", Json{{"requestId", *id}}))
    session.pending_bodies[*command] = std::move(body);
}

}  // namespace

void dispatch_cdp_event(CaptureSession& session, const CdpSendFn& send, const Json& message) {
  const std::string* method = get_str(message, "method");
  if (!method) return;
  static const Json no_params;
  const Json* found = member(message, "params");
  const Json& params = found ? *found : no_params;  // not copied: frame payloads can be large
  if (*method == "Network.webSocketFrameReceived") {
    on_frame_received(session, params);
  } else if (*method == "Network.webSocketCreated") {
    const std::string* id = get_str(params, "requestId");
    const std::string* url = get_str(params, "url");
    if (id && url) session.sockets[*id] = *url;
  } else if (*method == "Network.responseReceived") {
    on_response_received(session, params);
  } else if (*method == "Network.loadingFinished") {
    on_loading_finished(session, send, params);
  } else if (*method == "Network.loadingFailed") {
    if (const std::string* id = get_str(params, "requestId")) session.loading_bodies.erase(*id);
  }
}

}  // namespace qw::danmu
