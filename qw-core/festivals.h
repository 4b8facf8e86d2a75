// The festival calendar of the daily to-do list: the fixed-date festivals of every year and the lunar
// festivals of the years we carry a table for, looked up by calendar date or by day number.
//
// Pure functions without state; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qw::core {

// The festival on (year, month, day): 元旦 01-01, 国庆 10-01 and 圣诞 12-25 in every year (they win over a
// lunar festival on the same date), then 春节, 元宵, 端午, 七夕 and 中秋 for 2026 to 2029. Nothing for any
// other date.
std::optional<std::string_view> festival_of_date(int64_t year, unsigned month, unsigned day);

// The festival of a day number (days since 1970-01-01).
std::optional<std::string_view> festival_of_day(int64_t day);

}  // namespace qw::core
