// The updater: asks the maker's update endpoint whether a newer version is offered, downloads the package,
// verifies its minisign signature against the key built into the program, and hands it to the installer.
//
// The endpoint answers 204 (nothing offered) or 200 with {"version", "notes" (text or null, may be absent),
// "url" (https address of the package), "signature" (the package's .minisig text, or Base64 of it)}.
//
// Thread-safety: an Updater is used by one thread at a time; it blocks on the network, so run it on the
// worker pool, never on the main thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qw-core/json.h"
#include "qw-core/result.h"
#include "shell/config.h"
#include "shell/minisign.h"

namespace qw::shell {

// A semantic version major.minor.patch[-pre-release][+build].
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;  // empty for a release
};
std::optional<Version> parse_version(std::string_view text);
// Semantic-version order: numeric per component, a pre-release below its release, build metadata ignored.
int compare_versions(const Version& a, const Version& b);

// What the endpoint offers.
struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// {version, notes|null, current} in that order.
Json update_info(const UpdateOffer& offer, std::string_view current);

// Puts a verified package in place of the running program.
class Installer {
 public:
  virtual ~Installer() = default;
  // `package` is a file that passed the signature check. Returns the system's reason on failure.
  virtual Status install(const std::filesystem::path& package) = 0;
};

// The Linux installer: the package is the new executable; it is written beside `target` and renamed over it,
// so that a failure leaves the old program whole.
class ReplaceExecutableInstaller : public Installer {
 public:
  explicit ReplaceExecutableInstaller(std::filesystem::path target) : target_(std::move(target)) {}
  Status install(const std::filesystem::path& package) override;

 private:
  std::filesystem::path target_;
};

struct UpdaterOptions {
  std::string current_version;
  std::string target;
  std::string arch;
  std::shared_ptr<Installer> installer;  // null: this system cannot install updates
  std::string ca_file;                   // trust anchors instead of the system's (tests only)
};

class Updater {
 public:
  // Makes an updater; fails with its own text when the build has no endpoint, the endpoint is not HTTPS or
  // the public key is unusable.
  static Result<std::unique_ptr<Updater>> make(const UpdaterSettings& settings, UpdaterOptions options);

  // The address asked, with the placeholders filled.
  const std::string& endpoint() const { return endpoint_; }

  // Asks the endpoint: an offer of a newer version, nothing when none is offered, or what went wrong.
  Result<std::optional<UpdateOffer>> check();

  // Downloads the offered package, verifies its signature and installs it; the installer is never reached
  // with a package whose signature does not verify.
  Status download_and_install(const UpdateOffer& offer);

 private:
  Updater(std::string endpoint, MinisignKey key, UpdaterOptions options)
      : endpoint_(std::move(endpoint)), key_(std::move(key)), options_(std::move(options)) {}
  std::string endpoint_;
  MinisignKey key_;
  UpdaterOptions options_;
};

}  // namespace qw::shell
