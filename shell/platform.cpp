/*
 * Reads the /proc/self/exe link for the running program's path and passes on the core layer's data
 * folder, turning a failure of either into user-facing text.
 */
#include "shell/platform.h"

#include <filesystem>
#include <system_error>

#include "qw-core/platform.h"

namespace qw::shell {

Result<std::string> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("找不到程序自己的文件：" + ec.message());
  return p.string();
}

Result<std::string> user_data_dir() {
  auto home = qw::platform::data_home();
  if (!home) return fail(std::string("找不到本机的应用数据文件夹（没有设 HOME）"));
  return home->string();
}

}  // namespace qw::shell
