// The program's entry: builds the desktop application (dialogs, updater, restart), installs the page
// commands, and on setup opens the store from the data folder, starts the live watch and shows the window.
// When the window closes, or SIGTERM or SIGINT asks the program to end (a logout, a terminal's Ctrl-C), the
// event loop ends and the store is closed before the process exits, so that its write-ahead log is folded
// back into the file.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qw-app/live/live_watch.h"
#include "qw-app/methods/state.h"
#include "shell/commands.h"
#include "shell/config.h"
#include "shell/host/gtk_app.h"
#include "shell/platform.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
  using namespace qw::shell;
  host::GtkAppOptions options;
  options.product_name = std::string(app_config().product_name);
  for (int i = 0; i < argc; ++i) {
    options.argv.emplace_back(argv[i]);
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  auto exe = executable_path();
  options.executable = exe ? *exe : std::string(argv[0]);

  auto app = host::GtkApp::create(options);
  if (!app) {
    std::fprintf(stderr, "启动失败：%s\n", app.error().c_str());
    return 1;
  }
  // Never released: the state, the pool and the threads that use them live until the process ends.
  host::GtkApp& gtk = *app->release();
  auto* commands = new Commands(gtk, dispatcher_jobs(gtk), build_updaters(options.executable));
  gtk.set_invoke_handler([commands](std::string_view c, const qw::Json& a, host::Reply r) {
    return commands->invoke(c, a, std::move(r));
  });

  SetupOptions setup;
  setup.data_dir_env = std::getenv("QW_DATA_DIR");
  setup.user_data = user_data_dir;
  setup.app_options = qw::app::default_app_options();
  // Every 2 seconds, for as long as the program runs, the hand-over tick and the session recorder.
  setup.live_watch = qw::app::run_live_watch_thread;
  gtk.set_setup([setup](host::App& a) -> qw::Status {
    auto outcome = run_setup(a, setup);
    if (!outcome) return qw::fail(outcome.error());
    if (*outcome) {
      std::fflush(nullptr);
      std::_Exit(**outcome);
    }
    return {};
  });
  for (int sig : {SIGTERM, SIGINT}) {
    g_unix_signal_add(sig, +[](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_CONTINUE;
    }, nullptr);
  }
  int code = gtk.run();
  // Calls still running on the pool end first (the store's lock); later ones answer that it is closed.
  if (auto state = gtk.states().get<qw::app::AppState>()) qw::app::close_store(*state);
  std::fflush(nullptr);
  std::_Exit(code);
}
