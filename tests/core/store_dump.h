// Every row of every table of a store as one text, for tests that must show a store unchanged by a
// failed operation: dump before, dump after, compare.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "qw-core/db.h"

namespace qw::test {

// One line per row, tables in name order, rows in rowid order, each value with its SQL type; with `rowids`
// each row starts with its rowid, and every text is passed through `shown` (a test comparing two stores opens
// the sealed values, whose nonces differ).
inline std::string dump_store(core::Db& db, bool rowids, const std::function<std::string(std::string)>& shown) {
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
    auto st = db.prepare(std::string(rowids ? "SELECT rowid, * FROM \"" : "SELECT * FROM \"") + table +
                         "\" ORDER BY rowid");
    if (!st) return "error: " + st.error();
    const int cols = sqlite3_column_count(st->raw());
    for (;;) {
      auto row = st->step();
      if (!row) return "error: " + row.error();
      if (!*row) break;
      for (int c = 0; c < cols; ++c) {
        out += c ? " | " : "";
        out += std::to_string(st->column_type(c)) + ":" + (st->is_null(c) ? std::string("NULL") : shown(st->column_text(c)));
      }
      out += "\n";
    }
  }
  return out;
}

inline std::string dump_store(core::Db& db) {
  return dump_store(db, false, [](std::string text) { return text; });
}

}  // namespace qw::test
