// A live platform: what the capture needs to know about one streaming site (its id and name, whether a
// room input belongs to it, the page to open, which sockets and responses carry live data, how their bytes
// become events, how a login shows in the cookies and what it cannot deliver), the registry of the five
// platforms, detection of a room input, and the rule tests the platforms and their decoders share.
//
// Every detail that can change on the platform's side is read from the installed platform rules at the
// moment it is needed. Thread-safety: a Platform object belongs to one thread (each caller builds its own);
// the free functions may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qw-core/result.h"
#include "qw-danmu/capture.h"
#include "qw-danmu/rules_store.h"

namespace qw::danmu {

using ByteView = std::span<const uint8_t>;

// Answers true when the message id was already delivered in this capture (and remembers new ids).
using SeenFn = std::function<bool(uint64_t)>;

class Platform {
 public:
  virtual ~Platform() = default;

  virtual std::string_view platform_id() const = 0;
  // The name shown to the user.
  virtual std::string_view display_name() const = 0;
  // Whether the room input, as typed, belongs to this platform.
  virtual bool accepts_input(std::string_view input) const = 0;
  // The page address the capture browser opens for the room input.
  virtual std::string page_url(std::string_view input) const = 0;
  // Whether the frames of the page's WebSocket at `url` are decoded.
  virtual bool wants_socket(std::string_view /*url*/) const { return false; }
  // Whether text frames are decoded too (as their UTF-8 bytes).
  virtual bool wants_text_frames() const { return false; }
  // Whether the body of the HTTP response at `url` is fetched and decoded like a frame.
  virtual bool wants_response(std::string_view /*url*/) const { return false; }
  // Whether the body of the HTTP response at `url` is fetched and handed to on_special_response.
  virtual bool wants_special_response(std::string_view /*url*/) const { return false; }
  virtual void on_special_response(std::string_view /*url*/, ByteView /*body*/) {}
  // Called once with the address page_url gave, before the page opens.
  virtual void on_start(std::string_view /*page_url*/) {}
  // The events of one frame or body, or the reason it could not be read.
  virtual Result<std::vector<CaptureEvent>> decode(ByteView frame, double now, const SeenFn& seen) = 0;
  // The cookie-domain marker of the login check; empty when the login cannot be checked.
  virtual std::string login_cookie_domain() const = 0;
  // Cookie names whose presence means logged in.
  virtual std::vector<std::string> login_cookie_names() const = 0;
  // Whether the capture browser is shown when the check finds no login.
  virtual bool needs_login() const { return false; }
  // A fixed sentence on what the platform cannot deliver ("" when nothing).
  virtual std::string_view limitation_note() const = 0;
  // Whether the capture keeps reloading the page however often it stalls.
  virtual bool retries_forever() const { return false; }
};

// Fresh objects of the five platforms, in the order douyin, bili, kuaishou, xiaohongshu, shipinhao.
std::vector<std::unique_ptr<Platform>> build_platform_registry();
// The platform whose id is exactly `id`, or nothing.
std::unique_ptr<Platform> find_platform_by_id(std::string_view id);
// The platform of a room input: the first accepting platform other than douyin, else douyin when it
// accepts (a bare room number is douyin's), else the platform named by `hint`; nothing when none fits.
std::unique_ptr<Platform> detect_platform(std::string_view input, std::string_view hint);

// Rule tests.
// The lower-cased text contains the lower-cased form of a non-empty string of the list rule (full Unicode).
bool input_matches_rule_list(std::string_view text, RuleKey key);
// The string rule is non-empty and equals the text byte for byte.
bool rule_string_equals(std::string_view text, RuleKey key);
// The text equals one string of the list rule byte for byte.
bool rule_list_contains(std::string_view text, RuleKey key);
// The string rule is non-empty and the text contains it (case-sensitive).
bool contains_rule_string(std::string_view text, RuleKey key);

// The page address of the marker scheme: the template followed by the ASCII digits right after the first
// marker (in list order) that is followed by digits; else, when `digit_fallback` holds and the trimmed
// input is all digits, the template followed by them; else the trimmed input.
std::string marker_page_url(std::string_view input, RuleKey template_key, RuleKey markers_key, bool digit_fallback);

// Non-empty and only the ASCII digits 0-9.
bool all_ascii_digits(std::string_view text);

}  // namespace qw::danmu
