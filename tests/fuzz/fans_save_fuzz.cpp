// fans.save with any arguments, on a fresh store holding one fan: an `id` member names that fan, so that
// patches of a stored fan are reached as well as new fans.
#include <cstdlib>

#include "qw-app/methods/areas/fans.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto args = qw::parse_json(qw::fuzz::as_text(data, size));
  if (!args) return 0;
  qw::core::Db db = qw::fuzz::fresh_store();
  const qw::core::RulesConfig rules;
  const int64_t today = 20460;
  auto made = qw::app::save_fan(db, rules, today, qw::Json{{"patch", {{"platform", "douyin"}, {"nick", "小月"}}}});
  if (!made || !made->contains("fan")) qw::fuzz::setup_failed(made ? qw::to_text(*made) : made.error());
  if (args->is_object() && args->contains("id") && (*args)["id"].is_string() && !(*args)["id"].get_ref<const std::string&>().empty()) {
    (*args)["id"] = (*made)["fan"]["id"];
  }
  (void)qw::app::save_fan(db, rules, today, *args);
  if (db.in_transaction()) std::abort();
  return 0;
}
