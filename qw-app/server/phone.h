// The edits made on the phone companion, as the "/sync" reply hands them over: done and snoozed to-do
// entries, contacts, fan edits, new fans and people seen filed. Each is applied through the operation the
// pages use for it, with the database lock held by the synchronisation; none can stop the others, and every
// one is acknowledged so that the server does not send it again.
#pragma once

#include <cstdint>
#include <string_view>

#include "qw-core/db.h"
#include "qw-core/json.h"
#include "qw-core/rules_config.h"

namespace qw::app {

struct PhoneOutcome {
  Json acks;      // the `id` of every action (null when it has none), in list order
  Json counters;  // {contact, edit, new, today}
};

// Applies `actions` (a list) for the business day `today`. Fans created on the phone are known there by
// "new" + the JSON text of their action's id until the phone learns the local id; meta row `phone_new_ids`
// keeps that translation. Edits that change fans or contacts empty `sync_digest`, so the next run sends the
// whole record.
PhoneOutcome apply_phone_actions(core::Db& db, const Json& actions, int64_t today);

// Saves the patch (an object) on the fan: whole when save_fan takes it, else member by member. True when
// any of it was saved.
bool apply_fan_patch(core::Db& db, const core::RulesConfig& rules, int64_t today, std::string_view fan_id,
                     const Json& patch);

}  // namespace qw::app
