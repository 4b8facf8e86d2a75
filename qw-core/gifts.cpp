#include "qw-core/gifts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "qw-core/num.h"
#include "qw-core/records.h"
#include "qw-core/text.h"

namespace qw::core {

namespace {

constexpr std::array<std::string_view, 4> kFirstGiftFields = {"first_gift_day", "first_gift_name", "first_big_day",
                                                              "first_big_name"};

// A first gift this large counts as the first big one, whatever the rules' thresholds say.
constexpr double kFirstBigGiftYuan = 100;

bool has_text(const Json& fan, std::string_view key) {
  const std::string* text = get_str(fan, key);
  return text && !text->empty();
}

// Money kept not below 0; NaN counts 0 as well.
double not_below_zero(double x) { return x > 0 ? x : 0; }

bool given_amount_ok(std::optional<double> yuan) {
  return !yuan || (std::isfinite(*yuan) && *yuan <= kMaxCorrectedGiftYuan);
}

// Index of the first object in `gifts` with exactly this day text and gift name.
std::optional<size_t> find_entry(const Json& fan, std::string_view day, std::string_view name) {
  const Json* gifts = get_array(fan, "gifts");
  if (!gifts || gifts->empty()) return std::nullopt;
  for (size_t i = 0; i < gifts->size(); ++i) {
    const Json& entry = (*gifts)[i];
    const std::string* d = get_str(entry, "day");
    const std::string* g = get_str(entry, "gift");
    if (d && g && *d == day && *g == name) return i;
  }
  return std::nullopt;
}

// The day's money in `days` after adding `delta`, when the record has that day; nothing otherwise (a
// missing day is never added).
std::optional<double> day_money_after(const Json& fan, std::string_view day, double delta) {
  const Json* days = get_object(fan, "days");
  if (!days) return std::nullopt;
  const Json* money = member(*days, day);
  if (!money) return std::nullopt;
  return round_cents(not_below_zero(as_f64(*money).value_or(0.0) + delta));
}

double auto_yuan_after(const Json& fan, double delta) {
  return round_cents(not_below_zero(get_f64(fan, "auto_yuan").value_or(0.0) + delta));
}

// The first gift and the first big gift, from the entries in day order (stable, byte order of the day
// texts; an entry without a day text sorts as "").
void recompute_first_gifts(Json& fan) {
  if (!fan.is_object()) return;
  for (std::string_view key : kFirstGiftFields) fan.erase(std::string(key));
  const Json* gifts = get_array(fan, "gifts");
  if (!gifts) return;
  std::vector<Json> entries(gifts->begin(), gifts->end());
  const auto day_text = [](const Json& e) -> std::string_view {
    const std::string* d = get_str(e, "day");
    return d ? std::string_view(*d) : std::string_view();
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const Json& a, const Json& b) { return day_text(a) < day_text(b); });
  for (const Json& e : entries) {
    note_first_gifts(fan, day_text(e), str_or(e, "gift"), get_f64(e, "yuan").value_or(0.0));
  }
}

}  // namespace

std::string gift_entry_name(std::string_view gift) {
  const std::string_view trimmed = trim_ws(gift);
  return trimmed.empty() ? std::string("礼物") : std::string(trimmed);
}

void note_first_gifts(Json& fan, std::string_view day, std::string_view gift, double yuan) {
  if (!fan.is_object()) return;
  const std::string name = gift_entry_name(gift);
  if (!has_text(fan, "first_gift_day")) {
    fan["first_gift_day"] = std::string(day);
    fan["first_gift_name"] = name;
  }
  if (yuan >= kFirstBigGiftYuan && !has_text(fan, "first_big_day")) {
    fan["first_big_day"] = std::string(day);
    fan["first_big_name"] = name;
  }
}

bool delete_gift_in_record(Json& fan, std::string_view day, std::string_view gift) {
  const std::optional<size_t> index = find_entry(fan, day, gift_entry_name(gift));
  if (!index) return false;
  // No reference into `fan` is kept across the writes below: adding a member may move the others.
  const double removed = get_f64(fan["gifts"][*index], "yuan").value_or(0.0);
  fan["gifts"].erase(*index);

  if (removed > 0) {
    if (auto money = day_money_after(fan, day, -removed)) fan["days"][std::string(day)] = *money;
    fan["auto_yuan"] = auto_yuan_after(fan, -removed);
  }
  recompute_first_gifts(fan);

  std::string last;
  for (const Json& e : fan["gifts"]) {
    if (const std::string* d = get_str(e, "day"); d && *d > last) last = *d;
  }
  fan["last_gift"] = last;
  return true;
}

Result<bool> edit_gift_in_record(Json& fan, std::string_view day, std::string_view gift, int64_t n,
                                 std::optional<double> yuan) {
  if (!given_amount_ok(yuan)) return fail(std::string(kBadGiftAmountMessage));
  const std::optional<size_t> index = find_entry(fan, day, gift_entry_name(gift));
  if (!index) return false;
  const Json& entry = fan["gifts"][*index];

  const double old_amount = get_f64(entry, "yuan").value_or(0.0);
  const int64_t old_count = std::max<int64_t>(get_i64(entry, "n").value_or(1), 1);
  const int64_t count = std::max<int64_t>(n, 1);
  const double amount = round_cents(
      yuan ? not_below_zero(*yuan)
           : static_cast<double>(count) * (old_amount / static_cast<double>(old_count)));
  const double delta = amount - old_amount;
  const std::optional<double> day_money = day_money_after(fan, day, delta);
  const double auto_yuan = auto_yuan_after(fan, delta);
  // A sum that is not finite has no stored form: the record could never be written again.
  if (!std::isfinite(amount) || !std::isfinite(auto_yuan) || (day_money && !std::isfinite(*day_money))) {
    return fail(std::string(kBadGiftAmountMessage));
  }

  Json& changed = fan["gifts"][*index];
  changed["n"] = count;
  changed["yuan"] = amount;
  if (day_money) fan["days"][std::string(day)] = *day_money;
  fan["auto_yuan"] = auto_yuan;
  recompute_first_gifts(fan);
  return true;
}

Result<bool> delete_gift_entry(Db& db, std::string_view fan_id, std::string_view day, std::string_view gift) {
  auto fan = read_fan(db, fan_id);
  if (!fan) return fail(fan.error());
  if (!*fan || !delete_gift_in_record(**fan, day, gift)) return false;
  if (auto written = write_fan(db, **fan); !written) return fail(written.error());
  return true;
}

Result<bool> edit_gift_entry(Db& db, std::string_view fan_id, std::string_view day, std::string_view gift,
                             int64_t n, std::optional<double> yuan) {
  if (!given_amount_ok(yuan)) return fail(std::string(kBadGiftAmountMessage));
  auto fan = read_fan(db, fan_id);
  if (!fan) return fail(fan.error());
  if (!*fan) return false;
  auto edited = edit_gift_in_record(**fan, day, gift, n, yuan);
  if (!edited || !*edited) return edited;
  if (auto written = write_fan(db, **fan); !written) return fail(written.error());
  return true;
}

}  // namespace qw::core
