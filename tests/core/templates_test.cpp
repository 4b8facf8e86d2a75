// Script templates: parsing items, fitting, specificity, the rotating choice and the placeholder fill.
#include <gtest/gtest.h>

#include "qw-core/templates.h"

using namespace qw;
using namespace qw::core;

namespace {

// A text that parses as JSON but not as a template fails the test and yields an empty template, so
// the remaining checks still run.
ScriptTemplate parse(std::string_view text) {
  auto j = parse_json(text);
  EXPECT_TRUE(j.has_value());
  auto t = parse_script_template(*j);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(ScriptTemplate{});
}

// The default script uses {call} alone, which adds nothing to the specificity, so templates made
// this way differ just by what the test sets.
ScriptTemplate plain(std::string id, std::string script = "{call}你好") {
  ScriptTemplate t;
  t.id = std::move(id);
  t.occasion = "revisit";
  t.script = std::move(script);
  return t;
}

}  // namespace

TEST(Templates, ParseItems) {
  // The number 3 is dropped from the tier list while its neighbours stay. "kind" is a text where a
  // list is expected, so it reads as no condition, and the unknown member "other" is ignored.
  ScriptTemplate t = parse(R"({"id":"t1","occasion":"birthday_soon","when":{"tier":["A",3,"S"],"kind":"x",
    "gender":"m","stage":["走得近"]},"action":"直播里提一句","channel":"直播里说","script":"{call}{bro}",
    "extra":{"festival":"中秋"},"other":1})");
  EXPECT_EQ(t.id, "t1");
  EXPECT_EQ(t.occasion, "birthday_soon");
  EXPECT_EQ(t.tier, (std::vector<std::string>{"A", "S"}));
  EXPECT_TRUE(t.kind.empty());
  EXPECT_EQ(t.stage, (std::vector<std::string>{"走得近"}));
  EXPECT_EQ(t.gender, "m");
  EXPECT_EQ(t.action, "直播里提一句");
  EXPECT_EQ(t.channel, "直播里说");
  EXPECT_EQ(t.script, "{call}{bro}");
  EXPECT_EQ(t.festival, "中秋");

  // "when" as an array reads like no "when"; wrong-typed texts read as empty.
  ScriptTemplate bare = parse(R"({"id":"b","occasion":"x","when":["A"],"script":5,"extra":{"festival":1}})");
  EXPECT_TRUE(bare.tier.empty());
  EXPECT_EQ(bare.gender, "");
  EXPECT_EQ(bare.script, "");
  EXPECT_EQ(bare.festival, "");

  // id and occasion are the strict members: a missing one, or an id that is a number, rejects the
  // item. So does a value that is not an object.
  for (const char* bad : {R"({"id":7,"occasion":"x"})", R"({"id":"a"})", R"({"occasion":"a"})", R"("t")", "[]"}) {
    EXPECT_FALSE(parse_script_template(*parse_json(bad)).has_value()) << bad;
  }
}

TEST(Templates, Placeholders) {
  struct Case {
    std::string action, script;
    std::set<std::string> want;
  };
  // A name runs from "{" to the next "}", so "{{call}}" gives "{call", "{}" gives an empty name
  // and an unclosed "{y" gives nothing. Action and script are scanned apart: joined, "{a" and
  // "{b}" would read as the single name "a{b".
  const Case cases[] = {
      {"", "a{x}b{y", {"x"}},
      {"", "{}", {""}},
      {"", "{{call}}", {"{call"}},
      {"{milestone}天", "{call}，{bro}{song}{song}", {"milestone", "call", "bro", "song"}},
      {"{a", "{b}", {"b"}},
  };
  for (const Case& c : cases) {
    ScriptTemplate t = plain("t", c.script);
    t.action = c.action;
    EXPECT_EQ(template_placeholders(t), c.want) << c.script;
  }
}

