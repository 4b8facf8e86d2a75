// The xiaohongshu decoder on synthetic text frames with the member names of decoder_rules.json.
#include <gtest/gtest.h>

#include "danmu/decoder_support.h"
#include "qw-core/base64.h"
#include "qw-danmu/platform/decode_support.h"
#include "qw-danmu/platform/xiaohongshu.h"

using namespace qw;
using namespace qw::danmu;
using namespace qw::test;

namespace {

// A list item: Base64 of the message {id, cd: custom data as a JSON text}.
Json item(const Json& id, const Json& custom) {
  return {{"p", base64_encode(to_text(Json{{"id", id}, {"cd", to_text(custom)}}))}};
}
// A push frame (type 7) whose list is `list`.
std::string frame(const Json& list, int type = 7) { return to_text(Json{{"t", type}, {"a", {{"b", {{"c", list}}}}}}); }
std::string frame_of(std::initializer_list<Json> items, int type = 7) {
  Json list = Json::array();
  for (const Json& i : items) list.push_back(i);
  return frame(list, type);
}

Json chat(std::string_view nick, std::string_view text) {
  return {{"mt", "chat"}, {"user", {{"nick", nick}}}, {"text", text}};
}
Json gift(std::string_view form, const Json& id, int64_t count, int64_t total) {
  return {{"mt", form},
          {"gift", {{"name", "花"}, {"price", 25}}},
          {"rec", {{"gid", id}, {"cnt", count}, {"total", total}}},
          {"sender", {{"nick", "送礼的"}}},
          {"user", {{"nick", "不是这个"}}}};
}

class Xiaohongshu : public DecoderTest {
 protected:
  XiaohongshuPlatform p;
  int next_id = 1000;
  Result<std::vector<CaptureEvent>> decode(std::string_view f) {
    fuzz_seed("xiaohongshu", f);
    return p.decode(to_bytes(f), 4.0, seen);
  }
  // The events of one message with a fresh id.
  std::vector<CaptureEvent> one(const Json& custom) {
    return events_of(decode(frame_of({item(std::to_string(++next_id), custom)})));
  }
};

}  // namespace

TEST(XiaohongshuIds, HashOfIdText) {
  EXPECT_EQ(json_message_id("42"), 285766387142019345ULL);
  EXPECT_EQ(json_message_id(""), 0u);
}

TEST_F(Xiaohongshu, FrameChecks) {
  EXPECT_TRUE(events_of(decode(frame_of({item("1", chat("a", "b"))}, 8))).empty());
  EXPECT_TRUE(events_of(decode(R"({"t":"7","a":{"b":{"c":[]}}})")).empty());
  EXPECT_EQ(error_of(decode(frame(5))), "推送帧结构不对：消息列表不是列表");
  EXPECT_EQ(error_of(decode(frame(0))), "推送帧结构不对：消息列表不是列表");
  for (const char* empty : {"null", "false", "\"\"", "{}"}) EXPECT_TRUE(events_of(decode(frame(J(empty)))).empty()) << empty;
  EXPECT_TRUE(events_of(decode(R"({"t":7})")).empty());
  EXPECT_EQ(error_of(decode("\xFF\xFE")).rfind("帧不是 UTF-8：", 0), 0u);
  EXPECT_EQ(error_of(decode("{x")).rfind("帧不是 JSON：", 0), 0u);
  EXPECT_EQ(error_of(decode("[7]")), "帧不是 JSON 对象");
  EXPECT_EQ(error_of(decode(frame(Json::array({{{"p", "%%%"}}})))), "消息 base64：不是标准的 Base64 文本");
  EXPECT_EQ(error_of(decode(frame(Json::array({{{"p", base64_encode("{oops")}}})))).rfind("消息不是 JSON：", 0), 0u);
  Json bad_custom = {{"p", base64_encode(R"({"id":"9","cd":"{oops"})")}};
  EXPECT_EQ(error_of(decode(frame(Json::array({bad_custom})))).rfind("自定义数据不是 JSON：", 0), 0u);
  // Items without a Base64 text, and custom data that is no object, give nothing.
  Json object_custom = {{"p", base64_encode(to_text(Json{{"id", "10"}, {"cd", chat("a", "obj")}}))}};
  Json list_custom = {{"p", base64_encode(R"({"id":"11","cd":[1]})")}};
  EXPECT_EQ(kinds_and_texts(events_of(decode(frame(Json::array({{{"p", ""}}, {{"p", 5}}, object_custom, list_custom}))))),
            "0:obj");
  reset_platform_rules_for_tests();
  EXPECT_EQ(error_of(decode(frame_of({item("1", chat("a", "b"))}))), "还没有平台规则");
}

TEST_F(Xiaohongshu, MessagesByType) {
  std::string f = frame_of({item("1", chat("小红", "hi")), item("2", {{"mt", "enter"}, {"user", {{"nick", "甲"}}}}),
                            item("3", {{"mt", "share"}, {"user", {{"nick", "乙"}}}}), item("4", {{"mt", "likes"}}),
                            item("5", chat("丙", "")), item("6", {{"mt", "other"}}), item("7", {{"mt", ""}}),
                            item(8, {{"mt", "chat"}, {"text", 12}})});
  auto e = events_of(decode(f));
  EXPECT_EQ(kinds_and_texts(e), "0:hi|1:来了|2:分享了直播间|4:|0:12");
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].nick, "小红");
  EXPECT_FALSE(e[0].bot);
  EXPECT_EQ(e[1].nick, "甲");
  // The same ids again are repeats.
  EXPECT_TRUE(events_of(decode(f)).empty());
  // A numeric type compares as its text.
  install_decoder_rules(J(R"({"ccd34b34ea7a04fc": "5"})"));
  EXPECT_EQ(kinds_and_texts(one({{"mt", 5}})), "1:来了");
}

