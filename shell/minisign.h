// Verification of minisign signatures (Ed25519; the prehashed form "ED" signs the BLAKE2b-512 digest of the
// file, the legacy form "Ed" the file itself), as used for update packages.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "qw-core/result.h"

namespace qw::shell {

struct MinisignKey {
  std::array<uint8_t, 8> key_id;
  std::string public_key;  // 32 bytes
};

// Reads a public key in the updater's form: standard Base64 of the two-line minisign public-key text
// ("untrusted comment: …" and the Base64 key line). The bare Base64 key line and the two-line text
// itself are taken too.
Result<MinisignKey> parse_minisign_key(std::string_view text);

// Verifies `signature_text` (the four lines of a .minisig file, or standard Base64 of them) over `data`:
// algorithm, key id, the signature over the file, and the global signature over it and the trusted comment.
Status verify_minisign(const MinisignKey& key, std::string_view data, std::string_view signature_text);

}  // namespace qw::shell
