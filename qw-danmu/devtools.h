// What the capture thread needs of the system to drive its browser: an installed Edge or Chrome, a free
// loopback port, the browser process itself, and the DevTools page list on that port.
//
// Thread-safety: every function may run on any thread. A BrowserProcess is owned by one thread; the
// browser is tied to the thread that started it: when that thread ends, the browser is killed too, so it
// never outlives the capture (not even when the program is killed).
// Errors are the system's own reason; callers put them into their sentence.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qw-core/json.h"
#include "qw-core/result.h"

namespace qw::danmu {

// Where to look for a browser.
struct BrowserSearch {
  std::filesystem::path configured;  // a path from the settings; tried first when not empty
  std::string path_env;              // the PATH list
  std::vector<std::filesystem::path> folders;  // the usual installation files, in order
};

// The search of this machine: PATH from the environment and the usual folders of Edge, Chrome and
// Chromium, with `configured` first.
BrowserSearch default_browser_search(std::filesystem::path configured = {});

// The first executable browser: the configured path; then microsoft-edge, microsoft-edge-stable,
// google-chrome, google-chrome-stable, chromium, chromium-browser on PATH; then the folders. Nothing when
// none is found.
std::optional<std::filesystem::path> find_browser(const BrowserSearch& search);

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, read and closed again).
Result<uint16_t> free_loopback_port();

// A started browser in its own process group, with no terminal input and its output discarded.
class BrowserProcess {
 public:
  // Starts `program` with `args` (not including the program name).
  static Result<std::unique_ptr<BrowserProcess>> start(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args);
  // Terminates the browser's process group and waits until the browser has exited.
  ~BrowserProcess();
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the browser process has ended (it is reaped then).
  bool exited();

 private:
  explicit BrowserProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  bool reaped_ = false;
};

// The browser that holds the profile `profile_dir`: the process its "SingletonLock" names ("host-pid"), when
// that is a live process of this machine started with "--user-data-dir=" and this folder. Nothing for no
// lock, a lock of another machine, or a stale one (its process is gone, or the number now belongs to
// another program): a browser started then takes the profile over.
std::optional<pid_t> profile_lock_holder(const std::filesystem::path& profile_dir);

// Waits, at most `limit`, until no browser holds the profile (checked every 100 ms), and gives up waiting
// as soon as `stop` is raised. "上一次的弹幕浏览器还没关掉，等它关掉再点开始" when one still holds it: a
// browser started now would hand itself over to that one and end.
Status wait_for_free_profile(const std::filesystem::path& profile_dir, std::chrono::milliseconds limit,
                             const std::atomic<bool>& stop);

// One HTTP GET of "/json/list" on 127.0.0.1:`port`, within `timeout`: the body as JSON. Errors: the
// connection's reason, "HTTP {status}", or the JSON reader's message.
Result<Json> get_devtools_list(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The path of the page target's WebSocket in a DevTools list: the first entry whose type is "page" must
// carry a webSocketDebuggerUrl of the form ws://127.0.0.1:`port`/…, and that path is given. Nothing
// otherwise (also when the first page entry has none, whatever later entries hold): the client connects
// only to our own browser's port.
std::optional<std::string> page_socket_target(const Json& list, uint16_t port);

}  // namespace qw::danmu
