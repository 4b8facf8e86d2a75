#include "qw-danmu/bridge.h"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include "qw-core/clock.h"
#include "qw-core/text.h"
#include "qw-danmu/platform.h"

namespace qw::danmu {

namespace {

// Far above any real discovery file; a larger one is not 云雀台's and is not read into memory.
constexpr size_t kMaxBridgeFileBytes = 1 << 20;

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxBridgeFileBytes) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return text;
}

__extension__ typedef unsigned __int128 u128;

void cut_at(std::string& s, char c) {
  if (auto pos = s.find(c); pos != std::string::npos) s.resize(pos);
}

void strip_prefix(std::string& s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.erase(0, prefix.size());
}

}  // namespace

bool is_bridge_protocol(const Json* v) {
  if (v == nullptr) return false;
  auto n = as_i64(*v);
  return n && *n == kBridgeProtocol;
}

std::optional<BridgeFile> read_bridge_file(const std::filesystem::path& path, double max_age) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json& d = *doc;
  if (!is_bridge_protocol(member(d, "v"))) return std::nullopt;
  const std::string* app = get_str(d, "app");
  if (app == nullptr || *app != "yunquetai") return std::nullopt;
  auto port = get_i64(d, "port");
  if (!port || *port < 0 || *port > 65535) return std::nullopt;
  const std::string* nonce = get_str(d, "nonce");
  if (nonce == nullptr || nonce->empty()) return std::nullopt;
  auto updated_at = get_f64(d, "updated_at");
  if (!updated_at) return std::nullopt;

  BridgeFile file;
  file.nonce = *nonce;
  file.app_version = str_or(d, "app_version");
  if (const Json* capture = get_object(d, "capture")) file.capture = *capture;
  file.pid = get_i64(d, "pid").value_or(0);
  file.updated_at = *updated_at;
  file.port = static_cast<uint16_t>(*port);
  if (!(max_age >= now_unix_secs() - file.updated_at)) return std::nullopt;
  return file;
}

std::optional<ForeignBridgeFile> read_foreign_bridge_file(const std::filesystem::path& path, double max_age) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json& d = *doc;
  const std::string* app = get_str(d, "app");
  if (app == nullptr || *app != "yunquetai") return std::nullopt;
  auto updated_at = get_f64(d, "updated_at");
  if (!updated_at || !(max_age >= now_unix_secs() - *updated_at)) return std::nullopt;
  ForeignBridgeFile file;
  file.version = get_i64(d, "v").value_or(0);
  if (file.version == kBridgeProtocol) return std::nullopt;
  if (const Json* capture = member(d, "capture")) file.capture = *capture;
  return file;
}

bool sibling_capture_running(const BridgeFile& file) {
  return get_bool(file.capture, "running") == true && get_bool(file.capture, "share_pending") != true;
}

std::optional<std::string> room_key_of(std::string_view platform, std::string_view address) {
  std::string id(platform == "bilibili" ? std::string_view("bili") : platform);
  auto p = find_platform_by_id(id);
  if (!p) return std::nullopt;
  if (id == "shipinhao") return std::string("shipinhao");
  std::string rest = lower_full(trim_ws(p->page_url(address)));
  cut_at(rest, '?');
  cut_at(rest, '#');
  strip_prefix(rest, "https://");
  strip_prefix(rest, "http://");
  strip_prefix(rest, "www.");
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (id == "xiaohongshu") {
    auto slash = rest.rfind('/');
    std::string_view last = slash == std::string::npos ? std::string_view(rest) : std::string_view(rest).substr(slash + 1);
    if (all_ascii_digits(last)) return "xiaohongshu|" + std::string(last);
  }
  if (rest.empty()) return std::nullopt;
  return id + "|" + rest;
}

std::optional<std::string> room_key_of_capture(const Json& capture) {
  const std::string* platform = get_str(capture, "platform");
  const std::string* room_url = get_str(capture, "room_url");
  if (platform == nullptr || room_url == nullptr) return std::nullopt;
  return room_key_of(*platform, *room_url);
}

