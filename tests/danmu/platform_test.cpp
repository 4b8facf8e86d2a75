// The platform registry, detection, page addresses, socket choices and the other rule-based answers.
#include <gtest/gtest.h>

#include "core/test_helpers.h"
#include "qw-danmu/platform.h"
#include "qw-danmu/platform/bili.h"
#include "qw-danmu/platform/kuaishou.h"

using namespace qw;
using namespace qw::danmu;
using qw::test::J;

namespace {

// Room recognition rules for all five platforms, plus page templates and markers.
const char* fixture_rules = R"({
  "95835a74e7068d91": ["live.test"],
  "315976d812a0cd71": "https://t.example/r/",
  "5a433251c2d7ffe0": ["/live/", "room_id="],
  "e60c2876b7ce6a68": ["bili.test"],
  "abd486be35047b98": "https://b.example/",
  "616515af9cb4a31f": ["/room/"],
  "f86686bbebdbd2d8": ["ks.test"],
  "ea083562598ad1d2": ["xhs.test"],
  "73a34f7e07db2541": "keep=",
  "b4ab8f06ff6a1fd9": "channels.test",
  "d90ba8db34753051": "https://ch.example/console",
  "1a335a129af1bfe2": "webcast",
  "1063a80bf74b3d1d": "/fetch",
  "f3b1d3aa6836e531": "/sub",
  "bfaa5bebd6742a17": ["hidden"],
  "2b340b240ef0a825": "/msg",
  "73c60ed0107d7921": "/gifts",
  "4b330dfe0498f035": "douyin.test",
  "bb4998c06271793f": ["sid", "uid"],
  "c3ee0c6130a0ca66": {"+12": {"name": "a", "kb": 5}, "-3": {"name": "b"}, "x1": {}, "": {}, "+": {},
                       "99999999999999999999": {"name": "big"}, "7": 1, "12": {"name": "c", "kb": 2.5}}
})";

class Platforms : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_platform_rules_for_tests();
    ASSERT_TRUE(install_platform_rules(J(fixture_rules)));
  }
  void TearDown() override { reset_platform_rules_for_tests(); }
};

std::string detected(std::string_view input, std::string_view hint) {
  auto p = detect_platform(input, hint);
  return p ? std::string(p->platform_id()) : "(none)";
}

}  // namespace

TEST_F(Platforms, RegistryOrderAndFixedAnswers) {
  struct Fixed {
    const char* id;
    const char* name;
    const char* note;
    bool login, forever, text;
  } want[] = {
      {"douyin", "抖音", "收不到礼物，观众昵称也会打码", false, false, false},
      {"bili", "B站", "昵称会打码、看不到进场", false, false, false},
      {"kuaishou", "快手", "收不到弹幕，快手必须登录", true, false, false},
      {"xiaohongshu", "小红书", "", false, false, true},
      {"shipinhao", "视频号", "收不到任何东西，视频号必须主播本人扫码", true, true, false},
  };
  auto all = build_platform_registry();
  ASSERT_EQ(all.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const Platform& p = *all[i];
    EXPECT_EQ(p.platform_id(), want[i].id);
    EXPECT_EQ(p.display_name(), want[i].name);
    EXPECT_EQ(p.limitation_note(), want[i].note);
    EXPECT_EQ(p.needs_login(), want[i].login) << want[i].id;
    EXPECT_EQ(p.retries_forever(), want[i].forever) << want[i].id;
    EXPECT_EQ(p.wants_text_frames(), want[i].text) << want[i].id;
    ASSERT_TRUE(find_platform_by_id(want[i].id));
  }
  EXPECT_FALSE(find_platform_by_id("Douyin"));
  EXPECT_FALSE(find_platform_by_id(""));
}

