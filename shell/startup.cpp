/*
 * Takes the program from an environment value to a shown window; run_setup drives the other
 * functions in a fixed order: folder, store, background work, window. The store opener is handed
 * in as a callback, so the recovery dialogue can call it again once the old files have been
 * renamed. Three outcomes stay apart: an empty optional to go on, an exit code once a box has told
 * the user, and an error for which no box was shown.
 */
#include "shell/startup.h"

#include <pthread.h>

#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "qw-core/clock.h"
#include "qw-core/num.h"
#include "qw-core/platform.h"
#include "qw-core/vault.h"
#include "shell/config.h"

namespace fs = std::filesystem;

namespace qw::shell {

namespace {

// The main file leads, so when its rename fails there is nothing to put back.
constexpr std::string_view kSuffixes[] = {"", "-wal", "-shm"};

// "Exists" is "its metadata can be read" (a dangling link counts: it is a name that would be in the way).
bool exists_here(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

}  // namespace

Result<std::string> resolve_data_dir(const char* env_value, const std::function<Result<std::string>()>& user_data) {
  if (env_value) return std::string(env_value);
  auto base = user_data();
  if (!base) return fail(base.error());
  return (fs::path(*base) / std::string(app_config().identifier)).string();
}

Status create_data_dir(const std::string& dir) {
  if (dir.empty()) return {};
  if (auto ec = platform::make_private_dir(dir)) return fail("建不了数据文件夹 " + dir + "：" + ec.message());
  return {};
}

std::string database_path_text(const std::string& dir) { return (fs::path(dir) / "qingwu.sqlite").string(); }

std::string webview_data_dir(const std::string& dir) { return (fs::path(dir) / "webview").string(); }

// The suffix stays last: for ts 1779249600 the log's name is the renamed database's name plus
// "-wal", so SQLite still finds the log if that database is opened under its new name.
std::string set_aside_name(std::string_view db, int64_t ts, std::string_view suffix) {
  std::string out(db);
  out += ".别的电脑的数据-";
  out += std::to_string(ts);
  out += suffix;
  return out;
}

std::expected<void, SetAsideFailure> set_aside_database_files(const std::string& db, int64_t ts) {
  std::vector<std::pair<fs::path, fs::path>> moved;
  for (std::string_view suffix : kSuffixes) {
    std::string from = db + std::string(suffix);
    if (!exists_here(from)) continue;
    std::string to = set_aside_name(db, ts, suffix);
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) {
      // Undone in reverse order, with a separate error code so that ec still holds the first
      // failure for the message.
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        std::error_code back;
        fs::rename(it->second, it->first, back);
      }
      return std::unexpected(SetAsideFailure{ec.message(), from});
    }
    moved.emplace_back(from, to);
  }
  return {};
}

std::optional<int> open_state_with_recovery(const std::string& db_text, const OpenStore& open,
                                            host::Dialogs& dialogs) {
  auto first = open(db_text);
  if (first) return std::nullopt;
  const std::string& e = first.error();
  // Matched by its beginning only; whatever follows the prefix still reaches the user in the
  // question below.
  if (!e.starts_with(qw::core::kForeignMachineMessage)) {
    dialogs.message_box("打不开本机数据：" + e + "\n\n数据文件没动：" + db_text, false);
    return 1;
  }
  bool yes = dialogs.message_box(e + "\n\n数据文件：" + db_text +
                                     "\n\n点「是」：这份文件改个名留在原处（不删，拿回原来的电脑还能用），这台电脑从空的"
                                     "开始。\n点「否」：什么都不动，退出。",
                                 true);
  if (!yes) return 0;
  double now = qw::now_unix_secs();
  // Whole seconds; a clock at or before 1970 gives 0, which keeps a minus sign out of the file
  // names.
  int64_t ts = now > 0 ? qw::sat_floor_i64(now) : 0;
  auto moved = set_aside_database_files(db_text, ts);
  if (!moved) {
    dialogs.message_box("改名没成功（" + moved.error().io + "），先退出；文件都还在原处：\n" + moved.error().from, false);
    return 1;
  }
  // Recovery is offered once: any error from this second attempt, whatever its text, ends with
  // code 1.
  auto second = open(db_text);
  if (!second) {
    dialogs.message_box("打不开本机数据：" + second.error(), false);
    return 1;
  }
  return std::nullopt;
}

Result<std::optional<int>> run_setup(host::App& app, const SetupOptions& options) {
  auto dir = resolve_data_dir(options.data_dir_env, options.user_data);
  if (!dir) return fail(dir.error());
  if (auto made = create_data_dir(*dir); !made) return fail(made.error());
  const std::string db = database_path_text(*dir);

  // OpenStore returns only a status, so the opened state leaves the callback through this
  // variable. It stays null until an open succeeds, which is why a returned exit code must end the
  // function before the state is used.
  std::shared_ptr<qw::app::AppState> state;
  auto open = [&](const std::string& db_text) -> Status {
    auto opened = qw::app::open_app_state(db_text, options.app_options);
    if (!opened) return fail(opened.error());
    state = std::move(*opened);
    return {};
  };
  if (auto code = open_state_with_recovery(db, open, app.dialogs())) return code;

  qw::app::start_record_fill(state);
  // The thread is detached and may outlast this call, so it owns copies of the body and of the
  // shared pointer.
  if (options.live_watch) start_live_watch([body = options.live_watch, state] { body(state); });
  app.states().manage(state);

  host::WindowSpec spec;
  spec.title = std::string(app_config().product_name);
  spec.data_dir = webview_data_dir(*dir);
  // The web view's storage is the user's alone like the store: made here, before the view makes it.
  if (auto made = create_data_dir(spec.data_dir); !made) return fail(made.error());
  if (auto shown = app.create_window(spec); !shown) return fail(shown.error());
  return std::optional<int>();
}

void start_live_watch(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      pthread_setname_np(pthread_self(), "qw-live-watch");
      // An exception leaving a thread function would end the whole process through std::terminate;
      // the outer catch covers only the creation of the thread.
      try {
        body();
      } catch (...) {
        // The live watch ends; the program goes on without it.
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the program runs without live watching.
  }
}

}  // namespace qw::shell
