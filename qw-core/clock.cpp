#include "qw-core/clock.h"

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace qw {

namespace {
// The fixed time as the bit pattern of a double, with a separate flag so that any value can be fixed.
std::atomic<bool> g_fixed{false};
std::atomic<uint64_t> g_fixed_bits{0};
}  // namespace

double now_unix_secs() {
  if (g_fixed.load(std::memory_order_acquire)) return std::bit_cast<double>(g_fixed_bits.load());
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double steady_secs() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void set_test_clock(std::optional<double> secs) {
  if (secs) {
    g_fixed_bits.store(std::bit_cast<uint64_t>(*secs));
    g_fixed.store(true, std::memory_order_release);
  } else {
    g_fixed.store(false, std::memory_order_release);
  }
}

}  // namespace qw
