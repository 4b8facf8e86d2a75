// A fresh store for the daily-work tests: a real SQLite file with the schema in a temporary folder, a sealing
// key, and small helpers to write fans, people seen and templates.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "qw-core/crypto.h"
#include "qw-core/date.h"
#include "qw-core/db.h"
#include "qw-core/json.h"
#include "qw-core/records.h"
#include "qw-core/rules_config.h"
#include "qw-core/schema.h"
#include "qw-core/vault.h"

namespace today_test {

using qw::Json;

// 2026-05-20, the business day of most tests.
inline constexpr int64_t kT = 20593;

inline std::string day(int64_t offset) { return qw::core::format_day(kT + offset); }
// The MM-DD of a day.
inline std::string month_day(int64_t offset) { return day(offset).substr(5); }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qw-today-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    qw::core::Key32 key{};
    ASSERT_TRUE(qw::random_bytes(key.data(), key.size()));
    qw::core::set_vault_key(key);
    auto db = qw::core::Db::open(dir_ + "/qingwu.sqlite");
    ASSERT_TRUE(db.has_value()) << db.error();
    db_.emplace(std::move(*db));
    auto made = qw::core::create_schema(*db_);
    ASSERT_TRUE(made.has_value()) << made.error();
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  qw::core::Db& db() { return *db_; }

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
    Json rec = {{"platform", "douyin"}, {"nick", nick},  {"sessions", sessions}, {"auto_yuan", 0.0},
                {"extra", extra},       {"days", Json::object()}, {"gifts", Json::array()}};
    auto sid = qw::core::write_seen(db(), std::nullopt, rec);
    EXPECT_TRUE(sid.has_value()) << (sid ? "" : sid.error());
    return sid.value_or(0);
  }

  int64_t count(const std::string& sql) {
    auto st = db().prepare(sql);
    EXPECT_TRUE(st.has_value());
    auto row = st->step();
    EXPECT_TRUE(row.has_value() && *row);
    return st->column_i64(0);
  }

  // Ten revisit candidates' worth of history: five weekly visits, the last a week ago.
  static Json weekly_visitor() {
    Json days = Json::object();
    for (int w = 5; w >= 1; --w) days[day(-7 * w)] = 1.0;
    return {{"sessions", 5}, {"days", days}, {"last_seen", day(-7)}};
  }

  qw::core::RulesConfig rules_;

 private:
  std::string dir_;
  std::optional<qw::core::Db> db_;
};

}  // namespace today_test
