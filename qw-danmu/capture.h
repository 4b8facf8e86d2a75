// The vocabulary of live comment capture shared by its producers (the platform decoders, the frame
// processing, the comment bridge client) and its consumers (the item queues, the session recorder, the live
// panel): events, money items, the item handed to a sink, what to capture, the live status of a capture,
// and the handle through which a running capture is held.
//
// Thread-safety: the value types are plain values. A CaptureControl may be used from any one thread at a
// time; an EventSink is called from the capture's own thread. The status record is shared by the capture
// thread and the handle under its own mutex, which is held only to copy it or change a few members, never
// while I/O or the sink runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "qw-core/result.h"
#include "qw-danmu/channel.h"

namespace qw::danmu {

// The kinds of CaptureEvent.
namespace event_kind {
inline constexpr uint8_t chat = 0;         // a chat line
inline constexpr uint8_t member = 1;       // someone entered the room
inline constexpr uint8_t social = 2;       // followed or shared
inline constexpr uint8_t gift = 3;
inline constexpr uint8_t like = 4;
inline constexpr uint8_t live_status = 5;  // the stream paused, resumed or ended, told in `text`
inline constexpr uint8_t online = 6;       // the online viewer count, in `value`
}  // namespace event_kind

// How the source itself names an item, so that one delivered once more (云雀台 sends a continued session
// from its start again) is recognised whatever time the recorder gives it: 云雀台's capture session and
// `seq`, or else a fingerprint of the item as the source delivered it.
struct ItemOrigin {
  uint64_t session = 0;  // FNV-1a of 云雀台's capture session id
  uint64_t seq = 0;
  bool has_seq = false;
  uint64_t key = 0;  // item_fingerprint of the item as delivered; 0: the item as it stands
};

// One thing that happened in a live room.
struct CaptureEvent {
  uint8_t kind = event_kind::chat;
  std::string nick;
  std::string text;
  double ts = 0;
  std::string gift;
  int64_t count = 0;
  std::optional<double> unit_yuan;
  std::optional<int64_t> combo_total;
  std::string combo_key;
  std::optional<int64_t> fans_level;
  std::optional<std::string> fans_club;
  std::optional<int64_t> wealth_level;
  std::optional<std::string> wealth_name;
  std::optional<std::string> medal_room;
  int64_t value = 0;
  bool bot = false;
  ItemOrigin origin;
};

// Money newly counted by the gift accounting or announced by the comment bridge.
struct MoneyItem {
  std::string nick;
  std::string gift;
  int64_t count = 0;
  double yuan = 0;
  double ts = 0;
  ItemOrigin origin;
};

using CaptureItem = std::variant<CaptureEvent, MoneyItem>;

// The item's origin, of either kind of item.
inline const ItemOrigin& origin_of(const CaptureItem& item) {
  return std::visit([](const auto& v) -> const ItemOrigin& { return v.origin; }, item);
}
inline ItemOrigin& origin_of(CaptureItem& item) {
  return std::visit([](auto& v) -> ItemOrigin& { return v.origin; }, item);
}

// A fingerprint of the item's members, times included, the same in every run and version: stored with
// session rows, so that a continued session tells the items it recorded from new ones.
uint64_t item_fingerprint(const CaptureItem& item);
// The fingerprint a recorder compares: the source's key when it gave one, else the item's own.
uint64_t origin_key(const CaptureItem& item);
// The origin key of the events of a platform's message with the id `id`; 0 (none) for a message without an
// id.
uint64_t message_origin_key(std::string_view platform, uint64_t id);

// The consumer's callable; owned by the capture it was given to and called from the capture's thread.
using EventSink = std::function<void(CaptureItem)>;

// An event with every optional member absent, `count` and `value` 0 and `bot` false.
inline CaptureEvent make_capture_event(uint8_t kind, std::string nick, std::string text, double ts) {
  CaptureEvent e;
  e.kind = kind;
  e.nick = std::move(nick);
  e.text = std::move(text);
  e.ts = ts;
  return e;
}

// What to capture.
struct CaptureConfig {
  std::string room;      // the room address, share link or room number as typed
  std::string platform;  // used only when no platform recognises `room`
  std::filesystem::path profile_dir;
  std::string window_title;
};

// The live state of one capture.
struct CaptureStatus {
  std::string platform;
  std::string url;
  std::string last_error;
  uint64_t packets = 0;
  uint64_t chat = 0;
  uint64_t member = 0;
  uint64_t gift = 0;
  uint64_t like = 0;
  uint64_t parse_fail = 0;
  int64_t online = 0;
  double started_at = 0;
  double last_packet_at = 0;
  bool running = true;
  bool visible = false;
  std::optional<bool> logged_in;
};

enum class WindowCommand : uint8_t { show = 0, hide = 1 };

// The status record shared by the capture thread and its handle.
struct SharedCaptureStatus {
  std::mutex mutex;
  CaptureStatus status;

  CaptureStatus snapshot() {
    std::lock_guard lock(mutex);
    return status;
  }
};

// A running own capture. Destroying it without stop() raises the capture's stop flag and leaves its thread
// to finish by itself; nothing waits. Abstract so that the live control can be tested without a browser.
class CaptureControl {
 public:
  virtual ~CaptureControl() = default;
  // A copy of the current status.
  virtual CaptureStatus status() = 0;
  // Queues a window command for the capture thread; discarded without a word once the thread has ended.
  virtual void send_window_command(WindowCommand command) = 0;
  // Stops the capture, waits for its thread to end and gives the final status. Only on an expiring handle:
  // a handle is stopped once (see stop_capture).
  virtual CaptureStatus stop() && = 0;
};

// Stops and drops the capture: the final status.
CaptureStatus stop_capture(std::unique_ptr<CaptureControl> capture);

// The one implementation of CaptureControl: the sending end of the command channel, the shares of the
// status and of the stop flag, and the capture thread. Everything the thread touches is shared-owned, so
// the handle may go away while the thread still runs.
class CaptureHandle final : public CaptureControl {
 public:
  CaptureHandle(ChannelSender<WindowCommand> commands, std::shared_ptr<SharedCaptureStatus> status,
                std::shared_ptr<std::atomic<bool>> stop_flag, std::thread thread);
  // Raises the stop flag, closes the command channel and detaches the thread.
  ~CaptureHandle() override;
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;

  CaptureStatus status() override;
  void send_window_command(WindowCommand command) override;
  CaptureStatus stop() && override;

 private:
  ChannelSender<WindowCommand> commands_;
  std::shared_ptr<SharedCaptureStatus> status_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::thread thread_;
};

// The name every capture thread carries.
inline constexpr const char* capture_thread_name = "danmu";

// Starts `body` on a new thread named capture_thread_name (default stack size); the system's error text
// when the thread cannot be created.
Result<std::thread> start_capture_thread(std::move_only_function<void()> body);

// Starts an own capture: the running capture's handle, or the capture service's message text.
using CaptureStarter =
    std::function<Result<std::unique_ptr<CaptureControl>>(CaptureConfig config, EventSink sink)>;

}  // namespace qw::danmu
