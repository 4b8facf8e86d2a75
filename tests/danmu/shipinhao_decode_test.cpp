// The shipinhao decoder on synthetic response bodies with the member names of decoder_rules.json, and the
// system-message filter.
#include <gtest/gtest.h>

#include "danmu/decoder_support.h"
#include "qw-core/base64.h"
#include "qw-danmu/platform/shipinhao.h"

using namespace qw;
using namespace qw::danmu;
using namespace qw::test;

namespace {

// A body whose data holds `inner` as a JSON text.
std::string body(const Json& inner) { return to_text(Json{{"data", {{"inner", to_text(inner)}}}}); }

class Shipinhao : public DecoderTest {
 protected:
  ShipinhaoPlatform p;
  Result<std::vector<CaptureEvent>> decode_text(std::string_view b) {
    fuzz_seed("shipinhao", b);
    return p.decode(to_bytes(b), 9.0, seen);
  }
  Result<std::vector<CaptureEvent>> decode(const Json& inner) { return decode_text(body(inner)); }
  // The one gift of a second list holding `item`.
  CaptureEvent gift(Json item) {
    auto e = events_of(decode(Json{{"gifts", Json::array({item})}}));
    EXPECT_EQ(e.size(), 1u) << to_text(item);
    return e.empty() ? CaptureEvent{} : e[0];
  }
};

}  // namespace

