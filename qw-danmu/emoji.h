// The bracketed emoticon names of live chat texts ("[鼓掌]") and the emoji the live feed shows for them.
//
// Pure functions on immutable data; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qw::danmu {

struct EmojiRow {
  std::string_view name;
  std::string_view emoji;
};

// The 155 names, sorted by their UTF-8 bytes (a name that is a prefix of another first), for binary search.
std::span<const EmojiRow> emoji_table();

// The emoji of exactly that name (bytes, case-sensitive), or nothing.
std::optional<std::string_view> find_emoji(std::string_view name);

// The text with every bracketed known name replaced by its emoji: the name between "[" and the next "]"
// (at most 24 bytes, no "[" inside) is trimmed of Unicode white space and looked up; an unknown name keeps
// its brackets. A "[" that opens no usable name is copied and the scan goes on right after it, so
// "[a[鼓掌]" keeps "[a" and replaces the rest. The replaced emoji are never scanned again.
std::string replace_emoji(std::string_view text);

}  // namespace qw::danmu
