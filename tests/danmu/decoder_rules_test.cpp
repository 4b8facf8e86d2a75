// The rule keys of the decoders' code against the test rules document, whose keys were copied from the
// platform descriptions by hand: a mistyped key in the code would otherwise read a rule no test sets.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "danmu/decoder_support.h"

using namespace qw;
using namespace qw::test;

TEST(DecoderRules, EveryKeyOfTheDecodersIsInTheTestRules) {
  Json rules = decoder_rules();
  std::filesystem::path dir = danmu_test_dir().parent_path().parent_path() / "qw-danmu" / "platform";
  std::regex key_line(R"(constexpr RuleKey \w+ = 0x([0-9a-f]{16});)");
  size_t files = 0, keys = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with("_decode.cpp")) continue;
    ++files;
    std::string text = read_file(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), key_line), end; it != end; ++it) {
      ++keys;
      EXPECT_TRUE(rules.contains((*it)[1].str())) << name << ": 0x" << (*it)[1].str();
    }
  }
  EXPECT_GT(files, 0u);
  EXPECT_GT(keys, 0u);
}

// The login check of each platform reads its own cookie-domain and cookie-name rules.
TEST(DecoderRules, LoginCheckRulesPerPlatform) {
  danmu::reset_platform_rules_for_tests();
  ASSERT_TRUE(danmu::install_platform_rules(J(R"({
    "4b330dfe0498f035": "dy.test", "bb4998c06271793f": ["dy_sid"],
    "544b006b389fc2ac": "bl.test", "a57e909f34482206": ["bl_sid", "bl_uid"],
    "fbc5d065e0acbafc": "ks.test", "732d501a93f7e1f6": ["ks_sid"],
    "7e608b3d94bc6416": "xhs.test", "d837552d5d2d13d8": ["xhs_sid"],
    "674910c2006cf45d": "ch.test", "208287ea1cd83d67": ["ch_sid"]})")));
  struct Want {
    const char* id;
    const char* domain;
    std::vector<std::string> names;
  };
  Want want[] = {{"douyin", "dy.test", {"dy_sid"}},
                 {"bili", "bl.test", {"bl_sid", "bl_uid"}},
                 {"kuaishou", "ks.test", {"ks_sid"}},
                 {"xiaohongshu", "xhs.test", {"xhs_sid"}},
                 {"shipinhao", "ch.test", {"ch_sid"}}};
  for (const Want& w : want) {
    auto p = danmu::find_platform_by_id(w.id);
    ASSERT_TRUE(p) << w.id;
    EXPECT_EQ(p->login_cookie_domain(), w.domain) << w.id;
    EXPECT_EQ(p->login_cookie_names(), w.names) << w.id;
  }
  danmu::reset_platform_rules_for_tests();
}
