// New fan ids: the one place where saving a fan, filing a person seen, the import and the live session get
// an id that no fan has yet. Each writer keeps the form its ids have always had, so that stored records and
// the order of ids stay as they were.
//
// Runs with the database lock held by the caller (it reads the fans table).
#pragma once

#include <string>
#include <unordered_set>

#include "qw-core/db.h"
#include "qw-core/result.h"

namespace qw::core {

enum class FanIdForm {
  clock_micros,      // "f" + the clock in microseconds, decimal (saving a fan)
  clock_micros_hex,  // the same in lower-case hexadecimal (filing a person seen)
  clock_nanos,       // "f" + the clock in nanoseconds, decimal (the import)
  random,            // "f" + ten random hexadecimal digits + the attempt as two (the live session)
};

// An id of `form` that no stored fan has and that is not in `taken` (ids given out but not yet written).
// A clock id is raised by one while taken, a random one drawn again, a bounded number of times; then the
// form's message ("生成不了新的粉丝 id", or "生成不了新 id" for a random id; "系统随机数取不出来" when the system's
// random source fails). A store error comes back as its text.
Result<std::string> new_fan_id(Db& db, FanIdForm form, const std::unordered_set<std::string>* taken = nullptr);

}  // namespace qw::core
