// Field sealing: the process-wide key and the sealed-value form. See vault.h for the contract.
#include "qw-core/vault.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <openssl/crypto.h>

#include "qw-core/base64.h"
#include "qw-core/text.h"

namespace qw::core {

const std::array<std::string_view, 20> SEALED_FIELDS = {
    "aliases", "call", "birthday", "tags", "note", "taboo", "kind", "need", "contact", "song",
    "real_name", "gender", "age", "region", "job", "company", "gift_pref", "first_known", "manual_note", "extra",
};

namespace {

constexpr std::string_view kPrefix = "enc:";
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

std::mutex g_key_mutex;
std::optional<Key32> g_key;

// Wipes a key copy when it goes out of scope, so sealing leaves no stray copies on the stack.
struct KeyCopy {
  std::optional<Key32> key;
  ~KeyCopy() {
    if (key) OPENSSL_cleanse(key->data(), key->size());
  }
};

bool has_prefix(std::string_view s) { return s.size() >= kPrefix.size() && s.substr(0, kPrefix.size()) == kPrefix; }

bool is_sealed_field(std::string_view column) {
  for (auto name : SEALED_FIELDS)
    if (name == column) return true;
  return false;
}

[[noreturn]] void stop_program(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

bool is_foreign_machine_error(std::string_view text) {
  return text.size() >= kForeignMachineMessage.size() &&
         text.substr(0, kForeignMachineMessage.size()) == kForeignMachineMessage;
}

std::optional<Key32> vault_key() {
  std::lock_guard lock(g_key_mutex);
  return g_key;
}

void set_vault_key(const Key32& key) {
  std::lock_guard lock(g_key_mutex);
  g_key = key;
}

void clear_vault_key_for_test() {
  std::lock_guard lock(g_key_mutex);
  if (g_key) OPENSSL_cleanse(g_key->data(), g_key->size());
  g_key.reset();
}

std::string seal_text(std::string_view text) {
  KeyCopy copy{vault_key()};
  if (!copy.key) return std::string(text);
  // Opening refuses plain bytes that are not UTF-8, so sealing such bytes as they are would make the value
  // unreadable for good; seal the cleaned text instead.
  std::string plain = clean_utf8(text);
  std::string nonce(kNonceLen, '\0');
  if (!random_bytes_pooled(nonce.data(), nonce.size())) stop_program("系统随机数");
  auto sealed = aes256gcm_encrypt(*copy.key, nonce, plain);
  if (!sealed) stop_program("系统加密库出错");
  return std::string(kPrefix) + base64_encode(nonce + *sealed);
}

std::optional<std::string> open_sealed(std::string_view stored) {
  if (stored.empty()) return std::string();
  if (!has_prefix(stored)) return std::string(stored);
  auto bytes = base64_decode(stored.substr(kPrefix.size()));
  if (!bytes || bytes->size() < kNonceLen + kTagLen) return std::nullopt;
  KeyCopy copy{vault_key()};
  if (!copy.key) return std::nullopt;
  std::string_view all(*bytes);
  auto plain = aes256gcm_decrypt(*copy.key, all.substr(0, kNonceLen),
                                 all.substr(kNonceLen, all.size() - kNonceLen - kTagLen),
                                 all.substr(all.size() - kTagLen));
  if (!plain || !is_valid_utf8(*plain)) return std::nullopt;
  return plain;
}

std::string seal_field(std::string_view column, std::string_view text) {
  if (text.empty()) return std::string();
  // A plain text that happens to start with the prefix would be taken for a sealed value when read back and
  // make the whole record unreadable; sealing it makes it open back to itself.
  if (is_sealed_field(column) || has_prefix(text)) return seal_text(text);
  return std::string(text);
}

Result<std::string> open_field(std::string_view column, std::string_view stored) {
  if (!has_prefix(stored)) return std::string(stored);
  auto plain = open_sealed(stored);
  if (!plain) return fail(std::string(kForeignMachineMessage) + "（字段 " + std::string(column) + "）");
  return std::move(*plain);
}

}  // namespace qw::core
