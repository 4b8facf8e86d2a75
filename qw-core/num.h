// Number helpers: conversions that never hit undefined behaviour, money rounding, IEEE total order and the
// strict decimal reader. Every double-to-integer conversion and every sum of counts in the program goes
// through these.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qw {

// double -> int64 truncating toward zero, saturating at the ends of the range; NaN gives 0.
int64_t sat_f64_to_i64(double x);
// floor(x) as int64, saturating; NaN gives 0.
int64_t sat_floor_i64(double x);
// Saturating integer arithmetic.
int64_t sat_add(int64_t a, int64_t b);
int64_t sat_sub(int64_t a, int64_t b);
int64_t sat_mul(int64_t a, int64_t b);

// Money to cents: x·100 rounded half away from zero, divided by 100 (binary-exact, never through printf).
double round_cents(double x);

// IEEE 754 total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
bool total_order_less(double a, double b);
// -1, 0, 1 in IEEE total order.
int total_order_cmp(double a, double b);

// Division rounding toward minus infinity (b > 0).
int64_t floor_div(int64_t a, int64_t b);

// Strict decimal reader: optional sign, digits with an optional point (".5" and "5." too), optional exponent,
// or inf / infinity / nan in any case. No blanks, no hex, no locale comma; the whole text must be consumed.
// An out-of-range magnitude reads as ±infinity (or ±0 for underflow).
std::optional<double> parse_decimal_f64(std::string_view text);

}  // namespace qw
