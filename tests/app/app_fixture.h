// A fresh application state for tests: a real data folder in a new temporary directory, opened with a
// fixed machine identity, no bridge folder and no server unless a test asks for one. The folder is removed
// afterwards and the clock is given back.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "qw-app/lib.h"
#include "qw-app/state.h"
#include "qw-core/clock.h"
#include "qw-core/json.h"

namespace qw::test {

inline Json J(std::string_view text) {
  auto j = parse_json(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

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

  // Runs SQL on the open state's connection under its lock.
  std::string scalar(const std::string& query) {
    auto guard = app::lock_db(*state_);
    if (!guard) return "error: " + guard.error();
    auto st = guard->get().prepare(query);
    if (!st) return "error: " + st.error();
    auto row = st->step();
    if (!row) return "error: " + row.error();
    if (!*row) return "(no row)";
    if (st->is_null(0)) return "(null)";
    return st->column_text(0);
  }
  void sql(const std::string& batch) {
    auto guard = app::lock_db(*state_);
    ASSERT_TRUE(guard) << guard.error();
    auto r = guard->get().exec(batch);
    ASSERT_TRUE(r) << batch << ": " << r.error();
  }

  std::filesystem::path dir_;
  std::shared_ptr<app::AppState> state_;
};

}  // namespace qw::test
