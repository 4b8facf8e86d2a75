// Fan and seen records: FanRecord and SeenRecord as insertion-ordered JSON objects, converted to and from
// the generated columns, with personal fields sealed on writing and opened on reading, and each person's
// money per day and gift list in the days and gifts tables under an owner key ("f:"+id, "s:"+sid).
//
// The caller holds the database lock. A write checks every value before its first statement and runs its
// statements inside a savepoint of its own, so a failure half-way leaves the person as before; it nests
// inside a caller's transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qw-core/db.h"
#include "qw-core/json.h"
#include "qw-core/result.h"

namespace qw::core {

std::string fan_owner(std::string_view fan_id);
std::string seen_owner(int64_t sid);

// The wrong-value error "{name} 的值不对：{compact json}".
std::string wrong_value_error(std::string_view name, const Json& value);

// The fields of a person that were stored sealed, as read: for each column of the table (in the order of
// FAN_COLUMNS or SEEN_COLUMNS), the stored text and the plain text it opened to, nothing for a column whose
// text was not sealed. A rewrite in the same transaction keeps the stored text of a field whose plain text it
// would seal again, instead of sealing it with a new nonce.
struct SealedField {
  std::string stored;
  std::string plain;
};
using SealedFields = std::vector<std::optional<SealedField>>;

// The fan, or nothing when there is no such fan; with `sealed`, its sealed fields as read too.
Result<std::optional<Json>> read_fan(Db& db, std::string_view id, SealedFields* sealed = nullptr);
Status write_fan(Db& db, const Json& record);
// write_fan of a fan whose record was read as `stored` in the same transaction (of which its platform, nick,
// days and gifts are looked at): the days and gifts rows that stayed the same are not written again, nor are
// the sealed fields in `sealed` (when given) that stayed the same sealed again.
Status update_fan(Db& db, const Json& record, const Json& stored, const SealedFields* sealed = nullptr);
// A new fan: a fan already stored under the id is the store's error, never overwritten. The caller picks a
// free id in the same transaction.
Status insert_fan(Db& db, const Json& record);
// The checks write_fan makes before its first statement: its error for a record it would refuse, in the same
// order, and nothing for one it would write (the store itself may still fail).
Status check_fan_record(const Json& record);
Json new_fan_record(std::string_view id, std::string_view platform, std::string_view nick, std::string_view day);
Result<std::vector<std::string>> list_fan_ids(Db& db);
Result<std::optional<std::string>> find_fan_id(Db& db, std::string_view platform, std::string_view nick);
Result<bool> fan_exists(Db& db, std::string_view id);
// Whether a fans row was removed. The fan's days, gifts, template use and script edits go with it;
// contact_log rows stay.
Result<bool> delete_fan(Db& db, std::string_view id);

Result<std::optional<Json>> read_seen(Db& db, int64_t sid, SealedFields* sealed = nullptr);
// Inserts (no sid) or updates (sid) a seen row; gives the sid.
Result<int64_t> write_seen(Db& db, std::optional<int64_t> sid, const Json& record);
// write_seen of the stored person `sid` whose record was read as `stored` in the same transaction, likewise.
Result<int64_t> update_seen(Db& db, int64_t sid, const Json& record, const Json& stored,
                            const SealedFields* sealed = nullptr);
// The checks write_seen makes before its first statement, likewise.
Status check_seen_record(const Json& record);
Result<std::vector<int64_t>> list_seen_sids(Db& db);
Result<std::optional<int64_t>> find_seen_sid(Db& db, std::string_view platform, std::string_view nick);
Result<bool> delete_seen(Db& db, int64_t sid);
// delete_seen of every person in `sids`, in one statement a table.
Status delete_seen_people(Db& db, std::span<const int64_t> sids);

class WriteStatements;  // the statements a write keeps (records.cpp)

// Writes many people inside one transaction of the caller's, each as insert_fan, write_fan and write_seen
// write one: the same rows with the same values in the same order, and the same errors. The statements are
// prepared once for all of them and a person's money rows go several to a statement. There is no savepoint
// per person, so a write that fails may leave its person half written: the caller then rolls its whole
// transaction back (an import, taken completely or not at all, does). The statements stay checked out of
// the connection's cache while the writer lives; the Db must outlive it.
class RecordWriter {
 public:
  explicit RecordWriter(Db& db);
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  Status insert_fan(const Json& record);
  // With `sealed`, the sealed fields of the fan as read in the same transaction: those whose plain text stayed
  // the same keep their stored text instead of being sealed again, as update_fan keeps them.
  Status write_fan(const Json& record, const SealedFields* sealed = nullptr);
  Result<int64_t> write_seen(std::optional<int64_t> sid, const Json& record, const SealedFields* sealed = nullptr);

 private:
  std::unique_ptr<WriteStatements> statements_;
};

// Hands every fan, in the order of first insertion and as read_fan gives it, to `fn`, which may write to
// the store. Stops at the first failure: the store's or the record reader's text, `missing_text` for a
// listed fan whose row is gone (each caller has its own wording for that), or what `fn` gives.
Status for_each_fan(Db& db, const std::function<Status(Json& fan)>& fn,
                    std::string_view missing_text = "粉丝读不出来");
// Every person seen in sid order, likewise; `missing_text` for a listed sid whose row is gone.
Status for_each_seen(Db& db, const std::function<Status(int64_t sid, Json& seen)>& fn,
                     std::string_view missing_text = "seen 读不出来");
// "seen 读不出来": a person seen that was listed but cannot be read.
std::string unreadable_seen_error();

// Every fan (with its rowid) or every person seen (with its sid), as read_fan and read_seen give them, in
// the byte order of their owner keys: fans by id, people seen by the text of their sid. Three ordered scans
// for the whole table instead of three statements a person, for readers of the whole record; `fn` must not
// write to the store while the scans run. Stops at the first failure: the store's or the record reader's
// text, or what `fn` gives.
Status scan_fans(Db& db, const std::function<Status(int64_t rowid, Json& fan)>& fn);
Status scan_seen(Db& db, const std::function<Status(int64_t sid, Json& seen)>& fn);
// scan_fans and scan_seen with the records built, and `fn` called, on `threads` threads of their own while
// this thread steps the statements: each person exactly once, in no particular order, `worker` (0 to
// threads - 1) naming the thread that calls, so that each may gather into a place of its own. `fn` must
// not write to the store and must be safe to call from several threads at once. Stops at the first
// failure, giving the one that comes first in the order of the scans.
using ParallelPersonFn = std::function<Status(size_t worker, int64_t key, Json& person)>;
Status scan_fans_parallel(Db& db, size_t threads, const ParallelPersonFn& fn);
Status scan_seen_parallel(Db& db, size_t threads, const ParallelPersonFn& fn);
// scan_seen_rows likewise.
Status scan_seen_rows_parallel(Db& db, size_t threads, const ParallelPersonFn& fn);
// The number of threads for those scans on this machine.
size_t scan_threads();

// Every person seen in sid order with the row's own members only: no `days` and no `gifts`.
Status scan_seen_rows(Db& db, const std::function<Status(int64_t sid, Json& seen)>& fn);

Result<Json> read_days(Db& db, std::string_view owner);
Result<Json> read_gifts(Db& db, std::string_view owner);
// Replaces the owner's days and gifts rows with the record's `days` and `gifts` members.
Status write_days_and_gifts(Db& db, std::string_view owner, const Json& record);

}  // namespace qw::core
