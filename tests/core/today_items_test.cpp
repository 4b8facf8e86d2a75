// The entries of the daily to-do list: built-in texts, templates in rotation, the name in private and
// live-room texts, quiet people, yesterday's gift, people seen and the AI prompt.
#include <gtest/gtest.h>

#include "qw-core/todo_list.h"
#include "qw-core/template_store.h"
#include "qw-core/today_items.h"
#include "today_fixture.h"

using namespace qw;
using namespace qw::core;
using today_test::day;
using today_test::kT;
using today_test::month_day;

namespace {

// Builds the daily list over the fixture's store at day kT, with a limit of 50, and checks the
// finished entries as JSON. A test first puts people in, may load templates, then builds, since
// each build reads what the store holds at that moment. The helpers keep failures readable: a
// failed build or an unexpected count is reported, and an empty value is returned in its place.
class TodayItemsTest : public today_test::StoreTest {
 protected:
  Json items(int64_t today = kT) {
    auto list = build_today_list(db(), rules_, today, 50);
    // The error text is streamed, and so read, only when the check fails, which is when the result
    // holds an error.
    EXPECT_TRUE(list.has_value()) << list.error();
    return list ? (*list)["items"] : Json::array();
  }
  Json only_item() {
    Json all = items();
    EXPECT_EQ(all.size(), 1u) << to_text(all);
    // Indexing an empty array would be out of range, so a missing entry comes back as a null Json
    // and the count check above reports it.
    return all.empty() ? Json() : all[0];
  }
  void load(std::string_view templates) {
    // The text has to be valid JSON, because the parse result is dereferenced directly.
    auto n = save_templates(db(), *parse_json(templates));
    ASSERT_TRUE(n.has_value()) << n.error();
  }
};

}  // namespace

TEST_F(TodayItemsTest, BirthdayTomorrowWithTheBuiltinText) {
  put_fan("f", "chen", {{"call", "陈哥"}, {"birthday", month_day(1)}});
  Json item = only_item();
  std::vector<std::string> keys;
  // Collected in iteration order and compared as a vector, so a member that is added, dropped or
  // moved fails the test.
  for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "occasion", "fan_id", "fan", "nick", "platform", "title", "action",
                                            "channel", "script", "template_id", "my_last", "snooze_days", "ai_prompt"}));
  EXPECT_EQ(item["key"], "birthday");
  EXPECT_EQ(item["occasion"], "birthday_soon");
  EXPECT_EQ(item["fan_id"], "f");
  EXPECT_EQ(item["fan"]["birthday_in"], 1);
  EXPECT_EQ(item["fan"]["gender_guess"], "m");
  EXPECT_EQ(item["fan"]["call_shown"], "陈哥");
  EXPECT_EQ(item["nick"], "chen");
  EXPECT_EQ(item["platform"], "douyin");
  EXPECT_EQ(item["title"], "陈哥 的生日还有 1 天");
  EXPECT_EQ(item["action"], "提前一句问候比当天的群发更走心");
  EXPECT_EQ(item["channel"], "私信");
  EXPECT_EQ(item["script"], "陈哥，你生日快到了，那天来直播间，我给你留个位置。");
  // An empty template_id marks the built-in text; a loaded template would put its own id here.
  EXPECT_EQ(item["template_id"], "");
  EXPECT_TRUE(item["my_last"].is_null());
  EXPECT_EQ(item["snooze_days"], 1);
  // The prompt repeats the title as the situation and the action as the plan. This fan has no
  // tags, song or taboo, and no lines for them appear.
  EXPECT_EQ(item["ai_prompt"],
            "你是一位懂直播的朋友，帮我把一句私下发给老粉的话改得更自然、更像我本人说的。\n"
            "要求：口语、真诚、不肉麻、不超过 60 个字；不要提礼物、不要催他来或让他送东西；避开他的忌讳。\n"
            "给我 3 个不同的说法。\n\n情况：陈哥 的生日还有 1 天\n我打算：提前一句问候比当天的群发更走心\n"
            "称呼：陈哥\n在我这儿算：新来\n我们的关系：刚认识\n\n"
            "我原本想说：陈哥，你生日快到了，那天来直播间，我给你留个位置。");
}

TEST_F(TodayItemsTest, TemplateFillAndProfileLines) {
  // Each odd value tests one filter: the number 5 among the tags is dropped, the song loses its
  // outer blanks, and a need of blanks gives no line.
  put_fan("f", "chen",
          {{"call", "陈哥"}, {"birthday", month_day(1)}, {"tags", {"唱歌", "猫", 5}}, {"song", " 晴天 "},
           {"taboo", "前任"}, {"need", "  "}});
  // This fan is tier C, so t1 fits and t0, meant for S, is passed over. In the script {call} gives
  // 陈哥 and {bro} adds 哥, which makes 陈哥哥.
  load(R"([{"id":"t1","occasion":"birthday_soon","when":{"tier":["C"]},"channel":"直播里说",
            "action":"直播里提一句","script":"{call}{bro}，还有{birthday_in}天就是你生日啦"},
           {"id":"t0","occasion":"birthday_soon","when":{"tier":["S"]},"script":"不适用"}])");
  Json item = only_item();
  EXPECT_EQ(item["template_id"], "t1");
  EXPECT_EQ(item["channel"], "直播里说");
  EXPECT_EQ(item["action"], "直播里提一句");
  EXPECT_EQ(item["script"], "陈哥哥，还有1天就是你生日啦");
  std::string prompt = item["ai_prompt"];
  // One unbroken search text spans the profile lines up to the script, so an extra line anywhere
  // between them would fail.
  EXPECT_NE(prompt.find("\n称呼：陈哥\n在我这儿算：新来\n我们的关系：刚认识\n喜欢：唱歌、猫\n喜欢的歌：晴天\n"
                        "忌讳（千万别提）：前任\n\n我原本想说：陈哥哥，还有1天就是你生日啦"),
            std::string::npos)
      << prompt;
}

