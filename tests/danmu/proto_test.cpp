// The protocol-buffer field reader: hand-built messages at the limits, and messages encoded by protoc.
#include <gtest/gtest.h>

#include "core/test_helpers.h"
#include "danmu/wire_support.h"
#include "qw-core/text.h"
#include "qw-danmu/proto.h"

using namespace qw;
using namespace qw::danmu;
using namespace qw::test;

namespace {
// The parsed fields view the bytes given here. When a test passes a braced list, those bytes are
// gone after the statement, so such a test may only read numbers or emptiness from the result.
Result<ProtoFields> parse(const Bytes& b) { return parse_proto_fields(b); }
// A message that parses gives "(parsed)", which equals none of the expected errors, so a case that
// is wrongly accepted fails its comparison.
std::string parse_error(const Bytes& b) {
  auto r = parse(b);
  return r ? "(parsed)" : r.error();
}
}  // namespace

// A tag is a varint holding the field number shifted left by three, with the wire type in the low
// three bits. 0x08 is therefore number 1 as a varint, 0x0A is number 1 with a length, and 0x0B is
// number 1 with type 3.
TEST(Proto, RefusedInput) {
  struct Case {
    Bytes in;
    const char* error;
  } cases[] = {
      {{0x08}, "varint 截断"},
      {Bytes(11, 0xFF), "varint 太长"},
      {Bytes(10, 0xFF), "varint 太长"},  // the eleventh byte is needed even though the input ends
      {{0x08, 0x80}, "varint 截断"},
      {{0x00}, "字段号 0"},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x08}, "字段号 0"},  // number bits above 32 are set, the low 32 are 0
      {{0x0B}, "不认识的类型 3"},
      {{0x0C}, "不认识的类型 4"},
      {{0x0E}, "不认识的类型 6"},
      {{0x0F}, "不认识的类型 7"},
      {{0x0A, 0x05, 0x01}, "长度超出"},
      {{0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "长度溢出"},
      {{0x09, 0x01, 0x02}, "fixed64 截断"},
      {{0x0D, 0x01, 0x02, 0x03}, "fixed32 截断"},
      {{0x08, 0x01, 0x0B}, "不认识的类型 3"},  // no partial list after a good field
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.in), c.error) << to_hex(to_string(c.in));
  // Empty input is a message without fields, not a truncated one.
  EXPECT_TRUE(parse({})->empty());
}

TEST(Proto, FieldsAtTheirLimits) {
  ProtoWriter inner;
  inner.varint(1, 7).bytes(2, "x");
  ProtoWriter w;
  w.varint(1, UINT64_MAX)
      .varint(536870911, 0)  // the largest field number protoc allows
      .fixed64(3, 0x0102030405060708ull)
      .fixed32(4, 0xFFFFFFFFu)
      .message(5, inner)
      .bytes(6, "")
      .varint(5, 9);
  auto fields = parse(w.data());
  ASSERT_TRUE(fields) << fields.error();
  // Number 5 was written twice with different kinds, and both stay as separate entries.
  ASSERT_EQ(fields->size(), 7u);
  EXPECT_EQ(last_proto_number(*fields, 1), UINT64_MAX);
  EXPECT_EQ(last_proto_number(*fields, 536870911), 0u);
  EXPECT_EQ(last_proto_number(*fields, 3), 0x0102030405060708ull);
  EXPECT_EQ(last_proto_number(*fields, 4), 0xFFFFFFFFull);  // fixed32 widened
  EXPECT_EQ(last_proto_number(*fields, 5), 9u);            // the message field is passed over
  // A length-delimited field has no number, so the lookup gives nullopt and not 0.
  EXPECT_EQ(last_proto_number(*fields, 6), std::nullopt);
  // Indexes follow the order of writing, so entry 2 is the fixed64 field.
  EXPECT_EQ((*fields)[2].kind, proto_kind::fixed64);
  EXPECT_EQ((*fields)[3].kind, proto_kind::fixed32);
  // The varint written later under number 5 does not hide the message, because this lookup also
  // passes over fields of another kind.
  auto sub = proto_submessage(*fields, 5);
  ASSERT_TRUE(sub);
  EXPECT_EQ(last_proto_number(*sub, 1), 7u);
  EXPECT_EQ(proto_string_field(*sub, 2), "x");
  // A present but empty field and an absent one both read as "", so this lookup cannot tell them
  // apart.
  EXPECT_EQ(proto_string_field(*fields, 6), "");
  EXPECT_EQ(proto_string_field(*fields, 99), "");

  // A tag whose number has bits above 32: only the low 32 bits count.
  Bytes high;
  ProtoWriter t;
  // 0x100000001 << 3 is the tag 0x800000008. Shifting back gives 0x100000001, whose low 32 bits
  // are 1.
  t.raw_varint((uint64_t(0x100000001ull) << 3) | 0).raw_varint(5);
  auto wide = parse(t.data());
  ASSERT_TRUE(wide);
  EXPECT_EQ((*wide)[0].number, 1u);
}

