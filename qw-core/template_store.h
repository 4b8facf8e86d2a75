// Storage of the script templates: the `templates` table holds exactly the last saved set, each item as the
// sealed compact JSON text it arrived as, and is read back every time the daily to-do list is built.
//
// The caller holds the database lock.
#pragma once

#include <cstdint>

#include "qw-core/db.h"
#include "qw-core/json.h"
#include "qw-core/result.h"
#include "qw-core/templates.h"

namespace qw::core {

// Replaces the stored set with `items` (a JSON array of template items), in one transaction: gives the
// number stored, "话术条目格式不对：{item}" for an item that does not parse, or the database's error. On
// any failure the previous set stays whole.
Result<int64_t> save_templates(Db& db, const Json& items);

// The stored templates grouped by occasion. Bodies that do not open on this computer, and items that do not
// parse, are skipped; a body that opens but is not JSON fails with the JSON reader's message.
Result<TemplateSet> load_templates(Db& db);

}  // namespace qw::core
