// Bili: rooms recognised by the rules' address list; the room page is built from the rules' template and
// markers. Keeps the room id of the page it captures, so the decoder keeps only this room's fan medals.
#pragma once

#include <string>

#include "qw-danmu/platform.h"

namespace qw::danmu {

class BiliPlatform final : public Platform {
 public:
  std::string_view platform_id() const override { return "bili"; }
  std::string_view display_name() const override { return "B站"; }
  bool accepts_input(std::string_view input) const override;
  std::string page_url(std::string_view input) const override;
  bool wants_socket(std::string_view url) const override;
  // Remembers the room id: the last non-empty piece of the address path when it is all digits, else "".
  void on_start(std::string_view page_url) override;
  Result<std::vector<CaptureEvent>> decode(ByteView frame, double now, const SeenFn& seen) override;
  std::string login_cookie_domain() const override;
  std::vector<std::string> login_cookie_names() const override;
  std::string_view limitation_note() const override { return "昵称会打码、看不到进场"; }

  const std::string& room_id() const { return room_id_; }

 private:
  std::string room_id_;
};

}  // namespace qw::danmu
