// Every row of every table of a store as one text, for tests that must show a store unchanged by a
// failed operation: dump before, dump after, compare.
#pragma once

#include <string>
#include <vector>

#include <sqlite3.h>

#include "qw-core/db.h"

namespace qw::test {

// One line per row, tables in name order, rows in rowid order, each value with its SQL type.
inline std::string dump_store(core::Db& db) {
  std::vector<std::string> tables;
  {
    auto st = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    if (!st) return "error: " + st.error();
    for (;;) {
      auto row = st->step();
      if (!row) return "error: " + row.error();
      if (!*row) break;
      tables.push_back(st->column_text(0));
    }
  }
  std::string out;
  for (const auto& table : tables) {
    out += "[" + table + "]\n";
    // The names come from sqlite_master, not from outside.
    auto st = db.prepare("SELECT * FROM \"" + table + "\" ORDER BY rowid");
    if (!st) return "error: " + st.error();
    const int cols = sqlite3_column_count(st->raw());
    for (;;) {
      auto row = st->step();
      if (!row) return "error: " + row.error();
      if (!*row) break;
      for (int c = 0; c < cols; ++c) {
        out += c ? " | " : "";
        out += std::to_string(st->column_type(c)) + ":" + (st->is_null(c) ? std::string("NULL") : st->column_text(c));
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace qw::test
