// The capture thread and its DevTools session: start_capture checks the rules and the room input and starts
// thread "danmu", which starts the browser off-screen, opens the page's DevTools connection, pins the page
// title, opens the room page, checks the login by the browser's cookies, shows or hides the window on
// request, keeps the page awake, reloads it when the room falls silent, and hands the frames and bodies the
// platform wants to the frame processing. It ends on a fatal error or at the stop flag, always closing the
// browser; everything it reports goes into the shared CaptureStatus.
//
// Thread-safety: start_capture may run on any thread. A CdpClient, its transport and the session belong
// to the capture thread alone; the thread shares only the status (under its mutex), the stop flag and the
// command channel with the handle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qw-core/clock.h"
#include "qw-core/json.h"
#include "qw-core/result.h"
#include "qw-danmu/capture.h"
#include "qw-danmu/frames.h"
#include "qw-danmu/platform.h"

namespace qw::danmu {

// How long the capture thread waits for what. The product uses these values; tests shorten them.
struct CaptureTimings {
  std::chrono::milliseconds list_wait{250};  // before each try of the DevTools page list
  int list_tries = 60;
  std::chrono::milliseconds list_request{2000};  // one request of the page list
  std::chrono::milliseconds handshake{10000};
  std::chrono::milliseconds read{500};  // one read of the DevTools connection, and so one loop turn
  double call_secs = 15;                // a command's reply
  double keep_alive_secs = 60;
  double login_shown_secs = 3;   // login re-check while the window is shown
  double login_hidden_secs = 20; // and while it is hidden
  double recent_frame_secs = 30; // a frame this recent resets the reload count
  double silence_secs = 90;      // silence before a reload
  // The clock of the waits and limits above; tests drive their own.
  double (*clock)() = steady_secs;
  std::chrono::milliseconds close_wait{300};  // after Browser.close
  // Then, at most, for a browser still closing to end by itself: one that is terminated instead leaves its
  // profile locked and its temporary files behind (seen on a busy machine).
  std::chrono::milliseconds exit_wait{5000};
  // Before the browser starts, at most, for the browser of an earlier capture to let go of the profile.
  std::chrono::milliseconds profile_wait{10000};
};

// Reloads of a silent room before the capture gives up (unless the platform retries forever).
inline constexpr unsigned reloads_before_giving_up = 5;

// The DevTools connection of one capture browser. Abstract so that the capture loop can be tested against
// a scripted peer. Destroying it closes the connection and then ends the browser.
class CdpTransport {
 public:
  virtual ~CdpTransport() = default;
  // Sends one text message; the connection's reason when it cannot.
  virtual Status send_text(std::string_view text) = 0;
  // The next text message; nothing when none came within `timeout` (or a binary one came); the
  // connection's reason when it ended.
  virtual Result<std::optional<std::string>> read(std::chrono::milliseconds timeout) = 0;
  // Waits at most `limit` for the browser to end by itself (after it was asked to close).
  virtual void wait_for_exit(std::chrono::milliseconds /*limit*/) {}
};

// The thread's DevTools client: the connection and the next command id (the first command has id 1).
class CdpClient {
 public:
  CdpClient(std::unique_ptr<CdpTransport> transport, CaptureTimings timings)
      : transport_(std::move(transport)), timings_(timings) {}

  // Sends {id, method, params} without waiting: the command id, or "调试口断了：{}".
  Result<uint64_t> send(std::string_view method, Json params);
  // Sends and waits for the reply, handing the events and the replies with bodies read meanwhile to the
  // session (other replies are dropped): the reply's `result` (null for an error reply), or the
  // send's or the read's error, or "{method} 没回应" after the call time.
  Result<Json> call(std::string_view method, Json params, CaptureSession& session);
  // The same, but the whole reply message.
  Result<Json> call_reply(std::string_view method, Json params, CaptureSession& session);
  // One message: its JSON, nothing after a read time-out (or for a message that is not JSON text), or
  // "弹幕浏览器连接断了：{}".
  Result<std::optional<Json>> read_message();

  CdpTransport& transport() { return *transport_; }

  // The send function the frame processing uses for its body requests.
  CdpSendFn sender() {
    return [this](std::string_view method, Json params) { return send(method, std::move(params)); };
  }

 private:
  std::unique_ptr<CdpTransport> transport_;
  CaptureTimings timings_;
  uint64_t next_id_ = 1;
};

// Whether the browser holds one of the platform's login cookies: nothing when that cannot be told.
std::optional<bool> check_login_cookies(CdpClient& client, CaptureSession& session);
// Shows the browser window in front at 120,80 1180×860, or minimises it. A reply with an error counts as a
// failure here: the window did not change.
Status set_browser_window_visible(CdpClient& client, CaptureSession& session, bool show);

// The page script that keeps the tab titled `title` on every page it loads.
std::string title_guard_script(std::string_view title);
// The expression that keeps a background page awake.
std::string_view keep_alive_script();

// The browser's command line after the program: exactly these twelve arguments, in order.
std::vector<std::string> capture_browser_args(uint16_t port, const std::filesystem::path& profile_dir);

// Starts the capture browser with `profile_dir` and opens its page's DevTools connection; the message text
// that ends the capture otherwise.
using BrowserLauncher = std::function<Result<std::unique_ptr<CdpTransport>>(const std::filesystem::path& profile_dir)>;

// What a capture needs of the machine; every member has the program's own default.
struct CaptureEnvironment {
  // The browser to start; empty: find_browser(default_browser_search()).
  std::function<std::optional<std::filesystem::path>()> locate_browser;
  // Empty: the real browser found by locate_browser.
  BrowserLauncher launch;
  // The platform of a room input; empty: detect_platform.
  std::function<std::unique_ptr<Platform>(std::string_view room, std::string_view hint)> find_platform;
  CaptureTimings timings;
};

// The real launcher: finds the browser, makes the profile folder, takes a free port, starts the browser
// with capture_browser_args, waits for its page target and connects to it.
Result<std::unique_ptr<CdpTransport>> launch_capture_browser(const CaptureEnvironment& env,
                                                             const std::filesystem::path& profile_dir);

// Starts a capture of config.room on thread "danmu": its handle, or "第一次收弹幕要先联网一次（取最新的平台
// 规则），联上网再点开始" without rules, "认不出这是哪个平台的直播间：贴直播间地址或手机分享链接" for an input
// no platform takes, or the system's text when the thread cannot start. Errors after the start reach the
// status.
Result<std::unique_ptr<CaptureControl>> start_capture(CaptureConfig config, EventSink sink,
                                                      CaptureEnvironment env = {});

}  // namespace qw::danmu
