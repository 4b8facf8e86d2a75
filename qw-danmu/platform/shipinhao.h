// Shipinhao: rooms recognised by the rules' marker; the page is always the rules' address (the streamer's
// own console), and its live data comes as HTTP responses. Keeps the room's last like total and whether
// the live has ended, so that changes between responses become events.
#pragma once

#include <cstdint>
#include <optional>

#include "qw-core/json.h"
#include "qw-danmu/platform.h"

namespace qw::danmu {

// A platform notice, an assistant account or a warning in the comment stream: the nick (trimmed, brackets
// stripped) is a system name or a short name ending in 助手, or the text holds a notice phrase.
bool is_system_message(std::string_view nick, std::string_view text);
// The event with `bot` set when it is a chat or social event that is_system_message takes for one.
CaptureEvent mark_system_message(CaptureEvent e);
// Whether the object's member named first in the second-list rule is truthy.
bool json_rule_flag(const Json& obj);

class ShipinhaoPlatform final : public Platform {
 public:
  std::string_view platform_id() const override { return "shipinhao"; }
  std::string_view display_name() const override { return "视频号"; }
  bool accepts_input(std::string_view input) const override;
  std::string page_url(std::string_view input) const override;
  bool wants_socket(std::string_view /*url*/) const override { return true; }
  bool wants_response(std::string_view url) const override;
  // A response body: comments and entries, gifts and likes, a notice when the live-ended flag changes and a
  // like event when the like total grew. Failures and skipped bodies leave the remembered state as it was.
  Result<std::vector<CaptureEvent>> decode(ByteView frame, double now, const SeenFn& seen) override;
  std::string login_cookie_domain() const override;
  std::vector<std::string> login_cookie_names() const override;
  bool needs_login() const override { return true; }
  std::string_view limitation_note() const override { return "收不到任何东西，视频号必须主播本人扫码"; }
  bool retries_forever() const override { return true; }

 private:
  std::optional<int64_t> like_total_;
  std::optional<bool> live_ended_;  // unknown until a response tells
};

}  // namespace qw::danmu