TEST(Templates, AppliesAndSpecificity) {
  // The empty need stands for a value that is not known, so a template that asks for any need does
  // not fit.
  TemplateContext ctx{.tier = "A", .kind = "默默陪", .need = "", .stage = "混熟了", .gender = "m",
                      .placeholders = {{"song", "晴天"}, {"festival", "中秋"}}};
  struct Case {
    const char* item;
    bool fits;
    int64_t specificity;
  };
  // {call} and {bro} are free: they need no entry in the context and do not count. Another
  // placeholder adds 1 and must have a value, so {song} fits and {days_known} does not. A
  // condition list adds 1 however long it is, and one match is enough: ["S","A"] fits tier "A"
  // with specificity 1. Matching is case-sensitive, and an empty list is no condition.
  const Case cases[] = {
      {R"({"id":"a","occasion":"x","script":"{call}{bro}"})", true, 0},
      {R"({"id":"a","occasion":"x","script":"{song}"})", true, 1},
      {R"({"id":"a","occasion":"x","script":"{days_known}"})", false, 1},
      {R"({"id":"a","occasion":"x","script":"{}"})", false, 1},
      {R"({"id":"a","occasion":"x","when":{"tier":["S","A"]}})", true, 1},
      {R"({"id":"a","occasion":"x","when":{"tier":["S"]}})", false, 1},
      {R"({"id":"a","occasion":"x","when":{"tier":["a"]}})", false, 1},
      {R"({"id":"a","occasion":"x","when":{"kind":["默默陪"],"stage":["混熟了"],"gender":"m"}})", true, 3},
      {R"({"id":"a","occasion":"x","when":{"need":["陪伴"]}})", false, 1},
      {R"({"id":"a","occasion":"x","when":{"gender":"f"}})", false, 1},
      {R"({"id":"a","occasion":"x","extra":{"festival":"中秋"}})", true, 1},
      {R"({"id":"a","occasion":"x","extra":{"festival":"春节"}})", false, 1},
      {R"({"id":"a","occasion":"x","when":{"tier":[]}})", true, 0},
  };
  for (const Case& c : cases) {
    ScriptTemplate t = parse(c.item);
    EXPECT_EQ(template_applies(ctx, t), c.fits) << c.item;
    // Specificity depends on the template alone, so it is the same whether or not the template
    // fits.
    EXPECT_EQ(template_specificity(t), c.specificity) << c.item;
  }
  // A festival template never fits an entry without a festival.
  TemplateContext none;
  EXPECT_FALSE(template_applies(none, parse(R"({"id":"a","occasion":"x","extra":{"festival":"中秋"}})")));
}

