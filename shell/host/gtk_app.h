// The GTK 3 + WebKitGTK implementation of our desktop web-view framework: the event loop, the one window
// and its web view (pages from the embedded table under qw://app/, the page-API global, the origin check,
// the navigation lock), GTK message boxes and save dialog, restarting by execv, and WebDriver automation
// when asked for.
//
// Thread-safety: everything of GTK and WebKit runs on the main thread; replies of page requests may be
// given from any thread and are carried to the main thread here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qw-core/result.h"
#include "shell/host/host.h"

namespace qw::shell::host {

struct GtkAppOptions {
  std::string product_name;         // window title, caption of the message boxes
  std::vector<std::string> argv;    // the program's arguments, for restarting
  std::string executable;           // the program's file, for restarting
  bool automation = false;          // let a WebDriver session drive the window
};

class GtkApp final : public App {
 public:
  // Opens the display; fails (with GTK's reason) when there is none.
  static Result<std::unique_ptr<GtkApp>> create(GtkAppOptions options);
  ~GtkApp() override;

  void set_setup(SetupHook setup) { setup_ = std::move(setup); }
  void set_invoke_handler(InvokeHandler handler) { handler_ = std::move(handler); }

  // Runs the setup hook, then the event loop until the window is closed. Returns the exit code: 0 after the
  // window closed, 1 when setup failed (its error is written to the standard error stream).
  int run();

  Dialogs& dialogs() override;
  Process& process() override;
  StateRegistry& states() override { return states_; }
  WorkerPool& pool() override { return pool_; }
  Status create_window(const WindowSpec& spec) override;

  struct Impl;

 private:
  explicit GtkApp(GtkAppOptions options);
  GtkAppOptions options_;
  SetupHook setup_;
  InvokeHandler handler_;
  StateRegistry states_;
  WorkerPool pool_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qw::shell::host
