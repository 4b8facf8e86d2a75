/*
 * Defined results for number operations that would otherwise be undefined or overflow, plus an
 * ordering and a text reader for doubles. The integer operations detect overflow with checked
 * builtins, then choose the end of the int64 range from the operands' signs. Both comparison
 * functions rank doubles through one integer key, so they agree on signed zeros and NaN. The
 * decimal reader checks the grammar itself before from_chars converts the digits.
 */
#include "qw-core/num.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace qw {

namespace {
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
}  // namespace

int64_t sat_f64_to_i64(double x) {
  // NaN has to be caught first: it fails both range comparisons below and would reach the cast,
  // which is undefined for it.
  if (std::isnan(x)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  if (x >= 9223372036854775808.0) return kMax;
  if (x <= -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(x);
}

// Flooring comes before the conversion, so -2.5 gives -3 where truncation alone would give -2.
int64_t sat_floor_i64(double x) { return sat_f64_to_i64(std::floor(x)); }

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  // Addition overflows only when both operands have the same sign, so the sign of b tells which
  // end was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}

int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  // Subtraction overflows only when the signs differ; a negative b means the true result was too
  // large.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}

int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return ((a < 0) != (b < 0)) ? kMin : kMax;
  return r;
}

// The half is judged on the binary product: 0.125 becomes 12.5 and then 0.13, but 1.005 * 100
// lands just below 100.5 and gives 1.0.
double round_cents(double x) { return std::round(x * 100.0) / 100.0; }

namespace {
// Maps a double to an integer that sorts in total order: -0 becomes -1 and +0 becomes 0, so the
// two zeros stay distinct.
int64_t total_order_key(double x) {
  auto bits = std::bit_cast<int64_t>(x);
  // Negative numbers: flip the magnitude bits so that larger magnitudes sort lower.
  return bits < 0 ? bits ^ kMax : bits;
}
}  // namespace

bool total_order_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

int total_order_cmp(double a, double b) {
  auto ka = total_order_key(a), kb = total_order_key(b);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Integer division truncates toward zero, so an inexact negative quotient is one too high: -7 /
  // 2 gives -3 and is lowered to -4, while -8 / 2 stays -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

namespace {
// Lowers only `a`, and only ASCII letters, so `b` must be passed in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}
}  // namespace

std::optional<double> parse_decimal_f64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  std::string_view body = text;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Grammar check by hand: digits [. digits] [e [sign] digits], at least one mantissa digit.
  size_t i = 0, n = body.size();
  size_t mantissa_digits = 0;
  while (i < n && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  if (i < n && body[i] == '.') {
    ++i;
    while (i < n && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  }
  // Refuses texts such as "." and ".e5", which have no digit before the exponent.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < n && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;

  // from_chars refuses a leading '+' and a bare trailing '.', so hand it a normalised copy.
  std::string normal(body);
  if (!normal.empty() && normal[0] == '.') normal.insert(normal.begin(), '0');
  double value = 0;
  auto res = std::from_chars(normal.data(), normal.data() + normal.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the exponent's sign.
    auto epos = normal.find_first_of("eE");
    bool tiny = epos != std::string::npos && epos + 1 < normal.size() && normal[epos + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (res.ec != std::errc() || res.ptr != normal.data() + normal.size()) {
    return std::nullopt;
  }
  // The sign is applied last, so "-0" keeps its negative zero.
  return negative ? -value : value;
}

}  // namespace qw
