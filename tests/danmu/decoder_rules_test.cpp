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
