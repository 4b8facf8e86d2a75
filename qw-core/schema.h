// The store schema (fourteen tables, created when missing), the generated column tables of fans and seen,
// and the key-value rows of the meta table.
//
// The caller holds the database lock; nothing here opens a transaction of its own.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qw-core/db.h"
#include "qw-core/result.h"

namespace qw::core {

enum class ColumnKind { text = 0, opt_text = 1, json = 2, real = 3, integer = 4 };

struct Column {
  std::string_view name;
  ColumnKind kind;
};

extern const std::array<Column, 42> FAN_COLUMNS;
extern const std::array<Column, 7> SEEN_COLUMNS;

// The generated definitions of a column table: "\"name\" TYPE" joined by ",\n  ".
std::string column_defs_sql(std::span<const Column> columns);
// The schema batch of fourteen CREATE TABLE IF NOT EXISTS statements.
const std::string& schema_sql();
// Runs the schema batch.
Status create_schema(Db& db);

// The read error for a stored value whose SQL type (SQLITE_INTEGER ... SQLITE_NULL) is not the one its
// column holds: "数据库里 {column} 列的值类型不对（{type}）".
std::string column_type_error(std::string_view column, int sql_type);

// The value of a meta row, nothing when there is no such row, or the database error (also for a value that
// is not text).
Result<std::optional<std::string>> read_meta(Db& db, std::string_view key);
// INSERT OR REPLACE of a meta row; the value is written unchanged.
Status write_meta(Db& db, std::string_view key, std::string_view value);

}  // namespace qw::core
