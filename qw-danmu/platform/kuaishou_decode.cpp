// Kuaishou's decoder and its gift-list reader. Frames carry a payload type, a compression type and a
// payload; a feed payload holds lists of comments, gifts, shares and likes. Messages have no numeric id, so
// comments and gifts are de-duplicated by a hash of a key text.
#include <string>

#include "qw-core/json.h"
#include "qw-core/num.h"
#include "qw-danmu/inflate.h"
#include "qw-danmu/platform/decode_support.h"
#include "qw-danmu/platform/kuaishou.h"
#include "qw-danmu/proto.h"

namespace qw::danmu {

namespace {

constexpr RuleKey frame_payload_type = 0xcdb92c3d35fa3097;
constexpr RuleKey type_paused = 0xc751063a62cae9f5;
constexpr RuleKey type_back = 0xe5e915aaf519d172;
constexpr RuleKey type_feed = 0x17ed4831e3d4601d;
constexpr RuleKey frame_payload = 0x20ce3e9139ab669f;
constexpr RuleKey frame_compression = 0xe0d494bfd81c8d6c;
constexpr RuleKey compression_gzip = 0x91ab6b73244ef383;
constexpr RuleKey compression_encrypted = 0xc320d64de839870e;
constexpr RuleKey feed_comments = 0x94fda78408615a91;
constexpr RuleKey comment_content = 0x4ac7e983e767049f;
constexpr RuleKey comment_id = 0x676d3aa9c2ddf963;
constexpr RuleKey comment_time = 0xb3a9385c9a294478;
constexpr RuleKey feed_gifts = 0x67efa8612b3c7db1;
constexpr RuleKey gift_merge_key = 0x77355a87083db66f;
constexpr RuleKey gift_second_key = 0x07e2d51ca535f24a;
constexpr RuleKey gift_id = 0x9786d672e1d54cb2;
constexpr RuleKey gift_batch = 0xa119fe695b7c3b5c;
constexpr RuleKey gift_count = 0x000a5311668fc3ce;
constexpr RuleKey price_divisor = 0x767b5534e6c29c95;
constexpr RuleKey feed_shares = 0xadd28deef9561526;
constexpr RuleKey feed_likes = 0x3889833773ec630c;
constexpr RuleKey message_user = 0xdfaceb566b049671;
constexpr RuleKey user_id = 0xc053ac23e850522d;
constexpr RuleKey user_name = 0x194ba4f69b9b8c63;
// Gift-list responses (JSON member names).
constexpr RuleKey list_outer = 0xd6c595c2bcb4fced;
constexpr RuleKey list_array = 0x3b72a4c775f6923c;
constexpr RuleKey entry_id = 0xba77882bfece2e58;
constexpr RuleKey entry_name = 0xc1880d8e42eb108e;
constexpr RuleKey entry_price = 0x0e985ab340d733f2;

uint32_t field(RuleKey key) { return rule_field_number(key); }

// The id of a key text: top bit cleared, lowest bit set, so never 0.
uint64_t key_id(std::string_view key) { return (fnv1a64(key) & 0x7FFFFFFFFFFFFFFFULL) | 1; }

struct User {
  std::string id, name;
};

User read_user(const ProtoFields& msg) {
  std::optional<ProtoFields> u = proto_submessage(msg, field(message_user));
  if (!u) return {};
  return {proto_string_field(*u, field(user_id)), proto_string_field(*u, field(user_name))};
}

}  // namespace

Result<std::vector<CaptureEvent>> KuaishouPlatform::decode(ByteView frame, double now, const SeenFn& seen) {
  if (!rules_loaded()) return fail("还没有平台规则");
  Result<ProtoFields> f = parse_proto_fields(frame);
  if (!f) return fail("帧解不开：" + f.error());

  int64_t type = int64_t(last_proto_number(*f, field(frame_payload_type)).value_or(0));
  if (rule_int_equals(type, type_paused))
    return std::vector{make_capture_event(event_kind::live_status, "", "主播暂时离开（快手暂停提示）", now)};
  if (rule_int_equals(type, type_back)) return std::vector{make_capture_event(event_kind::live_status, "", "主播回来了", now)};
  if (!rule_int_equals(type, type_feed)) return std::vector<CaptureEvent>{};

  std::span<const uint8_t> payload;
  if (auto all = collect_proto_bytes(*f, field(frame_payload)); !all.empty()) payload = all.back();
  int64_t compression = int64_t(last_proto_number(*f, field(frame_compression)).value_or(0));
  Bytes inflated;
  if (rule_int_equals(compression, compression_gzip)) {
    Result<Bytes> out = gunzip_truncated(payload);
    if (!out) return fail(out.error());
    inflated = std::move(*out);
    payload = inflated;
  } else if (rule_int_equals(compression, compression_encrypted)) {
    return fail("载荷是加密的，不认");
  }
  Result<ProtoFields> feed = parse_proto_fields(payload);
  if (!feed) return fail("推送解不开：" + feed.error());

  // Every message is parsed before any id is remembered: a frame that fails delivers nothing, so none of
  // its ids may keep the same message out when it comes again.
  std::vector<ProtoFields> lists[4];
  const RuleKey list_keys[4] = {feed_comments, feed_gifts, feed_shares, feed_likes};
  for (int i = 0; i < 4; ++i)
    for (std::span<const uint8_t> raw : collect_proto_bytes(*feed, field(list_keys[i]))) {
      Result<ProtoFields> m = parse_proto_fields(raw);
      if (!m) return fail(m.error());
      lists[i].push_back(std::move(*m));
    }

  std::vector<CaptureEvent> events;
  for (const ProtoFields& cm : lists[0]) {
    const ProtoFields* c = &cm;
    User user = read_user(*c);
    std::string content = proto_string_field(*c, field(comment_content));
    std::string id = proto_string_field(*c, field(comment_id));
    std::string key = !id.empty() ? "c:" + id
                                  : "c:" + user.id + ":" + content + ":" +
                                        std::to_string(last_proto_number(*c, field(comment_time)).value_or(0));
    // Asked also for an empty comment, so that its id is remembered.
    const uint64_t comment = key_id(key);
    if (seen(comment) || content.empty()) continue;
    const MessageOrigin origin(events, "kuaishou", comment);
    events.push_back(make_capture_event(event_kind::chat, user.name, std::move(content), now));
  }

  for (const ProtoFields& gm : lists[1]) {
    const ProtoFields* g = &gm;
    std::string key = proto_string_field(*g, field(gift_merge_key));
    if (key.empty()) key = proto_string_field(*g, field(gift_second_key));
    uint64_t batch = last_proto_number(*g, field(gift_batch)).value_or(0);
    // Without any key text every gift of a batch size would share one id and all but the first would be
    // dropped with their money, so such gifts are not de-duplicated.
    uint64_t id = key.empty() ? 0 : key_id("g:" + key + ":" + std::to_string(batch));
    if (seen(id)) continue;
    const MessageOrigin origin(events, "kuaishou", id);

    User user = read_user(*g);
    CaptureEvent e = make_capture_event(event_kind::gift, user.name, "", now);
    int64_t count = int64_t(last_proto_number(*g, field(gift_count)).value_or(0));
    e.count = count >= 2 ? count : 1;
    int64_t gid = int64_t(last_proto_number(*g, field(gift_id)).value_or(0));
    const KuaishouGift* entry = nullptr;
    if (auto it = gifts_.find(gid); it != gifts_.end()) entry = &it->second;
    e.gift = entry && !entry->name.empty() ? entry->name : "礼物#" + std::to_string(gid);
    if (int64_t(batch) > 1) e.combo_total = sat_mul(e.count, int64_t(batch));
    if (entry && entry->price) e.unit_yuan = round_cents(*entry->price / double(rule_divisor(price_divisor)));
    events.push_back(std::move(e));
  }

  for (const ProtoFields& share : lists[2])
    events.push_back(make_capture_event(event_kind::social, read_user(share).name, "分享了直播间", now));
  for (size_t i = 0; i < lists[3].size(); ++i) events.push_back(make_capture_event(event_kind::like, "", "", now));
  return events;
}

void KuaishouPlatform::on_special_response(std::string_view, ByteView body) {
  Result<Json> doc = parse_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!doc) return;
  Json list = json_field_by_rule(json_field_by_rule(*doc, list_outer), list_array);
  if (!list.is_array()) return;
  for (const Json& item : list) {
    Json id = json_field_by_rule(item, entry_id);
    // Integers only: 5.0 is skipped, and so is an unsigned id past the signed range.
    if (!id.is_number_integer()) continue;
    if (id.is_number_unsigned() && id.get<uint64_t>() > uint64_t(INT64_MAX)) continue;
    KuaishouGift& gift = gifts_[id.get<int64_t>()];
    Json name = json_field_by_rule(item, entry_name);
    if (name.is_string() && !name.get_ref<const std::string&>().empty()) gift.name = name.get<std::string>();
    Json price = json_field_by_rule(item, entry_price);
    if (price.is_number()) gift.price = price.get<double>();
  }
}

}  // namespace qw::danmu
