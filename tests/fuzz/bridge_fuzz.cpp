// The bridge client's reading of a welcomed connection: any bytes, arriving in pieces of the size the
// first byte gives, split into lines, each line read as a message and applied to the status; items go to
// a sink that keeps them.
#include <vector>

#include "qw-danmu/bridge_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = size_t(data[0] % 64) + 1;
  qw::Guarded<qw::danmu::BridgeStatus> status;
  std::vector<qw::danmu::CaptureItem> items;
  qw::danmu::EventSink sink = [&items](qw::danmu::CaptureItem item) { items.push_back(std::move(item)); };
  const std::optional<std::string> wanted = (data[0] & 0x40) ? std::optional<std::string>("douyin:1") : std::nullopt;

  qw::danmu::BridgeLineReader reader;
  for (size_t at = 1; at < size; at += piece) {
    size_t n = std::min(piece, size - at);
    reader.buffer().append(reinterpret_cast<const char*>(data + at), n);
    while (auto line = reader.take_line()) {
      auto message = qw::danmu::bridge_line_message(*line);
      if (!message) return 0;  // the connection is broken
      qw::danmu::handle_bridge_message(*message, wanted, status, sink);
    }
    if (reader.overlong()) return 0;
  }
  return 0;
}
