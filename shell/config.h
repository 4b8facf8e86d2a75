// The program's configuration, built into the executable: identity, the content security policy of the
// pages, the main window's options and the updater settings. Nothing here is read from a file at run time.
//
// Thread-safety: constants and pure functions only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/serving.h"

namespace qw::shell {

// Identity of the program.
struct AppConfig {
  std::string_view product_name;  // window title and caption of every message box
  std::string_view version;       // the one version text; app.info reports the same
  std::string_view identifier;    // the program's folder inside the per-user application-data folder
  std::string_view description;
};

const AppConfig& app_config();

// The policy served with an HTML page of the table (kContentSecurityPolicy of shell/serving.h).
std::string page_security_policy(std::string_view page_key);

struct Rgba {
  uint8_t r, g, b, a;
};

// Options of the one window.
struct MainWindowOptions {
  std::string_view label = "main";
  std::string_view page = "index.html";
  int width = 1320;
  int height = 860;
  int min_width = 1024;
  int min_height = 680;
  Rgba background{247, 241, 230, 255};
};

// The update service of the maker's server.
struct UpdaterSettings {
  // Address template with the placeholders {{target}}, {{arch}} and {{current_version}}; empty in a build
  // without the maker's server.
  std::string endpoint;
  // Base64 of the two-line minisign public-key text.
  std::string public_key;
  // How the Windows installer runs; the Linux installer has one way only.
  std::string_view install_mode = "passive";
};

// The settings of this build (origin and key are build settings).
UpdaterSettings updater_settings();

// The path of the update endpoint on the maker's server.
inline constexpr std::string_view kUpdatePathTemplate = "/api/v1/update/{{target}}/{{arch}}/{{current_version}}";

}  // namespace qw::shell
