/*
 * Reads an Ed25519 public key in minisign form and checks a minisign signature over a block of
 * data with it. Key and signature may each come as the multi-line text or as that text wrapped
 * once more in base64; a key may also be its bare base64 line. Checking goes from layout to key id
 * to the two signatures, and the first failure ends it with an error text.
 */
#include "shell/minisign.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "qw-core/base64.h"
#include "qw-core/crypto.h"

namespace qw::shell {

namespace {

// The views point into `text`, which must outlive them. Blank lines at the end are dropped, so
// "a\r\n\n" gives just "a", while blank lines in between still count.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<MinisignKey> key_from_line(std::string_view line) {
  auto raw = base64_decode(trim_ascii(line));
  // 42 bytes are 2 of algorithm mark, 8 of key id and 32 of key.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return std::nullopt;
  MinisignKey key;
  std::copy_n(reinterpret_cast<const uint8_t*>(raw->data()) + 2, 8, key.key_id.begin());
  key.public_key = raw->substr(10, 32);
  if (!ed25519_valid_point(key.public_key)) return std::nullopt;
  return key;
}

std::optional<MinisignKey> key_from_text(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() == 2 && lines[0].starts_with("untrusted comment:")) return key_from_line(lines[1]);
  return std::nullopt;
}

}  // namespace

Result<MinisignKey> parse_minisign_key(std::string_view text) {
  text = trim_ascii(text);
  // The text form goes first; the wrapped form is tried last, on the decoded bytes.
  if (auto k = key_from_text(text)) return *k;
  if (auto k = key_from_line(text)) return *k;
  if (auto decoded = base64_decode(text)) {
    if (auto k = key_from_text(*decoded)) return *k;
  }
  return fail(std::string("更新公钥的格式不对"));
}

Status verify_minisign(const MinisignKey& key, std::string_view data, std::string_view signature_text) {
  std::string decoded;
  std::string_view text = trim_ascii(signature_text);
  if (!text.starts_with("untrusted comment:")) {
    auto d = base64_decode(text);
    if (!d) return fail(std::string("更新包的签名格式不对"));
    // `decoded` is declared outside this block because `text` and the lines cut from it view its
    // bytes until the end.
    decoded = std::move(*d);
    text = decoded;
  }
  auto lines = lines_of(text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted)) {
    return fail(std::string("更新包的签名格式不对"));
  }
  auto sig = base64_decode(trim_ascii(lines[1]));
  auto global = base64_decode(trim_ascii(lines[3]));
  if (!sig || sig->size() != 74 || !global || global->size() != 64) {
    return fail(std::string("更新包的签名格式不对"));
  }
  std::string_view alg = std::string_view(*sig).substr(0, 2);
  std::string_view key_id = std::string_view(*sig).substr(2, 8);
  std::string_view signature = std::string_view(*sig).substr(10, 64);
  if (alg != "ED" && alg != "Ed") return fail(std::string("更新包的签名格式不对"));
  // Compared before any signature is computed, so that a different key gets its own message.
  if (key_id != std::string_view(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size())) {
    return fail(std::string("更新包不是用这个程序的钥匙签的"));
  }
  // "ED" signs the BLAKE2b-512 hash of the data, "Ed" the data itself.
  bool ok = alg == "ED" ? ed25519_verify(key.public_key, blake2b512(data), signature)
                        : ed25519_verify(key.public_key, data, signature);
  if (!ok) return fail(std::string("更新包的签名对不上"));
  // The second signature covers the 64 raw signature bytes followed by the comment without its
  // prefix, which ties the comment to this very signature.
  std::string signed_comment(signature);
  signed_comment += lines[2].substr(kTrusted.size());
  if (!ed25519_verify(key.public_key, signed_comment, *global)) {
    return fail(std::string("更新包签名里的说明被改过"));
  }
  return {};
}

}  // namespace qw::shell
