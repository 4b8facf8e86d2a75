// The export document: the whole record of the store as one JSON object of kind "wutong-export",
// format version 1 — the two display settings kept in their own meta rows, every fan and person seen with
// every sealed field opened, the contact log, the confirmed days, the live sessions and the stream boards,
// with a `counts` object a reader can check the lists against.
//
// Building the document only reads. The caller holds the database lock for the whole call, so the separate
// statements see one consistent store without a transaction of their own. Nothing here throws.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qw-core/db.h"
#include "qw-core/json.h"
#include "qw-core/result.h"

namespace qw::core {

inline constexpr std::string_view kExportFormat = "wutong-export";
inline constexpr int64_t kExportFormatVersion = 1;

// The document as a JSON object, members in their fixed order: format, format_version, exported_at,
// source, settings, counts, fans, seen, contact_log, confirmed_days, sessions, stream_boards. `exported_at`
// is seconds since 1970. Fails with "粉丝读不出来" / "seen 读不出来" for a listed person that has no row, the
// record reader's text, the store's text (also for a column holding NULL or the wrong type) or the JSON
// reader's text for a stored JSON text that does not parse (the "show_money" row among them).
Result<Json> build_export_document(Db& db, double exported_at);

// The document rendered with two-space indentation, non-ASCII characters as they are and no newline at
// the end; fails like build_export_document.
Result<std::string> export_document_text(Db& db, double exported_at);

// Appends the text export_document_text gives as a JSON string (quotes included), the bytes
// to_text(Json(text)) gives, for a reply that carries the document: escaped as each part is written, not
// in a second pass over the whole text. Fails like export_document_text, having appended nothing.
Status append_export_json_string(Db& db, double exported_at, std::string& out);

// The way export_document_text takes for a store it can read in whole-table scans: each person written to
// text as it is read and the texts joined in the document's order, the same bytes as the whole document's
// rendering. Nothing when the export would fail, or when a fan id is no valid UTF-8 text (the one-by-one
// reads look such a fan up by its cleaned id); export_document_text then builds the whole document, which
// gives the errors in the order it meets them. May throw for lack of memory.
std::optional<std::string> render_export_text(Db& db, double exported_at);

// The document as compact text, the bytes to_text gives of build_export_document's value with `amend_fan`
// applied to each fan first (it may add members, the same for every fan given the same record), written from
// the scans as render_export_text writes, each person on one of several threads: `amend_fan` must be safe to
// call from several threads at once. `fans`, `seen` and `sessions` are where those members' values stand
// in `text` (offset and length). Nothing where render_export_text gives nothing.
struct CompactExport {
  std::string text;
  std::pair<size_t, size_t> fans, seen, sessions;
};
std::optional<CompactExport> render_compact_export(Db& db, double exported_at,
                                                   const std::function<void(Json& fan)>& amend_fan);

// The number of gift entries of a document's fan and seen lists: the sum of the lengths of the items'
// `gifts` members that are lists. Either argument may be anything; a non-list counts 0.
int64_t count_gift_entries(const Json& fans, const Json& seen);

// The "day_start_hour" meta text as the document carries it: an optional single "+" or "-" and decimal
// digits only, within the signed 64-bit range; any other text gives 5.
int64_t parse_day_start_hour_text(std::string_view text);

}  // namespace qw::core