TEST_F(TodayItemsTest, QuietPersonIsWrittenToPrivately) {
  put_fan("q", "小明", weekly_visitor());
  // The record is read back, changed and written whole, so the visits stored above stay in it.
  Json f = fan("q");
  f["kind"] = "默默陪";
  ASSERT_TRUE(write_fan(db(), f));
  Json item = only_item();
  EXPECT_EQ(item["occasion"], "revisit");
  EXPECT_EQ(item["channel"], "私信");
  // For this kind of person the built-in action gives way to the hint, and the channel turns from
  // the live room to a private message.
  EXPECT_EQ(item["action"], std::string(kSilentHint));
  EXPECT_EQ(item["script"], "小明来了，坐。");
  EXPECT_NE(std::string(item["ai_prompt"]).find("称呼：小明\n在我这儿算：新来\n我们的关系：刚认识\n他的性子：默默陪"),
            std::string::npos);

  // With a private template among the fitting ones, the live-room templates are dropped.
  load(R"([{"id":"live","occasion":"revisit","channel":"直播里说","script":"{call}来啦"},
           {"id":"dm","occasion":"revisit","channel":"私信","action":"私下说","script":"{call}，想你了"}])");
  item = only_item();
  EXPECT_EQ(item["template_id"], "dm");
  EXPECT_EQ(item["script"], "小明，想你了");  // the brackets go in a private message
  EXPECT_EQ(item["action"], "私下说");
}

TEST_F(TodayItemsTest, NamesInLiveRoomAndPrivateTexts) {
  // Without a call the nick is the name: in brackets in the live room, plain in a private message; without
  // a usable nick the greeting leaves the name out.
  put_fan("a", "小明", weekly_visitor());
  // Last seen 43 days ago with 5 sessions: one day past the 42 after which a C fan counts as lost,
  // so b and c get the lost greeting.
  Json lost = {{"sessions", 5}, {"days", {{day(-43), 1.0}}}, {"last_seen", day(-43)}};
  put_fan("b", "小红", lost);
  put_fan("c", "用户12345678", lost);
  Json all = items();
  ASSERT_EQ(all.size(), 3u);
  std::map<std::string, std::string> script;
  // Filed by fan id, so the checks do not depend on the order of the list.
  for (const Json& i : all) script[i["fan_id"]] = i["script"];
  EXPECT_EQ(script["a"], "「小明」来了，坐。");
  EXPECT_EQ(script["b"], "小红，好久没见你冒泡了，还好吗？");
  EXPECT_EQ(script["c"], "好久没见你冒泡了，还好吗？");
}

TEST_F(TodayItemsTest, BigGiftYesterday) {
  // 150 yesterday and nothing today, so the title and the script both speak of 昨天.
  put_fan("g", "chen",
          {{"call", "陈哥"}, {"days", {{day(-1), 150.0}}},
           {"gifts", {{{"day", day(-1)}, {"gift", "嘉年华"}, {"n", 1}, {"yuan", 150.0}}}}});
  Json item = only_item();
  EXPECT_EQ(item["title"], "陈哥 昨天送了一份大心意");
  EXPECT_EQ(item["script"], "陈哥，昨天谢谢你，心意我记着呢。");
}

TEST_F(TodayItemsTest, SeenPersonWithoutAUsableName) {
  put_seen("用户12345678", 3);
  // This template is for another occasion, so the entry keeps its built-in text.
  load(R"([{"id":"s1","occasion":"revisit","script":"别的场合"}])");
  Json item = only_item();
  EXPECT_EQ(item["script"], "又见到你了，欢迎常来。");
  // The title still shows the nick, although the greeting leaves it out as unusable.
  EXPECT_EQ(item["title"], "「用户12345678」来过 3 场了，还没记下来");

  // A new_regular template's own channel is not used, and unknown placeholders stay as written.
  load(R"([{"id":"n1","occasion":"new_regular","channel":"私信","action":"记下{song}","script":"{call}{bro}，{song}"}])");
  item = only_item();
  EXPECT_EQ(item["channel"], "直播里说");
  EXPECT_EQ(item["action"], "记下{song}");
  // With no usable name, {call}{bro} together come out as 你.
  EXPECT_EQ(item["script"], "你，{song}");
}

TEST_F(TodayItemsTest, TemplatesRotate) {
  load(R"([{"id":"tA","occasion":"revisit","script":"{call}甲"},{"id":"tB","occasion":"revisit","script":"{call}乙"}])");
  put_fan("f1", "一号", weekly_visitor());
  put_fan("f2", "二号", weekly_visitor());
  Json all = items();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["template_id"], "tA");  // f1's spread favours tA
  EXPECT_EQ(all[1]["template_id"], "tB");  // tA is already used in this list

  // Used for f1 yesterday: f1 gets tB, and f2 then gets tA.
  ASSERT_TRUE(complete_today_item(db(), "f1", "revisit", "revisit", "私信", "tA", std::nullopt, "", kT - 1));
  Json f1 = fan("f1");
  // Completing also left a done mark. Clearing it keeps the mark from hiding f1, while the
  // recorded use of tA stays and steers the rotation.
  f1["done"] = Json::object();
  ASSERT_TRUE(write_fan(db(), f1));
  all = items();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["template_id"], "tB");
  EXPECT_EQ(all[1]["template_id"], "tA");
}
