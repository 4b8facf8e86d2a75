#include "qw-core/festivals.h"

#include <array>

#include "qw-core/date.h"

namespace qw::core {

namespace {

struct MonthDay {
  unsigned month, day;
};

struct FixedFestival {
  std::string_view name;
  MonthDay on;
};

constexpr std::array<FixedFestival, 3> kFixed{{
    {"元旦", {1, 1}},
    {"国庆", {10, 1}},
    {"圣诞", {12, 25}},
}};

// The lunar festivals fall on a different Gregorian date every year; these are the dates of the years the
// program knows. The names are in the order a tie on one date would be resolved.
constexpr std::array<std::string_view, 5> kLunarNames{"春节", "元宵", "端午", "七夕", "中秋"};

struct LunarYear {
  int64_t year;
  std::array<MonthDay, 5> dates;
};

constexpr std::array<LunarYear, 4> kLunar{{
    {2026, {{{2, 17}, {3, 3}, {6, 19}, {8, 19}, {9, 25}}}},
    {2027, {{{2, 6}, {2, 20}, {6, 9}, {8, 8}, {9, 15}}}},
    {2028, {{{1, 26}, {2, 9}, {5, 28}, {8, 26}, {10, 3}}}},
    {2029, {{{2, 13}, {2, 27}, {6, 16}, {8, 16}, {9, 22}}}},
}};

}  // namespace

std::optional<std::string_view> festival_of_date(int64_t year, unsigned month, unsigned day) {
  for (const auto& f : kFixed) {
    if (f.on.month == month && f.on.day == day) return f.name;
  }
  for (const auto& y : kLunar) {
    if (y.year != year) continue;
    for (size_t i = 0; i < y.dates.size(); ++i) {
      if (y.dates[i].month == month && y.dates[i].day == day) return kLunarNames[i];
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string_view> festival_of_day(int64_t day) {
  CivilDate d = civil_from_days(day);
  return festival_of_date(d.year, static_cast<unsigned>(d.month), static_cast<unsigned>(d.day));
}

}  // namespace qw::core
