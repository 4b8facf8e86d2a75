// Xiaohongshu's decoder: text frames holding a JSON object with a message list; each item is Base64 of a
// JSON message whose custom data (JSON again, often as a text) says what happened. Gifts come in two forms;
// the ring of first-form gift ids keeps a gift told again in the second form from counting twice. Member
// and type names come from the rules.
#include <algorithm>
#include <string>

#include "qw-core/base64.h"
#include "qw-core/json.h"
#include "qw-core/num.h"
#include "qw-core/text.h"
#include "qw-danmu/platform/decode_support.h"
#include "qw-danmu/platform/shipinhao.h"
#include "qw-danmu/platform/xiaohongshu.h"

namespace qw::danmu {

namespace {

constexpr RuleKey frame_type = 0xe0fe78190748caf3;
constexpr RuleKey push_type = 0xfac44f3e94758c69;
constexpr RuleKey list_level1 = 0xe0fe8e190748f055;
constexpr RuleKey list_level2 = 0xe0fe88190748e623;
constexpr RuleKey list_level3 = 0xd9d6f89589956611;
constexpr RuleKey item_base64 = 0x7ffe6b09952e6b4a;
constexpr RuleKey message_id = 0x42c5eaf0271f8cdf;
constexpr RuleKey message_custom = 0xec5629927b77edbe;
constexpr RuleKey custom_user = 0x1d90de2090cc167e;
constexpr RuleKey user_nick = 0xa4a815a684baba5e;
constexpr RuleKey custom_type = 0x84c356caffd6a65d;
constexpr RuleKey type_chat = 0xafda58bedd05571b;
constexpr RuleKey custom_text = 0x411a2d53120f30f0;
constexpr RuleKey type_gift_first = 0xd0d448469765907b;
constexpr RuleKey type_gift_second = 0xe486a149e7a82e39;
constexpr RuleKey type_entry = 0xccd34b34ea7a04fc;
constexpr RuleKey type_follow = 0x6fac2fa936c04419;
constexpr RuleKey custom_follow_flag = 0x06dad6801222905b;
constexpr RuleKey type_share = 0x86bf112621262cf7;
constexpr RuleKey types_like = 0x52ad6c05515dd70f;
constexpr RuleKey custom_gift = 0x179745c001d448f0;
constexpr RuleKey gift_name = 0xb998b0a748cd97a7;
constexpr RuleKey gift_price = 0x5c478503ec92f03e;
constexpr RuleKey price_divisor = 0xa108ee4f7a5cffdb;
constexpr RuleKey custom_gift_record = 0xc03051bbbcb916f8;
constexpr RuleKey record_id = 0xa055d1645e2ad2b9;
constexpr RuleKey record_id_second = 0x21511ebbf442995a;
constexpr RuleKey record_count = 0x674cfc0361203453;
constexpr RuleKey record_total = 0x84fa7dc77fc0d659;
constexpr RuleKey custom_sender = 0xb4c4a869cfb13f65;
constexpr RuleKey sender_nick = 0x8b1658acf20a5b09;

std::string text_at(const Json& v, RuleKey key) { return json_value_to_string(json_field_by_rule(v, key)); }

// Where the text stops being UTF-8, for the error.
size_t first_invalid_utf8(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size() && decode_utf8(s, pos)) {}
  return pos;
}

// A follow flag of false or the integer 0 means no follow; anything else (absent too) is one.
bool follows(const Json& flag) {
  if (flag.is_boolean()) return flag.get<bool>();
  if (flag.is_number_integer()) return json_value_to_i64(flag) != 0;
  return true;
}

}  // namespace

Result<std::optional<CaptureEvent>> xiaohongshu_message_to_event(std::deque<std::string>& ring, const Json& custom,
                                                                 bool first_form, double now) {
  Json gift = json_field_by_rule(custom, custom_gift);
  std::string name = text_at(gift, gift_name);
  if (name.empty()) return fail("礼物消息解出来没有礼物名，字段可能已变");
  Json record = json_field_by_rule(custom, custom_gift_record);
  std::string id = text_at(record, record_id);
  if (id.empty()) id = text_at(record, record_id_second);
  int64_t count = json_value_to_i64(json_field_by_rule(record, record_count));
  int64_t total = json_value_to_i64(json_field_by_rule(record, record_total));

  CaptureEvent e = make_capture_event(event_kind::gift, text_at(json_field_by_rule(custom, custom_sender), sender_nick),
                                      "", now);
  e.gift = std::move(name);
  if (first_form) {
    if (!id.empty()) {
      ring.push_back(id);
      if (ring.size() > XiaohongshuPlatform::gift_ring_size) ring.pop_front();
    }
    e.count = count == 0 ? 1 : count;
    if (total != 0) e.combo_total = total;
  } else {
    if (!id.empty() && std::find(ring.begin(), ring.end(), id) != ring.end()) return std::nullopt;
    e.count = count != 0 ? count : total != 0 ? total : 1;
    e.combo_total = e.count;
  }
  if (Json price = json_field_by_rule(gift, gift_price); price.is_number())
    e.unit_yuan = round_cents(price.get<double>() / double(rule_divisor(price_divisor)));
  return e;
}

