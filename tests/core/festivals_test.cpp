// The festival calendar: fixed-date festivals every year, lunar festivals in the years of the table.
#include <gtest/gtest.h>

#include "qw-core/date.h"
#include "qw-core/festivals.h"

using namespace qw::core;

TEST(Festivals, TableOfDates) {
  struct Case {
    int64_t y;
    unsigned m, d;
    const char* want;  // nullptr: no festival
  };
  // The unwanted dates are near misses. 2027-02-17 is the 春节 date of 2026, while in 2027 it falls
  // on 02-06, and 2026-02-16 and 2026-02-18 lie right beside the real day.
  const Case cases[] = {
      {2026, 2, 17, "春节"}, {2026, 3, 3, "元宵"},  {2026, 6, 19, "端午"}, {2026, 8, 19, "七夕"},
      {2026, 9, 25, "中秋"}, {2027, 2, 6, "春节"},  {2027, 2, 20, "元宵"}, {2027, 6, 9, "端午"},
      {2027, 8, 8, "七夕"},  {2027, 9, 15, "中秋"}, {2028, 1, 26, "春节"}, {2028, 2, 9, "元宵"},
      {2028, 5, 28, "端午"}, {2028, 8, 26, "七夕"}, {2028, 10, 3, "中秋"}, {2029, 2, 13, "春节"},
      {2029, 2, 27, "元宵"}, {2029, 6, 16, "端午"}, {2029, 8, 16, "七夕"}, {2029, 9, 22, "中秋"},
      {2026, 1, 1, "元旦"},  {2026, 10, 1, "国庆"}, {2026, 12, 25, "圣诞"}, {2030, 12, 25, "圣诞"},
      {1999, 1, 1, "元旦"},  {-5, 10, 1, "国庆"},
      // Lunar dates belong to their own year only; other years have the fixed festivals alone.
      {2030, 2, 3, nullptr}, {2025, 2, 17, nullptr}, {2027, 2, 17, nullptr}, {2026, 9, 15, nullptr},
      {2026, 12, 24, nullptr}, {2026, 2, 16, nullptr}, {2026, 2, 18, nullptr},
  };
  for (const Case& c : cases) {
    auto got = festival_of_date(c.y, c.m, c.d);
    // The trace names the date in every failure below, as the assertions themselves print none.
    SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.m) + "-" + std::to_string(c.d));
    if (c.want) {
      // ASSERT, not EXPECT, because the next line dereferences the optional.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(Festivals, ByDayNumber) {
  struct Case {
    int64_t day;
    const char* want;
  };
  // Days count from 1970-01-01: 2026-01-01 is day 20454, and 47 days later comes 20501,
  // 2026-02-17. The two literal numbers check that count without going through parse_day, which
  // the other cases rely on.
  const Case cases[] = {
      {20501, "春节"},  // 2026-02-17
      {*parse_day("2026-10-01"), "国庆"},
      {21460, "中秋"},  // 2028-10-03
      {*parse_day("2030-02-03"), nullptr},
      {*parse_day("2030-12-25"), "圣诞"},
      {*parse_day("2027-01-01"), "元旦"},
  };
  for (const Case& c : cases) {
    // This must agree with festival_of_date for the calendar date that the day number stands for.
    auto got = festival_of_day(c.day);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.day;
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got.has_value()) << c.day;
    }
  }
}
