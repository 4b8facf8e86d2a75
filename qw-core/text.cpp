/*
 * Implements the text helpers on top of one strict decoder, decode_utf8, which validation,
 * trimming, counting and cutting call in loops. A failed decode does not move the position, so
 * each loop must itself stop or step one byte. lossy_utf8 reads the bytes on its own because it
 * has to know how far a broken sequence was still well formed. The trim functions return views
 * into their argument, whose bytes must outlive the result.
 */
#include "qw-core/text.h"

#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace qw {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Strict decoding: the lead byte sets the length and the first bits, and each continuation byte
// adds six more. E4 BD A0 runs 0x4, 0x13D, 0x4F60, which is 你. C0 and C1 are refused as leads
// because they could only start overlong forms.
std::optional<char32_t> decode_utf8(std::string_view s, size_t& pos) {
  if (pos >= s.size()) return std::nullopt;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(pos);
  if (c0 < 0x80) {
    ++pos;
    return c0;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + len > s.size()) return std::nullopt;
  for (size_t i = 1; i < len; ++i) {
    unsigned char ci = b(pos + i);
    if ((ci & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (ci & 0x3F);
  }
  // `min` catches the remaining overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates and
  // values above U+10FFFF are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  // Values that UTF-8 cannot carry become U+FFFD, so this function never appends an invalid
  // sequence.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    // ASCII bytes are valid on their own; only the others need decoding.
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!decode_utf8(s, pos)) return false;
  }
  return true;
}

// Counts damage byte by byte: E4 BD 41 gives two U+FFFD and "A", where lossy_utf8 gives one and
// "A".
std::string clean_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    if (auto cp = decode_utf8(s, pos)) {
      out.append(s.substr(start, pos - start));
    } else {
      append_utf8(out, 0xFFFD);
      // decode_utf8 left pos in place, so without this step the loop would never end.
      ++pos;
    }
  }
  return out;
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t pos = 0;
  while (pos < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      out.push_back(char(b));
      ++pos;
      continue;
    }
    // The length of the sequence the lead byte starts and the range its second byte must fall in.
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) length = 2;
    else if (b >= 0xE0 && b <= 0xEF) length = 3, low = b == 0xE0 ? 0xA0 : 0x80, high = b == 0xED ? 0x9F : 0xBF;
    else if (b >= 0xF0 && b <= 0xF4) length = 4, low = b == 0xF0 ? 0x90 : 0x80, high = b == 0xF4 ? 0x8F : 0xBF;
    size_t good = 1;  // bytes of a well-formed start seen so far
    while (length > 0 && good < length && pos + good < s.size()) {
      const auto c = static_cast<unsigned char>(s[pos + good]);
      if (c < (good == 1 ? low : 0x80) || c > (good == 1 ? high : 0xBF)) break;
      ++good;
    }
    if (length > 0 && good == length) out.append(s.substr(pos, length));
    else append_utf8(out, 0xFFFD);
    // `good` is at least 1, so the loop always advances. For E0 80 the second byte is below A0,
    // good stays 1, and the 80 is then replaced on its own.
    pos += good;
  }
  return out;
}

bool is_char_boundary(std::string_view s, size_t pos) {
  if (pos >= s.size()) return true;
  return (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

std::string_view trim_ws_start(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t next = pos;
    auto cp = decode_utf8(s, next);
    if (!cp || !is_white_space(*cp)) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_ws_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && !is_char_boundary(s, start)) --start;
    size_t p = start;
    auto cp = decode_utf8(s, p);
    // p must land exactly on end. For a space followed by a stray 80 the step back reaches the
    // space, but p is 1 and end is 2, so the trim stops rather than cut off the bad byte.
    if (!cp || p != end || !is_white_space(*cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_ws(std::string_view s) { return trim_ws_end(trim_ws_start(s)); }

size_t code_point_count(std::string_view s) {
  size_t pos = 0, n = 0;
  while (pos < s.size()) {
    if (!decode_utf8(s, pos)) ++pos;
    ++n;
  }
  return n;
}

// Never cuts inside a valid character; an `n` beyond the length gives the whole text.
std::string take_code_points(std::string_view s, size_t n) {
  size_t pos = 0, count = 0;
  while (pos < s.size() && count < n) {
    if (!decode_utf8(s, pos)) ++pos;
    ++count;
  }
  return std::string(s.substr(0, pos));
}

std::string last_code_point(std::string_view s) {
  // Needed before size() - 1, which would wrap around for an empty text.
  if (s.empty()) return {};
  size_t start = s.size() - 1;
  while (start > 0 && !is_char_boundary(s, start)) --start;
  return std::string(s.substr(start));
}

std::string lower_full(std::string_view s) {
  // The length goes to ICU as a 32-bit signed number, so the text must be shorter than 2 GiB. The
  // root locale makes the result independent of the system language: "I" becomes "i" even on a
  // Turkish system.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Hashing in pieces equals hashing the joined bytes, which template_spread_hash relies on. The
// bytes must be read as unsigned, since a sign-extended one would flip the upper bits of h; the
// product wraps modulo 2^64.
uint64_t fnv1a64(std::string_view bytes, uint64_t h) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace qw
