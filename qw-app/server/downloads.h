// The three downloads of content from the maker's server: the script templates, the thresholds of the fan
// rules and the platform rules of the live comment capture. Each sends only the machine id, checks the reply
// and replaces its content whole; the rules documents are used only after their signature passed, and the
// platform rules only when they are addressed to this machine.
//
// The caller holds the database lock for the whole call (request included, up to its 20-second limit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "qw-app/server/net.h"
#include "qw-core/db.h"
#include "qw-core/result.h"

namespace qw::app {

// The set from /templates replaces the stored templates, then the meta rows `templates_version` (the
// compact JSON of the reply's `version`, "null" when absent) and `templates_at` (the time) are written.
// A reply without a non-empty `items` list changes nothing and gives 0. Gives the number saved, or the
// request's, the template store's or the database's message.
Result<int64_t> fetch_templates(const NetConfig& net, core::Db& db);

// The signed /rules document: meta row `rules` = the compact JSON of the payload's `rules` ("null" when
// absent). "规则没通过验证" when the envelope fails its check (the row stays).
Status fetch_rules(const NetConfig& net, core::Db& db);

// The signed /capture document, which must be of kind "capture" and name this machine: installed first,
// then stored sealed in meta row `capture_rules`, then `capture_at` = the time. Gives the number of rules
// installed, or "平台规则没通过验证", "平台规则不是发给这台电脑的", the installer's message (nothing
// installed or stored) or the database's (the new rules stay installed for this run).
Result<size_t> fetch_capture_rules(const NetConfig& net, core::Db& db);

// Whether a download whose last success was at `at` (Unix seconds; nothing when unknown) is due at `now`:
// when unknown or not a finite number, more than 12 hours ago, or in the future (a clock set back must not stop refreshes for good).
bool download_due(std::optional<double> at, double now);

}  // namespace qw::app
