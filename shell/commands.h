// The four page commands: `call` (every method of the program, run on the worker pool), `save_file`,
// `check_update` and `install_update`, and the invoke handler that recognises their names.
//
// Thread-safety: `invoke` on the main thread (it shows the save dialog there); the work itself runs on the
// worker pool and answers through the thread-safe reply.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qw-core/json.h"
#include "qw-core/result.h"
#include "shell/host/host.h"
#include "shell/updater.h"

namespace qw::shell {

// The blocking job of one `call`: holds its own reference to the application state, the method name and the
// arguments, and gives the method's outcome. Made on the main thread, run on a pool thread.
using CallJob = std::function<Result<host::ReplyData>()>;
using CallJobFactory = std::function<CallJob(std::string cmd, Json args)>;
using UpdaterFactory = std::function<Result<std::unique_ptr<Updater>>()>;

// The real `call` jobs: each takes a new reference of the application state registered in `app` and runs
// the method through the dispatcher.
CallJobFactory dispatcher_jobs(host::App& app);

// The real updaters: this build's settings, the running version, and the installer that replaces
// `executable`.
UpdaterFactory build_updaters(std::string executable);

// Writes `text` as the whole content of `path` (exact bytes): into a new file beside it, renamed over it, so
// that a failed write leaves an older file untouched. The error is "存不了：{system's message}".
Status save_text_file(const std::string& path, std::string_view text);

// The file name a page may suggest to the save dialog: the last component of `name` (after any "/" or "\\"),
// so that a page cannot point the dialog into another folder; empty for "." and "..".
std::string suggested_file_name(std::string_view name);

class Commands {
 public:
  Commands(host::App& app, CallJobFactory call_jobs, UpdaterFactory make_updater)
      : app_(app), call_jobs_(std::move(call_jobs)), make_updater_(std::move(make_updater)) {}

  // The invoke handler: takes on "call", "save_file", "check_update" and "install_update" (exact names) and
  // answers through `reply`; false for any other name.
  bool invoke(std::string_view command, const Json& args, host::Reply reply);

 private:
  void call(const Json& args, host::Reply reply);
  void save_file(const Json& args, host::Reply reply);
  void check_update(host::Reply reply);
  void install_update(host::Reply reply);

  host::App& app_;
  CallJobFactory call_jobs_;
  UpdaterFactory make_updater_;
  // A second install while one runs is refused rather than racing it over the same files.
  std::shared_ptr<std::atomic<bool>> installing_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace qw::shell
