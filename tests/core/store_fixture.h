// A fresh store for tests: a real SQLite file in a new temporary folder, with the schema created and a
// fixed sealing key set. The folder is removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qw-core/db.h"
#include "qw-core/json.h"
#include "qw-core/schema.h"
#include "qw-core/vault.h"

namespace qw::test {

inline Key32 test_key(uint8_t fill = 7) {
  Key32 k;
  k.fill(fill);
  return k;
}

// A JSON value from a literal text that the test expects to parse.
inline Json J(std::string_view text) {
  auto j = parse_json(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// The value of a result that the test expects to succeed.
template <class T>
T value_of(Result<T> r) {
  EXPECT_TRUE(r) << r.error();
  return r ? std::move(*r) : T{};
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qw-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    core::set_vault_key(test_key());
    reopen();
  }

  void TearDown() override {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    core::set_vault_key(test_key());
  }

  // Closes and opens the store file again, running the schema batch as every opening does.
  void reopen() {
    db_.reset();
    auto db = core::Db::open(path());
    ASSERT_TRUE(db) << db.error();
    db_.emplace(std::move(*db));
    auto created = core::create_schema(*db_);
    ASSERT_TRUE(created) << created.error();
  }

  std::string path() const { return (dir_ / "qingwu.sqlite").string(); }
  core::Db& db() { return *db_; }

  // Runs raw SQL that the test expects to succeed.
  void sql(const std::string& batch) {
    auto r = db_->exec(batch);
    ASSERT_TRUE(r) << batch << ": " << r.error();
  }

  // The first column of the first row as text ("(null)" for NULL), for looking at stored values.
  std::string scalar(const std::string& query) {
    auto st = db_->prepare(query);
    if (!st) return "error: " + st.error();
    auto row = st->step();
    if (!row) return "error: " + row.error();
    if (!*row) return "(no row)";
    if (st->is_null(0)) return "(null)";
    return st->column_text(0);
  }

  std::filesystem::path dir_;
  std::optional<core::Db> db_;
};

}  // namespace qw::test
