// The comment bridge protocol spoken with the sibling program 云雀台, which serves the comments of a room it
// already captures over loopback TCP: its discovery file, the proofs of the handshake, the room key that
// names one live room across the settings, the saved rooms and 云雀台's capture, and the conversion of its
// item and money messages into CaptureItems. The client that runs the protocol is in bridge_client.h.
//
// Framing: one compact JSON object per line in UTF-8, ending "\n"; `t` names the message. Protocol version
// 2 is carried in `v` of challenge, hello and welcome.
//
// Thread-safety: nothing here keeps state or takes a lock of its own; room keys read the platform rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qw-core/crypto.h"
#include "qw-core/json.h"
#include "qw-danmu/bridge_secret.h"
#include "qw-danmu/capture.h"

namespace qw::danmu {

inline constexpr int64_t kBridgeProtocol = 2;

// The checked discovery file of 云雀台.
struct BridgeFile {
  std::string nonce;        // the file nonce, part of both proofs; never logged or shown
  std::string app_version;  // empty unless the file gives a text
  Json capture = Json::object();  // 云雀台's current capture; {} unless the file gives an object
  int64_t pid = 0;
  double updated_at = 0;
  uint16_t port = 0;
};

// The discovery file at `path` when it is usable and fresh (max_age ≥ now − updated_at; a time in the future
// counts as fresh); nothing for a missing, unreadable, oversized, malformed, foreign, wrong-version or stale
// file, which all mean 云雀台 is not there.
std::optional<BridgeFile> read_bridge_file(const std::filesystem::path& path, double max_age);

// A fresh discovery file of 云雀台 that speaks another protocol version than ours, read as plain JSON when
// read_bridge_file rejected it.
struct ForeignBridgeFile {
  int64_t version = 0;  // `v` as an integer; absent, a float or another type count 0
  Json capture = Json::object();  // the file's `capture` member as it stands; {} when absent
};
// The file at `path` when it is a JSON object with `app` "yunquetai", an `updated_at` number at most max_age
// before now, and a version other than 2; nothing otherwise (also for a version-2 file, which failed for
// another reason).
std::optional<ForeignBridgeFile> read_foreign_bridge_file(const std::filesystem::path& path, double max_age);

// Whether the file's capture runs and is offered for sharing (`running` true, `share_pending` not true).
bool sibling_capture_running(const BridgeFile& file);

// The room key of a room address on a platform ("bilibili" counts as "bili"): "<id>|<address lower-cased,
// without scheme, "www.", query, fragment and trailing "/">", "xiaohongshu|<digits>" for a xiaohongshu room
// number, or "shipinhao". Nothing for an unknown platform or an empty address. The address goes through the
// platform's page address first, so the key follows the installed platform rules.
std::optional<std::string> room_key_of(std::string_view platform, std::string_view address);
// room_key_of the capture's `platform` and `room_url` when both are texts, else nothing.
std::optional<std::string> room_key_of_capture(const Json& capture);

// 16 bytes of the secure random source as 32 lower-case hex digits (a time-based value when it fails).
std::string make_client_nonce();

// Lower-case hex of HMAC-SHA256 under `key`.
std::string bridge_hmac_hex(const Key32& key, std::string_view text);
// The proof the client sends in its hello: over "CLIENT_LABEL|file nonce|server nonce|client nonce".
std::string client_proof(std::string_view file_nonce, std::string_view server_nonce, std::string_view client_nonce,
                         const BridgeSecret& secret = build_bridge_secret());
// The proof 云雀台 sends in its welcome: over "SERVER_LABEL|file nonce|client nonce|server nonce".
std::string server_proof(std::string_view file_nonce, std::string_view client_nonce, std::string_view server_nonce,
                         const BridgeSecret& secret = build_bridge_secret());

// Whether `v` is the integer 2 (the float 2.0 is not).
bool is_bridge_protocol(const Json* v);

// The longest chat text and the longest name (nick, gift, fan club, wealth title) an item keeps, in bytes;
// a longer one is cut at the last whole character within it. No platform allows anywhere near this much: a
// chat line is at most a few hundred characters there and a name a few dozen, while 4096 bytes hold over a
// thousand characters even of four-byte ones and 1024 bytes over 250. The cut only keeps a peer's
// megabyte-long texts from being kept, queued and written as they came.
inline constexpr size_t kBridgeTextMaxBytes = 4096;
inline constexpr size_t kBridgeNameMaxBytes = 1024;

// The event of an item message: `kind` chat, member or social; nick and text (texts, else empty, cut to
// kBridgeNameMaxBytes and kBridgeTextMaxBytes); `ts` (a number, else now); bot only when `bot` is true; the
// levels of `levels` when of the right type, their texts cut like the nick. Nothing for another kind.
std::optional<CaptureEvent> parse_bridge_item(const Json& message);
// The money of a money message: nothing without a text `nick`; gift (a text, else empty), both cut to
// kBridgeNameMaxBytes; count (an integer in the signed 64-bit range, negatives kept, else 1), yuan (a number,
// else 0), ts (a number, else now).
std::optional<MoneyItem> parse_bridge_money(const Json& message);

}  // namespace qw::danmu