Result<std::vector<CaptureEvent>> XiaohongshuPlatform::decode(ByteView frame, double now, const SeenFn& seen) {
  if (!rules_loaded()) return fail("还没有平台规则");
  std::string_view text(reinterpret_cast<const char*>(frame.data()), frame.size());
  if (!is_valid_utf8(text)) return fail("帧不是 UTF-8：第 " + std::to_string(first_invalid_utf8(text)) + " 字节起不是 UTF-8");
  Result<Json> doc = parse_json(text);
  if (!doc) return fail("帧不是 JSON：" + doc.error());
  if (!doc->is_object()) return fail("帧不是 JSON 对象");

  std::vector<CaptureEvent> events;
  Json type = json_field_by_rule(*doc, frame_type);
  if (!type.is_number_integer() || !rule_int_equals(json_value_to_i64(type), push_type)) return events;
  Json list = json_field_by_rule(json_field_by_rule(json_field_by_rule(*doc, list_level1), list_level2), list_level3);
  if (!list.is_array()) {
    bool empty = list.is_null() || (list.is_boolean() && !list.get<bool>()) ||
                 (list.is_string() && list.get_ref<const std::string&>().empty()) || (list.is_object() && list.empty());
    if (empty) return events;
    return fail("推送帧结构不对：消息列表不是列表");
  }

  for (const Json& item : list) {
    Json b64 = json_field_by_rule(item, item_base64);
    if (!b64.is_string() || b64.get_ref<const std::string&>().empty()) continue;
    std::optional<std::string> raw = base64_decode(b64.get_ref<const std::string&>());
    if (!raw) return fail("消息 base64：不是标准的 Base64 文本");
    Result<Json> msg = parse_json(*raw);
    if (!msg) return fail("消息不是 JSON：" + msg.error());
    const uint64_t id = json_message_id(text_at(*msg, message_id));
    if (seen(id)) continue;
    const MessageOrigin origin(events, "xiaohongshu", id);

    Json custom = json_field_by_rule(*msg, message_custom);
    if (custom.is_string() && !custom.get_ref<const std::string&>().empty()) {
      Result<Json> parsed = parse_json(custom.get_ref<const std::string&>());
      if (!parsed) return fail("自定义数据不是 JSON：" + parsed.error());
      custom = std::move(*parsed);
    }
    if (!custom.is_object()) continue;

    std::string nick = text_at(json_field_by_rule(custom, custom_user), user_nick);
    std::string kind = text_at(custom, custom_type);
    if (kind.empty()) continue;
    std::optional<CaptureEvent> e;
    if (rule_string_equals(kind, type_chat)) {
      std::string chat = text_at(custom, custom_text);
      if (!chat.empty()) e = make_capture_event(event_kind::chat, nick, std::move(chat), now);
    } else if (rule_string_equals(kind, type_gift_first) || rule_string_equals(kind, type_gift_second)) {
      auto gift = xiaohongshu_message_to_event(gift_ring_, custom, rule_string_equals(kind, type_gift_first), now);
      if (!gift) return fail(gift.error());
      e = std::move(*gift);
    } else if (rule_string_equals(kind, type_entry)) {
      e = make_capture_event(event_kind::member, nick, "来了", now);
    } else if (rule_string_equals(kind, type_follow)) {
      if (follows(json_field_by_rule(custom, custom_follow_flag)))
        e = make_capture_event(event_kind::social, nick, "关注了主播", now);
    } else if (rule_string_equals(kind, type_share)) {
      e = make_capture_event(event_kind::social, nick, "分享了直播间", now);
    } else if (rule_list_contains(kind, types_like)) {
      e = make_capture_event(event_kind::like, "", "", now);
    }
    if (e) events.push_back(mark_system_message(std::move(*e)));
  }
  return events;
}

}  // namespace qw::danmu
