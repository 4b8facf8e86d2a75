// The program's entry: builds the desktop application (dialogs, updater, restart), installs the page
// commands, and on setup opens the store from the data folder, starts the live watch and shows the window.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
  host::GtkApp& gtk = **app;
  Commands commands(
      gtk,
      [](std::string cmd, qw::Json) -> CallJob {
        return [cmd] { return qw::Result<qw::Json>(qw::fail("不认识的命令：" + cmd)); };
      },
      [] { return Updater::make(updater_settings(), UpdaterOptions{}); });
  gtk.set_invoke_handler([&commands](std::string_view c, const qw::Json& a, host::Reply r) {
    return commands.invoke(c, a, std::move(r));
  });
  gtk.set_setup([](host::App& a) -> qw::Status {
    auto dir = resolve_data_dir(std::getenv("QW_DATA_DIR"), user_data_dir);
    if (!dir) return qw::fail(dir.error());
    if (auto made = create_data_dir(*dir); !made) return made;
    host::WindowSpec spec;
    spec.title = std::string(app_config().product_name);
    spec.data_dir = webview_data_dir(*dir);
    return a.create_window(spec);
  });
  int code = gtk.run();
  std::fflush(nullptr);
  // The state and the threads that use it are never torn down: the process ends here.
  std::_Exit(code);
}
