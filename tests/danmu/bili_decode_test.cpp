// The bili decoder on synthetic packet runs built with the codes and names of decoder_rules.json.
#include <gtest/gtest.h>

#include "danmu/decoder_support.h"
#include "qw-core/base64.h"
#include "qw-danmu/platform/bili.h"

using namespace qw;
using namespace qw::danmu;
using namespace qw::test;

namespace {

// One packet: the 16-byte big-endian header (length, header length 16, version, operation, sequence 1).
Bytes packet(uint32_t op, uint16_t ver, std::span<const uint8_t> body) {
  Bytes out;
  // Writes the low n bytes of v, highest byte first: be(16, 2) gives 00 10.
  auto be = [&out](uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
  };
  // The length counts header and body together: a 14-byte body gives 30. The tests below patch
  // single header bytes, so these widths must stay: byte 3 is the lowest byte of this length and
  // byte 5 the lowest of the header length.
  be(16 + body.size(), 4);
  be(16, 2);
  be(ver, 2);
  be(op, 4);
  be(1, 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
// Version 0 marks a body that is the plain JSON text; the compressed forms below use 2 for zlib
// and 3 for brotli.
Bytes command(std::string_view json) { return packet(5, 0, to_bytes(json)); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// `inner` must be a run of whole packets with their own headers, because the decoder walks the
// unpacked bytes just as it walks a frame. That is also what lets the result be wrapped again.
Bytes zlib_packet(const Bytes& inner) { return packet(5, 2, zlib_bytes(to_string(inner))); }
std::string b64(const ProtoWriter& w) { return base64_encode(w.str()); }
// A command `name` whose data holds only the base64 member.
std::string pb_command(std::string_view name, std::string_view b64_text) {
  // Nothing is escaped here, so neither argument may hold a quote or a backslash; base64 text has
  // none.
  return R"({"cmd":")" + std::string(name) + R"(","data":{"pb":")" + std::string(b64_text) + "\"}}";
}

// In `info`, element 1 is the text, element 2 holds the nick at its index 1, and element 3 is the
// medal: level, name, and the room at index 3. The room here is 456, which the medal tests rely on
// being foreign.
const char* chat_json = R"({"cmd":"CHAT_X","info":[0,"你好",[1,"小明"],[3,"团",0,456]]})";
const char* like_json = R"({"cmd":"LIKE_X","data":{}})";

class Bili : public DecoderTest {
 protected:
  // One platform object serves all decodes of a test, so a room set by on_start stays in force
  // until the test ends; gtest builds a new fixture for the next test.
  BiliPlatform p;
  Result<std::vector<CaptureEvent>> decode(const Bytes& f) {
    fuzz_seed("bili", std::span(f));
    return p.decode(f, 3.0, seen);
  }
  Result<std::vector<CaptureEvent>> decode_command(std::string_view json) { return decode(command(json)); }
  // The one event of a command that must give one.
  CaptureEvent one(std::string_view json) {
    auto e = events_of(decode_command(json));
    EXPECT_EQ(e.size(), 1u) << json;
    // EXPECT_EQ does not stop the test, so an empty list must not be indexed; the default event
    // lets the caller's field checks run.
    return e.empty() ? CaptureEvent{} : e[0];
  }
};

}  // namespace

TEST_F(Bili, PacketWalk) {
  Bytes heartbeat = packet(3, 1, to_bytes("\x00\x00\x00\x01"));
  Bytes two = cat({command(chat_json), heartbeat, command(like_json)});
  // Each event prints as kind:text and events are joined by |, so this is a chat (0) followed by a
  // like (4) without text. The heartbeat between them gives nothing and does not stop the walk.
  EXPECT_EQ(kinds_and_texts(events_of(decode(two))), "0:你好|4:");
  Bytes both = cat({command(chat_json), command(like_json)});
  EXPECT_EQ(kinds_and_texts(events_of(decode(zlib_packet(both)))), "0:你好|4:");
  EXPECT_EQ(kinds_and_texts(events_of(decode(packet(5, 3, brotli_bytes(to_string(both)))))), "0:你好|4:");
  EXPECT_TRUE(events_of(decode({})).empty());

  // Four compressed levels are read; the fifth is refused.
  Bytes nested = both;
  for (int i = 0; i < 4; ++i) nested = zlib_packet(nested);
  EXPECT_EQ(kinds_and_texts(events_of(decode(nested))), "0:你好|4:");
  // `nested` already has four levels after the loop, so one more wrap makes the fifth.
  EXPECT_EQ(error_of(decode(zlib_packet(nested))), "帧嵌套过深");
}

TEST_F(Bili, RefusedPackets) {
  // A 30-byte packet, then 5 stray bytes.
  Bytes thirty = packet(5, 0, to_bytes(R"({"cmd":"abcd"})"));
  ASSERT_EQ(thirty.size(), 30u);
  // After the whole packet the walk stands at offset 30 of 35, and the 5 bytes left cannot hold a
  // header. The frame fails although its first packet is good.
  EXPECT_EQ(error_of(decode(cat({thirty, Bytes(5, 0)}))), "帧尾部残缺 off=30 n=35");
  // A 30-byte frame whose header claims 100 bytes.
  Bytes liar = thirty;
  // The three higher length bytes are zero for so short a packet, so setting the lowest turns 30
  // into exactly 100.
  liar[3] = 100;
  EXPECT_EQ(error_of(decode(liar)), "帧头非法 plen=100 hlen=16 off=0 n=30");
  // The header is checked before the operation: a broken heartbeat fails too.
  Bytes bad_heartbeat = packet(3, 1, {});
  bad_heartbeat[5] = 8;  // header length 8, below the minimum 16
  EXPECT_EQ(error_of(decode(bad_heartbeat)), "帧头非法 plen=16 hlen=8 off=0 n=16");
  EXPECT_EQ(error_of(decode(packet(5, 9, to_bytes("{}")))), "帧协议版本未知 ver=9");
  // rfind with position 0 is a prefix check; only the decoder's own words are fixed, not the
  // detail that follows them.
  EXPECT_EQ(error_of(decode(packet(5, 0, to_bytes("{nope")))).rfind("消息解不开：", 0), 0u);
  EXPECT_EQ(error_of(decode(packet(5, 2, to_bytes("not zlib")))).rfind("zlib解压：", 0), 0u);
  // One bad command fails the whole frame, the good one before it included.
  EXPECT_EQ(error_of(decode(cat({command(chat_json), command(R"({"cmd":"GIFT_PB","data":{"pb":"%%%"}})")}))),
            "base64：不是标准的 Base64 文本");
  // This comes last because the checks above need the rules it removes.
  reset_platform_rules_for_tests();
  EXPECT_EQ(error_of(decode(command(chat_json))), "还没有平台规则");
}

TEST_F(Bili, MinimumHeaderRule) {
  // A header rule below 13 means 12: a 12-byte header is then accepted.
  install_decoder_rules(J(R"({"d01c548f5ef8cf63": 4})"));
  Bytes p = command(like_json);
  // The first 12 bytes are length, header length, version and operation; only the sequence number
  // is cut off.
  Bytes short_header(p.begin(), p.begin() + 12);
  // p.size() - 16 is the body size. The 26-byte like command gives 12 + 26 = 38, which fits the
  // single byte written here.
  short_header[3] = uint8_t(12 + (p.size() - 16));
  short_header[5] = 12;
  short_header.insert(short_header.end(), p.begin() + 16, p.end());
  EXPECT_EQ(kinds_and_texts(events_of(decode(short_header))), "4:");
}

TEST_F(Bili, MedalsOnlyOfThisRoom) {
  EXPECT_FALSE(one(chat_json).fans_level);  // before on_start, never
  // The last path part, 123, is the room that medals are compared with; the medal of chat_json
  // names 456 and is therefore dropped whole.
  p.on_start("https://h/1/123");
  CaptureEvent other = one(chat_json);
  EXPECT_FALSE(other.fans_level);
  EXPECT_FALSE(other.fans_club);
  EXPECT_FALSE(other.medal_room);
  // A command name counts only up to its colon, so CHAT_X:9 is still a chat.
  CaptureEvent here = one(R"({"cmd":"CHAT_X:9","info":[0,"hi",[1,"小明"],[3,"团",0,123]]})");
  EXPECT_EQ(here.nick, "小明");
  EXPECT_EQ(here.text, "hi");
  EXPECT_EQ(here.fans_level, 3);
  EXPECT_EQ(here.fans_club, "团");
  EXPECT_FALSE(here.medal_room);
  // Level and room may also come as number texts.
  EXPECT_EQ(one(R"({"cmd":"CHAT_X","info":[0,"hi",[1,"a"],["3","团",0,"123"]]})").fans_level, 3);
  // A medal counts whole or not at all: level 0 drops the name too, an empty name drops the level,
  // and a room written as 123.0 does not equal 123.
  EXPECT_FALSE(one(R"({"cmd":"CHAT_X","info":[0,"hi",[1,"a"],[0,"团",0,123]]})").fans_club);
  EXPECT_FALSE(one(R"({"cmd":"CHAT_X","info":[0,"hi",[1,"a"],[3,"",0,123]]})").fans_level);
  EXPECT_FALSE(one(R"({"cmd":"CHAT_X","info":[0,"hi",[1,"a"],[3,"团",0,123.0]]})").fans_level);
  // Without a text, no chat.
  EXPECT_TRUE(events_of(decode_command(R"({"cmd":"CHAT_X","info":[0,"",[1,"a"]]})")).empty());
}

TEST_F(Bili, GiftPrices) {
  // Silver gifts are free: the price of 100 is ignored and the unit price is 0.
  CaptureEvent free = one(R"({"cmd":"GIFT_J","data":{"giftName":"辣条","uname":"甲","num":3,"price":100,"coin":"silver"}})");
  EXPECT_EQ(free.gift, "辣条");
  EXPECT_EQ(free.nick, "甲");
  EXPECT_EQ(free.count, 3);
  EXPECT_EQ(free.unit_yuan, 0.0);
  // Fallbacks: a missing gift name becomes 礼物 and a count of 0 becomes 1. Gold prices are
  // thousandths of a yuan, so 1000 gives 1.0.
  CaptureEvent paid = one(R"({"cmd":"GIFT_J","data":{"uname":"甲","num":0,"price":1000,"coin":"gold"}})");
  EXPECT_EQ(paid.gift, "礼物");
  EXPECT_EQ(paid.count, 1);
  EXPECT_EQ(paid.unit_yuan, 1.0);
  EXPECT_FALSE(paid.combo_total);
  // A coin type that is not a text counts as the paid type; three decimals are kept.
  EXPECT_EQ(one(R"({"cmd":"GIFT_J","data":{"price":1234,"coin":5}})").unit_yuan, 1.234);

  // Here the price is already in yuan, so 30 stays 30.0 and is not divided by 1000. The event is a
  // gift that also carries the message as its text.
  CaptureEvent sc = one(R"({"cmd":"SC_X","data":{"message":"加油","price":30,"user_info":{"uname":"乙"}}})");
  EXPECT_EQ(sc.kind, event_kind::gift);
  EXPECT_EQ(sc.gift, "醒目留言");
  EXPECT_EQ(sc.count, 1);
  EXPECT_EQ(sc.unit_yuan, 30.0);
  EXPECT_EQ(sc.text, "加油");
  EXPECT_EQ(sc.nick, "乙");
  EXPECT_TRUE(events_of(decode_command(R"({"cmd":"SC_X","data":{"message":"","price":30}})")).empty());

  CaptureEvent guard = one(R"({"cmd":"GUARD_X","data":{"username":"丙","num":2,"price":198000,"coin":"silver"}})");
  EXPECT_EQ(guard.gift, "舰长");
  EXPECT_EQ(guard.count, 2);
  EXPECT_EQ(guard.unit_yuan, 198.0);  // the coin type is not looked at
}

TEST_F(Bili, ProtobufGift) {
  ProtoWriter gift;
  // Submessage 1 holds name, count, price and coin type in fields 1 to 4; 2500 gold gives 2.5
  // yuan. The nick lies deeper, at field path 2.1.1.1.
  gift.message(1, ProtoWriter().bytes(1, "小花").varint(2, 4).varint(3, 2500).bytes(4, "gold"));
  gift.message(2, ProtoWriter().message(1, ProtoWriter().message(1, ProtoWriter().bytes(1, "丁"))));
  CaptureEvent e = one(pb_command("GIFT_PB", b64(gift)));
  EXPECT_EQ(e.gift, "小花");
  EXPECT_EQ(e.nick, "丁");
  EXPECT_EQ(e.count, 4);
  EXPECT_EQ(e.unit_yuan, 2.5);

  // Unlike the JSON gift, a protobuf gift without a name is an error and gets no fallback name.
  ProtoWriter nameless;
  nameless.message(1, ProtoWriter().varint(2, 1));
  EXPECT_EQ(error_of(decode_command(pb_command("GIFT_PB", b64(nameless)))),
            "礼物消息解出来没有礼物名，字段可能已变");
  // Byte 0a opens field 1 as length-delimited and 09 promises 9 bytes, but none follow.
  EXPECT_EQ(error_of(decode_command(pb_command("GIFT_PB", base64_encode("\x0a\x09")))),
            "长度超出");
  // An empty member means no gift, not an error; the entry command below treats the same input
  // differently.
  EXPECT_TRUE(events_of(decode_command(R"({"cmd":"GIFT_PB","data":{"pb":""}})")).empty());
}

TEST_F(Bili, EntryFollowShare) {
  struct Case {
    const char* json;
    std::string expected;  // kind:text, "" for no event
    std::string nick;
  };
  ProtoWriter pb_follow = ProtoWriter().bytes(1, "戊").varint(3, 2);
  ProtoWriter pb_nested = ProtoWriter().message(2, ProtoWriter().message(1, ProtoWriter().bytes(1, "己"))).varint(3, 1);
  // The cases keep only c_str() pointers into these two strings, so both must be named locals that
  // outlive the table.
  std::string follow_json = pb_command("ENTRY_X", b64(pb_follow));
  std::string nested_json = pb_command("INTERACT_X", b64(pb_nested));
  Case cases[] = {
      {R"({"cmd":"INTERACT_X","data":{"uname":"a","msg_type":1}})", "1:来了", "a"},
      {R"({"cmd":"INTERACT_X","data":{"uname":"a","msg_type":2}})", "2:关注了主播", "a"},
      {R"({"cmd":"INTERACT_X","data":{"uname":"a","msg_type":"3"}})", "2:分享了直播间", "a"},
      {R"({"cmd":"INTERACT_X","data":{"uname":"a","msg_type":4}})", "2:特别关注了主播", "a"},
      {R"({"cmd":"INTERACT_X","data":{"uname":"a","msg_type":5}})", "2:互相关注了", "a"},
      {R"({"cmd":"INTERACT_X","data":{"uname":"a","msg_type":7}})", "", ""},
      {R"({"cmd":"INTERACT_X","data":{"uname":"a","msg_type":" 1"}})", "", ""},  // no trimming here
      {R"({"cmd":"INTERACT_X","data":{"uname":"a","msg_type":true}})", "", ""},
      // The JSON nick wins over the base64 member.
      {R"({"cmd":"INTERACT_X","data":{"uname":"b","msg_type":1,"pb":"!!"}})", "1:来了", "b"},
      {follow_json.c_str(), "2:关注了主播", "戊"},
      {nested_json.c_str(), "1:来了", "己"},
  };
  for (const Case& c : cases) {
    auto e = events_of(decode_command(c.json));
    EXPECT_EQ(kinds_and_texts(e), c.expected) << c.json;
    // Cases that expect no event have no e[0] to look at.
    if (!e.empty()) {
      EXPECT_EQ(e[0].nick, c.nick) << c.json;
    }
  }
  // An empty member is still decoded here, as a message without fields, and having neither nick
  // nor type is an error.
  EXPECT_EQ(error_of(decode_command(R"({"cmd":"ENTRY_X","data":{"pb":""}})")),
            "进场消息解出来既无昵称也无类型，字段可能已变");
  // A base64 member that is not a text reads as empty.
  EXPECT_EQ(error_of(decode_command(R"({"cmd":"ENTRY_X","data":{"pb":5}})")),
            "进场消息解出来既无昵称也无类型，字段可能已变");
}

TEST_F(Bili, NoticesLikesAndLiveStatus) {
  EXPECT_EQ(kinds_and_texts({one(R"({"cmd":"NOTICE_X","data":{"uname":"庚","guard":"提督"}})")}), "2:开通了提督");
  EXPECT_EQ(kinds_and_texts({one(R"({"cmd":"NOTICE_X","data":{"uname":"庚"}})")}), "2:开通了舰长");
  // Without a nick there is no notice, even when the guard is named.
  EXPECT_TRUE(events_of(decode_command(R"({"cmd":"NOTICE_X","data":{"guard":"提督"}})")).empty());
  EXPECT_EQ(kinds_and_texts({one(R"({"cmd":"END_X"})")}), "5:主播已下播（B站直播间已结束）");
  EXPECT_EQ(kinds_and_texts({one(R"({"cmd":"START_X"})")}), "5:主播已开播");
  EXPECT_TRUE(events_of(decode_command(R"({"cmd":"OTHER"})")).empty());
  EXPECT_TRUE(events_of(decode_command(R"({"cmd":5})")).empty());
  // The name before the colon is empty here, and an empty name matches no command.
  EXPECT_TRUE(events_of(decode_command(R"({"cmd":":CHAT_X","info":[0,"x"]})")).empty());
  // A name in the notice list that is also the like name is a notice.
  install_decoder_rules(J(R"({"9dadf6eda61adbd1": ["NOTICE_X", "LIKE_X"]})"));
  // like_json has no nick, so as a notice it gives nothing; were the like name tried first, the
  // result would be "4:".
  EXPECT_TRUE(events_of(decode_command(like_json)).empty());
}

TEST(BiliHelpers, JsonInt) {
  struct Case {
    const char* json;
    int64_t want;
  };
  // Numbers beyond the range stop at INT64_MAX and fractions are cut toward zero, so -3.9 gives
  // -3. A text counts only if all of it is an integer: a leading space or a decimal point gives 0,
  // as does any other type here.
  Case cases[] = {{"7", 7},        {"-7", -7},      {"18446744073709551615", INT64_MAX}, {"3.9", 3}, {"-3.9", -3},
                  {"1e300", INT64_MAX}, {"\"42\"", 42}, {"\" 42\"", 0}, {"\"4.2\"", 0}, {"true", 0}, {"null", 0}, {"[1]", 0}};
  for (const Case& c : cases) EXPECT_EQ(bili_json_int(J(c.json)), c.want) << c.json;
}

TEST_F(Bili, MissingRuleMatchesNothing) {
  // Without the like name no command is a like.
  install_decoder_rules(J(R"({"fcbdd72c6d82ade5": null})"));
  EXPECT_TRUE(events_of(decode_command(like_json)).empty());
  // A missing rule must not act as an empty name, or this empty command would match it.
  EXPECT_TRUE(events_of(decode_command(R"({"cmd":""})")).empty());
}
