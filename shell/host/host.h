// Our desktop web-view framework: what the program asks of the desktop it runs on. One window showing the
// embedded pages, the page-command channel, message boxes and the save dialog, restarting the program, the
// state registry and the worker pool. `App` is abstract so that tests can stand in for the desktop; the one
// real implementation is the GTK + WebKitGTK one in gtk_app.h.
//
// Thread-safety: `dialogs()` and `create_window()` only on the main thread; `states()`, `pool()` and
// `process()` from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qw-core/json.h"
#include "qw-core/result.h"
#include "shell/config.h"
#include "shell/host/pool.h"
#include "shell/host/registry.h"

namespace qw::shell::host {

// The answer to one page request: a JSON value resolves the page's promise, a text rejects it. May be called
// from any thread, exactly once.
using Reply = std::function<void(Result<ReplyData>)>;

// Receives each page request with its command name and arguments object; returns false for a name it does
// not know (the framework then rejects the request), otherwise takes the request on and answers it through
// `reply`, now or later. Called on the main thread.
using InvokeHandler = std::function<bool(std::string_view command, const Json& args, Reply reply)>;

// The answer of a save dialog: the chosen path, nothing when the user cancelled, or the dialog's own error.
using SaveAnswer = std::function<void(Result<std::optional<std::string>>)>;

// One file-type filter of a save dialog.
struct FileFilter {
  std::string name;       // "JSON"
  std::string extension;  // "json"
};

// The dialog component: message boxes and the save dialog.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows a modal warning box without an owner window, captioned with the product name, with OK alone or,
  // when `ask`, the buttons 是 and 否; blocks until it is closed. True only when the user chose 是.
  virtual bool message_box(std::string_view text, bool ask) = 0;
  // Shows the save dialog with one filter and a suggested file name; `answer` is called once, on the main
  // thread, when the dialog closes. Returns at once.
  virtual void save_dialog(std::string_view suggested_name, const FileFilter& filter, SaveAnswer answer) = 0;
};

// The process component.
class Process {
 public:
  virtual ~Process() = default;
  // Replaces the running program by a fresh start of its executable with the same arguments. Returns only
  // when that fails, with the reason.
  virtual std::string restart() = 0;
};

// Options of the main window.
struct WindowSpec {
  MainWindowOptions options;
  std::string title;
  std::string data_dir;  // the web view keeps its own data (storage, cache) here
};

// The running application, handed to the setup hook and reached by the page commands.
class App {
 public:
  virtual ~App() = default;
  virtual Dialogs& dialogs() = 0;
  virtual Process& process() = 0;
  virtual StateRegistry& states() = 0;
  virtual WorkerPool& pool() = 0;
  // Builds the window showing the start page of the embedded pages. Main thread only.
  virtual Status create_window(const WindowSpec& spec) = 0;
};

// The setup hook: run once on the main thread when the event loop is ready, before any window exists.
using SetupHook = std::function<Status(App& app)>;

}  // namespace qw::shell::host
