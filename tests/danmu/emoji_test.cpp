// Emoticon names in chat texts become emoji.
#include <string>

#include <gtest/gtest.h>

#include "qw-danmu/emoji.h"

using namespace qw::danmu;

TEST(Emoji, TableIsSortedByBytesAndDistinct) {
  auto table = emoji_table();
  EXPECT_EQ(table.size(), 155u);
  for (size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].name, table[i].name) << table[i].name;
  for (const EmojiRow& row : table) EXPECT_EQ(find_emoji(row.name), row.emoji);
}

TEST(Emoji, Replacement) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"[鼓掌][鼓掌]", "👏👏"},
      {"[ 鼓掌 ]", "👏"},
      {"[\u3000鼓掌\u3000]", "👏"},
      {"[鼓掌", "[鼓掌"},
      {"[这是一个非常非常长的表情名字]", "[这是一个非常非常长的表情名字]"},
      {"[不存在]", "[不存在]"},
      {"[666]", "\U0001F64C"},
      {"[ok]", "[ok]"},
      {"[OK]", "👌"},
      {"[[笑]]", "[😄]"},
      {"[a[鼓掌]", "[a👏"},
      {"[叹气]", "\U0001F62E\u200D\U0001F4A8"},
      {"[剪刀]", "\u270C\uFE0F"},
      {"前[玫瑰]后", "前🌹后"},
      {"没有括号", "没有括号"},
      {"]反[", "]反["},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(replace_emoji(c.in), c.out) << c.in;
}

// A bridge line of a MiB of '[' is handled in one pass, not one search of the rest per '['.
TEST(Emoji, LongRunsOfOpeningBrackets) {
  const std::string run(1 << 20, '[');
  EXPECT_EQ(replace_emoji(run), run);
  EXPECT_EQ(replace_emoji(run + "]"), run + "]");
  EXPECT_EQ(replace_emoji(run + "鼓掌]" + run), run.substr(1) + "👏" + run);
  EXPECT_EQ(replace_emoji("[鼓掌]" + run + "x"), "👏" + run + "x");
}
