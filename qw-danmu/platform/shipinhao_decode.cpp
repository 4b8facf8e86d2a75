// Shipinhao's decoder and the system-message filter. The live data comes as JSON response bodies: two
// message lists, a live-ended flag and the room's like total, which the platform remembers between bodies.
// Member names, type codes and the divisor come from the rules; the filter's names and phrases are fixed.
#include <array>
#include <string>

#include "qw-core/base64.h"
#include "qw-core/json.h"
#include "qw-core/num.h"
#include "qw-core/text.h"
#include "qw-danmu/platform/decode_support.h"
#include "qw-danmu/platform/shipinhao.h"

namespace qw::danmu {

namespace {

constexpr RuleKey body_data = 0x0b343903c41cd6c0;
constexpr RuleKey data_inner = 0xd283e36eda09f732;
constexpr RuleKey skip_members = 0x969b0ce6a3933220;
constexpr RuleKey first_list = 0x923baccd515ea14e;
constexpr RuleKey second_list = 0xc2dbcfeba87ac8e0;
constexpr RuleKey message_id = 0xeb52e5fcd8346549;
constexpr RuleKey message_nick = 0xbbb2eed320b32087;
constexpr RuleKey first_content = 0x4c542b9116c1329d;
constexpr RuleKey first_type = 0x05d91480108bb190;
constexpr RuleKey type_comment = 0x484bcea736e673a5;
constexpr RuleKey type_entry = 0x516f036bf4ee281b;
constexpr RuleKey sender_wrapper = 0xcf1546154bb969e8;
constexpr RuleKey wrapper_sender = 0x27e98191019fed64;
constexpr RuleKey second_type_names = 0x31bf89da9b2875f7;
constexpr RuleKey type_gift = 0xb01d5fcb57106ea5;
constexpr RuleKey type_gift_combo = 0x594cdc5de7954973;
constexpr RuleKey type_like = 0x80d15aa19fd59f18;
constexpr RuleKey gift_payload = 0x47ca5944b7282266;
constexpr RuleKey payload_info = 0xff6e6acf44261b5b;
constexpr RuleKey gift_id = 0x0598ec7ea2c927d6;
constexpr RuleKey info_name = 0x4fe2c998b1c1d4a2;
constexpr RuleKey payload_name = 0xc581124a97e393c0;
constexpr RuleKey payload_count = 0xaa682995bbc247d0;
constexpr RuleKey payload_combo = 0x6266fc95923537b5;
constexpr RuleKey info_unit_price = 0xd469b5e52ab2752e;
constexpr RuleKey payload_total_price = 0x0d2727b5d9476a85;
constexpr RuleKey price_divisor = 0xa7635035ff9fc06a;
constexpr RuleKey inner_ended = 0x0dcaab71c97c5558;
constexpr RuleKey inner_like_total = 0xf0fc94c225a42c4b;
constexpr RuleKey inner_statistics = 0xa1d245a9744f0564;
constexpr RuleKey statistics_like_total = 0xd70c5aa6ace46532;

constexpr std::array<std::string_view, 4> system_names = {"超级助手", "系统消息", "直播助手", "官方助手"};
constexpr std::array<std::string_view, 38> notice_phrases = {
    "欢迎来到直播间", "未成年人",     "违法违规",   "低俗色情",   "色情低俗",     "抽烟酗酒",   "吸烟酗酒",
    "理性消费",       "私下交易",     "谨防网络诈骗", "人身财产",   "人身伤害",     "人身损失",   "避免财产",
    "财产及人身",     "诱导消费",     "诱导欺诈",   "请及时投诉", "谨慎辨别",     "成为在线观众", "谨防网络诈",
    "谨防网路诈",     "请谨慎判断",   "禁止主播",   "连麦时禁止", "低俗血暴",     "理性打赏",   "谨防上当",
    "永久封停",       "互动玩法",     "第三方开发者", "玩法程序",   "权利义务均由", "如您参与玩法", "玩法内展示",
    "礼物PK",         "为主播助力",   "开启了禁言"};

// The gift payload as an object: an object as it is; a text as Base64 of JSON, else as JSON itself;
// anything else (or a result that is not an object) empty.
Json read_payload(const Json& v) {
  if (v.is_object()) return v;
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return Json::object();
  const std::string& text = v.get_ref<const std::string&>();
  Result<Json> parsed = fail("");
  if (std::optional<std::string> raw = base64_decode(text)) parsed = parse_json(*raw);
  if (!parsed) parsed = parse_json(text);
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

// A like total: a text trimmed and read as a signed decimal, a number as an integer; nothing otherwise.
std::optional<int64_t> read_like_total(const Json& v) {
  if (v.is_string()) return parse_signed_decimal(trim_ws(v.get_ref<const std::string&>()));
  if (v.is_number()) return json_value_to_i64(v);
  return std::nullopt;
}

std::string trimmed_text(const Json& v) { return std::string(trim_ws(json_value_to_string(v))); }

CaptureEvent gift_event(const Json& item, bool with_combo, std::string nick, double now) {
  Json payload = read_payload(json_field_by_rule(item, gift_payload));
  Json info = json_field_by_rule(payload, payload_info);
  std::string name = trimmed_text(json_field_by_rule(info, info_name));
  if (name.empty()) name = trimmed_text(json_field_by_rule(payload, payload_name));
  if (name.empty()) {
    Json id = json_field_by_rule(payload, gift_id);
    if (!json_truthy(id)) id = json_field_by_rule(info, gift_id);
    std::string id_text = json_value_to_string(id);
    name = id_text.empty() ? "礼物" : "礼物#" + id_text;
  }
  CaptureEvent e = make_capture_event(event_kind::gift, std::move(nick), "", now);
  e.gift = std::move(name);
  int64_t count = json_value_to_i64(json_field_by_rule(payload, payload_count));
  e.count = count == 0 ? 1 : count;
  if (with_combo)
    if (int64_t total = json_value_to_i64(json_field_by_rule(payload, payload_combo)); total != 0) e.combo_total = total;
  double divisor = double(rule_divisor(price_divisor));
  Json unit = json_field_by_rule(info, info_unit_price);
  Json total_price = json_field_by_rule(payload, payload_total_price);
  if (unit.is_number()) e.unit_yuan = round_mills(unit.get<double>() / divisor);
  else if (total_price.is_number()) e.unit_yuan = round_mills(total_price.get<double>() / divisor / double(e.count));
  return e;
}

}  // namespace

bool is_system_message(std::string_view nick, std::string_view text) {
  std::string_view n = trim_ws(nick);
  // Brackets of either width, any number and mix, at both ends; no second trim after them.
  auto strip = [&n](bool front) {
    for (std::string_view b : {"[", "]", "【", "】"}) {
      if (front ? n.starts_with(b) : n.ends_with(b)) {
        n = front ? n.substr(b.size()) : n.substr(0, n.size() - b.size());
        return true;
      }
    }
    return false;
  };
  while (strip(true)) {}
  while (strip(false)) {}
  for (std::string_view name : system_names)
    if (n == name) return true;
  if (n.ends_with("助手") && code_point_count(n) < 7) return true;
  for (std::string_view phrase : notice_phrases)
    if (text.find(phrase) != std::string_view::npos) return true;
  return false;
}

CaptureEvent mark_system_message(CaptureEvent e) {
  if ((e.kind == event_kind::chat || e.kind == event_kind::social) && is_system_message(e.nick, e.text)) e.bot = true;
  return e;
}

bool json_rule_flag(const Json& obj) {
  std::vector<std::string> names = rule_string_list(second_list);
  if (names.empty()) return false;
  const Json* m = member(obj, names.front());
  return m && json_truthy(*m);
}

Result<std::vector<CaptureEvent>> ShipinhaoPlatform::decode(ByteView frame, double now, const SeenFn& seen) {
  if (!rules_loaded()) return fail("还没有平台规则");
  Result<Json> body = parse_json(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  if (!body) return fail("响应不是 JSON：" + body.error());
  if (!body->is_object()) return fail("响应不是 JSON 对象");
  Json data = json_field_by_rule(*body, body_data);
  if (!data.is_object()) return std::vector<CaptureEvent>{};
  Json inner = data;
  if (Json text = json_field_by_rule(data, data_inner); text.is_string()) {
    Result<Json> parsed = parse_json(text.get_ref<const std::string&>());
    if (!parsed) return fail("正文不是 JSON：" + parsed.error());
    if (parsed->is_object()) inner = std::move(*parsed);
  }
  for (const std::string& name : rule_string_list(skip_members))
    if (const Json* m = member(inner, name); m && json_truthy(*m)) return std::vector<CaptureEvent>{};

  std::vector<CaptureEvent> events;
  auto id_of = [](const Json& item) {
    return json_message_id(json_value_to_string(json_first_truthy_field(item, message_id)));
  };

  if (Json list = json_first_truthy_field(inner, first_list); list.is_array())
    for (const Json& item : list) {
      if (!item.is_object()) continue;
      const uint64_t id = id_of(item);
      if (seen(id)) continue;
      const MessageOrigin origin(events, "shipinhao", id);
      Json type = json_field_by_rule(item, first_type);
      if (!type.is_number_integer()) continue;
      int64_t t = json_value_to_i64(type);
      std::string nick = json_value_to_string(json_field_by_rule(item, message_nick));
      std::string content = json_value_to_string(json_field_by_rule(item, first_content));
      if (rule_int_equals(t, type_comment) && !content.empty())
        events.push_back(mark_system_message(make_capture_event(event_kind::chat, nick, content, now)));
      else if (rule_int_equals(t, type_entry))
        events.push_back(make_capture_event(event_kind::member, nick, "来了", now));
    }

  if (Json list = json_first_truthy_field(inner, second_list); list.is_array())
    for (const Json& item : list) {
      if (!item.is_object()) continue;
      const uint64_t id = id_of(item);
      if (seen(id)) continue;
      const MessageOrigin origin(events, "shipinhao", id);
      Json sender_nick = json_field_by_rule(
          json_field_by_rule(json_first_truthy_field(item, sender_wrapper), wrapper_sender), message_nick);
      std::string nick = json_value_to_string(json_truthy(sender_nick) ? sender_nick
                                                                       : json_field_by_rule(item, message_nick));
      const Json* type = nullptr;
      for (const std::string& name : rule_string_list(second_type_names))
        if ((type = member(item, name))) break;
      if (!type || !type->is_number_integer()) continue;
      int64_t t = json_value_to_i64(*type);
      if (rule_int_equals(t, type_gift) || rule_int_equals(t, type_gift_combo)) {
        events.push_back(gift_event(item, rule_int_equals(t, type_gift_combo), std::move(nick), now));
      } else if (rule_int_equals(t, type_like)) {
        events.push_back(make_capture_event(event_kind::like, "", "", now));
      }
    }

  // The state is worked out here and kept only now that nothing can fail.
  bool ended = json_truthy(json_field_by_rule(inner, inner_ended));
  if (live_ended_ != ended) {
    if (ended) events.push_back(make_capture_event(event_kind::live_status, "", "主播已下播（视频号直播已结束）", now));
    else if (live_ended_ == true) events.push_back(make_capture_event(event_kind::live_status, "", "", now));
    live_ended_ = ended;
  }
  Json likes = json_field_by_rule(inner, inner_like_total);
  if (likes.is_null()) likes = json_field_by_rule(json_field_by_rule(inner, inner_statistics), statistics_like_total);
  if (std::optional<int64_t> total = read_like_total(likes)) {
    if (like_total_ && *like_total_ < *total) {
      CaptureEvent e = make_capture_event(event_kind::like, "", "", now);
      e.value = sat_sub(*total, *like_total_);
      events.push_back(std::move(e));
    }
    like_total_ = total;
  }
  return events;
}

}  // namespace qw::danmu
