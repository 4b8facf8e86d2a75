// One platform decoder (QW_FUZZ_PLATFORM, a build setting of the target) on any frame, with the decoder
// test rules installed: a fresh platform and seen-id memory for every input, so that a finding replays.
#include "qw-danmu/frames.h"
#include "qw-danmu/platform.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qw::fuzz::install_decoder_rules();
  if (!qw::danmu::find_platform_by_id(QW_FUZZ_PLATFORM)) qw::fuzz::setup_failed("no such platform");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto platform = qw::danmu::find_platform_by_id(QW_FUZZ_PLATFORM);
  qw::danmu::SeenIds ids;
  qw::danmu::SeenFn seen = [&ids](uint64_t id) { return qw::danmu::remember_message_id(ids, id); };
  std::span<const uint8_t> frame(data, size);
  (void)platform->decode(frame, 1767553200.0, seen);
  // A second pass through the same object: the state one frame left (seen ids, a gift ring) meets the next.
  (void)platform->decode(frame, 1767553201.0, seen);
  return 0;
}
