// The douyin decoder on synthetic push frames built with the field numbers of decoder_rules.json.
#include <gtest/gtest.h>

#include "danmu/decoder_support.h"
#include "qw-danmu/platform/douyin.h"

using namespace qw;
using namespace qw::danmu;
using namespace qw::test;

namespace {

// Builders with the fixture's field numbers.
ProtoWriter user(std::string_view nick, uint64_t fans_level = 0, std::string_view club = "", uint64_t wealth = 0,
                 std::string_view wealth_name = "") {
  ProtoWriter u;
  u.bytes(1, nick);
  if (fans_level || !club.empty()) u.message(2, ProtoWriter().message(1, ProtoWriter().varint(1, fans_level).bytes(2, club)));
  if (wealth || !wealth_name.empty()) u.message(3, ProtoWriter().varint(1, wealth).bytes(2, wealth_name));
  return u;
}
ProtoWriter chat(const ProtoWriter& who, std::string_view text) { return ProtoWriter().message(2, who).bytes(3, text); }
ProtoWriter msg(uint64_t id, std::string_view method, const ProtoWriter& payload) {
  ProtoWriter m;
  m.bytes(1, method).message(3, payload);
  if (id) m.varint(2, id);
  return m;
}
ProtoWriter body(std::initializer_list<ProtoWriter> messages) {
  ProtoWriter b;
  for (const auto& m : messages) b.message(1, m);
  return b;
}
// A push frame around `payload`, with the gzip header entry when `gzip_header`.
Bytes push(std::string_view payload, bool gzip_header) {
  ProtoWriter f;
  f.message(7, ProtoWriter().bytes(1, "other").bytes(2, "x"));
  if (gzip_header) f.message(7, ProtoWriter().bytes(1, "compress").bytes(2, "gzip"));
  f.bytes(8, payload).varint(9, 1);
  return f.data();
}
Bytes gz(const ProtoWriter& w) { return gzip_bytes(w.str()); }

class Douyin : public DecoderTest {
 protected:
  DouyinPlatform p;
  Result<std::vector<CaptureEvent>> decode(const Bytes& frame) {
    fuzz_seed("douyin", std::span(frame));
    return p.decode(frame, 100.5, seen);
  }
};

}  // namespace

TEST_F(Douyin, GzippedChatWithLevelsAndSeenIds) {
  ProtoWriter m = msg(7, "T.Chat", chat(user("小明", 3, " 团 ", 0, "  "), "你好"));
  Bytes frame = push(to_string(gz(body({m}))), true);
  auto events = events_of(decode(frame));
  ASSERT_EQ(events.size(), 1u);
  const CaptureEvent& e = events[0];
  EXPECT_EQ(e.kind, event_kind::chat);
  EXPECT_EQ(e.nick, "小明");
  EXPECT_EQ(e.text, "你好");
  EXPECT_EQ(e.ts, 100.5);
  EXPECT_EQ(e.fans_level, 3);
  EXPECT_EQ(e.fans_club, "团");
  EXPECT_FALSE(e.wealth_level);
  EXPECT_FALSE(e.wealth_name);
  EXPECT_TRUE(events_of(decode(frame)).empty());

  // Id 0 is never remembered.
  Bytes no_id = push(to_string(gz(body({msg(0, "T.Chat", chat(user("小明"), "你好"))}))), true);
  EXPECT_EQ(events_of(decode(no_id)).size(), 1u);
  EXPECT_EQ(events_of(decode(no_id)).size(), 1u);
}

TEST_F(Douyin, IdIsRememberedEvenWhenNoEventFollows) {
  // An empty chat text gives nothing, but its id is taken: the same id with a text later is a repeat.
  EXPECT_TRUE(events_of(decode(push(body({msg(5, "T.Chat", chat(user("a"), ""))}).str(), false))).empty());
  EXPECT_TRUE(events_of(decode(push(body({msg(5, "T.Chat", chat(user("a"), "hi"))}).str(), false))).empty());
}

