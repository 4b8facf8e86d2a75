// Day numbers, date texts, birthday countdowns, the days member and nickname normalisation.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qw-core/date.h"
#include "qw-core/json.h"

using namespace qw;
using namespace qw::core;

namespace {
// Counted from 1970-01-01 as day 0: 56 years of 365 days plus 14 leap days reach 2026-01-01 at
// 20454, and 139 more days reach 20 May.
constexpr int64_t k20260520 = 20593;
}

TEST(Date, ParseDay) {
  struct Case {
    std::string text;
    // An optional keeps a rejected text apart from day 0, which is the valid result for
    // 1970-01-01.
    std::optional<int64_t> want;
  };
  // A date takes exactly the first ten bytes, and later text is ignored as long as byte 10 does
  // not continue a UTF-8 character. A plus or minus may stand in place of a field's first digit,
  // so "-001" is year -1 and "+5" is month 5, but "+0" still fails as month 0.
  const Case cases[] = {
      {"1970-01-01", 0},
      {"1969-12-31", -1},
      {"2026-05-20", k20260520},
      {"2024-02-29", 19782},
      {"2026-02-29", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"2000-02-29", days_from_civil(2000, 2, 29)},
      {"2026-5-20", std::nullopt},
      {"2026-05-2", std::nullopt},
      {"2026-05-20T23:59:59Z", k20260520},
      {"2026-05-20 就是今天", k20260520},
      {"2026-05-2\xC3\xA9", std::nullopt},    // byte 10 continues a character
      {"2026-05-20\xA9", std::nullopt},       // a stray continuation byte at 10
      {"+999-01-01", days_from_civil(999, 1, 1)},
      {"-001-12-31", days_from_civil(-1, 12, 31)},
      {"2026-+5-+9", days_from_civil(2026, 5, 9)},
      {"2026-05-31", days_from_civil(2026, 5, 31)},
      {"2026-04-31", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-00-10", std::nullopt},
      {"2026-05-00", std::nullopt},
      {"2026-+0-10", std::nullopt},
      {"2026-5+-10", std::nullopt},
      {"2026-05- 1", std::nullopt},
      {" 2026-05-2", std::nullopt},
      {"20a6-05-20", std::nullopt},
      {"2026/05/20", std::nullopt},
      {"++99-01-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_day(c.text), c.want) << c.text;
  }
}

TEST(Date, FormatDay) {
  EXPECT_EQ(format_day(0), "1970-01-01");
  EXPECT_EQ(format_day(k20260520), "2026-05-20");
  EXPECT_EQ(format_day(-1), "1969-12-31");
  // The minus sign counts towards the four-character year, so year -1 pads to "-001". That keeps
  // the text at ten bytes, which lets parse_day read it back below.
  EXPECT_EQ(format_day(days_from_civil(-1, 3, 1)), "-001-03-01");
  EXPECT_EQ(format_day(days_from_civil(7, 1, 2)), "0007-01-02");
  // Four is a minimum width: a longer year is written whole, not cut.
  EXPECT_EQ(format_day(days_from_civil(12345, 6, 7)), "12345-06-07");
  EXPECT_EQ(parse_day(format_day(days_from_civil(-1, 3, 1))), days_from_civil(-1, 3, 1));
}

TEST(Date, RoundTripOverYearsZeroToTenThousand) {
  const int64_t first = days_from_civil(0, 1, 1);
  // This is the last day whose text fits in ten bytes, so the round trip through parse_day stops
  // here.
  const int64_t last = days_from_civil(9999, 12, 31);
  // Seeding with the day before the range, 31 December of year -1, lets the first pass go through
  // the same succession check as the others.
  CivilDate prev = civil_from_days(first - 1);
  for (int64_t n = first; n <= last; ++n) {
    // ASSERT ends the test at the first bad day; EXPECT could report millions of failures over
    // this range.
    ASSERT_EQ(parse_day(format_day(n)), n) << n;
    const CivilDate c = civil_from_days(n);
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), n);
    ASSERT_TRUE(check_month_day(c.year, c.month, c.day));
    // Consecutive days: the next day of the month, or the first of the next month.
    const bool next_in_month = c.year == prev.year && c.month == prev.month && c.day == prev.day + 1;
    const bool next_month = c.day == 1 && ((c.year == prev.year && c.month == prev.month + 1) ||
                                           (c.year == prev.year + 1 && c.month == 1 && prev.month == 12));
    ASSERT_TRUE(next_in_month || next_month) << format_day(n);
    prev = c;
  }
}

TEST(Date, ExtremeDayNumbersStayInRange) {
  // Signed overflow is undefined, so day arithmetic has to cope with both limits. Only a valid
  // month and day and a non-empty text are required here, not a particular date.
  for (int64_t n : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    const CivilDate c = civil_from_days(n);
    EXPECT_TRUE(check_month_day(c.year, c.month, c.day)) << n;
    EXPECT_FALSE(format_day(n).empty());
  }
}

