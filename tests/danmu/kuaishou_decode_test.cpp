// The kuaishou decoder and gift list on synthetic frames built with the field numbers of decoder_rules.json.
#include <gtest/gtest.h>

#include "danmu/decoder_support.h"
#include "qw-danmu/platform/decode_support.h"
#include "qw-danmu/platform/kuaishou.h"

using namespace qw;
using namespace qw::danmu;
using namespace qw::test;

namespace {

ProtoWriter user(std::string_view id, std::string_view name) {
  return ProtoWriter().bytes(1, id).bytes(2, name);
}
ProtoWriter comment(std::string_view id, std::string_view uid, std::string_view content, uint64_t time = 0) {
  ProtoWriter c;
  c.message(2, user(uid, "观众" + std::string(uid))).bytes(3, content);
  if (!id.empty()) c.bytes(1, id);
  if (time) c.varint(4, time);
  return c;
}
ProtoWriter gift(std::string_view key, uint64_t gift_id, uint64_t batch, uint64_t count, std::string_view second = "") {
  ProtoWriter g;
  g.message(2, user("u", "送礼的")).bytes(6, key).bytes(7, second).varint(2, gift_id).varint(4, batch).varint(5, count);
  return g;
}
// A frame of the feed type around a feed payload (gzip: compression 1).
Bytes frame(const ProtoWriter& feed, uint64_t type = 10, std::optional<uint64_t> compression = {}) {
  ProtoWriter f;
  f.varint(1, type);
  if (compression) f.varint(2, *compression);
  f.bytes(3, compression == 1u ? to_string(gzip_bytes(feed.str())) : feed.str());
  return f.data();
}

class Kuaishou : public DecoderTest {
 protected:
  // Built after the rules are installed: the platform takes its gift table from them.
  void SetUp() override {
    DecoderTest::SetUp();
    platform = std::make_unique<KuaishouPlatform>();
  }
  std::unique_ptr<KuaishouPlatform> platform;
  Result<std::vector<CaptureEvent>> decode(const Bytes& f) {
    fuzz_seed("kuaishou", std::span(f));
    return platform->decode(f, 7.0, seen);
  }
};

}  // namespace

TEST(KuaishouIds, HashOfKeyText) {
  // The worked values: FNV-1a 64 with the top bit cleared and the lowest set.
  EXPECT_EQ((fnv1a64("c:abc") & 0x7FFFFFFFFFFFFFFFULL) | 1, 4264287573911630505ULL);
  EXPECT_EQ((fnv1a64("g:m1:3") & 0x7FFFFFFFFFFFFFFFULL) | 1, 8503326475641113581ULL);
}

TEST_F(Kuaishou, PayloadTypesAndCompression) {
  ProtoWriter feed = ProtoWriter().message(5, comment("1", "u", "hi"));
  // Pause wins over the feed payload it also carries.
  EXPECT_EQ(kinds_and_texts(events_of(decode(frame(feed, 11)))), "5:主播暂时离开（快手暂停提示）");
  EXPECT_EQ(kinds_and_texts(events_of(decode(frame(feed, 12)))), "5:主播回来了");
  EXPECT_TRUE(events_of(decode(frame(feed, 99))).empty());
  EXPECT_EQ(error_of(decode(frame(feed, 10, 2))), "载荷是加密的，不认");
  EXPECT_EQ(kinds_and_texts(events_of(decode(frame(feed, 10, 1)))), "0:hi");
  // Any other compression value leaves the payload as it is.
  EXPECT_EQ(kinds_and_texts(events_of(decode(frame(ProtoWriter().message(5, comment("2", "u", "yo")), 10, 7)))), "0:yo");
  Bytes not_gzip = ProtoWriter().varint(1, 10).varint(2, 1).bytes(3, "plain").data();
  EXPECT_EQ(error_of(decode(not_gzip)).rfind("解压：", 0), 0u);
}

TEST_F(Kuaishou, EqualGzipAndEncryptedValuesMeanGzip) {
  install_decoder_rules(J(R"({"c320d64de839870e": 1})"));
  EXPECT_EQ(kinds_and_texts(events_of(decode(frame(ProtoWriter().message(5, comment("1", "u", "hi")), 10, 1)))), "0:hi");
}

TEST_F(Kuaishou, AbsentTypeRulesMatchNoValue) {
  // Without the pause rule (read as -1) a type of 2^64-1 is not a pause.
  install_decoder_rules(J(R"({"c751063a62cae9f5": null})"));
  EXPECT_TRUE(events_of(decode(frame(ProtoWriter(), ~0ull))).empty());
}

TEST_F(Kuaishou, CommentDeduplication) {
  EXPECT_EQ(events_of(decode(frame(ProtoWriter().message(5, comment("c1", "u", "hi"))))).size(), 1u);
  EXPECT_TRUE(events_of(decode(frame(ProtoWriter().message(5, comment("c1", "v", "other"))))).empty());
  // Without an id: user, content and time make the key.
  ProtoWriter two;
  two.message(5, comment("", "u", "same", 5)).message(5, comment("", "u", "same", 5)).message(5, comment("", "u", "same", 6));
  auto e = events_of(decode(frame(two)));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].nick, "观众u");
  // An empty comment gives nothing but takes its id.
  EXPECT_TRUE(events_of(decode(frame(ProtoWriter().message(5, comment("c2", "u", ""))))).empty());
  EXPECT_TRUE(events_of(decode(frame(ProtoWriter().message(5, comment("c2", "u", "late"))))).empty());
}

