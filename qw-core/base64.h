// Strict standard Base64 (RFC 4648 alphabet, padding required, no white space), written here because the
// sealed-value format must split nonce, ciphertext and tag exactly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qw {

std::string base64_encode(std::string_view bytes);
// Nothing for any text that is not canonical padded Base64 (wrong length, stray characters, bits after the end).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qw
