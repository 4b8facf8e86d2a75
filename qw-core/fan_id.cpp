/*
 * Makes a candidate id from the clock or from random bytes and returns the first that neither the
 * fans table nor the caller's set holds. The switch picks a generator lambda, and one shared loop
 * calls it with the attempt number and checks each candidate. Nothing is reserved: the id is
 * neither stored nor added to `taken`, so a caller making several before writing them must record
 * each itself.
 */
#include "qw-core/fan_id.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "qw-core/clock.h"
#include "qw-core/crypto.h"
#include "qw-core/num.h"
#include "qw-core/records.h"
#include "qw-core/text.h"

namespace qw::core {

namespace {

__extension__ typedef unsigned __int128 U128;

constexpr int kClockAttempts = 1000;
constexpr int kRandomAttempts = 100;

// The clock times `scale`: a negative (or NaN) product gives 0, one beyond the range the largest value.
U128 clock_units(double scale) {
  const double v = now_unix_secs() * scale;
  // Written as a negation so that NaN, which fails every comparison, also ends here; casting NaN
  // or an out-of-range double to an integer is undefined.
  if (!(v > 0)) return 0;
  if (v >= 0x1p128) return ~U128{0};
  return static_cast<U128>(v);
}

std::string u128_text(U128 v, bool hex) {
  const unsigned base = hex ? 16 : 10;
  std::string out;
  // Digits come out lowest first and are reversed below: 26 in hex gives "a1", then "1a". The body
  // runs before the test so that 0 gives "0", not an empty text.
  do {
    out.push_back("0123456789abcdef"[static_cast<unsigned>(v % base)]);
    v /= base;
  } while (v != 0);
  std::reverse(out.begin(), out.end());
  return out;
}

// Tries the candidates of `next` (nothing: no more, or its own error) until one is free.
template <class Next>
Result<std::string> first_free(Db& db, const std::unordered_set<std::string>* taken, int attempts,
                               std::string_view exhausted, Next next) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    Result<std::optional<std::string>> id = next(attempt);
    if (!id) return fail(id.error());
    if (!*id) break;
    auto stored = fan_exists(db, **id);
    if (!stored) return fail(stored.error());
    if (!*stored && (taken == nullptr || !taken->contains(**id))) return std::move(**id);
  }
  return fail(std::string(exhausted));
}

}  // namespace

Result<std::string> new_fan_id(Db& db, FanIdForm form, const std::unordered_set<std::string>* taken) {
  switch (form) {
    case FanIdForm::clock_micros:
    case FanIdForm::clock_micros_hex: {
      const bool hex = form == FanIdForm::clock_micros_hex;
      U128 n = clock_units(1e6);
      return first_free(db, taken, kClockAttempts, "生成不了新的粉丝 id",
                        [&](int attempt) -> Result<std::optional<std::string>> {
                          if (attempt > 0) {
                            // `n` keeps its value between attempts; stopping here keeps ++n from
                            // wrapping to 0.
                            if (n == ~U128{0}) return std::optional<std::string>();  // no larger id
                            ++n;
                          }
                          return std::optional<std::string>("f" + u128_text(n, hex));
                        });
    }
    case FanIdForm::clock_nanos: {
      // At present-day times a double this large moves in steps of 256, so close calls can start
      // from the same base.
      const double ns = now_unix_secs() * 1e9;
      const int64_t base = ns > 0 ? sat_f64_to_i64(ns) : 0;
      return first_free(db, taken, kClockAttempts, "生成不了新的粉丝 id",
                        [&](int attempt) -> Result<std::optional<std::string>> {
                          return std::optional<std::string>("f" + std::to_string(sat_add(base, int64_t{attempt})));
                        });
    }
    case FanIdForm::random:
      return first_free(db, taken, kRandomAttempts, "生成不了新 id",
                        [](int attempt) -> Result<std::optional<std::string>> {
                          std::array<char, 5> bytes{};
                          if (!random_bytes(bytes.data(), bytes.size())) return fail("系统随机数取不出来");
                          // Two digits and the terminator: the last attempt, 99, gives "63". More
                          // than 256 attempts would be cut short here.
                          char tail[3];
                          std::snprintf(tail, sizeof tail, "%02x", attempt);
                          return std::optional<std::string>(
                              "f" + to_hex(std::string_view(bytes.data(), bytes.size())) + tail);
                        });
  }
  return fail("生成不了新的粉丝 id");
}

}  // namespace qw::core