TEST(Templates, DropLiveRoomTemplates) {
  auto with_channel = [](std::string id, std::string channel) {
    ScriptTemplate t = plain(std::move(id));
    t.channel = std::move(channel);
    return t;
  };
  auto ids = [](const std::vector<ScriptTemplate>& v) {
    std::vector<std::string> out;
    for (const auto& t : v) out.push_back(t.id);
    return out;
  };
  // An empty channel counts as a remaining choice, so "d" stays, and the order is kept.
  EXPECT_EQ(ids(drop_live_room_templates({with_channel("a", "直播里说"), with_channel("b", "私信"),
                                          with_channel("c", "直播里说"), with_channel("d", "")})),
            (std::vector<std::string>{"b", "d"}));
  // With nothing but live-room templates the list comes back whole, so filtering does not leave
  // the caller without a choice.
  EXPECT_EQ(ids(drop_live_room_templates({with_channel("a", "直播里说"), with_channel("c", "直播里说")})),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(drop_live_room_templates({}).empty());
}

TEST(Templates, SpreadHashIsFnv1a) {
  // Two empty ids leave the one separator byte: the known FNV-1a 64 of a single 0x00 byte.
  EXPECT_EQ(template_spread_hash("", ""), 0xaf63bd4c8601b7dfULL);
  // Without a separator both pairs would hash the same text, "f1tA".
  EXPECT_NE(template_spread_hash("f1", "tA"), template_spread_hash("f1t", "A"));
}

TEST(Templates, PickRotates) {
  std::vector<ScriptTemplate> two{plain("tA", "甲"), plain("tB", "乙")};
  UsedSet none;
  LastUseMap never;
  // With no history the spread hash decides, and differs from fan to fan.
  ASSERT_LT(template_spread_hash("f1", "tA"), template_spread_hash("f1", "tB"));
  // The lower hash wins. Asserting both orders first means a changed hash fails here, before the
  // picks that rest on it.
  ASSERT_LT(template_spread_hash("f3", "tB"), template_spread_hash("f3", "tA"));
  EXPECT_EQ(pick_template(two, none, never, "f1")->id, "tA");
  EXPECT_EQ(pick_template(two, none, never, "f3")->id, "tB");
  // Used in this list (by id or by script) loses.
  EXPECT_EQ(pick_template(two, UsedSet{"tA"}, never, "f1")->id, "tB");
  // The used set mixes ids and script texts; "甲" is the script of tA, so tA loses although its id
  // is not in the set.
  EXPECT_EQ(pick_template(two, UsedSet{"甲"}, never, "f1")->id, "tB");
  // tA is used by id and tB by script, so they are level again and the hash decides for tA.
  EXPECT_EQ(pick_template(two, UsedSet{"tA", "乙"}, never, "f1")->id, "tA");
  // Used for this fan before: the one used longest ago (never used first) wins.
  EXPECT_EQ(pick_template(two, none, LastUseMap{{"tA", "2026-05-19"}}, "f1")->id, "tB");
  // Both have a history now, and 2026-05-19 is the older use.
  EXPECT_EQ(pick_template(two, none, LastUseMap{{"tA", "2026-05-19"}, {"tB", "2026-05-20"}}, "f1")->id, "tA");
  // An empty list gives a null pointer, so a caller has to check before reading the result.
  EXPECT_EQ(pick_template({}, none, never, "f1"), nullptr);
}

TEST(Templates, PickPrefersSpecificWithinOne) {
  // Builds n differently named placeholders, so the specificity is n: for 2 the script is
  // "x2{p0}{p1}". The number after the x keeps the scripts distinct.
  auto spec = [](std::string id, int n) {
    ScriptTemplate t = plain(std::move(id), "x" + std::to_string(n));
    for (int i = 0; i < n; ++i) t.script += "{p" + std::to_string(i) + "}";
    return t;
  };
  // Specificities 4, 3 and 2: the 2 never takes part, even when both others are used.
  std::vector<ScriptTemplate> list{spec("two", 2), spec("three", 3), spec("four", 4)};
  UsedSet none;
  LastUseMap never;
  // The highest specificity is 4, so templates of 4 and 3 compete. "four" stands last in the list,
  // so its win does not come from its position.
  EXPECT_EQ(pick_template(list, none, never, "f1")->id, "four");
  EXPECT_EQ(pick_template(list, UsedSet{"four"}, never, "f1")->id, "three");
  const ScriptTemplate* p = pick_template(list, UsedSet{"four", "three"}, never, "f1");
  // Both candidates are used, yet the unused "two" is still not let in.
  EXPECT_EQ(p->id, "four");
  // Equal keys: the earlier template wins.
  std::vector<ScriptTemplate> same{plain("t", "甲"), plain("t", "乙")};
  // Equal ids give equal hashes. Comparing addresses tells the two apart, and shows that the
  // result points into the caller's vector and is valid only as long as that element is.
  EXPECT_EQ(pick_template(same, none, never, "f1"), &same[0]);
}

TEST(Templates, PickSeen) {
  std::vector<ScriptTemplate> two{plain("tA", "甲"), plain("tB", "乙")};
  const std::string nick = "小明";
  // The nick takes the place of the fan id in the hash. The order is worked out here instead of
  // being written down, so the test holds whichever way it falls.
  bool a_first = template_spread_hash(nick, "tA") < template_spread_hash(nick, "tB");
  EXPECT_EQ(pick_seen_template(two, {}, nick)->id, a_first ? "tA" : "tB");
  // Only the script counts as used for a seen person.
  EXPECT_EQ(pick_seen_template(two, UsedSet{"甲"}, nick)->id, "tB");
  EXPECT_EQ(pick_seen_template(two, UsedSet{"tA", "tB"}, nick)->id, a_first ? "tA" : "tB");
  EXPECT_EQ(pick_seen_template({}, {}, nick), nullptr);
}

TEST(Templates, FillScript) {
  struct Case {
    const char* text;
    const char* call;
    const char* gender;
    PlaceholderMap map;
    const char* want;
  };
  // With no call name, a leading {call} goes together with the comma after it, Chinese or ASCII,
  // and one further on becomes "你": "{call},hi {call}" gives "hi 你". Repeated placeholders are all
  // filled, and an unknown one such as {x} stays as written. Map entries are applied in name
  // order, so "{a}{b}" becomes "{b}{b}" and then "BB", while an {a} brought in by b comes too late
  // to be filled.
  const Case cases[] = {
      {"{call}，最近好吗？", "", "", {}, "最近好吗？"},
      {"今天是{call}的生日", "", "", {}, "今天是你的生日"},
      {"{call}，最近好吗？", "「小明」", "", {}, "「小明」，最近好吗？"},
      {"{call},hi {call}", "", "", {}, "hi 你"},
      {"{bro}", "", "m", {}, "哥"},
      {"{bro}", "", "f", {}, "姐"},
      {"{bro}", "", "", {}, ""},
      {"{bro}", "", "male", {}, "哥"},
      {"{call}{bro}，还有{birthday_in}天", "陈哥", "m", {{"birthday_in", "1"}}, "陈哥哥，还有1天"},
      {"{song}{song}{x}", "a", "", {{"song", "晴天"}}, "晴天晴天{x}"},
      // A value holding a placeholder of a later name is filled further; the order is by name.
      {"{a}{b}", "c", "", {{"a", "{b}"}, {"b", "B"}}, "BB"},
      {"{b}", "c", "", {{"a", "A"}, {"b", "{a}"}}, "{a}"},
      // A replacement is not rescanned for its own placeholder.
      {"{call}{call}", "{call}", "", {}, "{call}{call}"},
  };
  for (const Case& c : cases) EXPECT_EQ(fill_script(c.text, c.call, c.gender, c.map), c.want) << c.text;
}

TEST(Templates, ChangedScriptText) {
  // Spaces around the text do not make a change, but a single added punctuation mark does, as the
  // next check shows.
  EXPECT_EQ(changed_script_text("谢谢你", "  谢谢你 "), std::nullopt);
  EXPECT_EQ(changed_script_text("谢谢你！", "谢谢你"), "谢谢你！");
  // An empty or absent first text gives no result, whatever the second one is; an empty second
  // text still lets the first through.
  EXPECT_EQ(changed_script_text("", "x"), std::nullopt);
  EXPECT_EQ(changed_script_text(std::nullopt, "x"), std::nullopt);
  EXPECT_EQ(changed_script_text("x", ""), "x");
}
