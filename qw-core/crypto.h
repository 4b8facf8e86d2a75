// The one wrapper around OpenSSL's libcrypto (and libsodium's Ed25519 point check): AES-256-GCM, SHA-256,
// HMAC-SHA256, BLAKE2b, Ed25519 verification and the system's secure random source.
// All functions are thread-safe; the only state kept is per thread (cipher contexts, the pool of random bytes).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qw {

using Key32 = std::array<uint8_t, 32>;

// Fills `out` with `n` bytes from the secure random source; false when the source fails.
bool random_bytes(void* out, size_t n);

// Fills `out` with `n` (at most 64) bytes from the secure random source, taken from a pool of this thread that
// is filled from the same source a few kilobytes at a time: sealing a whole record takes a nonce for each of
// hundreds of thousands of fields, and each call of the source costs more than sealing a short field. Every
// byte is handed out once and wiped; a child process after fork() starts with an empty pool, so parent and
// child never hand out the same bytes. False when the source fails.
bool random_bytes_pooled(void* out, size_t n);

// AES-256-GCM without associated data: ciphertext followed by the 16-byte tag. Nothing on an internal failure.
std::optional<std::string> aes256gcm_encrypt(const Key32& key, std::string_view nonce12, std::string_view plain);
// Checks the tag (constant time) and decrypts; nothing when the tag is wrong.
std::optional<std::string> aes256gcm_decrypt(const Key32& key, std::string_view nonce12, std::string_view cipher,
                                             std::string_view tag16);

// Raw 32-byte digests.
std::string sha256(std::string_view data);
// The SHA-256 of the parts one after the other, without joining them first.
std::string sha256(std::initializer_list<std::string_view> parts);
std::string hmac_sha256(std::string_view key, std::string_view data);
// BLAKE2b with a 64-byte digest.
std::string blake2b512(std::string_view data);

// Whether 32 bytes decompress to a valid Ed25519 curve point (in the main subgroup, not of small order).
bool ed25519_valid_point(std::string_view public_key32);
// Verifies a 64-byte Ed25519 signature over `message` with a 32-byte public key.
bool ed25519_verify(std::string_view public_key32, std::string_view message, std::string_view signature64);

// Constant-time comparison of two byte strings of the same length (false when lengths differ).
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace qw
