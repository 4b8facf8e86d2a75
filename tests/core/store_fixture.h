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
#include "test_helpers.h"

namespace qw::test {

inline Key32 test_key(uint8_t fill = 7) {
  Key32 k;
  k.fill(fill);
  return k;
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
  std::string scalar(const std::string& query) { return query_text(*db_, query); }

  std::filesystem::path dir_;
  std::optional<core::Db> db_;
};

}  // namespace qw::test
