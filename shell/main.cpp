// The program's entry: builds the desktop application (dialogs, updater, restart), installs the page
// commands, and on setup opens the store from the data folder, starts the live watch and shows the window.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qw-app/live_watch.h"
#include "qw-app/state.h"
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
  int code = gtk.run();
  std::fflush(nullptr);
  std::_Exit(code);
}
