// Douyin: rooms recognised by the rules' address list or as a bare room number; the room page is built
// from the rules' template and markers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "qw-danmu/platform.h"
#include "qw-danmu/proto.h"

namespace qw::danmu {

// The person of a message: the nick and the levels the platform shows beside it.
struct DouyinUser {
  std::string nick;
  std::optional<int64_t> fans_level;    // above 0 only
  std::optional<std::string> fans_club;  // trimmed, non-empty
  std::optional<int64_t> wealth_level;  // above 0 only
  std::optional<std::string> wealth_name;  // trimmed, non-empty
};

// A user sub-message; an empty nick and no levels when it does not parse.
DouyinUser read_douyin_levels(std::span<const uint8_t> user_bytes);
// The user of a chat, member or social payload: the first user field, the second only when the first is
// absent; empty without either.
DouyinUser read_douyin_user(const ProtoFields& payload);

class DouyinPlatform final : public Platform {
 public:
  std::string_view platform_id() const override { return "douyin"; }
  std::string_view display_name() const override { return "抖音"; }
  bool accepts_input(std::string_view input) const override;
  std::string page_url(std::string_view input) const override;
  bool wants_socket(std::string_view url) const override;
  bool wants_response(std::string_view url) const override;
  // A push frame or a bare payload (gzipped or not) with its list of messages.
  Result<std::vector<CaptureEvent>> decode(ByteView frame, double now, const SeenFn& seen) override;
  std::string login_cookie_domain() const override;
  std::vector<std::string> login_cookie_names() const override;
  std::string_view limitation_note() const override { return "收不到礼物，观众昵称也会打码"; }
};

}  // namespace qw::danmu
