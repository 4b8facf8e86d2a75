// Bili's decoder. A frame is a run of packets with a 16-byte big-endian header; a packet's body is one JSON
// command, or a zlib or Brotli stream of further packets. Each command gives at most one event. Packet
// codes, command and member names, indices, field numbers and the divisor come from the rules.
#include <algorithm>
#include <string>

#include "qw-core/base64.h"
#include "qw-core/json.h"
#include "qw-core/text.h"
#include "qw-danmu/inflate.h"
#include "qw-danmu/platform/bili.h"
#include "qw-danmu/platform/decode_support.h"
#include "qw-danmu/proto.h"

namespace qw::danmu {

namespace {

// Packet walk (values).
constexpr RuleKey min_header_length = 0xd01c548f5ef8cf63;
constexpr RuleKey command_operation = 0xe7d3f9507811f55f;
constexpr RuleKey version_plain = 0x7302ba450fd844ac;
constexpr RuleKey version_zlib = 0xa9c4039f0e402b9c;
constexpr RuleKey version_brotli = 0xa9dee99f0e56c726;
// Commands.
constexpr RuleKey command_member = 0x3d3600a4910a8059;
constexpr RuleKey data_member = 0x1e01abddc571955b;
constexpr RuleKey chat_command = 0x9a5c9e91b3bdd82b;
constexpr RuleKey chat_info = 0x619d56f54d252d07;
constexpr RuleKey info_text = 0x7a967bea97fa52e6;
constexpr RuleKey info_user = 0xa3d727e4667cd14a;
constexpr RuleKey user_nick = 0x5411ff3dbc97d4d6;
constexpr RuleKey info_medal = 0xcd563ff21f712634;
constexpr RuleKey medal_room_index = 0x988c2860b85b06ce;
constexpr RuleKey pb_gift_command = 0x4450ac283ef3f18a;
constexpr RuleKey data_base64 = 0x59431a8ff92048a1;
constexpr RuleKey pb_gift = 0xd5676504f7cdbbb8;
constexpr RuleKey pb_gift_name = 0xb37f7e40bbfea999;
constexpr RuleKey pb_gift_count = 0xfb62a62b1bddf37a;
constexpr RuleKey pb_gift_price = 0x88de4c3471fa9f93;
constexpr RuleKey pb_gift_coin = 0x463c7ae66b59f5bb;
constexpr RuleKey pb_sender = 0x65b67f3b4df56897;
constexpr RuleKey pb_sender_inner = 0xb1318339e1dc096a;
constexpr RuleKey pb_inner_base = 0x0a9351db787f584f;
constexpr RuleKey pb_base_nick = 0xa997dbc3dde9c866;
constexpr RuleKey json_gift_command = 0xebe99a67ab665f7c;
constexpr RuleKey gift_name_member = 0xc959b5f06396b8b9;
constexpr RuleKey gift_nick_member = 0xb6935b38ba6aee06;
constexpr RuleKey gift_count_member = 0x2a27c6718b7ad71a;
constexpr RuleKey gift_price_member = 0x95d8cba94e7a1233;
constexpr RuleKey gift_coin_member = 0x58afb296100d28db;
constexpr RuleKey paid_coin_type = 0x72bb87146505df25;
constexpr RuleKey price_divisor = 0xddc1f4c1ef4b286d;
constexpr RuleKey entry_commands = 0x795823298263d390;
constexpr RuleKey entry_nick_member = 0xd8052c17281bb288;
constexpr RuleKey entry_type_member = 0xccf5b44dcd7bf88c;
constexpr RuleKey pb_entry_nick = 0xa67aa21620e5ae77;
constexpr RuleKey pb_entry_user = 0x713e9144ccd65d23;
constexpr RuleKey pb_user_base = 0x360d5839c6aa300d;
constexpr RuleKey pb_user_base_nick = 0x7bb0961b357efc24;
constexpr RuleKey pb_entry_type = 0x0592a8ce74d278e0;
constexpr RuleKey super_chat_command = 0x39d93fc97ae7592c;
constexpr RuleKey super_chat_message = 0x85de514084dbdd66;
constexpr RuleKey super_chat_user = 0xbf07bbdcbd89769e;
constexpr RuleKey super_chat_user_nick = 0x8c4be626dd659d27;
constexpr RuleKey super_chat_price = 0x6f7b1e7925568456;
constexpr RuleKey guard_command = 0x0130e011cfe01757;
constexpr RuleKey guard_name_member = 0x9cb54b896fab331d;
constexpr RuleKey guard_nick_member = 0xf208185f71f53391;
constexpr RuleKey guard_count_member = 0x15762e563cbca0d6;
constexpr RuleKey guard_price_member = 0x5c623a8a3e03536f;
constexpr RuleKey guard_notice_commands = 0x9dadf6eda61adbd1;
constexpr RuleKey notice_nick_member = 0xb21ffd8652ec755b;
constexpr RuleKey notice_guard_member = 0x873f4269bfe6f9c8;
constexpr RuleKey like_command = 0xfcbdd72c6d82ade5;
constexpr RuleKey live_end_command = 0x94fe021559388915;
constexpr RuleKey live_start_command = 0xfc98f32c6d63c13c;

constexpr int max_depth = 5;

uint32_t field(RuleKey key) { return rule_field_number(key); }

uint32_t be32(ByteView b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}
uint16_t be16(ByteView b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

// A JSON string member as text, "" for anything else.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }
// A non-empty JSON string member, else the fallback.
std::string text_or(const Json& v, std::string_view fallback) {
  std::string t = text_of(v);
  return t.empty() ? std::string(fallback) : t;
}

bool has_member(const Json& obj, RuleKey key) {
  std::string name = rule_string(key);
  return !name.empty() && obj.is_object() && obj.contains(name);
}

// The base64 member of data, parsed as a protocol-buffer message. Nothing when it is not a non-empty text.
Result<std::optional<std::pair<Bytes, ProtoFields>>> base64_message(const Json& data) {
  std::string text = text_of(json_field_by_rule(data, data_base64));
  if (text.empty()) return std::nullopt;
  Result<Bytes> bytes = decode_base64_field(text);
  if (!bytes) return fail(bytes.error());
  std::pair<Bytes, ProtoFields> out{std::move(*bytes), {}};
  Result<ProtoFields> fields = parse_proto_fields(out.first);
  if (!fields) return fail(fields.error());
  out.second = std::move(*fields);
  return out;
}

std::string nested_nick(const ProtoFields& msg, std::initializer_list<RuleKey> path, RuleKey nick) {
  std::optional<ProtoFields> at = msg;
  for (RuleKey step : path) {
    at = proto_submessage(*at, field(step));
    if (!at) return "";
  }
  return proto_string_field(*at, field(nick));
}

using OneEvent = Result<std::optional<CaptureEvent>>;

OneEvent chat_event(const Json& command, double now) {
  Json info = json_field_by_rule(command, chat_info);
  std::string text = text_of(json_item_by_rule(info, info_text));
  if (text.empty()) return std::nullopt;
  std::string nick = text_of(json_item_by_rule(json_item_by_rule(info, info_user), user_nick));
  CaptureEvent e = make_capture_event(event_kind::chat, std::move(nick), std::move(text), now);
  Json medal = json_item_by_rule(info, info_medal);
  if (medal.is_array() && medal.size() >= 2) {
    int64_t level = bili_json_int(medal[0]);
    std::string club = text_of(medal[1]);
    if (level > 0 && !club.empty()) {
      e.fans_level = level;
      e.fans_club = std::move(club);
    }
  }
  Json room = json_item_by_rule(medal, medal_room_index);
  if (room.is_number_integer()) e.medal_room = room.dump();
  else if (room.is_string() && !room.get_ref<const std::string&>().empty()) e.medal_room = room.get<std::string>();
  return e;
}

OneEvent pb_gift_event(const Json& data, double now) {
  auto msg = base64_message(data);
  if (!msg) return fail(msg.error());
  if (!*msg) return std::nullopt;
  const ProtoFields& fields = (*msg)->second;
  std::optional<ProtoFields> gift = proto_submessage(fields, field(pb_gift));
  std::string name = gift ? proto_string_field(*gift, field(pb_gift_name)) : "";
  if (name.empty()) return fail("礼物消息解出来没有礼物名，字段可能已变");
  int64_t count = int64_t(last_proto_number(*gift, field(pb_gift_count)).value_or(0));
  double price = double(int64_t(last_proto_number(*gift, field(pb_gift_price)).value_or(0)));
  std::string coin = proto_string_field(*gift, field(pb_gift_coin));
  std::string nick = nested_nick(fields, {pb_sender, pb_sender_inner, pb_inner_base}, pb_base_nick);
  return make_gift_event(nick, name, count, bili_gift_unit_price(price, coin), now);
}

OneEvent json_gift_event(const Json& data, double now) {
  std::string name = text_or(json_field_by_rule(data, gift_name_member), "礼物");
  std::string nick = text_of(json_field_by_rule(data, gift_nick_member));
  int64_t count = bili_json_int(json_field_by_rule(data, gift_count_member));
  double price = double(bili_json_int(json_field_by_rule(data, gift_price_member)));
  // A coin type that is not a text counts as "", the paid type.
  std::string coin = text_of(json_field_by_rule(data, gift_coin_member));
  return make_gift_event(nick, name, count, bili_gift_unit_price(price, coin), now);
}

OneEvent entry_event(const Json& data, double now) {
  std::string nick;
  int64_t type = 0;
  if (has_member(data, entry_nick_member) || !has_member(data, data_base64)) {
    nick = text_of(json_field_by_rule(data, entry_nick_member));
    type = bili_json_int(json_field_by_rule(data, entry_type_member));
  } else {
    // A base64 member that is not a text reads as an empty message, which has neither nick nor type.
    std::string text = text_of(json_field_by_rule(data, data_base64));
    Result<Bytes> bytes = decode_base64_field(text);
    if (!bytes) return fail(bytes.error());
    Result<ProtoFields> msg = parse_proto_fields(*bytes);
    if (!msg) return fail(msg.error());
    nick = proto_string_field(*msg, field(pb_entry_nick));
    if (nick.empty()) nick = nested_nick(*msg, {pb_entry_user, pb_user_base}, pb_user_base_nick);
    type = int64_t(last_proto_number(*msg, field(pb_entry_type)).value_or(0));
    if (nick.empty() && type == 0) return fail("进场消息解出来既无昵称也无类型，字段可能已变");
  }
  // The interaction types are the platform's fixed numbering, not rules.
  switch (type) {
    case 1: return make_capture_event(event_kind::member, nick, "来了", now);
    case 2: return make_capture_event(event_kind::social, nick, "关注了主播", now);
    case 3: return make_capture_event(event_kind::social, nick, "分享了直播间", now);
    case 4: return make_capture_event(event_kind::social, nick, "特别关注了主播", now);
    case 5: return make_capture_event(event_kind::social, nick, "互相关注了", now);
    default: return std::nullopt;
  }
}

OneEvent super_chat_event(const Json& data, double now) {
  std::string message = text_of(json_field_by_rule(data, super_chat_message));
  if (message.empty()) return std::nullopt;
  std::string nick = text_of(json_field_by_rule(json_field_by_rule(data, super_chat_user), super_chat_user_nick));
  // The price is in yuan already.
  double price = double(bili_json_int(json_field_by_rule(data, super_chat_price)));
  CaptureEvent e = make_gift_event(nick, "醒目留言", 1, price, now);
  e.text = std::move(message);
  return e;
}

OneEvent guard_event(const Json& data, double now) {
  std::string nick = text_of(json_field_by_rule(data, guard_nick_member));
  std::string name = text_or(json_field_by_rule(data, guard_name_member), "舰长");
  int64_t count = bili_json_int(json_field_by_rule(data, guard_count_member));
  double price = double(bili_json_int(json_field_by_rule(data, guard_price_member))) / double(rule_divisor(price_divisor));
  return make_gift_event(nick, name, count, price, now);
}

}  // namespace

Result<Bytes> decode_base64_field(std::string_view text) {
  std::optional<std::string> bytes = base64_decode(text);
  if (!bytes) return fail("base64：不是标准的 Base64 文本");
  return Bytes(bytes->begin(), bytes->end());
}

Json json_item_by_rule(const Json& v, RuleKey key) {
  int64_t index = rule_int(key);
  if (!v.is_array() || index < 0 || uint64_t(index) >= v.size()) return Json();
  return v[size_t(index)];
}

int64_t bili_json_int(const Json& v) {
  if (v.is_boolean()) return 0;
  // Unlike the shared reader, a text with blanks around it is not a number here.
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (trim_ws(s).size() != s.size()) return 0;
  }
  return json_value_to_i64(v);
}

double bili_gift_unit_price(double price, std::string_view coin_type) {
  if (!coin_type.empty() && coin_type != rule_string(paid_coin_type)) return 0;
  return price / double(rule_divisor(price_divisor));
}

CaptureEvent make_gift_event(std::string nick, std::string gift, int64_t count, double unit_price, double now) {
  CaptureEvent e = make_capture_event(event_kind::gift, std::move(nick), "", now);
  e.gift = std::move(gift);
  e.count = std::max<int64_t>(count, 1);
  e.unit_yuan = round_mills(unit_price);
  return e;
}

Result<std::optional<CaptureEvent>> bili_command_to_events(const Json& command, double now) {
  std::string name = text_of(json_field_by_rule(command, command_member));
  name = name.substr(0, name.find(':'));
  if (name.empty()) return std::nullopt;
  Json data = json_field_by_rule(command, data_member);

  if (rule_string_equals(name, chat_command)) return chat_event(command, now);
  if (rule_string_equals(name, pb_gift_command)) return pb_gift_event(data, now);
  if (rule_string_equals(name, json_gift_command)) return json_gift_event(data, now);
  if (rule_list_contains(name, entry_commands)) return entry_event(data, now);
  if (rule_string_equals(name, super_chat_command)) return super_chat_event(data, now);
  if (rule_string_equals(name, guard_command)) return guard_event(data, now);
  if (!rule_list_contains(name, guard_notice_commands)) {
    if (rule_string_equals(name, like_command)) return make_capture_event(event_kind::like, "", "", now);
    if (rule_string_equals(name, live_end_command))
      return make_capture_event(event_kind::live_status, "", "主播已下播（B站直播间已结束）", now);
    if (rule_string_equals(name, live_start_command))
      return make_capture_event(event_kind::live_status, "", "主播已开播", now);
    return std::nullopt;
  }
  std::string nick = text_of(json_field_by_rule(data, notice_nick_member));
  if (nick.empty()) return std::nullopt;
  return make_capture_event(event_kind::social, nick,
                            "开通了" + text_or(json_field_by_rule(data, notice_guard_member), "舰长"), now);
}

Status parse_bili_packets(ByteView bytes, double now, std::vector<CaptureEvent>& events, int depth) {
  if (depth >= max_depth) return fail("帧嵌套过深");
  int64_t header_rule = rule_int(min_header_length);
  size_t min_header = header_rule >= 13 ? size_t(header_rule) : 12;
  int64_t op_rule = rule_int(command_operation);
  int64_t brotli = rule_int(version_brotli), zlib = rule_int(version_zlib), plain = rule_int(version_plain);
  size_t n = bytes.size();
  size_t off = 0;
  while (off < n) {
    if (n - off < min_header) return fail("帧尾部残缺 off=" + std::to_string(off) + " n=" + std::to_string(n));
    uint32_t plen = be32(bytes, off);
    uint16_t hlen = be16(bytes, off + 4);
    uint16_t ver = be16(bytes, off + 6);
    uint32_t op = be32(bytes, off + 8);
    // Checked before the operation, so a broken packet of any kind fails the frame.
    if (plen < hlen || plen < min_header || hlen < min_header || plen > n - off)
      return fail("帧头非法 plen=" + std::to_string(plen) + " hlen=" + std::to_string(hlen) +
                  " off=" + std::to_string(off) + " n=" + std::to_string(n));
    if (int64_t(op) == op_rule) {
      ByteView body = bytes.subspan(off + hlen, plen - hlen);
      if (int64_t(ver) == brotli || int64_t(ver) == zlib) {
        Result<Bytes> inner = int64_t(ver) == brotli ? brotli_decompress_capped(body) : zlib_decompress_capped(body);
        if (!inner) return fail(inner.error());
        if (Status s = parse_bili_packets(*inner, now, events, depth + 1); !s) return s;
      } else if (int64_t(ver) == plain) {
        Result<Json> command = parse_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        if (!command) return fail("消息解不开：" + command.error());
        Result<std::optional<CaptureEvent>> e = bili_command_to_events(*command, now);
        if (!e) return fail(e.error());
        if (*e) events.push_back(std::move(**e));
      } else {
        return fail("帧协议版本未知 ver=" + std::to_string(ver));
      }
    }
    off += plen;
  }
  return {};
}

Result<std::vector<CaptureEvent>> BiliPlatform::decode(ByteView frame, double now, const SeenFn&) {
  if (!rules_loaded()) return fail("还没有平台规则");
  std::vector<CaptureEvent> events;
  if (Status s = parse_bili_packets(frame, now, events, 0); !s) return fail(s.error());
  // Fan medals of other rooms say nothing about this room's fans; before the room is known, none count.
  for (CaptureEvent& e : events) {
    if (!(e.medal_room && !room_id_.empty() && *e.medal_room == room_id_)) {
      e.fans_level.reset();
      e.fans_club.reset();
    }
    e.medal_room.reset();
  }
  return events;
}

}  // namespace qw::danmu
