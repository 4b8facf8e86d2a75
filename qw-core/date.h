// Day numbers, date texts, birthday countdowns, the reading of a record's `days` member, and the stored
// form of nicknames.
//
// A day number is a signed count of days since 1970-01-01 in the proleptic Gregorian calendar (day 0 is
// 1970-01-01, earlier dates are negative); every day count of the fan rules is a difference of day numbers.
// A date text is YYYY-MM-DD as format_day writes it. Everything here is a pure function without state or
// locks; a text that cannot be read gives nothing, never an error. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qw-core/json.h"

namespace qw::core {

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  bool operator==(const CivilDate&) const = default;
};

// Reads the first ten bytes of `text` as a date: a year of four digits or a sign and three digits
// ("+999", "-001"), month and day of two digits or "+" and one digit, separated by "-" at bytes 4 and 7.
// Anything from byte 10 on is ignored as long as byte 10 starts a character, so "2026-05-20T23:59:59Z"
// reads as 2026-05-20. Nothing for a shorter text, a bad field or a date that does not exist.
std::optional<int64_t> parse_day(std::string_view text);

// The date text of a day: the year zero-padded to at least four characters with the sign counted (year -1
// is "-001", years above 9999 in full), then two-digit month and day.
std::string format_day(int64_t day);

CivilDate civil_from_days(int64_t day);
// The day number of (year, month, day); the input is not checked (see check_month_day).
int64_t days_from_civil(int64_t year, int month, int day);
// True when month is 1..12 and day is 1..the length of that month in that year.
bool check_month_day(int64_t year, int month, int day);

// Days from `today` until the next birthday (0 when it is today). `birthday` is MM-DD or YYYY-MM-DD,
// trimmed of white space; only month and day are used, and 29 February falls on 28 February in years that
// are not leap years. Nothing when the text cannot be read.
std::optional<int64_t> days_until_birthday(std::string_view birthday, int64_t today);

// One entry of a record's `days` member: the day and its money.
struct DayEntry {
  int64_t day;
  double yuan;
  bool operator==(const DayEntry&) const = default;
};

// Forward iteration over a record's `days` member, in member order. Members whose key is not a date are
// skipped; a value that is not a JSON number counts 0. No entries when `days` is absent or not an object.
// The cursor refers into `record`, which must outlive it and stay unchanged while it is used.
class DayCursor {
 public:
  explicit DayCursor(const Json& record);

 private:
  friend std::optional<DayEntry> next_day_entry(DayCursor& cursor);
  const Json* days_ = nullptr;
  Json::const_iterator it_;
};

// The next entry, or nothing at the end.
std::optional<DayEntry> next_day_entry(DayCursor& cursor);
// All entries of the record's `days` member, in member order.
std::vector<DayEntry> day_entries(const Json& record);

// The stored form of a nickname: zero-width and direction marks (U+200B..200F, U+202A..202E, U+2060,
// U+FEFF) are dropped, every run of white space (Unicode White_Space plus U+001C..001F) becomes one space,
// and white space at both ends goes. Nothing else changes: no case, width or Unicode normalisation.
// Invalid UTF-8 bytes become U+FFFD so the result is always valid UTF-8.
std::string normalize_nick(std::string_view nick);

}  // namespace qw::core
