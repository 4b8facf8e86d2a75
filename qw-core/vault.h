// Field sealing: the process-wide sealing key and the sealed-value form "enc:" + Base64(nonce ‖ ciphertext ‖ tag)
// of AES-256-GCM (12-byte nonce, no associated data, 16-byte tag).
//
// Thread-safety: every function may be called from any thread. The key's lock is held only while the 32
// bytes are copied, never across encryption.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "qw-core/crypto.h"
#include "qw-core/result.h"

namespace qw::core {

// The 20 personal fields that are stored sealed when not empty (matched by exact name, in both tables).
extern const std::array<std::string_view, 20> SEALED_FIELDS;

// The foreign-machine message: the first 75 bytes of every "sealed on another computer" error.
inline constexpr std::string_view kForeignMachineMessage = "这份粉丝数据是在另一台电脑上加密的，这台电脑解不开";

// True when `text` starts with the 75-byte foreign-machine message.
bool is_foreign_machine_error(std::string_view text);

// A copy of the key, absent until set_vault_key.
std::optional<Key32> vault_key();
// Sets the key (done by opening the application state).
void set_vault_key(const Key32& key);
// Test hook: returns the key to its state at process start (absent). The program never calls it.
void clear_vault_key_for_test();

// The sealed value of `text`; the text unchanged while no key is set. A failing random source ends the
// program with "系统随机数".
std::string seal_text(std::string_view text);
// The plain text of a stored value, or nothing when a sealed value cannot be opened.
std::optional<std::string> open_sealed(std::string_view stored);
// The text to store in column `column`: sealed when the column is personal and the text not empty (and,
// so that it opens back to itself, whenever a non-empty text begins with "enc:").
std::string seal_field(std::string_view column, std::string_view text);
// The plain text of a stored value, or the foreign-machine message with "（字段 {column}）".
Result<std::string> open_field(std::string_view column, std::string_view stored);

}  // namespace qw::core