TEST_F(Platforms, Detection) {
  struct Case {
    const char* input;
    const char* hint;
    const char* id;
  } cases[] = {
      {"https://live.test/x?bili.test", "", "bili"},  // another platform beats douyin's list
      {"https://live.test/8", "", "douyin"},
      {"  123  ", "", "douyin"},
      {"\u3000123\u3000", "", "douyin"},
      {"https://ks.test/u/1", "", "kuaishou"},
      {"https://www.XHS.test/a", "", "xiaohongshu"},
      {"https://CHANNELS.test/live", "", "shipinhao"},
      {"zzz", "bili", "bili"},
      {"zzz", "", "(none)"},
      {"zzz", "nope", "(none)"},
      {"", "", "(none)"},
  };
  for (const Case& c : cases) EXPECT_EQ(detected(c.input, c.hint), c.id) << c.input;
}

TEST_F(Platforms, PageAddresses) {
  struct Case {
    const char* id;
    const char* input;
    const char* url;
  } cases[] = {
      {"douyin", "see https://x/live/abc?room_id=778&x", "https://t.example/r/778"},
      {"douyin", "https://x/live/42", "https://t.example/r/42"},
      {"douyin", "\u3000123\u3000", "https://t.example/r/123"},
      {"douyin", "  https://x/live/abc ", "https://x/live/abc"},
      {"douyin", "https://x/LIVE/42", "https://x/LIVE/42"},  // markers are case-sensitive
      {"bili", "123", "123"},                                // no all-digit fallback
      {"bili", "https://bili.test/room/55?x", "https://b.example/55"},
      {"kuaishou", " https://ks.test/u/1?a=b ", "https://ks.test/u/1?a=b"},
      {"xiaohongshu", " https://xhs.test/r/1?a=b ", "https://xhs.test/r/1"},
      {"xiaohongshu", "https://xhs.test/r/1?KEEP=1", "https://xhs.test/r/1?KEEP=1"},
      {"shipinhao", "anything", "https://ch.example/console"},
  };
  for (const Case& c : cases) EXPECT_EQ(find_platform_by_id(c.id)->page_url(c.input), c.url) << c.input;
}

TEST_F(Platforms, SocketsResponsesAndCookies) {
  auto douyin = find_platform_by_id("douyin");
  EXPECT_TRUE(douyin->wants_socket("wss://x/webcast/im"));
  EXPECT_FALSE(douyin->wants_socket("wss://x/WEBCAST/im"));
  EXPECT_TRUE(douyin->wants_response("https://x/fetch?a"));
  EXPECT_FALSE(douyin->wants_special_response("https://x/fetch?a"));
  EXPECT_EQ(douyin->login_cookie_domain(), "douyin.test");
  EXPECT_EQ(douyin->login_cookie_names(), (std::vector<std::string>{"sid", "uid"}));

  auto bili = find_platform_by_id("bili");
  EXPECT_TRUE(bili->wants_socket("wss://b/sub"));
  EXPECT_FALSE(bili->wants_socket("wss://b/sub/hidden"));
  EXPECT_FALSE(bili->wants_socket("wss://b/other"));
  EXPECT_EQ(bili->login_cookie_domain(), "");

  auto kuaishou = find_platform_by_id("kuaishou");
  EXPECT_TRUE(kuaishou->wants_special_response("https://k/gifts/all"));
  EXPECT_FALSE(kuaishou->wants_response("https://k/gifts/all"));

  auto shipinhao = find_platform_by_id("shipinhao");
  EXPECT_TRUE(shipinhao->wants_socket("anything"));
  EXPECT_TRUE(shipinhao->wants_response("https://c/msg/1"));

  // An empty exclusion refuses every socket.
  ASSERT_TRUE(install_platform_rules(J(R"({"f3b1d3aa6836e531":"/sub","bfaa5bebd6742a17":["x",""]})")));
  EXPECT_FALSE(find_platform_by_id("bili")->wants_socket("wss://b/sub"));
}

