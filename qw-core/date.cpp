/*
 * Converts date texts to day numbers and back, and builds birthday countdowns, the reading of
 * dated money entries and nickname cleaning around that. Parsing goes from fixed byte positions
 * through the field readers and the calendar check to the day arithmetic, which checks nothing
 * itself, so the check has to come first. The two conversions are inverses sharing one scheme of
 * 400-year eras whose years start in March.
 */
#include "qw-core/date.h"

#include <cstdio>

#include "qw-core/num.h"
#include "qw-core/text.h"

namespace qw::core {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
int digit(char c) { return c - '0'; }

// Two bytes as an unsigned field: "dd" or "+d".
std::optional<int> two_byte_field(char a, char b) {
  if (!is_digit(b)) return std::nullopt;
  if (is_digit(a)) return digit(a) * 10 + digit(b);
  if (a == '+') return digit(b);
  return std::nullopt;
}

// Four bytes as a signed year: "dddd", "+ddd" or "-ddd".
std::optional<int64_t> year_field(std::string_view s) {
  // The last three bytes must be digits in every accepted form, so they are settled before the
  // first byte chooses between digit and sign: "-001" gives rest 1 and year -1. The caller must
  // pass at least four bytes.
  for (size_t i = 1; i < 4; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
  }
  int64_t rest = digit(s[1]) * 100 + digit(s[2]) * 10 + digit(s[3]);
  if (is_digit(s[0])) return digit(s[0]) * 1000 + rest;
  if (s[0] == '+') return rest;
  if (s[0] == '-') return -rest;
  return std::nullopt;
}

bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int month_length(int64_t year, int month) {
  static constexpr int kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap(year)) return 29;
  return kLengths[month - 1];
}

bool removed_from_nick(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || c == 0x2060 || c == 0xFEFF;
}

bool nick_space(char32_t c) { return is_white_space(c) || (c >= 0x1C && c <= 0x1F); }

}  // namespace

bool check_month_day(int64_t year, int month, int day) {
  // The month range is tested before month_length, which indexes its table with month - 1 and
  // would read outside it for month 0 or 13.
  return month >= 1 && month <= 12 && day >= 1 && day <= month_length(year, month);
}

int64_t days_from_civil(int64_t year, int month, int day) {
  // The era formulas count years from 1 March so that the leap day ends the year. Saturating arithmetic
  // keeps absurd input from overflowing; real dates never come near the limits.
  const int64_t y = month <= 2 ? sat_sub(year, 1) : year;
  const int64_t era = floor_div(y, 400);
  int64_t yoe = y % 400;  // y - 400 * era, without forming the product
  if (yoe < 0) yoe += 400;
  const int64_t m = month;
  const int64_t mp = m <= 2 ? m + 9 : m - 3;
  // (153 * mp + 2) / 5 is the number of days before month mp, counted from March: 0, 31, 61 and so
  // on. For 2024-02-29, y is 2023, mp 11, doy 337 + 28 = 365, doe 8765, and the result 730485 -
  // 710703 = 19782.
  const int64_t doy = sat_add((153 * mp + 2) / 5, static_cast<int64_t>(day) - 1);
  const int64_t doe = sat_add(365 * yoe + yoe / 4 - yoe / 100, doy);
  return sat_add(sat_mul(146097, era), sat_sub(doe, 719468));
}

CivilDate civil_from_days(int64_t n) {
  // z = n + 719468 split into era and day of era without forming z, which could overflow near the top of
  // the range: n = 146097 q + r, and 719468 = 4 * 146097 + 135080.
  const int64_t q = floor_div(n, 146097);
  int64_t r = n % 146097;
  if (r < 0) r += 146097;
  int64_t era = q + 4;
  int64_t doe = r + 135080;
  // doe is at most 146096 + 135080, less than two eras, so one subtraction is enough.
  if (doe >= 146097) {
    doe -= 146097;
    era += 1;
  }
  // The divisions take out the leap days before dividing by 365. The last term matters on an era's
  // final day: doe 146096 gives 145999 / 365 = 399, where 146000 would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::optional<int64_t> parse_day(std::string_view text) {
  if (text.size() < 10) return std::nullopt;
  if (!is_char_boundary(text, 10)) return std::nullopt;
  if (text[4] != '-' || text[7] != '-') return std::nullopt;
  auto year = year_field(text.substr(0, 4));
  auto month = two_byte_field(text[5], text[6]);
  auto day = two_byte_field(text[8], text[9]);
  if (!year || !month || !day) return std::nullopt;
  if (!check_month_day(*year, *month, *day)) return std::nullopt;
  return days_from_civil(*year, *month, *day);
}

std::string format_day(int64_t day) {
  const CivilDate c = civil_from_days(day);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(c.year), c.month, c.day);
  return buf;
}

std::optional<int64_t> days_until_birthday(std::string_view birthday, int64_t today) {
  std::string_view t = trim_ws(birthday);
  if (t.size() == 10) {
    if (!is_char_boundary(t, 5)) return std::nullopt;
    t = t.substr(5);
  } else if (t.size() != 5) {
    return std::nullopt;
  }
  if (t[2] != '-') return std::nullopt;
  auto month = two_byte_field(t[0], t[1]);
  auto day = two_byte_field(t[3], t[4]);
  if (!month || !day) return std::nullopt;

  const int64_t this_year = civil_from_days(today).year;
  // If this year's birthday has passed, next year's is taken. For 02-29 with today 2025-03-01,
  // 2025-02-28 is already over and 2026-02-28 gives 364.
  for (int64_t year : {this_year, sat_add(this_year, 1)}) {
    int64_t candidate;
    if (check_month_day(year, *month, *day)) {
      candidate = days_from_civil(year, *month, *day);
    } else if (*month == 2 && *day == 29) {
      candidate = days_from_civil(year, 2, 28);
    } else {
      return std::nullopt;
    }
    if (candidate >= today) return candidate - today;
  }
  return std::nullopt;
}

DayCursor::DayCursor(const Json& record) {
  const Json* days = member(record, "days");
  if (days && days->is_object()) {
    days_ = days;
    it_ = days->cbegin();
  }
}

std::optional<DayEntry> next_day_entry(DayCursor& cursor) {
  if (!cursor.days_) return std::nullopt;
  while (cursor.it_ != cursor.days_->cend()) {
    auto it = cursor.it_++;
    if (auto day = parse_day(it.key())) {
      return DayEntry{*day, as_f64(it.value()).value_or(0.0)};
    }
  }
  return std::nullopt;
}

// Different keys can read as the same day, such as a plain date and that date followed by a time;
// they stay separate entries.
std::vector<DayEntry> day_entries(const Json& record) {
  std::vector<DayEntry> out;
  DayCursor cursor(record);
  while (auto entry = next_day_entry(cursor)) out.push_back(*entry);
  return out;
}

std::string normalize_nick(std::string_view nick) {
  std::string out;
  out.reserve(nick.size());
  bool space_pending = false;
  size_t pos = 0;
  while (pos < nick.size()) {
    char32_t c;
    if (auto cp = decode_utf8(nick, pos)) {
      c = *cp;
    } else {
      c = 0xFFFD;
      ++pos;
    }
    if (removed_from_nick(c)) continue;
    if (nick_space(c)) {
      space_pending = true;
      continue;
    }
    // The space is written just before the next kept character, and not at the start, so leading
    // and trailing runs vanish. Dropped characters leave space_pending alone, so white space on
    // both sides of one still gives a single space.
    if (space_pending && !out.empty()) out.push_back(' ');
    space_pending = false;
    append_utf8(out, c);
  }
  return out;
}

}  // namespace qw::core