TEST(Proto, LookupsTakeTheLastField) {
  // 0x28 is 5 << 3 with type 0, so this is field 5 holding 1 and then 2.
  auto twice = parse({0x28, 0x01, 0x28, 0x02});
  EXPECT_EQ(last_proto_number(*twice, 5), 2u);

  // The fields view the bytes they were parsed from, so those are kept.
  const Bytes empty_last_bytes = {0x0A, 0x02, 0xFF, 0xFF, 0x0A, 0x00};
  // The first payload, FF FF, would fail as a message, so success here shows that only the last,
  // empty one is parsed.
  auto empty_last = parse(empty_last_bytes);
  auto sub = proto_submessage(*empty_last, 1);
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->empty());
  EXPECT_EQ(collect_proto_bytes(*empty_last, 1).size(), 2u);

  // Here the valid, empty payload comes first and the last one is a cut-off varint. The lookup
  // must fail and not fall back to the earlier field.
  const Bytes garbage_last_bytes = {0x0A, 0x00, 0x0A, 0x01, 0xFF};
  auto garbage_last = parse(garbage_last_bytes);
  // The outer parse succeeds because it does not look into payloads.
  ASSERT_TRUE(garbage_last);
  EXPECT_FALSE(proto_submessage(*garbage_last, 1));
  EXPECT_FALSE(proto_submessage(*garbage_last, 2));

  ProtoWriter w;
  // Invalid UTF-8 is replaced: the lone FF by one U+FFFD, and the three bytes of an unfinished
  // four-byte sequence also by just one. The literals are split because a hex escape would
  // otherwise swallow the following "b" or "A".
  w.bytes(1, "a\xFF" "b").bytes(2, "\xF0\x9F\x98" "A");
  auto text = parse(w.data());
  EXPECT_EQ(proto_string_field(*text, 1), "a\uFFFDb");
  EXPECT_EQ(proto_string_field(*text, 2), "\uFFFDA");
}

TEST(Proto, FieldNumbersFromRules) {
  // The rules are shared by the whole process, so they are cleared before and after this test.
  reset_platform_rules_for_tests();
  ASSERT_TRUE(install_platform_rules(J(R"({"1":5,"2":0,"3":-4,"4":4294967295,"5":4294967296,"6":"5"})")));
  EXPECT_EQ(rule_field_number(1), 5u);
  // Zero, a negative number, one past 32 bits, a string and a missing key all give 4294967295,
  // which is above any field number protoc allows.
  for (RuleKey k : {2, 3, 5, 6, 7}) EXPECT_EQ(rule_field_number(k), 4294967295u) << k;
  // Key 4 really holds that value, so the result looks the same as the fallback.
  EXPECT_EQ(rule_field_number(4), 4294967295u);
  reset_platform_rules_for_tests();
}

// protoc, an encoder no one here wrote, produces the messages.
TEST(Proto, ReadsWhatProtocEncodes) {
  TempDir dir;
  write_file(dir.path / "t.proto", R"(syntax = "proto3";
message Inner { string name = 1; int64 n = 2; }
message Outer {
  uint64 big = 1; int64 neg = 2; sint32 zig = 3; fixed32 f32 = 4; fixed64 f64 = 5; string text = 6;
  Inner inner = 7; repeated Inner many = 8; bytes blob = 536870911; float ratio = 9;
}
)");
  std::string encoded = run_tool(dir, "protoc --encode=Outer t.proto",
                                 R"(big: 18446744073709551615 neg: -1 zig: -2 f32: 4294967295 f64: 1
text: "粉丝" inner { name: "a" n: 150 } many { n: 1 } many { n: 2 } blob: "\377" ratio: 1.5)");
  Bytes b = to_bytes(encoded);
  auto f = parse(b);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(last_proto_number(*f, 1), UINT64_MAX);
  EXPECT_EQ(last_proto_number(*f, 2), UINT64_MAX);  // a negative int64 is ten bytes of two's complement
  // The reader returns the raw varint and leaves zig-zag to the caller: -2 is stored as 3.
  EXPECT_EQ(last_proto_number(*f, 3), 3u);          // zig-zag of -2
  EXPECT_EQ(last_proto_number(*f, 4), 0xFFFFFFFFull);
  EXPECT_EQ(last_proto_number(*f, 5), 1u);
  // A float arrives as its 32 raw bits, not as a converted number.
  EXPECT_EQ(last_proto_number(*f, 9), 0x3FC00000ull);  // 1.5f
  EXPECT_EQ(proto_string_field(*f, 6), "粉丝");
  auto inner = proto_submessage(*f, 7);
  ASSERT_TRUE(inner);
  EXPECT_EQ(proto_string_field(*inner, 1), "a");
  EXPECT_EQ(last_proto_number(*inner, 2), 150u);
  // Repeated messages are collected in wire order, so many[1] is the one with n = 2.
  auto many = collect_proto_bytes(*f, 8);
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(last_proto_number(*parse_proto_fields(many[1]), 2), 2u);
  // The blob is the single byte FF, so reading it as text loses it to the replacement character.
  EXPECT_EQ(proto_string_field(*f, 536870911), "\uFFFD");
}
