#include "shell/config.h"

#include "build_config.h"

namespace qw::shell {

const AppConfig& app_config() {
  static const AppConfig config{
      .product_name = "青梧记",
      .version = qw::build::kVersion,
      .identifier = "com.qingwu.fans",
      .description = "粉丝维护",
  };
  return config;
}

std::string page_security_policy(std::string_view page_key) {
  // The pages have no inline scripts (the embedder refuses them), so every page gets the one policy, and
  // script that is not a file of the program never runs.
  (void)page_key;
  return std::string(kContentSecurityPolicy);
}

UpdaterSettings updater_settings() {
  UpdaterSettings s;
  std::string_view origin = qw::build::kServerOrigin;
  if (!origin.empty()) s.endpoint = std::string(origin) + std::string(kUpdatePathTemplate);
  s.public_key = qw::build::kUpdateKey;
  return s;
}

}  // namespace qw::shell
