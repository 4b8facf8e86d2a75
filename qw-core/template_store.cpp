/*
 * Saves the template set as sealed JSON rows and reads it back grouped by occasion. Both
 * directions pass each item through parse_script_template, but saving refuses the whole set on a
 * bad item where loading skips it.
 */
#include "qw-core/template_store.h"

#include <optional>
#include <string>

#include "qw-core/vault.h"

namespace qw::core {

Result<int64_t> save_templates(Db& db, const Json& items) {
  if (!items.is_array()) return fail("缺参数 items");
  Transaction tx(db);
  if (!tx.started()) return fail(tx.started().error());
  if (auto r = db.exec("DELETE FROM templates"); !r) return fail(r.error());
  int64_t count = 0;
  for (const Json& item : items) {
    std::optional<ScriptTemplate> t = parse_script_template(item);
    if (!t) return fail("话术条目格式不对：" + to_text(item));
    // A plain INSERT: two items with the same id break the primary key and fail the whole save.
    auto stmt = db.prepare("INSERT INTO templates (id, occasion, body) VALUES (?1, ?2, ?3)");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, t->id).bind(2, t->occasion).bind(3, seal_text(to_text(item)));
    if (auto r = stmt->run(); !r) return fail(r.error());
    ++count;
  }
  if (auto r = tx.commit(); !r) return fail(r.error());
  return count;
}

Result<TemplateSet> load_templates(Db& db) {
  // The fixed order keeps each occasion's list in the same sequence on every load, whatever order
  // the items were saved in.
  auto stmt = db.prepare("SELECT body FROM templates ORDER BY id");
  if (!stmt) return fail(stmt.error());
  TemplateSet set;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    std::optional<std::string> body = open_sealed(stmt->column_text(0));
    if (!body) continue;  // sealed on another computer: this template is simply not offered
    auto item = parse_json(*body);
    if (!item) return fail(item.error());
    std::optional<ScriptTemplate> t = parse_script_template(*item);
    if (!t) continue;
    std::string occasion = t->occasion;
    set[occasion].push_back(std::move(*t));
  }
  return set;
}

}  // namespace qw::core