TEST_F(Xiaohongshu, FollowFlag) {
  struct Case {
    Json flag;  // null: absent
    bool follow;
  };
  Case cases[] = {{J("0"), false}, {J("false"), false}, {J("1"), true}, {J("null"), true}, {J("0.0"), true}, {J("true"), true}};
  for (const Case& c : cases) {
    Json custom = {{"mt", "follow"}, {"user", {{"nick", "粉"}}}};
    if (!c.flag.is_null()) custom["on"] = c.flag;
    EXPECT_EQ(kinds_and_texts(one(custom)), c.follow ? "2:关注了主播" : "") << to_text(c.flag);
  }
}

TEST_F(Xiaohongshu, SystemMessagesAreMarked) {
  auto e = one(chat("系统消息", "欢迎"));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(e[0].bot);
  e = one(chat("小红", "hi"));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_FALSE(e[0].bot);
}

TEST_F(Xiaohongshu, GiftForms) {
  auto e = one(gift("gift1", "42", 0, 3));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].kind, event_kind::gift);
  EXPECT_EQ(e[0].gift, "花");
  EXPECT_EQ(e[0].nick, "送礼的");
  EXPECT_EQ(e[0].count, 1);
  EXPECT_EQ(e[0].combo_total, 3);
  EXPECT_EQ(e[0].unit_yuan, 2.5);
  EXPECT_EQ(e[0].combo_key, "");
  // The same gift told again in the second form is not counted twice.
  EXPECT_TRUE(one(gift("gift2", "42", 1, 3)).empty());
  // After 512 further first-form gifts id 42 has left the ring.
  for (int i = 0; i < 512; ++i) ASSERT_EQ(one(gift("gift1", "other" + std::to_string(i), 1, 0)).size(), 1u);
  e = one(gift("gift2", "42", 0, 5));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].count, 5);
  EXPECT_EQ(e[0].combo_total, 5);
  e = one(gift("gift2", "", 0, 0));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].count, 1);
  EXPECT_EQ(e[0].combo_total, 1);
  // The second id member serves when the first is empty.
  Json second_id = gift("gift1", "", 2, 0);
  second_id["rec"]["gid2"] = "77";
  EXPECT_EQ(one(second_id).size(), 1u);
  EXPECT_TRUE(one(gift("gift2", "77", 2, 0)).empty());
  // A price that is no number gives no unit price; a gift without a name fails the frame.
  Json text_price = gift("gift1", "x", 1, 0);
  text_price["gift"]["price"] = "25";
  e = one(text_price);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_FALSE(e[0].unit_yuan);
  Json nameless = gift("gift1", "y", 1, 0);
  nameless["gift"].erase("name");
  EXPECT_EQ(error_of(decode(frame_of({item("n1", chat("a", "b")), item("n2", nameless)}))),
            "礼物消息解出来没有礼物名，字段可能已变");
}

TEST_F(Xiaohongshu, MissingRuleMatchesNothing) {
  // Without the chat type name no message is a chat.
  install_decoder_rules(J(R"({"afda58bedd05571b": null})"));
  EXPECT_TRUE(one(chat("a", "b")).empty());
}
