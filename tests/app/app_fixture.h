// A fresh application state for tests: a real data folder in a new temporary directory, opened with a
// fixed machine identity, no bridge folder and no server unless a test asks for one. The folder is removed
// afterwards and the clock is given back.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "qw-app/methods/dispatch.h"
#include "qw-app/methods/state.h"
#include "qw-core/clock.h"
#include "qw-core/json.h"
#include "qw-core/records.h"
#include "core/test_helpers.h"

namespace qw::test {

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qw-app-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }

  void TearDown() override {
    state_.reset();
    set_test_clock(std::nullopt);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  app::AppOptions options(std::string identity = "machine-A") {
    app::AppOptions o = app::default_app_options();
    o.machine_identity = [identity] { return identity; };
    o.local_app_data.reset();
    o.server_origin.clear();
    return o;
  }

  std::filesystem::path db_path() const { return dir_ / "qingwu.sqlite"; }

  // Fixes the clock at noon (UTC+8) of the business day `day`.
  static void set_noon_of(int64_t day) { set_test_clock(static_cast<double>(day) * 86400 + 4 * 3600); }

  // Opens (or reopens) the state; the test fails when that does not succeed.
  app::AppState& open(const app::AppOptions& o) {
    state_.reset();
    auto s = app::open_app_state(db_path(), o);
    EXPECT_TRUE(s) << s.error();
    if (s) state_ = *s;
    return *state_;
  }
  app::AppState& open() { return open(options()); }

  app::CallResult call(std::string_view method, const Json& args = Json::object()) {
    if (method == "fans.save") fuzz_seed("fans_save", to_text(args));
    return app::dispatch_call(state_, method, args);
  }
  // The reply of a call that must succeed.
  Json ok(std::string_view method, const Json& args = Json::object()) {
    auto r = call(method, args);
    EXPECT_TRUE(r) << method << ": " << r.error();
    return r ? *r : Json();
  }
  // The message of a call that must fail.
  std::string err(std::string_view method, const Json& args = Json::object()) {
    auto r = call(method, args);
    EXPECT_FALSE(r) << method << " answered " << (r ? to_text(*r) : "");
    return r ? std::string() : r.error();
  }

  // Polls `pred` every 10 ms until it holds (true) or 8 seconds passed (false).
  static bool eventually(const std::function<bool()>& pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Runs SQL on the open state's connection under its lock.
  std::string scalar(const std::string& query) {
    auto guard = app::lock_db(*state_);
    if (!guard) return "error: " + guard.error();
    return query_text(guard->get(), query);
  }
  void sql(const std::string& batch) {
    auto guard = app::lock_db(*state_);
    ASSERT_TRUE(guard) << guard.error();
    auto r = guard->get().exec(batch);
    ASSERT_TRUE(r) << batch << ": " << r.error();
  }

  // Writes a fan record under the lock; the test fails when that does not succeed.
  void put_fan(const Json& record) {
    auto guard = app::lock_db(*state_);
    ASSERT_TRUE(guard) << guard.error();
    auto w = core::write_fan(guard->get(), record);
    ASSERT_TRUE(w) << w.error();
  }
  // Writes a new person seen under the lock; their sid, or -1 (and a failed test).
  int64_t put_seen(const Json& record) {
    auto guard = app::lock_db(*state_);
    EXPECT_TRUE(guard) << guard.error();
    if (!guard) return -1;
    auto sid = core::write_seen(guard->get(), std::nullopt, record);
    EXPECT_TRUE(sid) << sid.error();
    return sid ? *sid : -1;
  }
  // The stored record, or null when there is none.
  Json read_fan(const std::string& id) {
    auto guard = app::lock_db(*state_);
    if (!guard) return Json();
    auto fan = core::read_fan(guard->get(), id);
    return fan && *fan ? **fan : Json();
  }
  Json read_seen(int64_t sid) {
    auto guard = app::lock_db(*state_);
    if (!guard) return Json();
    auto seen = core::read_seen(guard->get(), sid);
    return seen && *seen ? **seen : Json();
  }

  std::filesystem::path dir_;
  std::shared_ptr<app::AppState> state_;
};

}  // namespace qw::test
