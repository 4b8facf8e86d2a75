// The WebSocket client of the capture browser's DevTools endpoint: one plain connection on the loopback
// interface (no TLS, no proxy, no extensions, no subprotocol, no Origin header, which the browser would
// refuse), whole messages sent and received. Reads wait at most a given time; a read that times out keeps
// what it has received so far, so a message that arrives in pieces is never lost or broken. Messages up to
// ws_message_max are delivered; a larger one is skipped without being kept, and the stream stays in step.
// Pings are answered; a close from the other side is answered and then reported as an error.
//
// Thread-safety: a WsClient belongs to one thread (the capture thread). Errors are the network library's
// own reason; callers put them into their sentence.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qw-core/result.h"

namespace qw::danmu {

// The largest incoming message kept: response bodies come Base64-encoded, a 32 MiB body as about 43 MiB.
inline constexpr uint64_t ws_message_max = 128ull * 1024 * 1024;

struct WsMessage {
  bool text = true;  // false: binary
  std::string data;
};

class WsClient {
 public:
  // Connects to ws://127.0.0.1:`port``target` (target starts with "/") and completes the opening
  // handshake within `timeout`.
  static Result<std::unique_ptr<WsClient>> connect(uint16_t port, std::string_view target,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Sends one whole message and waits until it is written, at most `timeout`; after a failure the
  // connection is unusable.
  Status send(std::string_view data, bool text = true, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The next whole message; nothing when none completed within `timeout`; an error when the connection
  // ended (a close from the other side included). Messages that arrived before the end are given first.
  Result<std::optional<WsMessage>> read(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qw::danmu
