// Start-up before the window: choosing and creating the data folder, opening the store with the recovery
// question for data sealed on another computer, setting those database files aside, and starting the
// live-watch thread.
//
// Thread-safety: main thread, before the window and any page command exist.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qw-app/methods/state.h"
#include "qw-core/result.h"
#include "shell/host/host.h"

namespace qw::shell {

// The data folder: the value of QW_DATA_DIR as it stands whenever the variable is set (`env_value` not null),
// even when empty; otherwise the per-user application-data folder joined with the program's identifier.
Result<std::string> resolve_data_dir(const char* env_value, const std::function<Result<std::string>()>& user_data);

// Creates the folder with its parents; an empty path is the current folder and is left alone. The error is
// the system's message.
Status create_data_dir(const std::string& dir);

// The database path text: the folder joined with "qingwu.sqlite".
std::string database_path_text(const std::string& dir);
// The web view's own data folder: the folder joined with "webview".
std::string webview_data_dir(const std::string& dir);

// "{db}.别的电脑的数据-{ts}{suffix}"
std::string set_aside_name(std::string_view db, int64_t ts, std::string_view suffix);

// A rename that failed while setting files aside: the system's message and the file's name.
struct SetAsideFailure {
  std::string io;
  std::string from;
};

// Renames the database file and its "-wal" and "-shm" files, those that exist, to their set-aside names with
// one {ts}. When a rename fails, the files already renamed get their old names back first, so that nothing
// has moved and SQLite never pairs a new database with an old write-ahead log.
std::expected<void, SetAsideFailure> set_aside_database_files(const std::string& db, int64_t ts);

// Opens the application state from the database path text; the error is the store's message text.
using OpenStore = std::function<Status(const std::string& db_text)>;

// Opens the store, asking the user through message boxes when the data was sealed on another computer.
// Returns nothing once the store is open, or the exit code the program must end with (after the box):
//   0 when the user declines to set the files aside; 1 for every other failure.
std::optional<int> open_state_with_recovery(const std::string& db_text, const OpenStore& open,
                                            host::Dialogs& dialogs);

// Starts `body` on the detached thread "qw-live-watch". A thread that cannot be made is ignored.
void start_live_watch(std::function<void()> body);

struct SetupOptions {
  const char* data_dir_env = nullptr;                      // the value of QW_DATA_DIR, null when unset
  std::function<Result<std::string>()> user_data;          // the per-user application-data folder
  qw::app::AppOptions app_options;                         // what opening the store takes from the machine
  std::function<void(std::shared_ptr<qw::app::AppState>)> live_watch;  // body of the live-watch thread
};

// The setup hook: data folder, store (with the recovery question), live watch, state registration, window.
// Returns nothing when the window is up, the exit code when start-up ended at a message box, or the error
// that ends the program without a box (data folder or window).
Result<std::optional<int>> run_setup(host::App& app, const SetupOptions& options);

}  // namespace qw::shell
