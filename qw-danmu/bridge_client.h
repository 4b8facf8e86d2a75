// The comment bridge client: on its own thread ("qw-yqt") it waits for a fresh discovery file of 云雀台,
// connects to its loopback port, runs the handshake and turns every item and money message into a
// CaptureItem for its sink. It reconnects when a connection ends and resumes where it stopped; it gives up
// after a wait without welcome (gave_up) or after three counted handshake failures or one fatal one (error).
//
// Thread-safety: a BridgeStatus is shared by the client thread and the live controller under its own lock,
// a leaf: the thread holds it only while it applies one message and never while it waits on the socket, and
// the sink is called after it was released. The controller reads the status only through snapshots. The
// stop flag is seen at least every read timeout (400 ms) while connected and after every message.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "qw-core/guarded.h"
#include "qw-core/json.h"
#include "qw-danmu/capture.h"

namespace qw::danmu {

// What the client knows of the capture it follows. The initial values are those of a client that has not
// reached 云雀台 yet.
struct BridgeStatus {
  std::optional<double> waiting_since;  // start of the current wait for a welcome; none while welcomed
  std::string session;                  // session of the followed capture, from the welcome
  std::optional<std::string> end_reason;  // `reason` of an ended message; cleared by the next welcome
  std::optional<std::string> error;       // the failure text once the client gave up after failures
  Json capture;                           // 云雀台's capture object as last received (null before)
  uint64_t last_seq = 0;                  // last seq delivered in the current session
  uint64_t chat = 0;
  uint64_t member = 0;
  uint64_t money = 0;
  double last_item_at = 0;     // when the last item or money message was accepted
  double last_message_at = 0;  // when the last message of any kind arrived
  bool connected = false;      // a welcomed connection is up
  bool welcomed = false;       // a welcome came at least once
  bool gave_up = false;        // no welcome within the wait limit; the thread has ended
  bool backlog_truncated = false;
  bool room_mismatch = false;  // the followed capture is of another room than the wanted one
};

using SharedBridgeStatus = std::shared_ptr<Guarded<BridgeStatus>>;

SharedBridgeStatus new_bridge_status();
// A copy taken under the lock; the initial values when the lock is broken.
BridgeStatus snapshot_bridge_status(const SharedBridgeStatus& status);

// The client's timers in seconds. Tests shorten them; the program uses these values.
struct BridgeTimers {
  double file_max_age = 20;
  double retry_pause = 0.3;      // after a missing file and after each connection
  double connect_timeout = 2;
  double read_timeout = 0.4;     // how often the thread looks at its stop flag while connected
  double handshake_limit = 5;    // from the connect to the welcome
  double silence_limit = 15;     // after the welcome, since the last line of any kind
};

// No line may be longer than this. Before the welcome such a line breaks the connection; after it the line is
// skipped whole and the connection goes on, so that a peer resending the same line on every resume cannot
// keep the client reconnecting.
inline constexpr size_t kBridgeMaxLine = 1 << 20;

// Splits the byte stream of a connection into lines; bytes are kept across reads, so a line (and a
// character) may arrive in any number of pieces.
class BridgeLineReader {
 public:
  // Where the next read appends its bytes.
  std::string& buffer() { return buf_; }
  // The next complete line without its "\n", if one has arrived. The end of a skipped line comes back as an
  // empty line, which reads as a message of no known type.
  std::optional<std::string> take_line();
  // Whether the unfinished line is already longer than any line may be.
  bool overlong() const { return buf_.size() > kBridgeMaxLine; }
  // Drops the unfinished line, and the rest of it up to its "\n" as it arrives; the memory held stays
  // within the cap and one read.
  void skip_line();

 private:
  std::string buf_;
  size_t scanned_ = 0;  // bytes of buf_ known to hold no "\n"
  bool skipping_ = false;
};

// The message of one line: nothing when the line is longer than kBridgeMaxLine or not UTF-8 (the connection
// is broken); null when it is not JSON (a message of no known type).
std::optional<Json> bridge_line_message(std::string_view line);

struct BridgeClientSettings {
  std::filesystem::path file;  // the discovery file
  std::string client_version;
  std::optional<std::string> wanted_room_key;  // the room the controller chose to follow
  SharedBridgeStatus status;
  std::shared_ptr<std::atomic<bool>> stop;
  EventSink sink;         // the bridge item queue
  double wait_limit = 20;  // from waiting_since to a welcome
  bool live_only = false;  // ask for events from now on at the first connection
  BridgeTimers timers;
};

// Applies one message of a welcomed connection (and the welcome itself) to the status, and hands an item or
// money message that passes the session, room and seq checks to the sink after releasing the lock. A broken
// status lock ignores the message.
void handle_bridge_message(const Json& message, const std::optional<std::string>& wanted_room_key,
                           Guarded<BridgeStatus>& status, const EventSink& sink);

// The body of the client thread; returns when the client stopped, gave up or failed (see the status).
void bridge_client_loop(const BridgeClientSettings& settings);

// A running client, held by the live controller. Destroying it releases it without waiting: its stop flag
// is raised and its thread left to end by itself.
struct BridgeHandle {
  SharedBridgeStatus status;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> done;  // raised by the thread as its last step
  std::thread thread;

  BridgeHandle() = default;
  BridgeHandle(const BridgeHandle&) = delete;
  BridgeHandle& operator=(const BridgeHandle&) = delete;
  ~BridgeHandle();

  // Whether the client thread has ended; true as well for a handle whose thread could not be started.
  bool ended() const;
};

// Starts bridge_client_loop on the thread "qw-yqt"; the handle shares the settings' status and stop flag.
// When the thread cannot be started the handle has no thread, reports itself ended and its status carries
// the system's error text as `error`.
std::unique_ptr<BridgeHandle> start_bridge_thread(BridgeClientSettings settings);

// Raises the stop flag, waits for the thread (up to about the connect timeout plus one read timeout), raises
// it again and releases the handle.
void drop_bridge_handle(std::unique_ptr<BridgeHandle> handle);
// Raises the stop flag and releases the handle without waiting for its thread.
void drop_bridge_handle_slot(std::unique_ptr<BridgeHandle> handle);

}  // namespace qw::danmu
