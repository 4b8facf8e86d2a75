/*
 * Runs SQL on one SQLite connection and lends out its prepared statements. Db::prepare moves a
 * statement from the idle list into a Stmt, whose destructor hands it back, so both work on one
 * heap-allocated cache that also owns the connection handle. The cache keeps its address when a Db
 * is moved, but closing or destroying the Db frees it, so each Stmt must be gone before then.
 * Transactions and savepoints are guards over exec that undo their work unless it was committed or
 * released.
 */
#include "qw-core/db.h"

#include <list>
#include <utility>

#include <sqlite3.h>

#include "qw-core/text.h"

namespace qw::core {

namespace {
constexpr size_t kCacheSize = 16;
constexpr std::string_view kClosedText = "数据库已关闭";
}

// The connection and its statement cache. Statements checked out by a Stmt are not in the list; they come
// back when the Stmt is released. The list is kept most recently used first.
struct Stmt::Cache {
  sqlite3* db = nullptr;
  std::list<std::pair<std::string, sqlite3_stmt*>> idle;
  std::function<void(int)> commit_hook;

  ~Cache() {
    for (auto& [sql, st] : idle) sqlite3_finalize(st);
    if (db) sqlite3_close_v2(db);
  }

  void give_back(std::string sql, sqlite3_stmt* st) {
    // A reset keeps the bound values, so they are cleared separately; otherwise the next user of
    // this SQL would inherit them.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    for (auto& entry : idle) {
      if (entry.first == sql) {  // a second copy was prepared while the first was checked out
        sqlite3_finalize(st);
        return;
      }
    }
    idle.emplace_front(std::move(sql), st);
    while (idle.size() > kCacheSize) {
      sqlite3_finalize(idle.back().second);
      idle.pop_back();
    }
  }
};

Stmt::Stmt(Stmt&& other) noexcept
    : cache_(other.cache_), sql_(std::move(other.sql_)), stmt_(other.stmt_), bind_error_(std::move(other.bind_error_)) {
  // Marks the source as empty, so that its destructor does not hand the same statement back a
  // second time.
  other.stmt_ = nullptr;
}

Stmt::~Stmt() {
  if (stmt_) cache_->give_back(std::move(sql_), stmt_);
}

namespace {
std::string errmsg_of(sqlite3_stmt* st) { return sqlite3_errmsg(sqlite3_db_handle(st)); }
}  // namespace

// Keeps the first failure and ignores later ones; an index beyond the last parameter, for example,
// surfaces as an error from step().
Stmt& Stmt::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK && bind_error_.empty()) bind_error_ = errmsg_of(stmt_);
  return *this;
}

Stmt& Stmt::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK && bind_error_.empty()) bind_error_ = errmsg_of(stmt_);
  return *this;
}

Stmt& Stmt::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away before the
  // step.
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK &&
      bind_error_.empty())
    bind_error_ = errmsg_of(stmt_);
  return *this;
}

Stmt& Stmt::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK && bind_error_.empty()) bind_error_ = errmsg_of(stmt_);
  return *this;
}

Result<bool> Stmt::step() {
  if (!bind_error_.empty()) return fail(bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string msg = errmsg_of(stmt_);
  sqlite3_reset(stmt_);
  return fail(std::move(msg));
}

Status Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return {};
  }
}