std::string make_client_nonce() {
  unsigned char bytes[16];
  if (!random_bytes(bytes, sizeof bytes)) {
    // Weak, but only for a broken random source: the time in nanoseconds as 128 bits (0 before 1970, all
    // bits set beyond the range), its low half mixed with the process id, lowest byte first.
    double ns = now_unix_secs() * 1e9;
    u128 t = 0;
    if (ns >= 0x1p128) {
      t = ~static_cast<u128>(0);
    } else if (ns > 0) {
      t = static_cast<u128>(ns);
    }
    t ^= static_cast<uint64_t>(static_cast<int64_t>(getpid()));
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(t & 0xff);
      t >>= 8;
    }
  }
  return to_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string bridge_hmac_hex(const Key32& key, std::string_view text) {
  return to_hex(hmac_sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), text));
}

namespace {

// A proof text is the role label followed by three nonces, each after a "|".
std::string proof_of(const Key32& key, std::string_view label, std::string_view a, std::string_view b,
                     std::string_view c) {
  std::string text(label);
  for (std::string_view nonce : {a, b, c}) text.append("|").append(nonce);
  return bridge_hmac_hex(key, text);
}

}  // namespace

std::string client_proof(std::string_view file_nonce, std::string_view server_nonce, std::string_view client_nonce,
                         const BridgeSecret& secret) {
  return proof_of(secret.key, secret.client_label, file_nonce, server_nonce, client_nonce);
}

std::string server_proof(std::string_view file_nonce, std::string_view client_nonce, std::string_view server_nonce,
                         const BridgeSecret& secret) {
  return proof_of(secret.key, secret.server_label, file_nonce, client_nonce, server_nonce);
}

namespace {

// The first `max` bytes of `text`, less the start of a character cut in two (the text is valid UTF-8).
std::string cut_to(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t end = max;
  while (end > 0 && !is_char_boundary(text, end)) --end;
  return std::string(text.substr(0, end));
}

// Member `key` when it is a text, cut to `max` bytes; empty otherwise.
std::string text_member(const Json& obj, std::string_view key, size_t max) {
  const std::string* s = get_str(obj, key);
  return s ? cut_to(*s, max) : std::string();
}

}  // namespace

std::optional<CaptureEvent> parse_bridge_item(const Json& message) {
  const std::string* kind = get_str(message, "kind");
  if (kind == nullptr) return std::nullopt;
  uint8_t k;
  if (*kind == "chat") {
    k = event_kind::chat;
  } else if (*kind == "member") {
    k = event_kind::member;
  } else if (*kind == "social") {
    k = event_kind::social;
  } else {
    return std::nullopt;
  }
  CaptureEvent e = make_capture_event(k, text_member(message, "nick", kBridgeNameMaxBytes),
                                      text_member(message, "text", kBridgeTextMaxBytes),
                                      get_f64(message, "ts").value_or(now_unix_secs()));
  e.bot = get_bool(message, "bot") == true;
  if (const Json* levels = get_object(message, "levels")) {
    e.fans_level = get_i64(*levels, "fans_level");
    e.wealth_level = get_i64(*levels, "wealth_level");
    if (const std::string* s = get_str(*levels, "fans_club")) e.fans_club = cut_to(*s, kBridgeNameMaxBytes);
    if (const std::string* s = get_str(*levels, "wealth_name")) e.wealth_name = cut_to(*s, kBridgeNameMaxBytes);
  }
  return e;
}

std::optional<MoneyItem> parse_bridge_money(const Json& message) {
  const std::string* nick = get_str(message, "nick");
  if (nick == nullptr) return std::nullopt;
  return MoneyItem{.nick = cut_to(*nick, kBridgeNameMaxBytes),
                   .gift = text_member(message, "gift", kBridgeNameMaxBytes),
                   .count = get_i64(message, "count").value_or(1),
                   .yuan = get_f64(message, "yuan").value_or(0),
                   .ts = get_f64(message, "ts").value_or(now_unix_secs()),
                   .origin = {}};
}

}  // namespace qw::danmu