TEST_F(Kuaishou, GiftNamePriceAndCombo) {
  struct Case {
    const char* name;
    ProtoWriter g;
    std::string gift;
    int64_t count;
    std::optional<int64_t> combo;
    std::optional<double> unit;
  };
  Case cases[] = {
      {"not in the table", gift("k1", 77, 1, 1), "礼物#77", 1, {}, {}},
      {"table entry, price 10 coins / 10", gift("k2", 9, 0, 0), "玫瑰", 1, {}, 1.0},
      {"batch 3, count 2", gift("k3", 9, 3, 2), "玫瑰", 2, 6, 1.0},
      {"second key", gift("", 9, 2, 1, "k4"), "玫瑰", 1, 2, 1.0},
      {"count times batch saturates", gift("k5", 9, 1ull << 40, 1ull << 40), "玫瑰", int64_t(1) << 40, INT64_MAX, 1.0},
  };
  for (Case& c : cases) {
    auto e = events_of(decode(frame(ProtoWriter().message(9, c.g))));
    ASSERT_EQ(e.size(), 1u) << c.name;
    EXPECT_EQ(e[0].kind, event_kind::gift) << c.name;
    EXPECT_EQ(e[0].nick, "送礼的") << c.name;
    EXPECT_EQ(e[0].gift, c.gift) << c.name;
    EXPECT_EQ(e[0].count, c.count) << c.name;
    EXPECT_EQ(e[0].combo_total, c.combo) << c.name;
    EXPECT_EQ(e[0].unit_yuan, c.unit) << c.name;
    EXPECT_EQ(e[0].combo_key, "") << c.name;
  }
  // The same key and batch again is a repeat.
  EXPECT_TRUE(events_of(decode(frame(ProtoWriter().message(9, gift("k3", 9, 3, 5))))).empty());
  // Gifts without any key text are all delivered (nothing to tell them apart by).
  ProtoWriter keyless;
  keyless.message(9, gift("", 9, 1, 1)).message(9, gift("", 9, 1, 1));
  EXPECT_EQ(events_of(decode(frame(keyless))).size(), 2u);
}

TEST_F(Kuaishou, GiftListResponse) {
  std::string body = R"({"outer":{"arr":[{"id":5,"name":"花"},{"id":5.0,"name":"x"},{"id":5,"name":"","price":20},
                         {"id":18446744073709551615,"name":"big"},{"id":"6","name":"s"},{"id":9,"price":3}]}})";
  platform->on_special_response("https://x/gifts", to_bytes(body));
  const auto& t = platform->gift_table();
  ASSERT_TRUE(t.contains(5));
  EXPECT_EQ(t.at(5).name, "花");
  EXPECT_EQ(t.at(5).price, 20.0);
  EXPECT_FALSE(t.contains(6));
  EXPECT_EQ(t.size(), 2u);  // 5, and 9 from the rules
  EXPECT_EQ(t.at(9).name, "玫瑰");
  EXPECT_EQ(t.at(9).price, 3.0);
  // Bodies that cannot be used change nothing.
  platform->on_special_response("u", to_bytes("not json"));
  platform->on_special_response("u", to_bytes(R"({"outer":{"arr":{}}})"));
  EXPECT_EQ(platform->gift_table().size(), 2u);
  // The new entry names the gift.
  auto e = events_of(decode(frame(ProtoWriter().message(9, gift("k", 5, 1, 1)))));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].gift, "花");
  EXPECT_EQ(e[0].unit_yuan, 2.0);
}

TEST_F(Kuaishou, OutputOrderIsCommentsGiftsSharesLikes) {
  ProtoWriter feed;
  feed.message(12, ProtoWriter()).message(11, ProtoWriter().message(2, user("s", "甲"))).message(9, gift("g", 9, 1, 1));
  feed.message(11, ProtoWriter()).message(5, comment("c", "u", "hi"));
  auto e = events_of(decode(frame(feed)));
  EXPECT_EQ(kinds_and_texts(e), "0:hi|3:|2:分享了直播间|2:分享了直播间|4:");
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[2].nick, "甲");
  EXPECT_EQ(e[3].nick, "");
}

TEST_F(Kuaishou, RefusedFrames) {
  EXPECT_EQ(error_of(decode(Bytes{0x0a, 0x05})), "帧解不开：长度超出");
  EXPECT_EQ(error_of(decode(frame(ProtoWriter().bytes(5, "\x0a\x05")))), "长度超出");  // a broken comment
  // A broken like fails the frame, and the comment before it stays new for a later frame.
  ProtoWriter broken_like;
  broken_like.message(5, comment("c9", "u", "hi")).bytes(12, "\x07");
  EXPECT_EQ(error_of(decode(frame(broken_like))), "字段号 0");
  EXPECT_EQ(kinds_and_texts(events_of(decode(frame(ProtoWriter().message(5, comment("c9", "u", "hi")))))), "0:hi");
  Bytes bad_feed = ProtoWriter().varint(1, 10).bytes(3, "\x0a\x05").data();
  EXPECT_EQ(error_of(decode(bad_feed)), "推送解不开：长度超出");
  reset_platform_rules_for_tests();
  EXPECT_EQ(error_of(decode(frame(ProtoWriter()))), "还没有平台规则");
}

TEST_F(Kuaishou, MissingRuleMatchesNothing) {
  // Without the comment list's field number the feed has no comments.
  install_decoder_rules(J(R"({"94fda78408615a91": null})"));
  EXPECT_TRUE(events_of(decode(frame(ProtoWriter().message(5, comment("1", "u", "hi"))))).empty());
}
