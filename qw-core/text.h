// Text helpers: UTF-8 decoding and cleaning, Unicode White_Space trimming, lengths and cuts in code points,
// full Unicode lower-casing, hexadecimal and a stable hash of bytes. "Trimmed" anywhere in the program means
// these, never ASCII isspace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qw {

// Unicode White_Space: U+0009..000D, 0020, 0085, 00A0, 1680, 2000..200A, 2028, 2029, 202F, 205F, 3000.
bool is_white_space(char32_t cp);

// Decodes the code point that starts at `pos`; on success advances `pos`. Invalid sequences give nothing
// and leave `pos` unchanged.
std::optional<char32_t> decode_utf8(std::string_view s, size_t& pos);
void append_utf8(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view s);
// Valid UTF-8, each invalid byte replaced by U+FFFD.
std::string clean_utf8(std::string_view s);
// Valid UTF-8, each maximal invalid subpart (the longest start of a well-formed sequence, or else one byte)
// replaced by one U+FFFD, as the Unicode standard recommends: F0 9F 98 41 gives "\uFFFDA", C0 80 two.
std::string lossy_utf8(std::string_view s);
// True when byte `pos` of `s` is not a UTF-8 continuation byte (or is the end of the text).
bool is_char_boundary(std::string_view s, size_t pos);

// Trims Unicode White_Space at both ends (or one end).
std::string_view trim_ws(std::string_view s);
std::string_view trim_ws_start(std::string_view s);
std::string_view trim_ws_end(std::string_view s);

// Number of code points (invalid bytes count one each).
size_t code_point_count(std::string_view s);
// The first `n` code points.
std::string take_code_points(std::string_view s, size_t n);
// The last code point as text (empty for an empty text).
std::string last_code_point(std::string_view s);

// Full Unicode lower-case mapping (ICU root locale).
std::string lower_full(std::string_view s);

// Lower-case hexadecimal of bytes.
std::string to_hex(std::string_view bytes);

// FNV-1a, 64 bits, over `bytes`, going on from `h` (the offset basis starts afresh). The same in every run and
// version, so its values may be stored and compared later.
inline constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
uint64_t fnv1a64(std::string_view bytes, uint64_t h = kFnvBasis);

}  // namespace qw
