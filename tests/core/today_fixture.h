// The store of the daily-work tests (the shared store fixture) with small helpers to write fans, people
// seen and look at rows.
#pragma once

#include <string>

#include "qw-core/date.h"
#include "qw-core/json.h"
#include "qw-core/records.h"
#include "qw-core/rules_config.h"
#include "store_fixture.h"

namespace today_test {

using qw::Json;

// 2026-05-20, the business day of most tests.
inline constexpr int64_t kT = 20593;

inline std::string day(int64_t offset) { return qw::core::format_day(kT + offset); }
// The MM-DD of a day.
inline std::string month_day(int64_t offset) { return day(offset).substr(5); }

class StoreTest : public qw::test::StoreTest {
 protected:
  // Writes a fan made from a fresh record with `members` laid over it.
  void put_fan(const std::string& id, const std::string& nick, const Json& members = Json::object()) {
    Json rec = qw::core::new_fan_record(id, "douyin", nick, day(-400));
    for (auto it = members.begin(); it != members.end(); ++it) rec[it.key()] = it.value();
    auto w = qw::core::write_fan(db(), rec);
    ASSERT_TRUE(w.has_value()) << w.error();
  }

  Json fan(const std::string& id) {
    auto r = qw::core::read_fan(db(), id);
    EXPECT_TRUE(r.has_value() && r->has_value());
    return r && *r ? **r : Json();
  }

  int64_t put_seen(const std::string& nick, int64_t sessions, const Json& extra = Json::object()) {
    Json rec = {{"platform", "douyin"}, {"nick", nick},           {"sessions", sessions}, {"auto_yuan", 0.0},
                {"extra", extra},       {"days", Json::object()}, {"gifts", Json::array()}};
    auto sid = qw::core::write_seen(db(), std::nullopt, rec);
    EXPECT_TRUE(sid.has_value()) << (sid ? "" : sid.error());
    return sid.value_or(0);
  }

  int64_t count(const std::string& query) { return std::stoll(scalar(query)); }

  // Five weekly visits, the last a week ago: a revisit is due.
  static Json weekly_visitor() {
    Json days = Json::object();
    for (int w = 5; w >= 1; --w) days[day(-7 * w)] = 1.0;
    return {{"sessions", 5}, {"days", days}, {"last_seen", day(-7)}};
  }

  qw::core::RulesConfig rules_;
};

}  // namespace today_test
