// Test support for whole captures: a sink that keeps what the capture thread hands it, a start that fails
// the test when the capture does not start, and a stand-in browser that holds a profile.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "danmu/wire_support.h"
#include "qw-danmu/devtools.h"
#include "qw-danmu/session.h"

namespace qw::test {

// The items a capture handed to its sink, in order; filled from the capture thread.
struct CollectedItems {
  std::mutex mutex;
  std::vector<danmu::CaptureItem> items;

  danmu::EventSink sink() {
    return [this](danmu::CaptureItem item) {
      std::lock_guard lock(mutex);
      items.push_back(std::move(item));
    };
  }
  // The events among them.
  std::vector<danmu::CaptureEvent> events() {
    std::lock_guard lock(mutex);
    std::vector<danmu::CaptureEvent> out;
    for (auto& i : items)
      if (auto* e = std::get_if<danmu::CaptureEvent>(&i)) out.push_back(*e);
    return out;
  }
};

// Starts a capture that collects into `collected`; null (and a failed test) when it does not start.
inline std::unique_ptr<danmu::CaptureControl> start_collecting(danmu::CaptureConfig config, CollectedItems& collected,
                                                               danmu::CaptureEnvironment env) {
  auto started = danmu::start_capture(std::move(config), collected.sink(), std::move(env));
  EXPECT_TRUE(started) << started.error();
  return started ? std::move(*started) : nullptr;
}

inline std::string host_name() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

// A stand-in browser on `profile` (its command line names the folder as a browser's does) that ends by
// itself after `secs`, and the profile's lock naming it.
inline std::unique_ptr<danmu::BrowserProcess> lock_holder(const std::filesystem::path& profile, const std::string& secs) {
  const std::string arg = "--user-data-dir=" + profile.string();
  auto p = danmu::BrowserProcess::start("/bin/sh", {"-c", "sleep " + secs + "; exit 0", arg});
  EXPECT_TRUE(p) << p.error();
  if (!p) return nullptr;
  // Its command line shows a moment after the program has started (as a browser's lock comes only later).
  const std::string cmdline = "/proc/" + std::to_string((*p)->pid()) + "/cmdline";
  EXPECT_TRUE(eventually([&] { return read_file(cmdline).find(arg) != std::string::npos; }));
  std::filesystem::create_symlink(host_name() + "-" + std::to_string((*p)->pid()), profile / "SingletonLock");
  return std::move(*p);
}

}  // namespace qw::test
