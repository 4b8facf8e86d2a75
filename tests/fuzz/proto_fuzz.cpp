// The protocol-buffer reader on any bytes: the flat parse, and the look-ups the decoders make on its
// fields, down into nested messages.
#include "qw-danmu/proto.h"

namespace {

void walk(const qw::danmu::ProtoFields& fields, int depth) {
  for (const auto& f : fields) {
    (void)qw::danmu::last_proto_number(fields, f.number);
    (void)qw::danmu::proto_string_field(fields, f.number);
    (void)qw::danmu::collect_proto_bytes(fields, f.number);
    if (f.kind == qw::danmu::proto_kind::bytes && depth < 8) {
      if (auto inner = qw::danmu::parse_proto_fields(f.bytes)) walk(*inner, depth + 1);
    }
  }
  if (!fields.empty()) (void)qw::danmu::proto_submessage(fields, fields.back().number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  (void)qw::danmu::read_varint(bytes, 0);
  if (auto fields = qw::danmu::parse_proto_fields(bytes)) walk(*fields, 0);
  return 0;
}