TEST(SystemFilter, NamesAndPhrases) {
  struct Case {
    const char* nick;
    const char* text;
    bool want;
  };
  Case cases[] = {
      {"【系统消息】", "", true},
      {"[[直播助手]]", "", true},
      {" [【官方助手】] ", "", true},
      {"【 系统消息 】", "", false},  // no second trim inside the brackets
      {"助手", "", true},
      {"abc助手", "hi", true},
      {"三个助手", "", true},
      {"一二三四五助手", "hi", false},
      {"一二三四五助手", "请理性消费", true},
      {"", "来礼物PK", true},
      {"x", "礼物pk", false},
      {"小红", "hi", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_system_message(c.nick, c.text), c.want) << c.nick << " / " << c.text;
}

TEST(SystemFilter, MarksChatAndSocialOnly) {
  EXPECT_TRUE(mark_system_message(make_capture_event(event_kind::chat, "系统消息", "", 0)).bot);
  EXPECT_TRUE(mark_system_message(make_capture_event(event_kind::social, "系统消息", "", 0)).bot);
  EXPECT_FALSE(mark_system_message(make_capture_event(event_kind::member, "系统消息", "来了", 0)).bot);
  EXPECT_FALSE(mark_system_message(make_capture_event(event_kind::gift, "系统消息", "", 0)).bot);
}

TEST_F(Shipinhao, RuleFlag) {
  EXPECT_TRUE(json_rule_flag(J(R"({"gifts":[1]})")));
  EXPECT_FALSE(json_rule_flag(J(R"({"gifts":[],"appmsgs":[1]})")));
  EXPECT_FALSE(json_rule_flag(J("[1]")));
  install_decoder_rules(J(R"({"c2dbcfeba87ac8e0": null})"));
  EXPECT_FALSE(json_rule_flag(J(R"({"gifts":[1]})")));
}

TEST_F(Shipinhao, CommentsAndEntries) {
  Json inner = {{"cmts", Json::array({
                             {{"seq", "1"}, {"nick", "甲"}, {"content", "你好"}, {"type", 1}},
                             {{"seq", "2"}, {"nick", "系统消息"}, {"content", "x"}, {"type", 1}},
                             {{"seq", "3"}, {"nick", "乙"}, {"type", 10005}},
                             {{"seq", "4"}, {"nick", "丙"}, {"content", ""}, {"type", 1}},
                             {{"seq", "5"}, {"nick", "丁"}, {"content", "y"}, {"type", "1"}},
                             {{"id", 6}, {"nick", "戊"}, {"content", "z"}, {"type", 1}},
                             "not an object",
                         })}};
  auto e = events_of(decode(inner));
  EXPECT_EQ(kinds_and_texts(e), "0:你好|0:x|1:来了|0:z");
  ASSERT_EQ(e.size(), 4u);
  EXPECT_FALSE(e[0].bot);
  EXPECT_TRUE(e[1].bot);
  EXPECT_EQ(e[2].nick, "乙");
  // Seen items are skipped the next time.
  EXPECT_TRUE(events_of(decode(inner)).empty());
  // The inner member may be absent: data itself is read then.
  EXPECT_EQ(kinds_and_texts(events_of(decode_text(to_text(J(R"({"data":{"comments":[{"nick":"a","content":"b","type":1}]}})"))))),
            "0:b");
}

TEST_F(Shipinhao, GiftPayloadForms) {
  std::string payload = R"({"cnt":3,"total_price":30})";
  CaptureEvent b64 = gift({{"seq", "g1"}, {"msgType", 20009}, {"nick", "甲"}, {"payload", base64_encode(payload)}});
  CaptureEvent text = gift({{"seq", "g2"}, {"msgType", 20009}, {"nick", "甲"}, {"payload", payload}});
  CaptureEvent object = gift({{"seq", "g3"}, {"msgType", 20009}, {"nick", "甲"}, {"payload", J(payload)}});
  for (const CaptureEvent* e : {&b64, &text, &object}) {
    EXPECT_EQ(e->kind, event_kind::gift);
    EXPECT_EQ(e->gift, "礼物");
    EXPECT_EQ(e->count, 3);
    EXPECT_EQ(e->unit_yuan, 10.0);
    EXPECT_FALSE(e->combo_total);
    EXPECT_EQ(e->nick, "甲");
  }
}

TEST_F(Shipinhao, GiftNamesPricesAndNicks) {
  CaptureEvent e = gift({{"seq", "1"},
                         {"kind", 20013},
                         {"nick", "自己的"},
                         {"fromWrap", {{"contact", {{"nick", "包装里的"}}}}},
                         {"payload", {{"info", {{"name", " 玫瑰 "}, {"unit", 1.2345}}}, {"cnt", 0}, {"combo", 4}}}});
  EXPECT_EQ(e.gift, "玫瑰");
  EXPECT_EQ(e.nick, "包装里的");
  EXPECT_EQ(e.count, 1);
  EXPECT_EQ(e.combo_total, 4);
  EXPECT_EQ(e.unit_yuan, 1.235);  // three decimals

  e = gift({{"seq", "2"}, {"msgType", 20009}, {"nick", "自己的"}, {"payload", {{"giftName", "星"}, {"combo", 4}}}});
  EXPECT_EQ(e.gift, "星");
  EXPECT_EQ(e.nick, "自己的");
  EXPECT_FALSE(e.combo_total);  // the plain gift type has no running total
  EXPECT_FALSE(e.unit_yuan);

  e = gift({{"seq", "3"}, {"msgType", 20009}, {"payload", {{"info", {{"gid", 88}}}}}});
  EXPECT_EQ(e.gift, "礼物#88");
  e = gift({{"seq", "4"}, {"msgType", 20009}, {"payload", {{"gid", "p1"}, {"info", {{"gid", 88}}}}}});
  EXPECT_EQ(e.gift, "礼物#p1");
  // An undecodable payload reads as empty, not as an error.
  e = gift({{"seq", "5"}, {"msgType", 20009}, {"payload", "%%% not json"}});
  EXPECT_EQ(e.gift, "礼物");
  // The first present type member counts: a text there means no event, even with an integer after it.
  EXPECT_TRUE(events_of(decode(Json{{"gifts", Json::array({{{"seq", "6"}, {"msgType", "20009"}, {"kind", 20009}}})}})).empty());
  EXPECT_EQ(kinds_and_texts(events_of(decode(Json{{"gifts", Json::array({{{"seq", "7"}, {"kind", 20002}}})}}))), "4:");
}

TEST_F(Shipinhao, LikeTotals) {
  std::vector<int64_t> values;
  for (Json likes : {Json(100), Json("130"), Json(120), Json(" 125 ")}) {
    for (const CaptureEvent& e : events_of(decode(Json{{"likes", likes}}))) {
      EXPECT_EQ(e.kind, event_kind::like);
      values.push_back(e.value);
    }
  }
  EXPECT_EQ(values, (std::vector<int64_t>{30, 5}));
  // The statistics member serves when the like total is null; an unreadable text leaves the total.
  EXPECT_TRUE(events_of(decode(Json{{"likes", "many"}})).empty());
  auto e = events_of(decode(Json{{"likes", nullptr}, {"stats", {{"likeCount", 130}}}}));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].value, 5);
}