int Stmt::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
bool Stmt::is_null(int col) const { return column_type(col) == SQLITE_NULL; }
int64_t Stmt::column_i64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::column_f64(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Stmt::column_text(int col) const {
  // The text is fetched before the byte count because the fetch may convert the stored value, and
  // the count must belong to the converted form. NULL comes back as an empty string; callers that
  // need the difference ask is_null first.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p) return {};
  // Stored text is outside input as far as the JSON writer is concerned: keep it valid UTF-8.
  return clean_utf8(std::string_view(p, static_cast<size_t>(n)));
}

Result<Db> Db::open(const std::string& path) {
  // c_str() would end at the NUL and open a different, shorter path.
  if (path.find('\0') != std::string::npos) return fail("数据库路径里有空字符");
  if (!is_valid_utf8(path)) return fail("数据库路径不是有效的 UTF-8");
  Db db;
  db.cache_ = std::make_unique<Stmt::Cache>();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  int rc = sqlite3_open_v2(path.c_str(), &db.cache_->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db.cache_->db ? sqlite3_errmsg(db.cache_->db) : sqlite3_errstr(rc);
    return fail(msg);  // the cache's destructor closes the half-open handle
  }
  sqlite3_extended_result_codes(db.cache_->db, 1);
  if (sqlite3_busy_timeout(db.cache_->db, 5000) != SQLITE_OK) return fail(sqlite3_errmsg(db.cache_->db));
  return db;
}

Db::Db(Db&&) noexcept = default;
Db& Db::operator=(Db&&) noexcept = default;
Db::~Db() = default;

sqlite3* Db::raw() const { return cache_ ? cache_->db : nullptr; }

std::string Db::file_name() const {
  if (!is_open()) return {};
  const char* name = sqlite3_db_filename(cache_->db, "main");
  return name ? std::string(name) : std::string();
}

Result<bool> Db::checkpoint(Checkpoint mode) {
  if (!is_open()) return fail(std::string(kClosedText));
  int log = 0, copied = 0;
  int rc = sqlite3_wal_checkpoint_v2(cache_->db, nullptr,
                                     mode == Checkpoint::truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                                     &log, &copied);
  if (rc != SQLITE_OK) return fail(sqlite3_errmsg(cache_->db));
  // A passive run with 10 log pages and 7 copied gives false. A finished truncate reports 0 and 0,
  // and a database not in WAL mode -1 and -1, so both give true.
  return log == copied;
}

void Db::on_commit(std::function<void(int)> hook) {
  if (!is_open()) return;
  cache_->commit_hook = std::move(hook);
  // SQLite keeps the bare cache pointer, so the hook is stored in the cache, whose address
  // survives a move of the Db.
  sqlite3_wal_hook(
      cache_->db,
      [](void* arg, sqlite3*, const char*, int pages) {
        auto* cache = static_cast<Stmt::Cache*>(arg);
        if (cache->commit_hook) cache->commit_hook(pages);
        return SQLITE_OK;
      },
      cache_.get());
}

void Db::set_busy_timeout(int ms) {
  if (is_open()) sqlite3_busy_timeout(cache_->db, ms);
}

void Db::close() { cache_.reset(); }
bool Db::is_open() const { return cache_ && cache_->db; }

void Db::note_written(std::string_view owner) {
  if (written_.everyone) return;
  written_.owners.emplace(owner);
  // The 200001st distinct owner tips the set over; `everyone` then stays set until take_written
  // starts afresh.
  if (written_.owners.size() > kMaxWrittenOwners) {
    written_.owners.clear();
    written_.everyone = true;
  }
}

Db::WrittenOwners Db::take_written() { return std::exchange(written_, WrittenOwners{}); }

Result<Stmt> Db::prepare(std::string_view sql) {
  if (!is_open()) return fail(std::string(kClosedText));
  auto& idle = cache_->idle;
  for (auto it = idle.begin(); it != idle.end(); ++it) {
    if (it->first == sql) {
      // Taking the entry out of the list keeps two live handles from sharing one statement; a
      // second prepare of the same SQL meanwhile compiles its own copy.
      Stmt s(cache_.get(), std::move(it->first), it->second);
      idle.erase(it);
      return s;
    }
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(cache_->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                              nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(cache_->db);
    sqlite3_finalize(st);
    return fail(std::move(msg));
  }
  if (!st) return fail("空的 SQL 语句");
  return Stmt(cache_.get(), std::string(sql), st);
}

Status Db::exec(std::string_view batch) {
  if (!is_open()) return fail(std::string(kClosedText));
  // sqlite3_exec needs a terminated string, which a view does not promise. Outside a transaction,
  // statements that ran before a failing one stay in effect.
  std::string sql(batch);
  char* err = nullptr;
  int rc = sqlite3_exec(cache_->db, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(cache_->db);
    sqlite3_free(err);
    return fail(std::move(msg));
  }
  return {};
}

int64_t Db::last_insert_rowid() const { return is_open() ? sqlite3_last_insert_rowid(cache_->db) : 0; }
int64_t Db::changes() const { return is_open() ? sqlite3_changes64(cache_->db) : 0; }
bool Db::in_transaction() const { return is_open() && sqlite3_get_autocommit(cache_->db) == 0; }
std::string Db::last_error() const { return is_open() ? sqlite3_errmsg(cache_->db) : std::string(kClosedText); }

Status Db::commit_transaction() {
  auto r = exec("COMMIT");
  // Some failures end the transaction by themselves, while others, such as a busy database, leave
  // it open, so SQLite is asked. By now r holds the COMMIT's own message, which the ROLLBACK
  // cannot replace.
  if (!r && in_transaction()) (void)exec("ROLLBACK");
  return r;
}

void Db::rollback_if_open() {
  if (in_transaction()) (void)exec("ROLLBACK");
}

Transaction::Transaction(Db& db, Kind kind) : db_(db) {
  if (db.in_transaction()) {
    nested_.emplace(db, "qw_tx");
    started_ = nested_->started();
  } else {
    started_ = db.exec(kind == Kind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  }
  if (!started_) done_ = true;
}

// A nested one is undone by its savepoint's own destructor.
Transaction::~Transaction() {
  if (!done_ && !nested_) db_.rollback_if_open();
}

Status Transaction::commit() {
  if (nested_) return nested_->release();
  // Set before the COMMIT because commit_transaction cleans up after its own failure. A nested
  // release that fails instead leaves the savepoint to undo itself on destruction.
  done_ = true;
  return db_.commit_transaction();
}

Savepoint::Savepoint(Db& db, std::string_view name) : db_(db), name_(name) {
  // The name goes into the SQL as it stands, so it must be a plain identifier. Equal names may
  // nest, since SQLite acts on the most recent one.
  started_ = db_.exec("SAVEPOINT " + name_);
  if (!started_) done_ = true;
}

Savepoint::~Savepoint() {
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so a RELEASE must follow to
  // remove it.
  if (!done_) {
    (void)db_.exec("ROLLBACK TO " + name_);
    (void)db_.exec("RELEASE " + name_);
  }
}

Status Savepoint::release() {
  auto r = db_.exec("RELEASE " + name_);
  // Releasing an outermost savepoint is a commit and can fail; done_ then stays false and the
  // destructor rolls back.
  if (r) done_ = true;
  return r;
}

}  // namespace qw::core
