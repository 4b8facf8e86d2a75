// Douyin's decoder: a push frame (or a bare payload) whose payload, often gzipped, holds a list of messages,
// each named by a method and carrying a payload of its own. Field numbers and method names come from the
// rules.
#include <algorithm>
#include <string>

#include "qw-core/num.h"
#include "qw-core/text.h"
#include "qw-danmu/inflate.h"
#include "qw-danmu/platform/decode_support.h"
#include "qw-danmu/platform/douyin.h"
#include "qw-danmu/proto.h"

namespace qw::danmu {

namespace {

// Push frame.
constexpr RuleKey push_payload = 0xa0b6ef64ce6047f3;
constexpr RuleKey push_marker = 0xc03ef204eb8969d2;
constexpr RuleKey push_header = 0x74d2e8f69541d213;
constexpr RuleKey header_key = 0x261c95c84390169d;
constexpr RuleKey header_value = 0x261c98c843901bb6;
constexpr RuleKey gzip_header_key = 0x528e594acdc005ea;
constexpr RuleKey gzip_header_value = 0x5280624acdb3d7d9;
// Payload and messages.
constexpr RuleKey payload_message = 0x4ad4d96b0e2c3062;
constexpr RuleKey message_id = 0x56869d2988c3e268;
constexpr RuleKey message_method = 0x9898cacd84cf6ff8;
constexpr RuleKey message_payload = 0x3029bab9d663d31d;
constexpr RuleKey method_chat = 0x22580cd00d14adf5;
constexpr RuleKey method_gift = 0xb8035dee0cb2c135;
constexpr RuleKey method_member = 0x830d69498633a989;
constexpr RuleKey method_social = 0xb5ba6230ae273124;
constexpr RuleKey method_like = 0x847778c451db5b48;
constexpr RuleKey method_online = 0xcda32ea043d081b2;
// Method payloads.
constexpr RuleKey chat_text = 0x12fbd3d0a051bcdd;
constexpr RuleKey user_message = 0x9195e34d643c41d2;
constexpr RuleKey user_message_fallback = 0x9195e24d643c401f;
constexpr RuleKey gift_message = 0xc694addc9a32f45e;
constexpr RuleKey gift_name = 0xd216ce9437560edb;
constexpr RuleKey gift_price = 0x235c229e915891f4;
constexpr RuleKey gift_user = 0x5b8b43479412649b;
constexpr RuleKey gift_count = 0x5ebb73bc2b30a69b;
constexpr RuleKey gift_total_a = 0x79cf3a15039d2b9e;
constexpr RuleKey gift_total_b = 0xe400cf33234c7c27;
constexpr RuleKey gift_group = 0xf8c85ab2d30a1bf8;
constexpr RuleKey price_divisor = 0x51b6ca302c4920fa;
constexpr RuleKey social_action = 0x52b634050ff2c3ad;
constexpr RuleKey action_follow = 0x50a9790a9c63e9fa;
constexpr RuleKey action_share = 0x8c8b996be1edab0e;
constexpr RuleKey like_count = 0x17eba7ba2cb7075e;
constexpr RuleKey online_value = 0x1a449858e9aa2b03;
// User.
constexpr RuleKey user_nick = 0x8f7067a3686d4c7c;
constexpr RuleKey user_fans_club = 0x58662779ad1301f7;
constexpr RuleKey fans_club_data = 0xb125d2bd8f53d36e;
constexpr RuleKey fans_club_level = 0xde506ea616da5a4c;
constexpr RuleKey fans_club_name = 0xef9a3a6dde7d660d;
constexpr RuleKey user_wealth = 0x5b8409bf53693b3f;
constexpr RuleKey wealth_level = 0x66106259fa7834d6;
constexpr RuleKey wealth_name = 0xfe48cc7058d53a13;

uint32_t field(RuleKey key) { return rule_field_number(key); }

const ProtoField* last_bytes_field(const ProtoFields& fields, uint32_t number) {
  const ProtoField* last = nullptr;
  for (const ProtoField& f : fields)
    if (f.number == number && f.kind == proto_kind::bytes) last = &f;
  return last;
}

std::optional<std::string> trimmed_text(const ProtoFields& fields, uint32_t number) {
  std::string text(trim_ws(proto_string_field(fields, number)));
  if (text.empty()) return std::nullopt;
  return text;
}

// A level field read as signed: only a level above 0 counts.
std::optional<int64_t> positive_level(const ProtoFields& fields, uint32_t number) {
  std::optional<uint64_t> v = last_proto_number(fields, number);
  if (!v || int64_t(*v) <= 0) return std::nullopt;
  return int64_t(*v);
}

// Whether a header entry of the push frame announces a gzipped payload.
bool announces_gzip(const ProtoFields& frame) {
  std::string want_key = rule_string(gzip_header_key);
  std::string want_value = rule_string(gzip_header_value);
  // An absent rule would otherwise match an entry whose key or value is empty.
  if (want_key.empty() || want_value.empty()) return false;
  for (std::span<const uint8_t> entry : collect_proto_bytes(frame, field(push_header))) {
    Result<ProtoFields> e = parse_proto_fields(entry);
    if (!e) continue;
    if (proto_string_field(*e, field(header_key)) == want_key &&
        proto_string_field(*e, field(header_value)) == want_value)
      return true;
  }
  return false;
}

void set_levels(CaptureEvent& e, const DouyinUser& u) {
  e.fans_level = u.fans_level;
  e.fans_club = u.fans_club;
  e.wealth_level = u.wealth_level;
  e.wealth_name = u.wealth_name;
}

CaptureEvent gift_event(const ProtoFields& msg, double now) {
  std::optional<ProtoFields> gift = proto_submessage(msg, field(gift_message));
  std::string name = gift ? proto_string_field(*gift, field(gift_name)) : "";
  if (name.empty()) name = "礼物";
  double price = 0;
  if (gift)
    if (std::optional<uint64_t> p = last_proto_number(*gift, field(gift_price))) price = double(int64_t(*p));

  DouyinUser user;
  if (const ProtoField* u = last_bytes_field(msg, field(gift_user))) user = read_douyin_levels(u->bytes);

  CaptureEvent e = make_capture_event(event_kind::gift, user.nick, "", now);
  e.gift = std::move(name);
  // Counts and totals are sent unsigned; read as signed, a value past 2^63 is negative and counts as absent.
  int64_t count = int64_t(last_proto_number(msg, field(gift_count)).value_or(0));
  e.count = count >= 2 ? count : 1;
  int64_t total = std::max(int64_t(last_proto_number(msg, field(gift_total_a)).value_or(0)),
                           int64_t(last_proto_number(msg, field(gift_total_b)).value_or(0)));
  if (total > 0) e.combo_total = total;
  int64_t group = int64_t(last_proto_number(msg, field(gift_group)).value_or(0));
  if (group > 0) e.combo_key = std::to_string(group);
  e.unit_yuan = round_cents(price / double(rule_divisor(price_divisor)));
  set_levels(e, user);
  return e;
}

}  // namespace

DouyinUser read_douyin_levels(std::span<const uint8_t> user_bytes) {
  DouyinUser u;
  Result<ProtoFields> user = parse_proto_fields(user_bytes);
  // A user record that does not parse gives an empty nick and no levels.
  if (!user) return u;
  u.nick = proto_string_field(*user, field(user_nick));
  if (std::optional<ProtoFields> club = proto_submessage(*user, field(user_fans_club)))
    if (std::optional<ProtoFields> data = proto_submessage(*club, field(fans_club_data))) {
      u.fans_level = positive_level(*data, field(fans_club_level));
      u.fans_club = trimmed_text(*data, field(fans_club_name));
    }
  if (std::optional<ProtoFields> wealth = proto_submessage(*user, field(user_wealth))) {
    u.wealth_level = positive_level(*wealth, field(wealth_level));
    u.wealth_name = trimmed_text(*wealth, field(wealth_name));
  }
  return u;
}

DouyinUser read_douyin_user(const ProtoFields& payload) {
  // The second field is read only when the first is absent, not when it is present but broken.
  const ProtoField* u = last_bytes_field(payload, field(user_message));
  if (!u) u = last_bytes_field(payload, field(user_message_fallback));
  if (!u) return {};
  return read_douyin_levels(u->bytes);
}

Result<std::vector<CaptureEvent>> DouyinPlatform::decode(ByteView frame, double now, const SeenFn& seen) {
  if (!rules_loaded()) return fail("还没有平台规则");

  // The payload: a push frame's payload field, else the whole frame.
  Bytes inflated;
  std::span<const uint8_t> payload = frame;
  if (Result<ProtoFields> push = parse_proto_fields(frame)) {
    const ProtoField* body = last_bytes_field(*push, field(push_payload));
    std::optional<uint64_t> marker = last_proto_number(*push, field(push_marker));
    if (body && (!body->bytes.empty() || (marker && *marker > 0))) {
      payload = body->bytes;
      if (announces_gzip(*push)) {
        Result<Bytes> out = gunzip_bytes(payload);
        if (!out) return fail(out.error());
        inflated = std::move(*out);
        payload = inflated;
      }
    }
  }
  if (payload.size() > 1 && payload[0] == 0x1F && payload[1] == 0x8B) {
    Result<Bytes> out = gunzip_bytes(payload);
    if (!out) return fail(out.error());
    inflated = std::move(*out);
    payload = inflated;
  }

  Result<ProtoFields> body = parse_proto_fields(payload);
  if (!body) return fail("消息体解不开：" + body.error());

  // Every message is parsed before any id is remembered: a frame that fails delivers nothing, so none of
  // its ids may keep the same message out when it comes again (by socket or by response).
  std::vector<ProtoFields> messages;
  for (std::span<const uint8_t> raw : collect_proto_bytes(*body, field(payload_message))) {
    Result<ProtoFields> msg = parse_proto_fields(raw);
    if (!msg) return fail(msg.error());
    messages.push_back(std::move(*msg));
  }

  std::vector<CaptureEvent> events;
  for (const ProtoFields& m : messages) {
    const ProtoFields* msg = &m;
    // Asked before the method is looked at, so the id is remembered even when no event follows.
    const uint64_t id = last_proto_number(*msg, field(message_id)).value_or(0);
    if (seen(id)) continue;
    const MessageOrigin origin(events, "douyin", id);
    std::string method = proto_string_field(*msg, field(message_method));
    if (method.empty()) continue;
    const ProtoField* method_bytes = last_bytes_field(*msg, field(message_payload));
    if (!method_bytes) continue;
    Result<ProtoFields> p = parse_proto_fields(method_bytes->bytes);
    if (!p) continue;

    if (rule_string_equals(method, method_chat)) {
      std::string text = proto_string_field(*p, field(chat_text));
      if (text.empty()) continue;
      DouyinUser user = read_douyin_user(*p);
      CaptureEvent e = make_capture_event(event_kind::chat, user.nick, std::move(text), now);
      set_levels(e, user);
      events.push_back(std::move(e));
    } else if (rule_string_equals(method, method_gift)) {
      events.push_back(gift_event(*p, now));
    } else if (rule_string_equals(method, method_member)) {
      DouyinUser user = read_douyin_user(*p);
      CaptureEvent e = make_capture_event(event_kind::member, user.nick, "来了", now);
      set_levels(e, user);
      events.push_back(std::move(e));
    } else if (rule_string_equals(method, method_social)) {
      int64_t action = int64_t(last_proto_number(*p, field(social_action)).value_or(0));
      const char* text = nullptr;
      if (rule_int_equals(action, action_follow)) text = "关注了主播";
      else if (rule_int_equals(action, action_share)) text = "分享了直播间";
      if (!text) continue;
      events.push_back(make_capture_event(event_kind::social, read_douyin_user(*p).nick, text, now));
    } else if (rule_string_equals(method, method_like)) {
      std::optional<uint64_t> n = last_proto_number(*p, field(like_count));
      if (n && *n > 0) events.push_back(make_capture_event(event_kind::like, "", "", now));
    } else if (rule_string_equals(method, method_online)) {
      CaptureEvent e = make_capture_event(event_kind::online, "", "", now);
      e.value = int64_t(last_proto_number(*p, field(online_value)).value_or(0));
      events.push_back(std::move(e));
    }
  }
  return events;
}

}  // namespace qw::danmu