TEST_F(Shipinhao, LiveEndedNotices) {
  std::vector<std::string> seen_texts;
  for (bool ended : {false, true, true, false}) seen_texts.push_back(kinds_and_texts(events_of(decode(Json{{"ended", ended}})))); 
  EXPECT_EQ(seen_texts, (std::vector<std::string>{"", "5:主播已下播（视频号直播已结束）", "", "5:"}));
  // A first body that says ended tells so at once.
  ShipinhaoPlatform fresh;
  EXPECT_EQ(kinds_and_texts(events_of(fresh.decode(to_bytes(body(Json{{"ended", 1}})), 0, seen))), "5:主播已下播（视频号直播已结束）");
}

TEST_F(Shipinhao, SkippedAndRefusedBodiesKeepTheState) {
  events_of(decode(Json{{"likes", 100}, {"ended", false}}));
  EXPECT_TRUE(events_of(decode(Json{{"likes", 500}, {"ended", true}, {"stale", 1}})).empty());
  EXPECT_EQ(error_of(decode_text("[1]")), "响应不是 JSON 对象");
  EXPECT_EQ(error_of(decode_text("{nope")).rfind("响应不是 JSON：", 0), 0u);
  EXPECT_EQ(error_of(decode_text(R"({"data":{"inner":"{bad","likes":900}})")).rfind("正文不是 JSON：", 0), 0u);
  EXPECT_TRUE(events_of(decode_text(R"({"data":[1]})")).empty());
  EXPECT_TRUE(events_of(decode_text(R"({"other":1})")).empty());
  // Binary socket frames are refused like any other body that is not JSON.
  EXPECT_FALSE(p.decode(Bytes{0x08, 0x96, 0x01}, 0, seen));
  // The next body is compared with the total and flag from before the skipped one.
  auto e = events_of(decode(Json{{"likes", 110}, {"ended", false}}));
  EXPECT_EQ(kinds_and_texts(e), "4:");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].value, 10);

  reset_platform_rules_for_tests();
  EXPECT_EQ(error_of(decode(Json{{"likes", 1}})), "还没有平台规则");
}

TEST_F(Shipinhao, OutputOrder) {
  Json inner = {{"gifts", Json::array({{{"seq", "g"}, {"msgType", 20002}}})},
                {"cmts", Json::array({{{"seq", "c"}, {"nick", "a"}, {"content", "hi"}, {"type", 1}}})},
                {"likes", 10},
                {"ended", true}};
  events_of(decode(Json{{"likes", 5}}));
  EXPECT_EQ(kinds_and_texts(events_of(decode(inner))), "0:hi|4:|5:主播已下播（视频号直播已结束）|4:");
}

TEST_F(Shipinhao, MissingRuleMatchesNothing) {
  // Without the comment type value no item of the first list is a comment.
  install_decoder_rules(J(R"({"484bcea736e673a5": null})"));
  EXPECT_TRUE(events_of(decode(Json{{"cmts", Json::array({{{"nick", "a"}, {"content", "b"}, {"type", 1}}})}})).empty());
}
