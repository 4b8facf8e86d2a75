// Bili: rooms recognised by the rules' address list; the room page is built from the rules' template and
// markers. Keeps the room id of the page it captures, so the decoder keeps only this room's fan medals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qw-core/json.h"
#include "qw-danmu/inflate.h"
#include "qw-danmu/platform.h"

namespace qw::danmu {

// Walks a run of packets at `depth` (compressed bodies one deeper, refused from depth 5 on) and appends the
// events of their commands; the first error fails the whole walk.
Status parse_bili_packets(ByteView bytes, double now, std::vector<CaptureEvent>& events, int depth);
// The event of one JSON command, none, or the reason it cannot be read.
Result<std::optional<CaptureEvent>> bili_command_to_events(const Json& command, double now);
// A gift event: count at least 1, the unit price rounded to three decimals.
CaptureEvent make_gift_event(std::string nick, std::string gift, int64_t count, double unit_price, double now);
// 0 for a non-empty coin type other than the paid one; otherwise the price over the divisor.
double bili_gift_unit_price(double price, std::string_view coin_type);
// The array element at the index of the integer rule; null when out of range or not an array.
Json json_item_by_rule(const Json& v, RuleKey key);
// Integers as they are (unsigned past the range saturate), floats truncated and saturated, texts read as
// signed decimals without trimming, everything else (booleans too) 0.
int64_t bili_json_int(const Json& v);
// Standard padded Base64; "base64：{}" when it is not.
Result<Bytes> decode_base64_field(std::string_view text);

class BiliPlatform final : public Platform {
 public:
  std::string_view platform_id() const override { return "bili"; }
  std::string_view display_name() const override { return "B站"; }
  bool accepts_input(std::string_view input) const override;
  std::string page_url(std::string_view input) const override;
  bool wants_socket(std::string_view url) const override;
  // Remembers the room id: the last non-empty piece of the address path when it is all digits, else "".
  void on_start(std::string_view page_url) override;
  // A run of packets; fan medals are kept only when they belong to the room id. `seen` is not used: the
  // commands carry no message id.
  Result<std::vector<CaptureEvent>> decode(ByteView frame, double now, const SeenFn& seen) override;
  std::string login_cookie_domain() const override;
  std::vector<std::string> login_cookie_names() const override;
  std::string_view limitation_note() const override { return "昵称会打码、看不到进场"; }

  const std::string& room_id() const { return room_id_; }

 private:
  std::string room_id_;
};

}  // namespace qw::danmu