TEST(Date, CheckMonthDay) {
  EXPECT_TRUE(check_month_day(2024, 2, 29));
  EXPECT_FALSE(check_month_day(2023, 2, 29));
  EXPECT_TRUE(check_month_day(2000, 2, 29));
  EXPECT_FALSE(check_month_day(1900, 2, 29));
  // Years run through zero, so -4 is divisible by 4 and a leap year, and the remainder test has to
  // work for negative years.
  EXPECT_TRUE(check_month_day(-4, 2, 29));
  EXPECT_FALSE(check_month_day(2026, 6, 31));
  EXPECT_TRUE(check_month_day(2026, 12, 31));
  EXPECT_FALSE(check_month_day(2026, 0, 1));
  EXPECT_FALSE(check_month_day(2026, 13, 1));
  EXPECT_FALSE(check_month_day(2026, 1, 0));
}

TEST(Date, DaysUntilBirthday) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // All wants are counted from 2026-05-20. A birthday already past rolls over to the next year, so
  // "05-19" gives 364. In a ten-byte text the first five bytes are not checked, which is why
  // "abcde05-21" still gives 1.
  const Case cases[] = {
      {"05-20", 0},
      {"05-21", 1},
      {"05-19", 364},
      {"1990-05-20", 0},
      {"  05-20 ", 0},
      {"\xE3\x80\x80" "05-20\t", 0},  // U+3000 trims like any white space
      {"5-20", std::nullopt},
      {"02-29", 284},  // 2027-02-28
      {"13-01", std::nullopt},
      {"04-31", std::nullopt},
      {"abcde05-21", 1},
      {"+5-21", 1},
      {"05/21", std::nullopt},
      {"1990-05-2x", std::nullopt},
      {"\xE5\xB0\x8F\xE6\x98\x8E" "0521", std::nullopt},  // 10 bytes, byte 5 inside a character
      {"", std::nullopt},
      {"2026-05-20-", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_until_birthday(c.text, k20260520), c.want) << c.text;
  }
  // In a leap year 29 February is its own day, and at the turn of the year the next year is used.
  const int64_t jan_1_2028 = days_from_civil(2028, 1, 1);
  // 30 days remain in January after the 1st, and 29 more reach 29 February.
  EXPECT_EQ(days_until_birthday("02-29", jan_1_2028), 59);
  EXPECT_EQ(days_until_birthday("12-31", days_from_civil(2027, 12, 31)), 0);
  EXPECT_EQ(days_until_birthday("01-01", days_from_civil(2027, 12, 31)), 1);
}

TEST(Date, DayEntries) {
  auto rec = parse_json(R"({"days":{"2026-05-20":12.5,"bad":3,"2026-05-21":"x","2026-05-19":7,
                                    "2026-05-18":18446744073709551615,"2026-05-17":-2}})");
  ASSERT_TRUE(rec);
  // Entries keep the order of the JSON object, not date order. A key that is no date is dropped,
  // while an amount that is no number keeps its day with 0. The largest unsigned 64-bit value must
  // arrive as a large double; read as signed it would turn into -1.
  const std::vector<DayEntry> want = {
      {k20260520, 12.5}, {k20260520 + 1, 0}, {k20260520 - 1, 7}, {k20260520 - 2, 18446744073709551615.0},
      {k20260520 - 3, -2}};
  EXPECT_EQ(day_entries(*rec), want);

  // The cursor yields the same entries as day_entries, one per call and in the same order.
  DayCursor cursor(*rec);
  EXPECT_EQ(next_day_entry(cursor), (DayEntry{k20260520, 12.5}));
  EXPECT_EQ(next_day_entry(cursor), (DayEntry{k20260520 + 1, 0}));

  for (const char* text : {R"({})", R"({"days":null})", R"({"days":[["2026-05-20",1]]})", R"([1,2])",
                           R"({"days":{}})", R"({"days":{"x":1}})"}) {
    auto r = parse_json(text);
    ASSERT_TRUE(r) << text;
    EXPECT_TRUE(day_entries(*r).empty()) << text;
    DayCursor c(*r);
    EXPECT_EQ(next_day_entry(c), std::nullopt) << text;
    // An exhausted cursor stays exhausted, so calling it again is allowed.
    EXPECT_EQ(next_day_entry(c), std::nullopt) << text;
  }
}

TEST(Date, NormalizeNick) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  小  明\t ", "小 明"},
      {"a\u200Bb", "ab"},
      {"\u3000x\u3000\u3000y\u3000", "x y"},
      {"\u001Fa", "a"},
      {"\u200B\u200E", ""},
      {" \t\r\n", ""},
      {"", ""},
      {"a \u200B b", "a b"},
      {"\u202Aab\u202E\u2060\uFEFFc", "abc"},
      {"x\u00A0\u1680\u2028\u205Fy", "x y"},
      {"x\u001C\u0085y", "x y"},
      {"ＡＢ Cd", "ＡＢ Cd"},  // no width or case folding
      {"e\u0301", "e\u0301"},  // no Unicode normalisation
      {"a\xFF" "b", "a\uFFFDb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_nick(c.in), c.want) << c.in;
  }
}
