// Douyin: rooms recognised by the rules' address list or as a bare room number; the room page is built
// from the rules' template and markers.
#pragma once

#include "qw-danmu/platform.h"

namespace qw::danmu {

class DouyinPlatform final : public Platform {
 public:
  std::string_view platform_id() const override { return "douyin"; }
  std::string_view display_name() const override { return "抖音"; }
  bool accepts_input(std::string_view input) const override;
  std::string page_url(std::string_view input) const override;
  bool wants_socket(std::string_view url) const override;
  bool wants_response(std::string_view url) const override;
  Result<std::vector<CaptureEvent>> decode(ByteView frame, double now, const SeenFn& seen) override;
  std::string login_cookie_domain() const override;
  std::vector<std::string> login_cookie_names() const override;
  std::string_view limitation_note() const override { return "收不到礼物，观众昵称也会打码"; }
};

}  // namespace qw::danmu
