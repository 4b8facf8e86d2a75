// The thin RAII wrapper around SQLite that every store operation uses.
//
// One Db is one connection; it is not thread-safe (opened without SQLite's own mutex): the application
// state's database lock serialises all use. Statements come from a cache of 16 prepared statements keyed by
// SQL text; a Stmt handle always resets its statement and clears its bindings when released, so no
// statement is ever left stepping (which would make VACUUM fail). Error texts are SQLite's own messages,
// taken at the moment of failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "qw-core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qw::core {

class Db;

class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Binders take 1-based parameter numbers. A failed bind is remembered and reported by the next step.
  Stmt& bind(int index, int64_t value);
  Stmt& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Stmt& bind(int index, double value);
  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Stmt& bind_null(int index);

  // One step: true when a row is available, false when the statement is done, or the database error.
  Result<bool> step();
  // Steps until done (for statements that return no rows).
  Status run();

  // Column access for the current row (0-based).
  int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
  bool is_null(int col) const;
  int64_t column_i64(int col) const;
  double column_f64(int col) const;
  std::string column_text(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Db;
  struct Cache;
  Stmt(Cache* cache, std::string sql, sqlite3_stmt* stmt) : cache_(cache), sql_(std::move(sql)), stmt_(stmt) {}

  Cache* cache_;
  std::string sql_;
  sqlite3_stmt* stmt_;
  std::string bind_error_;
};

class Db {
 public:
  // Opens read-write, creating the file when missing, with URI names, no per-connection mutex, extended
  // result codes and a 5000 ms busy timeout. The path must be valid UTF-8 without NUL characters.
  static Result<Db> open(const std::string& path);

  Db(Db&&) noexcept;
  Db& operator=(Db&&) noexcept;
  ~Db();

  // A cached prepared statement for `sql`, or the database error.
  Result<Stmt> prepare(std::string_view sql);
  // Runs a batch of statements (sqlite3_exec).
  Status exec(std::string_view batch);

  int64_t last_insert_rowid() const;
  int64_t changes() const;
  // True while a transaction is open on the connection.
  bool in_transaction() const;
  std::string last_error() const;

  // "BEGIN DEFERRED" or "BEGIN IMMEDIATE".
  Status begin_deferred() { return exec("BEGIN DEFERRED"); }
  Status begin_immediate() { return exec("BEGIN IMMEDIATE"); }
  // COMMIT; when it fails and the transaction is still open, ROLLBACK (its own result ignored). The
  // failure of the COMMIT is returned.
  Status commit_transaction();
  // ROLLBACK when a transaction is open; the result is ignored.
  void rollback_if_open();

  sqlite3* raw() const;

  // The store file's path as SQLite has it ("" for a closed connection).
  std::string file_name() const;

  // Checkpoints the write-ahead log (PRAGMA wal_checkpoint). `passive` copies what it can without waiting for
  // or blocking anyone, and may leave frames that a reader still needs; `truncate` waits (up to the busy
  // timeout) until no writer is active and every reader reads the newest snapshot, copies everything, and
  // empties the log file. True when every page of the log is now in the file (for `passive`: nothing was
  // written meanwhile and no reader held it back); SQLite's message when the checkpoint could not run or,
  // for `truncate`, could not finish in time.
  enum class Checkpoint { passive, truncate };
  Result<bool> checkpoint(Checkpoint mode);
  // Calls `hook` after every commit on this connection with the log's size in pages, in place of SQLite's
  // own checkpoint at 1000 pages (which then no longer runs here). The hook runs inside the commit, on the
  // committing thread: it must be quick and must not use the connection. Empty: no hook, no checkpoint.
  void on_commit(std::function<void(int log_pages)> hook);
  // How long a statement waits for another connection's lock before it fails.
  void set_busy_timeout(int ms);

  // Ends the connection: the statements are finalised and the handle closed; the last connection to a
  // store folds its log back into the file and removes it. Afterwards every statement fails with
  // "数据库已关闭".
  void close();
  bool is_open() const;

  // The people written through this connection since the last take: the record's write functions note
  // each person's owner key ("f:"+id, "s:"+sid), so that what was kept from earlier reads (the application
  // state's per-fan lists) drops exactly those. A note of a write that is later rolled back only costs a
  // reread. Past kMaxWrittenOwners distinct people the set gives way to `everyone`.
  struct WrittenOwners {
    std::unordered_set<std::string> owners;
    bool everyone = false;
  };
  static constexpr size_t kMaxWrittenOwners = 200000;
  void note_written(std::string_view owner);
  WrittenOwners take_written();

 private:
  Db() = default;
  std::unique_ptr<Stmt::Cache> cache_;
  WrittenOwners written_;
};

// Scoped savepoint: nests inside a caller's transaction (or acts as one where there is none). Unless
// release() succeeds, the destructor rolls back to the savepoint and releases it, undoing everything since.
class Savepoint {
 public:
  explicit Savepoint(Db& db, std::string_view name = "qw_rec");
  ~Savepoint();
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

  const Status& started() const { return started_; }
  Status release();

 private:
  Db& db_;
  std::string name_;
  Status started_;
  bool done_ = false;
};

// Scoped transaction: BEGIN on construction (check started()), ROLLBACK on destruction unless commit() succeeded.
//
// Kind::immediate (the default) takes the store's write lock at the BEGIN, waiting up to the busy timeout for
// a writer in another process, and fails with SQLite's message when it cannot get it. Every read-modify-write
// of the record runs in one, so that what it read cannot change under it before it writes: the lock of the
// application state orders the writers of one process only, and a deferred transaction that read first
// cannot take the write lock once another connection has written. Kind::deferred is for reads.
//
// Inside a transaction the connection already has open (a caller's, such as the dispatcher's around a
// writing method), it is a savepoint of that transaction instead: commit() releases it, the destructor
// undoes what was done since. The outer transaction then decides the kind; an immediate one nested in a
// deferred one that has read is the caller's mistake.
class Transaction {
 public:
  enum class Kind { deferred, immediate };
  explicit Transaction(Db& db, Kind kind = Kind::immediate);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // The result of the BEGIN (or SAVEPOINT).
  const Status& started() const { return started_; }
  // COMMIT (or RELEASE); its failure, after which nothing of the transaction is kept.
  Status commit();

 private:
  Db& db_;
  std::optional<Savepoint> nested_;
  Status started_;
  bool done_ = false;
};

}  // namespace qw::core