TEST_F(Platforms, BiliRoomIdFromThePageAddress) {
  BiliPlatform bili;
  struct Case {
    const char* url;
    const char* room;
  } cases[] = {
      {"https://h/p/123?from=x#y", "123"}, {"https://h/p/123/", "123"}, {"https://h/p/abc", ""},
      {"https://h/p/77#a/b", "77"},        {"", ""},                     {"///", ""},
  };
  for (const Case& c : cases) {
    bili.on_start("https://h/9");  // every call replaces the id
    bili.on_start(c.url);
    EXPECT_EQ(bili.room_id(), c.room) << c.url;
  }
}

TEST_F(Platforms, KuaishouGiftTableFromTheRules) {
  KuaishouPlatform kuaishou;
  const auto& gifts = kuaishou.gift_table();
  ASSERT_EQ(gifts.size(), 3u);
  // A later duplicate id replaces the whole entry.
  EXPECT_EQ(gifts.at(12).name, "c");
  EXPECT_EQ(gifts.at(12).price, 2.5);
  EXPECT_EQ(gifts.at(-3).name, "b");
  EXPECT_FALSE(gifts.at(-3).price);
  EXPECT_EQ(gifts.at(7).name, "");  // not an object: no name, no price
  EXPECT_FALSE(gifts.at(7).price);

  ASSERT_TRUE(install_platform_rules(J(R"({"c3ee0c6130a0ca66":{"+12":{"name":"a","kb":5},"-3":{"name":"b"},
      "x1":{},"":{},"-9223372036854775808":{"name":"min"},"9223372036854775808":{}}})")));
  KuaishouPlatform again;
  ASSERT_EQ(again.gift_table().size(), 3u);
  EXPECT_EQ(again.gift_table().at(12).price, 5.0);
  EXPECT_EQ(again.gift_table().at(INT64_MIN).name, "min");
}

TEST_F(Platforms, RuleTestsFoldCaseOverAllOfUnicode) {
  ASSERT_TRUE(install_platform_rules(J(R"({"1":["LIVE.Test"],"2":["дом",""],"3":"Channels","4":["a","b"],
      "b4ab8f06ff6a1fd9":"Channels","5":""})")));
  EXPECT_TRUE(input_matches_rule_list("https://live.TEST/1", 1));
  EXPECT_TRUE(input_matches_rule_list("ДОМ/1", 2));
  EXPECT_FALSE(input_matches_rule_list("x", 2));  // empty entries match nothing
  EXPECT_FALSE(input_matches_rule_list("x", 9));
  // The shipinhao marker itself is not lower-cased, so one with capitals never matches.
  EXPECT_FALSE(find_platform_by_id("shipinhao")->accepts_input("Channels"));
  EXPECT_FALSE(find_platform_by_id("shipinhao")->accepts_input("channels"));
  EXPECT_TRUE(rule_string_equals("Channels", 3));
  EXPECT_FALSE(rule_string_equals("channels", 3));
  EXPECT_FALSE(rule_string_equals("", 5));
  EXPECT_TRUE(rule_list_contains("b", 4));
  EXPECT_FALSE(rule_list_contains("B", 4));
  EXPECT_TRUE(contains_rule_string("xChannelsx", 3));
  EXPECT_FALSE(contains_rule_string("anything", 5));
}

TEST(PlatformsWithoutRules, EverythingFallsBack) {
  reset_platform_rules_for_tests();
  EXPECT_EQ(detected("123", "kuaishou"), "douyin");  // the all-digit test needs no rules
  EXPECT_EQ(detected("https://live.test/1", "kuaishou"), "kuaishou");
  for (auto& p : build_platform_registry()) {
    EXPECT_FALSE(p->wants_socket("wss://x") && p->platform_id() != "shipinhao");
    EXPECT_FALSE(p->wants_response("https://x"));
    EXPECT_EQ(p->login_cookie_domain(), "");
    EXPECT_TRUE(p->login_cookie_names().empty());
    std::string want = p->platform_id() == "shipinhao" ? "" : "https://x/live/1";
    EXPECT_EQ(p->page_url(" https://x/live/1 "), want) << p->platform_id();
  }
  EXPECT_TRUE(KuaishouPlatform().gift_table().empty());
}
