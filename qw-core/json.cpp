#include "qw-core/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "qw-core/text.h"

namespace qw {

std::string to_text(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
}

std::string to_pretty_text(const Json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
}

namespace {

// --- writing ------------------------------------------------------------------------------------------
//
// Our own writer of the library's indented form and of string contents, for big documents written part by
// part. The library's writer decodes every byte of every string through its UTF-8 automaton and hands
// small pieces to its output through a virtual call, which made it the largest cost of writing a whole
// record. This one copies plain bytes eight at a time straight into the string's memory, and gives up on
// what it does not write itself (a string that is no valid UTF-8, a binary value); the callers then let
// the library write the value, with its own replacement of bad bytes.
//
// Each writer has a second form, `Twice`, that writes the content of a JSON string holding what the first
// form writes (the text escaped once more), so that a document sent inside a reply is escaped as it is
// written rather than in a second pass over it.

// The length of the well-formed UTF-8 character that starts at `p` (of `left` bytes), or 0 when none does:
// no overlong form, no surrogate, nothing past U+10FFFF, nothing cut short.
inline size_t utf8_char_length(const unsigned char* p, size_t left) {
  const unsigned c = p[0];
  auto tail = [p](size_t i) { return (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && tail(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && tail(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

// The high bit of each of the eight bytes of `w` (in memory order, least significant first) that is not
// plain ASCII that a JSON string holds as it is: a byte of 0x80 or more, a control character, '"' or '\\'.
// Bytes after the first such byte may be marked too (the subtractions borrow); the lowest mark is exact.
inline uint64_t special_bytes(uint64_t w) {
  static_assert(std::endian::native == std::endian::little, "the first byte in memory is the lowest");
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t backslash = w ^ (kOnes * '\\');
  const uint64_t control = (w - kOnes * 0x20) & ~w;  // a byte below 0x20
  const uint64_t is_quote = (quote - kOnes) & ~quote;  // a byte that is zero after the xor
  const uint64_t is_backslash = (backslash - kOnes) & ~backslash;
  return (control | is_quote | is_backslash | w) & kHigh;
}

// The escape of one ASCII byte that a JSON string does not hold as it is, as the library writes it: the
// two-letter escapes, \u00XX (lowercase) for the other control characters. Writes at `o`, gives the end.
// `Twice`: that escape escaped again (each '\' doubled), at most seven bytes.
template <bool Twice>
inline char* put_escape(char* o, unsigned c) {
  static constexpr char kHex[] = "0123456789abcdef";
  *o++ = '\\';
  if constexpr (Twice) *o++ = '\\';
  switch (c) {
    case '"':
      if constexpr (Twice) *o++ = '\\';
      *o++ = '"';
      break;
    case '\\':
      if constexpr (Twice) *o++ = '\\', *o++ = '\\';
      else *o++ = '\\';
      break;
    case '\b': *o++ = 'b'; break;
    case '\t': *o++ = 't'; break;
    case '\n': *o++ = 'n'; break;
    case '\f': *o++ = 'f'; break;
    case '\r': *o++ = 'r'; break;
    default:
      *o++ = 'u', *o++ = '0', *o++ = '0', *o++ = kHex[c >> 4], *o++ = kHex[c & 0xF];
  }
  return o;
}

// Writes the content of a JSON string holding bytes [i, stop) of `s` (escaped once more with `Twice`) at
// `o`, going on past `stop` to the end of a character or of eight plain bytes looked at together; gives the
// end of what it wrote, with `i` after what it read. Sets `ok` to false and stops where `s` holds no valid
// UTF-8. Writes at most 7 bytes for each byte read before `stop`, and 16 more.
template <bool Twice>
inline char* put_escaped(char* o, std::string_view s, size_t& i, size_t stop, bool& ok) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  while (i < stop) {
    if (i + 8 <= n) {
      // Eight bytes copied at once; the plain ones before the first other byte are kept.
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      std::memcpy(o, &w, 8);
      const uint64_t special = special_bytes(w);
      if (special == 0) {
        o += 8;
        i += 8;
        continue;
      }
      const size_t plain = static_cast<size_t>(std::countr_zero(special)) / 8;
      o += plain;
      i += plain;
    }
    const unsigned c = p[i];
    if (c >= 0x80) {
      // A whole well-formed character is copied; anything else is left to the caller.
      const size_t len = utf8_char_length(p + i, n - i);
      if (len == 0) {
        ok = false;
        return o;
      }
      for (size_t k = 0; k < len; ++k) *o++ = static_cast<char>(p[i + k]);
      i += len;
      continue;
    }
    ++i;
    if (c >= 0x20 && c != '"' && c != '\\') {
      *o++ = static_cast<char>(c);
      continue;
    }
    o = put_escape<Twice>(o, c);
  }
  return o;
}

// The room put_escaped needs for all of a string of `n` bytes.
constexpr size_t escaped_room(size_t n) { return 7 * n + 16; }

// Appends the content of a JSON string holding `s` (escaped once more with `Twice`); false when `s` is no
// valid UTF-8, having appended part of it. Works a block at a time, straight in the string's memory.
template <bool Twice>
bool append_escaped(std::string& out, std::string_view s) {
  constexpr size_t kBlock = size_t{64} << 10;
  size_t i = 0;
  bool ok = true;
  while (ok && i < s.size()) {
    const size_t stop = std::min(s.size(), i + kBlock);
    const size_t start = out.size();
    out.resize_and_overwrite(start + escaped_room(stop - i), [&](char* buf, size_t) noexcept {
      return static_cast<size_t>(put_escaped<Twice>(buf + start, s, i, stop, ok) - buf);
    });
  }
  return ok;
}

// Appends to a string through a raw cursor: room(n) makes room for n bytes at the cursor, which the caller
// writes and then moves the cursor past. The string holds the room as bytes not yet written until finish()
// cuts it to what was written. Growing is rare (the string grows by half again at least), and every write in
// between is a plain store, with no check of its own.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out), start_(out.size()), used_(out.size()) {}

  char* room(size_t n) {
    if (static_cast<size_t>(end_ - cur_) < n) grow(n);
    return cur_;
  }
  void done(char* to) { cur_ = to; }
  // Cuts the string to what was written.
  void finish() {
    if (cur_ != nullptr) used_ = static_cast<size_t>(cur_ - out_.data());
    out_.resize(used_);
  }
  // Cuts the string to what it held before.
  void undo() { out_.resize(start_); }

 private:
  void grow(size_t n) {
    if (cur_ != nullptr) used_ = static_cast<size_t>(cur_ - out_.data());
    const size_t want = std::max({used_ + n, out_.capacity(), used_ + used_ / 2, used_ + 4096});
    out_.resize_and_overwrite(want, [](char*, size_t size) noexcept { return size; });
    cur_ = out_.data() + used_;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  const size_t start_;
  size_t used_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

// The indented form of a value, or with `Twice` the content of a JSON string holding it. Gives up (false,
// having written part of the value) on a string that is no valid UTF-8 or a binary value.
// `Compact`: as to_text writes, with no line ends and ":" alone between a key and its value.
template <bool Twice, bool Compact = false>
class PrettyWriter {
 public:
  PrettyWriter(Sink& out, unsigned indent) : out_(out), indent_(indent) {}

  bool value(const Json& v, unsigned current) {
    switch (v.type()) {
      case Json::value_t::object: {
        const auto& members = v.get_ref<const Json::object_t&>();
        if (members.empty()) {
          put("{}");
          return true;
        }
        put("{");
        const unsigned inner = current + indent_;
        bool first = true;
        for (const auto& [key, item] : members) {
          if (!first) put(",");
          first = false;
          line(inner);
          if (!string(key)) return false;
          if constexpr (Compact) {
            put(":");
          } else {
            put(": ");
          }
          if (!value(item, inner)) return false;
        }
        line(current);
        put("}");
        return true;
      }
      case Json::value_t::array: {
        const auto& items = v.get_ref<const Json::array_t&>();
        if (items.empty()) {
          put("[]");
          return true;
        }
        put("[");
        const unsigned inner = current + indent_;
        bool first = true;
        for (const Json& item : items) {
          if (!first) put(",");
          first = false;
          line(inner);
          if (!value(item, inner)) return false;
        }
        line(current);
        put("]");
        return true;
      }
      case Json::value_t::string:
        return string(v.get_ref<const std::string&>());
      case Json::value_t::boolean:
        if (v.get_ref<const Json::boolean_t&>()) {
          put("true");
        } else {
          put("false");
        }
        return true;
      case Json::value_t::number_integer:
        return number(v.get_ref<const Json::number_integer_t&>());
      case Json::value_t::number_unsigned:
        return number(v.get_ref<const Json::number_unsigned_t&>());
      case Json::value_t::number_float: {
        const double x = v.get_ref<const Json::number_float_t&>();
        if (!std::isfinite(x)) {
          put("null");
          return true;
        }
        // The library's own shortest form, as its writer uses it ("1.0", "1e+300", "-0.0").
        char* o = out_.room(64);
        out_.done(nlohmann::detail::to_chars(o, o + 64, x));
        return true;
      }
      case Json::value_t::null:
        put("null");
        return true;
      case Json::value_t::binary:
      case Json::value_t::discarded:
        return false;
    }
    return false;
  }

 private:
  // Text of the form itself that holds no quote, backslash or line end: the same either way.
  template <size_t N>
  void put(const char (&text)[N]) {
    char* o = out_.room(N - 1);
    std::memcpy(o, text, N - 1);
    out_.done(o + N - 1);
  }

  // A line end and the next line's indent.
  void line(unsigned indent) {
    if constexpr (Compact) return;
    char* o = out_.room(2 + indent);
    if constexpr (Twice) *o++ = '\\';
    *o++ = Twice ? 'n' : '\n';
    std::memset(o, ' ', indent);
    out_.done(o + indent);
  }

  bool string(std::string_view s) {
    char* o = out_.room(escaped_room(s.size()) + 4);
    if constexpr (Twice) *o++ = '\\';
    *o++ = '"';
    size_t i = 0;
    bool ok = true;
    o = put_escaped<Twice>(o, s, i, s.size(), ok);
    if (!ok) return false;
    if constexpr (Twice) *o++ = '\\';
    *o++ = '"';
    out_.done(o);
    return true;
  }

  template <class Int>
  bool number(Int n) {
    char* o = out_.room(24);
    auto [end, ec] = std::to_chars(o, o + 24, n);
    out_.done(end);
    return ec == std::errc();
  }

  Sink& out_;
  const unsigned indent_;
};

// The library's writer for a whole value, started at the nesting where the part stands.
void library_pretty_text(std::string& out, const Json& value, int indent, int depth) {
  nlohmann::detail::serializer<Json> library(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                             Json::error_handler_t::replace);
  library.dump(value, true, false, static_cast<unsigned>(indent), static_cast<unsigned>(indent * depth));
}

}  // namespace

bool append_escaped_utf8(std::string& out, std::string_view text) { return append_escaped<false>(out, text); }

void append_pretty_text(std::string& out, const Json& value, int indent, int depth) {
  Sink sink(out);
  PrettyWriter<false> writer(sink, static_cast<unsigned>(indent));
  const bool written = writer.value(value, static_cast<unsigned>(indent * depth));
  sink.finish();
  if (written) return;
  sink.undo();
  library_pretty_text(out, value, indent, depth);
}

void append_compact_text(std::string& out, const Json& value) {
  Sink sink(out);
  PrettyWriter<false, true> writer(sink, 0);
  const bool written = writer.value(value, 0);
  sink.finish();
  if (written) return;
  sink.undo();
  out += to_text(value);
}

void append_pretty_text_escaped(std::string& out, const Json& value, int indent, int depth) {
  Sink sink(out);
  PrettyWriter<true> writer(sink, static_cast<unsigned>(indent));
  const bool written = writer.value(value, static_cast<unsigned>(indent * depth));
  sink.finish();
  if (written) return;
  // The library's text (valid UTF-8, its bad bytes replaced), escaped.
  sink.undo();
  std::string plain;
  library_pretty_text(plain, value, indent, depth);
  append_escaped<false>(out, plain);
}

void append_json_string(std::string& out, std::string_view text) {
  const size_t start = out.size();
  // Room for the escapes of an indented document (its quotes and line ends); pages never written cost
  // nothing.
  out.reserve(start + text.size() + text.size() / 2 + 2);
  out += '"';
  if (append_escaped<false>(out, text)) {
    out += '"';
    return;
  }
  out.resize(start);
  out += to_text(Json(std::string(text)));
}

namespace {

// Builds the value the reader's own tree builder builds, refusing to open a container deeper than
// kMaxJsonDepth: it stops the reader there, before the rest of the text is read.
//
// The reader's builder adds each member through the object's key lookup, which is linear in an
// insertion-ordered object, so an object of n members cost n²/2 key comparisons (a year of days is 365),
// and it grows each object one member at a time, copying every member whose key is const at each growth.
// Here the members of each open container are gathered first, with their indices kept in key order so a
// repeated key is found in a few comparisons (keys that come in ascending order, such as days, in one),
// and the container is built at its final size when it closes. A repeated key keeps the place of its first
// appearance and takes the last value, as in the reader's builder. The gathering buffers of each depth are
// kept for the next container at that depth.
class TreeBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit TreeBuilder(Json& root) : root_(root) {}

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(number_integer_t v) { return value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return value(Json(v)); }
  bool number_float(number_float_t v, const string_t& /*text*/) { return value(Json(v)); }
  // The reader clears its buffer before the next token, so the text can be taken rather than copied.
  bool string(string_t& v) { return value(Json(std::move(v))); }
  bool binary(binary_t& v) { return value(Json(std::move(v))); }

  bool start_object(std::size_t /*size*/) { return open(true); }
  bool start_array(std::size_t /*size*/) { return open(false); }

  bool key(string_t& k) {
    Frame& f = frames_[depth_ - 1];
    auto& members = f.members;
    // Compared as the object's own lookup compares keys: byte by byte.
    if (f.order.empty() || members[f.order.back()].first < k) {
      f.slot = members.size();
      f.order.push_back(static_cast<uint32_t>(f.slot));
      members.emplace_back(std::move(k), Json());
      return true;
    }
    auto at = std::lower_bound(f.order.begin(), f.order.end(), k,
                               [&members](uint32_t i, const string_t& key) { return members[i].first < key; });
    if (members[*at].first == k) {
      f.slot = *at;  // a repeated key: its value replaces the first one's in place
      return true;
    }
    f.slot = members.size();
    f.order.insert(at, static_cast<uint32_t>(f.slot));
    members.emplace_back(std::move(k), Json());
    return true;
  }

  bool end_object() {
    Frame& f = frames_[depth_ - 1];
    Json out(Json::value_t::object);
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(f.members.size());
    for (auto& [k, v] : f.members) members.emplace_back(std::move(k), std::move(v));
    f.members.clear();
    f.order.clear();
    --depth_;
    return value(std::move(out));
  }

  bool end_array() {
    Frame& f = frames_[depth_ - 1];
    Json out(Json::value_t::array);
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(f.items.size());
    for (auto& v : f.items) items.push_back(std::move(v));
    f.items.clear();
    --depth_;
    return value(std::move(out));
  }

  // Reading errors throw, as the reader's builder does when it allows exceptions.
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& ex) {
    throw ex;
  }

 private:
  struct Frame {
    bool object = false;
    std::vector<Json> items;                             // an array's elements
    std::vector<std::pair<std::string, Json>> members;   // an object's members in text order
    std::vector<uint32_t> order;                         // indices of `members`, by key
    size_t slot = 0;                                     // the member the next value goes into
  };

  bool open(bool object) {
    if (depth_ >= kMaxJsonDepth) return false;
    if (depth_ == frames_.size()) frames_.emplace_back();
    frames_[depth_++].object = object;
    return true;
  }

  bool value(Json&& v) {
    if (depth_ == 0) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = frames_[depth_ - 1];
    if (f.object) {
      f.members[f.slot].second = std::move(v);
    } else {
      f.items.push_back(std::move(v));
    }
    return true;
  }

  Json& root_;
  std::vector<Frame> frames_;
  size_t depth_ = 0;
};

// Reads exactly the texts the library reads without complaint and gives the builder the same calls in the
// same order, with the same values; several times faster, since it takes the bytes in runs instead of one
// call of the library's reader per character and keeps no copy of each token for messages. On anything else
// it gives up and the library reads the text: a refusal (so the message is the library's own), a byte
// order mark, or a number it cannot convert exactly as the library does.
class FastReader {
 public:
  FastReader(std::string_view text, TreeBuilder& out) : p_(text.data()), end_(text.data() + text.size()), out_(out) {}

  bool read() {
    if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) return false;  // a byte order mark
    skip_space();
    if (!value()) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static bool is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool value() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object();
      case '[': return array();
      case '"': return string(text_) && out_.string(text_);
      case 't': return literal("true") && out_.boolean(true);
      case 'f': return literal("false") && out_.boolean(false);
      case 'n': return literal("null") && out_.null();
      default: return number();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool object() {
    ++p_;
    if (!out_.start_object(static_cast<std::size_t>(-1))) return false;
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return out_.end_object();
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"' || !string(text_)) return false;
      out_.key(text_);
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      if (!value()) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return out_.end_object();
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
  }

  bool array() {
    ++p_;
    if (!out_.start_array(static_cast<std::size_t>(-1))) return false;
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return out_.end_array();
    }
    for (;;) {
      if (!value()) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return out_.end_array();
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
  }

  // The length of the well-formed UTF-8 sequence at p_ (the library's ranges: no overlong forms, no
  // surrogates, nothing past U+10FFFF), or 0.
  size_t utf8_length() const {
    const auto* b = reinterpret_cast<const unsigned char*>(p_);
    const size_t left = static_cast<size_t>(end_ - p_);
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    size_t n = 0;
    if (b[0] >= 0xC2 && b[0] <= 0xDF) {
      n = 2;
    } else if (b[0] >= 0xE0 && b[0] <= 0xEF) {
      n = 3;
      if (b[0] == 0xE0) low = 0xA0;
      if (b[0] == 0xED) high = 0x9F;
    } else if (b[0] >= 0xF0 && b[0] <= 0xF4) {
      n = 4;
      if (b[0] == 0xF0) low = 0x90;
      if (b[0] == 0xF4) high = 0x8F;
    } else {
      return 0;
    }
    if (left < n || b[1] < low || b[1] > high) return 0;
    for (size_t i = 2; i < n; ++i)
      if (!is_continuation(b[i])) return 0;
    return n;
  }

  bool hex4(uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      uint32_t digit = 0;
      if (is_digit(c)) digit = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
      else return false;
      out = out * 16 + digit;
    }
    return true;
  }

  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // A string from its opening quote on, into `out`.
  bool string(std::string& out) {
    out.clear();
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        // Plain ASCII eight bytes at a time: a document held in a string (an import's text) is hundreds
        // of megabytes of them.
        if (end_ - p_ >= 8) {
          uint64_t w;
          std::memcpy(&w, p_, 8);
          if (const uint64_t special = special_bytes(w); special == 0) {
            p_ += 8;
            continue;
          } else {
            p_ += std::countr_zero(special) / 8;
          }
        }
        const auto c = static_cast<unsigned char>(*p_);
        if (c >= 0x80) {
          const size_t n = utf8_length();
          if (n == 0) return false;
          p_ += n;
        } else if (c >= 0x20 && c != '"' && c != '\\') {
          ++p_;
        } else {
          break;  // the end, an escape, or a control character
        }
      }
      out.append(run, p_);
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\' || ++p_ == end_) return false;
      switch (*p_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  // A number as the library types it: a whole number without a sign as unsigned, with a minus as signed,
  // either as a double when it does not fit, and anything with a fraction or an exponent as a double.
  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    bool whole = true;
    if (p_ != end_ && *p_ == '.') {
      whole = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (whole) {
      uint64_t v = 0;
      bool fits = true;
      for (const char* d = start + (negative ? 1 : 0); d != p_ && fits; ++d) {
        const auto digit = static_cast<uint64_t>(*d - '0');
        fits = v <= (std::numeric_limits<uint64_t>::max() - digit) / 10;
        v = v * 10 + digit;
      }
      if (fits && !negative) return out_.number_unsigned(v);
      if (fits && v <= uint64_t{1} << 63) return out_.number_integer(static_cast<int64_t>(uint64_t{0} - v));
    }
    // Correctly rounded, as the C library's conversion the library uses; out of range it gives up, where
    // that conversion would give an infinity or a rounded-off tiny value.
    double x = 0;
    auto [end, error] = std::from_chars(start, p_, x);
    if (error != std::errc() || end != p_) return false;
    return out_.number_float(x, no_text_);
  }

  const char* p_;
  const char* end_;
  TreeBuilder& out_;
  std::string text_;
  const std::string no_text_;
};

}  // namespace

Result<Json> parse_json(std::string_view text) {
  try {
    {
      Json result;
      TreeBuilder builder(result);
      if (FastReader(text, builder).read()) return result;
    }
    // The library's reader for the rest: its value, or its message.
    Json result;
    TreeBuilder builder(result);
    // Reading errors throw; the only refusal without one is the depth.
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return fail(too_deep_json_text());
    return result;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::string too_deep_json_text() { return "JSON 嵌套超过 " + std::to_string(kMaxJsonDepth) + " 层，不读"; }

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  return &*it;
}

std::optional<int64_t> as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get_ref<const Json::number_unsigned_t&>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get_ref<const Json::number_integer_t&>();
  return std::nullopt;
}

std::optional<uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get_ref<const Json::number_unsigned_t&>();
  if (v.is_number_integer() && v.get_ref<const Json::number_integer_t&>() >= 0) {
    return static_cast<uint64_t>(v.get_ref<const Json::number_integer_t&>());
  }
  return std::nullopt;
}

std::optional<double> as_f64(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get_ref<const Json::number_unsigned_t&>());
  if (v.is_number_integer()) return static_cast<double>(v.get_ref<const Json::number_integer_t&>());
  if (v.is_number_float()) return v.get_ref<const Json::number_float_t&>();
  return std::nullopt;
}

const std::string* as_str(const Json& v) { return v.is_string() ? &v.get_ref<const std::string&>() : nullptr; }

std::optional<bool> as_bool(const Json& v) {
  if (v.is_boolean()) return v.get_ref<const Json::boolean_t&>();
  return std::nullopt;
}

const std::string* get_str(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  return m ? as_str(*m) : nullptr;
}

std::optional<int64_t> get_i64(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  return m ? as_i64(*m) : std::nullopt;
}

std::optional<double> get_f64(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  return m ? as_f64(*m) : std::nullopt;
}

std::optional<bool> get_bool(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  return m ? as_bool(*m) : std::nullopt;
}

const Json* get_object(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  return (m && m->is_object()) ? m : nullptr;
}

const Json* get_array(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  return (m && m->is_array()) ? m : nullptr;
}

std::string str_or(const Json& obj, std::string_view key, std::string_view fallback) {
  const std::string* s = get_str(obj, key);
  return s ? *s : std::string(fallback);
}

Json member_or_null(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  return m ? *m : Json(nullptr);
}

Json finite_or_null(double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); }

}  // namespace qw
