/*
 * Builds and edits the saved-room part of the live settings. Typed input goes through
 * build_room_entry, which settles the platform, the page address, the label and the key that tells
 * rooms apart. The writers hand a small change function to change_live_settings, which loads the
 * whole settings document, lets the function edit its `danmu` object and stores the document in
 * the same transaction. Readers and writers both take the list through saved_rooms, so malformed
 * entries drop out of the settings at the next remember or forget.
 */
#include "qw-app/live/rooms.h"

#include <array>
#include <cmath>

#include "qw-app/methods/dispatch.h"
#include "qw-app/methods/settings.h"
#include "qw-core/clock.h"
#include "qw-core/num.h"
#include "qw-core/text.h"
#include "qw-danmu/bridge.h"
#include "qw-danmu/platform.h"

namespace qw::app {

namespace {

// Share links: they stand for a room without naming it.
constexpr std::array<std::string_view, 5> kShortLinks = {"v.douyin.com/", "b23.tv/", "v.kuaishou.com/",
                                                          "kuaishou.com/f/", "xhslink.com/"};

// The `danmu` object of the settings, created when it is missing or not an object.
Json& danmu_of(Json& settings) {
  Json& danmu = settings["danmu"];
  if (!danmu.is_object()) danmu = Json::object();
  return danmu;
}

// One read-change-write of the settings row under the database lock.
template <class Change>
Status change_live_settings(AppState& state, Change change) {
  auto db = lock_db(state);
  if (!db) return fail(db.error());
  // In one write transaction, so that a writer in another process cannot slip between the read and the write.
  core::Transaction tx(db->get());
  if (!tx.started()) return tx.started();
  Json settings = load_settings(db->get());
  // The change runs with the database lock held and the transaction open, so it must only edit the
  // object it is given and not take that lock again.
  change(danmu_of(settings));
  if (auto w = store_settings(db->get(), settings); !w) return w;
  return tx.commit();
}

}  // namespace

std::vector<Json> saved_rooms(const Json& danmu) {
  std::vector<Json> rooms;
  if (const Json* list = get_array(danmu, "rooms")) {
    rooms.assign(list->begin(), list->end());
  } else if (!member(danmu, "rooms")) {
    // Reached only when `rooms` is absent. A `rooms` that is present but empty or not an array
    // gives no rooms, so a list that was emptied is not refilled from `room`.
    if (auto entry = build_room_entry(str_or(danmu, "room"), str_or(danmu, "platform", "douyin"))) {
      rooms.push_back(std::move(*entry));
    }
  }
  std::erase_if(rooms, [](const Json& room) {
    const std::string* url = get_str(room, "url");
    return url == nullptr || url->empty() || get_str(room, "key") == nullptr;
  });
  return rooms;
}

std::optional<Json> build_room_entry(std::string_view input, std::string_view hint) {
  std::string_view room = trim_ws(input);
  if (room.empty()) return std::nullopt;
  for (std::string_view link : kShortLinks) {
    if (room.find(link) != std::string_view::npos) return std::nullopt;
  }
  auto platform = danmu::detect_platform(room, hint);
  if (!platform) return std::nullopt;
  const std::string id(platform->platform_id());
  const std::string name(platform->display_name());
  // Comes before accepts_input and the page address: the text is kept as typed, and the fixed key
  // makes a later entry replace the earlier one.
  if (id == "shipinhao") {
    return Json::object({{"url", room}, {"platform", id}, {"label", name}, {"key", "shipinhao"}});
  }
  if (!platform->accepts_input(room)) return std::nullopt;
  std::string page = platform->page_url(room);
  // Query and fragment are cut before the key is made, so a page ending in "/123?from=a" and one
  // ending in "/123#b" both become "/123" and count as one room.
  page = page.substr(0, page.find('?'));
  page = page.substr(0, page.find('#'));
  auto key = danmu::room_key_of(id, page);
  if (!key) return std::nullopt;
  std::string_view path = page;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string_view segment = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  std::string label = name;
  // A last segment with a dot is taken for a host name and left out, so a bare host gets the
  // platform name alone. For "/123/" the label ends in " · 123".
  if (!segment.empty() && segment.find('.') == std::string_view::npos) label += " · " + std::string(segment);
  return Json::object({{"url", page}, {"platform", id}, {"label", label}, {"key", *key}});
}

Status remember_room(AppState& state, std::string_view input, std::string_view hint) {
  auto entry = build_room_entry(input, hint);
  if (!entry) return {};
  (*entry)["used"] = sat_f64_to_i64(std::round(now_unix_secs()));
  return change_live_settings(state, [&](Json& danmu) {
    Json rooms = Json::array({*entry});
    for (Json& room : saved_rooms(danmu)) {
      // The new entry already counts. With ten other rooms saved, nine are kept and the last one
      // falls out; if the room was among the ten, the other nine all stay.
      if (rooms.size() >= kSavedRooms) break;
      if (member_or_null(room, "key") != (*entry)["key"]) rooms.push_back(std::move(room));
    }
    danmu["rooms"] = std::move(rooms);
    danmu["room"] = (*entry)["url"];
    danmu["platform"] = (*entry)["platform"];
  });
}

Status add_not_mine_room(AppState& state, std::string_view key) {
  return change_live_settings(state, [&](Json& danmu) {
    Json not_mine = get_array(danmu, "not_mine") ? danmu["not_mine"] : Json::array();
    bool present = false;
    for (const Json& k : not_mine) {
      const std::string* text = as_str(k);
      present = present || (text && *text == key);
    }
    if (!present) not_mine.push_back(key);
    danmu["not_mine"] = std::move(not_mine);
  });
}

Status forget_room(AppState& state, std::string_view input) {
  const std::string url(trim_ws(input));
  return change_live_settings(state, [&](Json& danmu) {
    std::vector<Json> rooms = saved_rooms(danmu);
    // The comparison is exact against the stored url, which has no query or fragment, so callers
    // need to pass the url as saved.
    std::erase_if(rooms, [&](const Json& room) { return str_or(room, "url") == url; });
    if (const std::string* room = get_str(danmu, "room"); room != nullptr && *room == url) {
      danmu["room"] = rooms.empty() ? std::string() : str_or(rooms.front(), "url");
    }
    danmu["rooms"] = Json(rooms);
  });
}

Status store_yqt_choice(AppState& state, std::string_view use) {
  return change_live_settings(state, [&](Json& danmu) { danmu["yqt_mode"] = use == "yqt" ? "auto" : "off"; });
}

}  // namespace qw::app
