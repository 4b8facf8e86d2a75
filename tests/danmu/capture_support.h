// Test support for whole captures: a sink that keeps what the capture thread hands it, and a start that
// fails the test when the capture does not start.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace qw::test
