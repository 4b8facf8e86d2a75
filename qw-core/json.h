// JSON helpers shared by every library: the one JSON type (insertion-ordered objects), the one non-throwing
// writer, a parser that reports errors as text, and checking accessors that never throw on values of the
// wrong type. Code that runs under the database lock reads JSON only through these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qw-core/result.h"

namespace qw {

using Json = nlohmann::ordered_json;

// Compact JSON text; invalid UTF-8 inside strings is replaced, so this never throws.
std::string to_text(const Json& value);
// Indented JSON text (two spaces, ": " separators), non-throwing like to_text.
std::string to_pretty_text(const Json& value, int indent = 2);
// Appends `value` as to_pretty_text(doc, indent) writes it where it stands `depth` containers deep inside
// `doc`: its lines after the first start with depth * indent more spaces. Lets a big document be written
// part by part, each part as soon as it is read, with the bytes of the whole document's rendering; never
// throws but for lack of memory.
void append_pretty_text(std::string& out, const Json& value, int indent, int depth);
// Appends to_text(value), written by the same writer as append_pretty_text.
void append_compact_text(std::string& out, const Json& value);
// Appends what append_escaped_utf8 appends for the text append_pretty_text writes: the part as it stands
// inside a JSON string that holds the whole document, written in one pass.
void append_pretty_text_escaped(std::string& out, const Json& value, int indent, int depth);
// Appends `text` as the JSON string to_text(Json(text)) writes, quotes included; for big texts written
// into a reply of one's own.
void append_json_string(std::string& out, std::string_view text);
// Appends the content of a JSON string holding `text` as to_text writes it (escapes, non-ASCII characters
// as they are), and true; false when `text` is no valid UTF-8, having appended part of it.
bool append_escaped_utf8(std::string& out, std::string_view text);

// The deepest nesting of arrays and objects parse_json reads. Ample for every document the program reads;
// it keeps a hostile text from building a value whose recursive copy, comparison or writing would run out
// of stack.
inline constexpr size_t kMaxJsonDepth = 512;

// Parses JSON text; the error is the JSON reader's own message (it names line and column), or
// too_deep_json_text() as soon as the text opens a container deeper than kMaxJsonDepth.
Result<Json> parse_json(std::string_view text);
// "JSON 嵌套超过 512 层，不读".
std::string too_deep_json_text();

// The member of an object, or nullptr when `obj` is not an object or lacks the key.
const Json* member(const Json& obj, std::string_view key);

// A JSON number that is a whole number fitting a signed 64-bit integer (floats such as 3.0 are refused).
std::optional<int64_t> as_i64(const Json& v);
// A JSON number that is a whole number from 0 to the largest unsigned 64-bit integer.
std::optional<uint64_t> as_u64(const Json& v);
// Any JSON number as a double.
std::optional<double> as_f64(const Json& v);
// A JSON string.
const std::string* as_str(const Json& v);
std::optional<bool> as_bool(const Json& v);

// Member accessors: absent or of the wrong type read as nothing.
const std::string* get_str(const Json& obj, std::string_view key);
std::optional<int64_t> get_i64(const Json& obj, std::string_view key);
std::optional<double> get_f64(const Json& obj, std::string_view key);
std::optional<bool> get_bool(const Json& obj, std::string_view key);
const Json* get_object(const Json& obj, std::string_view key);
const Json* get_array(const Json& obj, std::string_view key);

// The text of a string member, or `fallback`.
std::string str_or(const Json& obj, std::string_view key, std::string_view fallback = {});
// A copy of the member, or null when `obj` is not an object or lacks the key.
Json member_or_null(const Json& obj, std::string_view key);

// A double as JSON: a number, or null when it is not finite (NaN and infinities have no JSON form).
Json finite_or_null(double x);

}  // namespace qw
