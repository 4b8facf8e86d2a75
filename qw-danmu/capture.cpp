// The capture handle: status copies, window commands, stopping and dropping a running capture.
#include "qw-danmu/capture.h"

#include <pthread.h>

#include <system_error>

namespace qw::danmu {

CaptureHandle::CaptureHandle(ChannelSender<WindowCommand> commands, std::shared_ptr<SharedCaptureStatus> status,
                             std::shared_ptr<std::atomic<bool>> stop_flag, std::thread thread)
    : commands_(std::move(commands)),
      status_(std::move(status)),
      stop_flag_(std::move(stop_flag)),
      thread_(std::move(thread)) {}

CaptureHandle::~CaptureHandle() {
  if (stop_flag_) stop_flag_->store(true);
  commands_.close();
  // The thread holds its own shares of everything it uses; it sees the flag at the end of its loop turn.
  if (thread_.joinable()) thread_.detach();
}

CaptureStatus CaptureHandle::status() { return status_->snapshot(); }

void CaptureHandle::send_window_command(WindowCommand command) { commands_.send(command); }

CaptureStatus CaptureHandle::stop() && {
  stop_flag_->store(true);
  // Joining a thread that has already ended returns at once.
  if (thread_.joinable()) thread_.join();
  commands_.close();
  return status_->snapshot();
}

CaptureStatus stop_capture(std::unique_ptr<CaptureControl> capture) {
  if (!capture) {
    CaptureStatus none;
    none.running = false;
    return none;
  }
  return std::move(*capture).stop();
}

Result<std::thread> start_capture_thread(std::move_only_function<void()> body) {
  try {
    return std::thread([body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), capture_thread_name);
      body();
      // The body and everything it captured are released here, on the capture thread.
      body = nullptr;
    });
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  }
}

}  // namespace qw::danmu
