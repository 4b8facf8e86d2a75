#include "shell/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "qw-app/methods/dispatch.h"
#include "qw-app/methods/state.h"
#include "qw-core/platform.h"
#include "shell/config.h"
#include "shell/files.h"
#include "shell/host/router.h"

namespace fs = std::filesystem;

namespace qw::shell {

CallJobFactory dispatcher_jobs(host::App& app) {
  return [&app](std::string cmd, Json args) -> CallJob {
    std::shared_ptr<qw::app::AppState> state = app.states().get<qw::app::AppState>();
    return [state = std::move(state), cmd = std::move(cmd), args = std::move(args)]() -> Result<host::ReplyData> {
      if (!state) return fail(std::string("程序还没准备好"));
      auto text = qw::app::dispatch_call_text(state, cmd, args);
      if (!text) return fail(text.error());
      return host::ReplyData::of_text(std::move(*text));
    };
  };
}

UpdaterFactory build_updaters(std::string executable) {
  return [executable = std::move(executable)] {
    UpdaterOptions options;
    options.current_version = std::string(app_config().version);
    options.target = std::string(platform::target_os());
    options.arch = std::string(platform::target_arch());
    options.installer = std::make_shared<ReplaceExecutableInstaller>(executable);
    return Updater::make(updater_settings(), std::move(options));
  };
}

Status save_text_file(const std::string& path, std::string_view text) {
  fs::path target = path;
  std::error_code ec;
  // Through a link to the file it names, so that the link stays a link.
  if (fs::is_symlink(target, ec)) {
    fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = resolved;
  }
  // The export holds every fan's personal fields in the clear: a new file is the owner's alone, and an
  // older one keeps its owner's mode unless anyone else may use it, which is taken away as for the store.
  mode_t mode = S_IRUSR | S_IWUSR;
  struct stat st{};
  if (::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    if ((mode & (S_IRWXG | S_IRWXO)) != 0) mode &= S_IRWXU;
  }

  std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".saving-XXXXXX")).string();
  if (target.parent_path().empty()) pattern = "." + target.filename().string() + ".saving-XXXXXX";
  auto temp = write_new_file(std::move(pattern), text, mode);
  if (!temp) return fail("存不了：" + temp.error());
  if (::rename(temp->c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp->c_str());
    return fail("存不了：" + errno_text(err));
  }
  return {};
}

std::string suggested_file_name(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name == "." || name == "..") return {};
  return std::string(name);
}

bool Commands::invoke(std::string_view command, const Json& args, host::Reply reply) {
  if (command == "call") {
    call(args, std::move(reply));
  } else if (command == "save_file") {
    save_file(args, std::move(reply));
  } else if (command == "check_update") {
    check_update(std::move(reply));
  } else if (command == "install_update") {
    install_update(std::move(reply));
  } else {
    return false;
  }
  return true;
}

void Commands::call(const Json& args, host::Reply reply) {
  auto cmd = host::string_arg(args, "call", "cmd");
  if (!cmd) return reply(fail(cmd.error()));
  auto call_args = host::json_arg(args, "call", "args");
  if (!call_args) return reply(fail(call_args.error()));
  CallJob job = call_jobs_(std::move(*cmd), std::move(*call_args));
  app_.pool().submit(std::move(job), std::move(reply));
}

void Commands::save_file(const Json& args, host::Reply reply) {
  auto name = host::string_arg(args, "save_file", "name");
  if (!name) return reply(fail(name.error()));
  auto text = host::string_arg(args, "save_file", "text");
  if (!text) return reply(fail(text.error()));
  host::WorkerPool& pool = app_.pool();
  app_.dialogs().save_dialog(
      suggested_file_name(*name), host::FileFilter{"JSON", "json"},
      [&pool, text = std::move(*text), reply = std::move(reply)](Result<std::optional<std::string>> answer) mutable {
        if (!answer) return reply(fail(answer.error()));
        if (!*answer) return reply(Json(nullptr));
        // Export texts can be many megabytes: the write goes to the pool, away from the window.
        pool.submit(
            [path = std::move(**answer), text = std::move(text)]() -> Result<Json> {
              if (auto saved = save_text_file(path, text); !saved) return fail(saved.error());
              return Json(path);
            },
            std::move(reply));
      });
}

void Commands::check_update(host::Reply reply) {
  auto updater = make_updater_();
  if (!updater) return reply(fail(updater.error()));
  std::shared_ptr<Updater> u = std::move(*updater);
  app_.pool().submit(
      [u]() -> Result<Json> {
        auto offer = u->check();
        if (!offer) return fail("检查更新失败：" + offer.error());
        if (!*offer) return Json(nullptr);
        return update_info(**offer, app_config().version);
      },
      std::move(reply));
}

void Commands::install_update(host::Reply reply) {
  if (installing_->exchange(true)) return reply(fail(std::string("更新失败：正在更新")));
  auto updater = make_updater_();
  if (!updater) {
    installing_->store(false);
    return reply(fail(updater.error()));
  }
  std::shared_ptr<Updater> u = std::move(*updater);
  app_.pool().submit(
      [u, installing = installing_, &process = app_.process()]() -> Result<Json> {
        struct Clear {
          std::atomic<bool>& flag;
          ~Clear() { flag.store(false); }
        } clear{*installing};
        auto offer = u->check();
        if (!offer) return fail(offer.error());
        if (!*offer) return Json(nullptr);
        if (auto done = u->download_and_install(**offer); !done) return fail("更新失败：" + done.error());
        std::string why = process.restart();
        return fail("新版本已经装好，但没能重新启动（" + why + "），请关掉程序再打开");
      },
      std::move(reply));
}

}  // namespace qw::shell
