// Kuaishou: rooms recognised by the rules' address list; the room input is the page. Gift messages carry
// only a gift id, so the platform keeps a gift table, filled from the rules when it is built.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "qw-danmu/platform.h"

namespace qw::danmu {

struct KuaishouGift {
  std::string name;             // may be empty
  std::optional<double> price;  // in the platform's coins
};

class KuaishouPlatform final : public Platform {
 public:
  // Fills the gift table from the rules' gift list (member names are decimal gift ids).
  KuaishouPlatform();

  std::string_view platform_id() const override { return "kuaishou"; }
  std::string_view display_name() const override { return "快手"; }
  bool accepts_input(std::string_view input) const override;
  std::string page_url(std::string_view input) const override;
  bool wants_socket(std::string_view url) const override;
  bool wants_special_response(std::string_view url) const override;
  // A gift-list response: each element's id, name and price update the gift table; a body that cannot be
  // used changes nothing.
  void on_special_response(std::string_view url, ByteView body) override;
  // A socket frame: pause and back notices, or a feed of comments, gifts, shares and likes (in that order).
  Result<std::vector<CaptureEvent>> decode(ByteView frame, double now, const SeenFn& seen) override;
  std::string login_cookie_domain() const override;
  std::vector<std::string> login_cookie_names() const override;
  bool needs_login() const override { return true; }
  std::string_view limitation_note() const override { return "收不到弹幕，快手必须登录"; }

  const std::map<int64_t, KuaishouGift>& gift_table() const { return gifts_; }

 private:
  std::map<int64_t, KuaishouGift> gifts_;
};

}  // namespace qw::danmu