TEST_F(Douyin, UserLevelsAndFallbackUser) {
  struct Case {
    const char* name;
    ProtoWriter payload;
    std::string nick;
    std::optional<int64_t> fans_level;
    std::optional<std::string> fans_club;
    std::optional<int64_t> wealth_level;
    std::optional<std::string> wealth_name;
  };
  ProtoWriter both;
  both.message(2, user("first")).message(4, user("second")).bytes(3, "t");
  ProtoWriter only_second;
  only_second.message(4, user("second", 0, "", 9, " 豪 ")).bytes(3, "t");
  ProtoWriter broken_first;  // present but not a message: the second is not read
  broken_first.bytes(2, "\xff").message(4, user("second")).bytes(3, "t");
  ProtoWriter club_without_data;
  club_without_data.message(2, ProtoWriter().bytes(1, "n").message(2, ProtoWriter().varint(5, 1))).bytes(3, "t");
  Case cases[] = {
      {"first wins", both, "first", {}, {}, {}, {}},
      {"second when first absent", only_second, "second", {}, {}, 9, "豪"},
      {"broken first", broken_first, "", {}, {}, {}, {}},
      {"level 0 and blank club", chat(user("z", 0, "   "), "t"), "z", {}, {}, {}, {}},
      {"club without data", club_without_data, "n", {}, {}, {}, {}},
      {"level past 2^63", chat(user("z", uint64_t(1) << 63, "c"), "t"), "z", {}, "c", {}, {}},
  };
  uint64_t id = 100;
  for (const Case& c : cases) {
    auto events = events_of(decode(push(body({msg(++id, "T.Chat", c.payload)}).str(), false)));
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].nick, c.nick) << c.name;
    EXPECT_EQ(events[0].fans_level, c.fans_level) << c.name;
    EXPECT_EQ(events[0].fans_club, c.fans_club) << c.name;
    EXPECT_EQ(events[0].wealth_level, c.wealth_level) << c.name;
    EXPECT_EQ(events[0].wealth_name, c.wealth_name) << c.name;
  }
}

TEST_F(Douyin, GiftArithmetic) {
  auto gift = [](uint64_t count, uint64_t total_a, uint64_t total_b, uint64_t group, std::optional<uint64_t> price,
                 std::string_view name = "") {
    ProtoWriter g;
    g.bytes(1, name);
    if (price) g.varint(2, *price);
    ProtoWriter p;
    p.message(5, g).message(6, user("送礼的", 2, "团", 5, "富")).varint(7, count).varint(8, total_a).varint(9, total_b);
    p.varint(10, group);
    p.message(2, user("not the gift's user"));
    return p;
  };
  auto e = events_of(decode(push(body({msg(1, "T.Gift", gift(0, 5, 7, 0, 1))}).str(), false)));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].kind, event_kind::gift);
  EXPECT_EQ(e[0].nick, "送礼的");
  EXPECT_EQ(e[0].gift, "礼物");
  EXPECT_EQ(e[0].count, 1);
  EXPECT_EQ(e[0].combo_total, 7);
  EXPECT_EQ(e[0].combo_key, "");
  EXPECT_EQ(e[0].unit_yuan, 0.1);
  EXPECT_EQ(e[0].fans_level, 2);
  EXPECT_EQ(e[0].wealth_name, "富");

  e = events_of(decode(push(body({msg(2, "T.Gift", gift(3, 0, 0, 42, {}, "玫瑰"))}).str(), false)));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].gift, "玫瑰");
  EXPECT_EQ(e[0].count, 3);
  EXPECT_FALSE(e[0].combo_total);
  EXPECT_EQ(e[0].combo_key, "42");
  EXPECT_EQ(e[0].unit_yuan, 0.0);  // always present, 0 without a price

  // Counts and totals past 2^63 read as negative: count 1, no total.
  e = events_of(decode(push(body({msg(3, "T.Gift", gift(~0ull, ~0ull, 1ull << 63, ~0ull, 15))}).str(), false)));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].count, 1);
  EXPECT_FALSE(e[0].combo_total);
  EXPECT_EQ(e[0].combo_key, "");
  EXPECT_EQ(e[0].unit_yuan, 1.5);

  // Without a divisor rule the price is taken as it is.
  install_decoder_rules(J(R"({"51b6ca302c4920fa": null})"));
  e = events_of(decode(push(body({msg(4, "T.Gift", gift(0, 0, 0, 0, 1))}).str(), false)));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].unit_yuan, 1.0);
}

TEST_F(Douyin, MemberSocialLikeOnline) {
  ProtoWriter member = ProtoWriter().message(2, user("进来的", 4, "团"));
  auto social = [](uint64_t action) { return ProtoWriter().message(2, user("粉", 4, "团")).varint(3, action); };
  Bytes frame = push(body({msg(1, "T.Member", member), msg(2, "T.Social", social(1)), msg(3, "T.Social", social(3)),
                           msg(4, "T.Social", social(2)), msg(5, "T.Like", ProtoWriter().varint(3, 0)),
                           msg(6, "T.Like", ProtoWriter().varint(3, 12)), msg(7, "T.Online", ProtoWriter()),
                           msg(8, "T.Online", ProtoWriter().varint(3, 345)), msg(9, "T.Unknown", ProtoWriter().varint(3, 1))})
                         .str(),
                     false);
  auto e = events_of(decode(frame));
  EXPECT_EQ(kinds_and_texts(e), "1:来了|2:关注了主播|2:分享了直播间|4:|6:|6:");
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e[0].nick, "进来的");
  EXPECT_EQ(e[0].fans_level, 4);
  EXPECT_EQ(e[1].nick, "粉");
  EXPECT_FALSE(e[1].fans_level);  // social events carry no levels
  EXPECT_FALSE(e[1].fans_club);
  EXPECT_EQ(e[3].count, 0);  // the like count is not carried
  EXPECT_EQ(e[4].value, 0);
  EXPECT_EQ(e[5].value, 345);
}

