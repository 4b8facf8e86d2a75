// A capture starter that starts nothing: it records each configuration and sink it is given and hands out
// a control whose status the test scripts and whose stop it records. Told to fail, it answers its text.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qw-danmu/capture.h"

namespace qw::test {

class FakeCapture {
 public:
  struct Shared {
    std::mutex mu;
    danmu::CaptureStatus status;
    int stops = 0;
    std::vector<danmu::WindowCommand> commands;
  };

  class Control final : public danmu::CaptureControl {
   public:
    explicit Control(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    danmu::CaptureStatus status() override {
      std::lock_guard lock(shared_->mu);
      return shared_->status;
    }
    void send_window_command(danmu::WindowCommand command) override {
      std::lock_guard lock(shared_->mu);
      shared_->commands.push_back(command);
    }
    danmu::CaptureStatus stop() && override {
      std::lock_guard lock(shared_->mu);
      ++shared_->stops;
      shared_->status.running = false;
      return shared_->status;
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  struct Started {
    danmu::CaptureConfig config;
    danmu::EventSink sink;
    std::shared_ptr<Shared> shared;
  };

  // The starter to put into the application state's options; it refers to this object.
  danmu::CaptureStarter starter() {
    return [this](danmu::CaptureConfig config, danmu::EventSink sink)
               -> Result<std::unique_ptr<danmu::CaptureControl>> {
      std::lock_guard lock(mu_);
      if (failure) return fail(*failure);
      auto shared = std::make_shared<Shared>();
      shared->status.platform = platform;
      shared->status.url = config.room;
      started.push_back(Started{std::move(config), std::move(sink), shared});
      return std::make_unique<Control>(shared);
    };
  }

  // The sink of the newest start.
  void push(danmu::CaptureItem item) {
    danmu::EventSink sink;
    {
      std::lock_guard lock(mu_);
      sink = started.back().sink;
    }
    sink(std::move(item));
  }

  std::optional<std::string> failure;
  std::string platform = "douyin";
  std::vector<Started> started;

 private:
  std::mutex mu_;
};

}  // namespace qw::test
