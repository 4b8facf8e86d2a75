// Xiaohongshu: rooms recognised by the rules' address list; the page is the input without its query unless
// the rules say the query matters. Its frames are text. Keeps the ids of the last gift messages, so that a
// gift told twice in two forms is counted once.
#pragma once

#include <deque>
#include <optional>
#include <string>

#include "qw-core/json.h"
#include "qw-danmu/platform.h"

namespace qw::danmu {

// The gift event of a message's custom data. A first-form gift's id joins `ring`; a second-form gift whose id
// is in it gives none. Fails when the gift has no name.
Result<std::optional<CaptureEvent>> xiaohongshu_message_to_event(std::deque<std::string>& ring, const Json& custom,
                                                                 bool first_form, double now);

class XiaohongshuPlatform final : public Platform {
 public:
  static constexpr size_t gift_ring_size = 512;

  std::string_view platform_id() const override { return "xiaohongshu"; }
  std::string_view display_name() const override { return "小红书"; }
  bool accepts_input(std::string_view input) const override;
  std::string page_url(std::string_view input) const override;
  bool wants_socket(std::string_view url) const override;
  bool wants_text_frames() const override { return true; }
  // A text frame's message list; every chat and social event passes the system-message filter.
  Result<std::vector<CaptureEvent>> decode(ByteView frame, double now, const SeenFn& seen) override;
  std::string login_cookie_domain() const override;
  std::vector<std::string> login_cookie_names() const override;
  std::string_view limitation_note() const override { return ""; }

 private:
  std::deque<std::string> gift_ring_;  // oldest first, at most gift_ring_size
};

}  // namespace qw::danmu
