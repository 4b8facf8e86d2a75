// The capture handle: status copies, window commands, stopping and dropping a running capture; the
// fingerprint of an item.
#include "qw-danmu/capture.h"

#include <pthread.h>

#include <cstring>
#include <system_error>

#include "qw-core/text.h"

namespace qw::danmu {

namespace {

// FNV-1a over the item's members, each text with its length before it: stored in rows, so it is one of
// defined value and not the library's hash.
struct Fnv {
  uint64_t h = kFnvBasis;
  void u64(uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
    h = fnv1a64(std::string_view(b, 8), h);
  }
  void f64(double v) {
    if (v == 0) v = 0;  // -0 and 0 are one time
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
  }
  void text(std::string_view t) {
    u64(t.size());
    h = fnv1a64(t, h);
  }
};

}  // namespace

uint64_t item_fingerprint(const CaptureItem& item) {
  Fnv f;
  if (const auto* m = std::get_if<MoneyItem>(&item)) {
    f.u64(0x100);
    f.text(m->nick);
    f.text(m->gift);
    f.u64(static_cast<uint64_t>(m->count));
    f.f64(m->yuan);
    f.f64(m->ts);
    return f.h;
  }
  const auto& e = std::get<CaptureEvent>(item);
  f.u64(e.kind);
  f.text(e.nick);
  f.text(e.text);
  f.text(e.gift);
  f.u64(static_cast<uint64_t>(e.count));
  f.u64(static_cast<uint64_t>(e.value));
  f.u64(e.bot ? 1 : 0);
  f.f64(e.ts);
  return f.h;
}

uint64_t origin_key(const CaptureItem& item) {
  const ItemOrigin& o = origin_of(item);
  return o.key != 0 ? o.key : item_fingerprint(item);
}

uint64_t message_origin_key(std::string_view platform, uint64_t id) {
  if (id == 0) return 0;
  Fnv f;
  f.text(platform);
  f.u64(id);
  return f.h == 0 ? 1 : f.h;
}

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