TEST_F(Douyin, SocialValuesOnlyWhenTheRulesHaveThem) {
  // Without the follow rule (read as -1) an action of 2^64-1 must not count as a follow.
  install_decoder_rules(J(R"({"50a9790a9c63e9fa": null})"));
  auto social = ProtoWriter().message(2, user("粉")).varint(3, ~0ull);
  EXPECT_TRUE(events_of(decode(push(body({msg(1, "T.Social", social)}).str(), false))).empty());
}

TEST_F(Douyin, PayloadChoice) {
  ProtoWriter b = body({msg(1, "T.Chat", chat(user("a"), "x"))});
  // A bare gzip stream of a payload, not a push frame.
  EXPECT_EQ(kinds_and_texts(events_of(decode(gz(b)))), "0:x");
  // A bare payload that parses as a frame without a payload field.
  EXPECT_EQ(kinds_and_texts(events_of(decode(body({msg(2, "T.Chat", chat(user("a"), "y"))}).data()))), "0:y");
  // Gzipped payload without the header: still inflated by its magic bytes.
  EXPECT_EQ(kinds_and_texts(events_of(decode(push(to_string(gz(body({msg(3, "T.Chat", chat(user("a"), "z"))}))), false)))), "0:z");
  // The header announces gzip but the payload is not gzip.
  EXPECT_EQ(error_of(decode(push(body({msg(4, "T.Chat", chat(user("a"), "w"))}).str(), true))).rfind("解压：", 0), 0u);
  // A gzip magic followed by garbage.
  EXPECT_EQ(error_of(decode(Bytes{0x1F, 0x8B, 1, 2, 3})).rfind("解压：", 0), 0u);
}

TEST_F(Douyin, HeaderRulesMustBeNonEmpty) {
  // Without the header rules an entry with an empty key and value must not announce gzip.
  install_decoder_rules(J(R"({"528e594acdc005ea": null, "5280624acdb3d7d9": null})"));
  ProtoWriter f;
  f.message(7, ProtoWriter().bytes(1, "").bytes(2, "")).bytes(8, body({msg(1, "T.Chat", chat(user("a"), "x"))}).str());
  EXPECT_EQ(kinds_and_texts(events_of(decode(f.data()))), "0:x");
}

TEST_F(Douyin, RefusedFrames) {
  ProtoWriter good = msg(1, "T.Chat", chat(user("a"), "x"));
  // A message field holding garbage fails the whole frame with the reader's bare text.
  ProtoWriter b;
  b.message(1, good).bytes(1, "\x0a\x05");
  EXPECT_EQ(error_of(decode(push(b.str(), false))), "长度超出");
  // Its good message was not remembered: it is delivered when it comes again.
  EXPECT_EQ(kinds_and_texts(events_of(decode(push(body({good}).str(), false)))), "0:x");
  // A payload that does not parse.
  EXPECT_EQ(error_of(decode(push("\x0a\x09", false))), "消息体解不开：长度超出");
  // A method payload that does not parse, or an empty method, only skips that message.
  ProtoWriter bad_payload;
  bad_payload.bytes(1, "T.Chat").bytes(3, "\x07").varint(2, 9);
  ProtoWriter good2 = msg(2, "T.Chat", chat(user("a"), "x2"));
  EXPECT_EQ(kinds_and_texts(events_of(decode(push(body({bad_payload, msg(10, "", chat(user("a"), "y")), good2}).str(), false)))), "0:x2");

  reset_platform_rules_for_tests();
  EXPECT_EQ(error_of(decode(push(body({good}).str(), false))), "还没有平台规则");
}

TEST_F(Douyin, MissingRuleMatchesNothing) {
  // Without the chat text field number the chat has no text and gives nothing.
  install_decoder_rules(J(R"({"12fbd3d0a051bcdd": null})"));
  EXPECT_TRUE(events_of(decode(push(body({msg(1, "T.Chat", chat(user("a"), "x"))}).str(), false))).empty());
}

// A message delivered again (another capture of the same room, at another time) gives its events the same
// origin key, the platform's message id's; another message another key; a message without an id none.
TEST_F(Douyin, EventsCarryTheirMessagesOriginKey) {
  const SeenFn fresh = [](uint64_t) { return false; };
  auto key_of = [&](uint64_t id, double now) {
    Bytes frame = push(body({msg(id, "T.Chat", chat(user("小明"), "你好"))}).str(), false);
    DouyinPlatform other;
    auto events = events_of(other.decode(frame, now, fresh));
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? 0 : events[0].origin.key;
  };
  EXPECT_NE(key_of(7, 100.5), 0u);
  EXPECT_EQ(key_of(7, 100.5), key_of(7, 900));
  EXPECT_NE(key_of(7, 100.5), key_of(8, 100.5));
  EXPECT_EQ(key_of(0, 100.5), 0u);
}
