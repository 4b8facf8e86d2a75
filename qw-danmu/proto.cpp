// The protocol-buffer field reader.
#include "qw-danmu/proto.h"


#include "qw-core/text.h"

namespace qw::danmu {

Result<std::pair<uint64_t, size_t>> read_varint(std::span<const uint8_t> bytes, size_t pos) {
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= bytes.size()) return fail("varint 截断");
    uint8_t b = bytes[pos++];
    value |= uint64_t(b & 0x7F) << (7 * i);  // bits past 64 in the tenth byte are dropped
    if (b < 0x80) return std::pair{value, pos};
  }
  return fail("varint 太长");
}

namespace {
uint64_t little_endian(std::span<const uint8_t> bytes, size_t pos, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | bytes[pos + size_t(i)];
  return v;
}
}  // namespace

Result<ProtoFields> parse_proto_fields(std::span<const uint8_t> bytes) {
  ProtoFields fields;
  size_t pos = 0;
  while (pos < bytes.size()) {
    auto tag = read_varint(bytes, pos);
    if (!tag) return fail(tag.error());
    pos = tag->second;
    ProtoField f;
    f.number = uint32_t((tag->first >> 3) & 0xFFFFFFFFu);
    if (f.number == 0) return fail("字段号 0");
    const unsigned wire = unsigned(tag->first & 7);
    const size_t left = bytes.size() - pos;
    switch (wire) {
      case 0: {
        auto v = read_varint(bytes, pos);
        if (!v) return fail(v.error());
        f.kind = proto_kind::varint;
        f.v64 = v->first;
        pos = v->second;
        break;
      }
      case 1:
        if (left < 8) return fail("fixed64 截断");
        f.kind = proto_kind::fixed64;
        f.v64 = little_endian(bytes, pos, 8);
        pos += 8;
        break;
      case 2: {
        auto len = read_varint(bytes, pos);
        if (!len) return fail(len.error());
        pos = len->second;
        if (len->first > SIZE_MAX - pos) return fail("长度溢出");
        if (pos + len->first > bytes.size()) return fail("长度超出");
        f.kind = proto_kind::bytes;
        f.bytes = bytes.subspan(pos, size_t(len->first));
        pos += size_t(len->first);
        break;
      }
      case 5:
        if (left < 4) return fail("fixed32 截断");
        f.kind = proto_kind::fixed32;
        f.v32 = uint32_t(little_endian(bytes, pos, 4));
        pos += 4;
        break;
      default:
        return fail("不认识的类型 " + std::to_string(wire));
    }
    fields.push_back(f);
  }
  return fields;
}

std::optional<uint64_t> last_proto_number(const ProtoFields& fields, uint32_t number) {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (it->number != number || it->kind == proto_kind::bytes) continue;
    return it->kind == proto_kind::fixed32 ? uint64_t(it->v32) : it->v64;
  }
  return std::nullopt;
}

std::vector<std::span<const uint8_t>> collect_proto_bytes(const ProtoFields& fields, uint32_t number) {
  std::vector<std::span<const uint8_t>> out;
  for (const ProtoField& f : fields)
    if (f.number == number && f.kind == proto_kind::bytes) out.push_back(f.bytes);
  return out;
}

namespace {
const ProtoField* last_bytes_field(const ProtoFields& fields, uint32_t number) {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it)
    if (it->number == number && it->kind == proto_kind::bytes) return &*it;
  return nullptr;
}
}  // namespace

std::string proto_string_field(const ProtoFields& fields, uint32_t number) {
  const ProtoField* f = last_bytes_field(fields, number);
  if (!f) return {};
  return lossy_utf8(std::string_view(reinterpret_cast<const char*>(f->bytes.data()), f->bytes.size()));
}

std::optional<ProtoFields> proto_submessage(const ProtoFields& fields, uint32_t number) {
  const ProtoField* f = last_bytes_field(fields, number);
  if (!f) return std::nullopt;
  auto parsed = parse_proto_fields(f->bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

uint32_t rule_field_number(RuleKey key) {
  int64_t n = rule_int(key);
  if (n < 1 || n > int64_t(UINT32_MAX)) return UINT32_MAX;
  return uint32_t(n);
}

}  // namespace qw::danmu
