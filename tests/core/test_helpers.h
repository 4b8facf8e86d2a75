// The small helpers every C++ test suite shares: a new temporary folder, a JSON value from a literal text,
// the value of a result that must succeed, and the first value of a query as text.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "qw-core/db.h"
#include "qw-core/json.h"
#include "qw-core/result.h"

namespace qw::test {

// A new empty folder under the system's temporary folder, named after `prefix`; empty when it cannot be made.
inline std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  return mkdtemp(tmpl.data()) ? std::filesystem::path(tmpl) : std::filesystem::path();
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

// The first column of the first row of `query` as text, for looking at stored values: "(null)" for NULL,
// "(no row)" when there is none, "error: ..." when the query fails.
inline std::string query_text(core::Db& db, const std::string& query) {
  auto st = db.prepare(query);
  if (!st) return "error: " + st.error();
  auto row = st->step();
  if (!row) return "error: " + row.error();
  if (!*row) return "(no row)";
  if (st->is_null(0)) return "(null)";
  return st->column_text(0);
}

// When QW_FUZZ_SEEDS names a folder (`make fuzz` sets it), the input a test hands to a reader is kept there
// as a starting point of the fuzz target `target`: QW_FUZZ_SEEDS/target/<hash of the bytes>.
inline void fuzz_seed(std::string_view target, std::string_view bytes) {
  const char* root = std::getenv("QW_FUZZ_SEEDS");
  if (root == nullptr || *root == 0) return;
  std::filesystem::path dir = std::filesystem::path(root) / target;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  char name[17];
  std::snprintf(name, sizeof name, "%016zx", std::hash<std::string_view>{}(bytes));
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}
template <class Byte>
  requires(sizeof(Byte) == 1)
void fuzz_seed(std::string_view target, std::span<const Byte> bytes) {
  fuzz_seed(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace qw::test
