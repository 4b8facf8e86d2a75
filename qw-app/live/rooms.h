// The rooms the streamer saved in the live settings (`danmu.rooms`, newest first, at most 10), how a typed
// room input becomes a saved entry, and the small writers of the live settings: remembering a room,
// marking a room as not the streamer's, storing the answer whether to follow 云雀台.
//
// The writers take the database lock themselves for one read-change-write of the settings row; never call
// them with the live-control lock held. saved_rooms and build_room_entry take no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qw-core/json.h"
#include "qw-core/result.h"

namespace qw::app {

struct AppState;

// Rooms kept in the settings.
inline constexpr size_t kSavedRooms = 10;

// The saved rooms: the `rooms` array of the live settings (only entries whose url is a non-empty text and
// whose key is a text); a document from before saved rooms existed (no `rooms` member) gives at most the
// entry of its `room` and `platform`.
std::vector<Json> saved_rooms(const Json& danmu);

// {url: the room page, platform, label "{platform name} · {room}", key: the room key} of a typed room, or
// nothing: empty input, a share link that does not name the room, no platform, a platform that does not
// take the input. Every shipinhao room is the one entry {typed url, "shipinhao", "视频号", "shipinhao"}.
std::optional<Json> build_room_entry(std::string_view input, std::string_view hint);

// Puts the room first among the saved rooms with `used` = now in whole seconds (an entry of the same key
// goes), keeps kSavedRooms, and makes it the settings' `room` and `platform`. An input that makes no entry
// changes nothing. "数据库被占用" or the store's text on failure; the settings are then unchanged.
Status remember_room(AppState& state, std::string_view input, std::string_view hint);

// Adds the room key to `not_mine` unless it is there; writes the settings either way.
Status add_not_mine_room(AppState& state, std::string_view key);

// Removes every saved room whose url is `url` (trimmed); when the settings' `room` was that url it becomes
// the first remaining room's url, or "" when none is left.
Status forget_room(AppState& state, std::string_view url);

// `yqt_mode` "auto" for the answer "yqt", "off" for any other.
Status store_yqt_choice(AppState& state, std::string_view use);

}  // namespace qw::app
