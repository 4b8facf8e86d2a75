// The protocol-buffer field reader the decoders use instead of generated message classes (field numbers
// come from the platform rules at run time): a message is parsed once into a flat list of fields, and the
// decoder picks fields out by number. Pure functions, no state; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qw-core/result.h"
#include "qw-danmu/rules_store.h"

namespace qw::danmu {

// The reader's own kind numbers (not the wire types 0, 2, 1, 5).
namespace proto_kind {
inline constexpr uint8_t varint = 0;
inline constexpr uint8_t bytes = 1;  // length-delimited
inline constexpr uint8_t fixed64 = 2;
inline constexpr uint8_t fixed32 = 3;
}  // namespace proto_kind

// One field of a parsed message. `bytes` views the parsed message (no copy): it is valid while those bytes
// live.
struct ProtoField {
  uint32_t number = 0;
  uint8_t kind = proto_kind::varint;
  uint64_t v64 = 0;  // the varint or the fixed64 value
  uint32_t v32 = 0;  // the fixed32 value
  std::span<const uint8_t> bytes;
};

using ProtoFields = std::vector<ProtoField>;

// The varint at `pos` and the position after it; "varint 截断" when the input ends first, "varint 太长"
// when an eleventh byte would be needed.
Result<std::pair<uint64_t, size_t>> read_varint(std::span<const uint8_t> bytes, size_t pos);

// Every field in wire order, or the first error ("字段号 0", "fixed64 截断", "长度溢出", "长度超出",
// "fixed32 截断", "不认识的类型 N" with the wire type, or a varint error); never a partial list.
Result<ProtoFields> parse_proto_fields(std::span<const uint8_t> bytes);

// The value of the last field with the number that is not length-delimited (fixed32 widened).
std::optional<uint64_t> last_proto_number(const ProtoFields& fields, uint32_t number);
// The bytes of every length-delimited field with the number, in wire order.
std::vector<std::span<const uint8_t>> collect_proto_bytes(const ProtoFields& fields, uint32_t number);
// The last length-delimited field with the number as text, invalid UTF-8 replaced; "" when there is none.
std::string proto_string_field(const ProtoFields& fields, uint32_t number);
// The last length-delimited field with the number, parsed; nothing when there is none or it does not parse
// (earlier fields with the number are not tried).
std::optional<ProtoFields> proto_submessage(const ProtoFields& fields, uint32_t number);

// A field number from an integer rule: the rule when it is 1..4294967295, else 4294967295, which
// well-formed messages do not use, so a lookup with it finds nothing.
uint32_t rule_field_number(RuleKey key);

}  // namespace qw::danmu
