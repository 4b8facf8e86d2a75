/*
 * Wraps calls of libcrypto and libsodium so that a failure comes back as false, nullopt or an
 * empty string. Encryption and decryption go through a cipher context kept per thread and
 * direction, keyed again only when the key changes. Random bytes come straight from RAND_bytes or
 * through a per-thread pool, which a fork handler makes stale in the child. Digests and signature
 * checks set up what they need in each call.
 */
#include "qw-core/crypto.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include <pthread.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sodium.h>

namespace qw {

namespace {
// One deleter for both handle types, so that each early return frees what was created.
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// An empty string means failure; a real digest is never empty, even for empty data.
std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), len);
}
}  // namespace

bool random_bytes(void* out, size_t n) {
  if (n == 0) return true;
  return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) == 1;
}

namespace {

// Moves at every fork() in the child, so that a pool filled before it is never drawn from after it.
std::atomic<uint64_t> g_fork_generation{0};

// Runs in the child before fork() returns there. It only moves the counter; the pool notices the
// change at its next take().
void forked_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

// The unused bytes are the last left_ of the buffer. After a fill, a take of 12 copies offsets 0
// to 11 and leaves 4084; the next one starts at offset 12.
class RandomPool {
 public:
  ~RandomPool() { OPENSSL_cleanse(bytes_, sizeof bytes_); }

  bool take(void* out, size_t n) {
    // Larger requests bypass the pool, so below this line one refill is always enough for n.
    if (n > kMaxTake) return random_bytes(out, n);
    const uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
    // Must come before left_ is looked at: a child inherits the parent's bytes and its count of
    // them.
    if (generation != generation_) {
      OPENSSL_cleanse(bytes_, sizeof bytes_);
      left_ = 0;
      generation_ = generation;
    }
    // A remainder too short for the request is overwritten, not joined to new bytes: 341 nonces of
    // 12 bytes use 4092, and the last 4 are dropped.
    if (left_ < n) {
      if (!random_bytes(bytes_, sizeof bytes_)) {
        // A failed fill may have changed part of the buffer, so nothing in it counts as available.
        left_ = 0;
        return false;
      }
      left_ = sizeof bytes_;
    }
    unsigned char* from = bytes_ + (sizeof bytes_ - left_);
    std::memcpy(out, from, n);
    OPENSSL_cleanse(from, n);
    left_ -= n;
    return true;
  }

  static constexpr size_t kMaxTake = 64;

 private:
  unsigned char bytes_[4096] = {};
  size_t left_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace

bool random_bytes_pooled(void* out, size_t n) {
  if (n == 0) return true;
  static std::once_flag at_fork;
  // Registered before this thread's pool can be filled. A child inherits the handler, so a fork
  // made by the child is counted too.
  std::call_once(at_fork, [] { pthread_atfork(nullptr, nullptr, forked_child); });
  thread_local RandomPool pool;
  return pool.take(out, n);
}

namespace {

// One cipher context per thread and direction, kept with the key it was set up for: setting up a context
// and its key schedule costs more than opening a short field, and a read of the whole record opens
// hundreds of thousands of them. The context and the kept key are wiped when the thread ends.
class GcmContext {
 public:
  explicit GcmContext(bool encrypt) : encrypt_(encrypt) {}
  ~GcmContext() {
    OPENSSL_cleanse(key_.data(), key_.size());
    if (ctx_) EVP_CIPHER_CTX_free(ctx_);  // also wipes the key schedule
  }
  // The context is owned through a raw pointer; a copy would free it twice.
  GcmContext(const GcmContext&) = delete;
  GcmContext& operator=(const GcmContext&) = delete;

  // The context, ready for one message under `key` with the 12-byte nonce, or null.
  EVP_CIPHER_CTX* start(const Key32& key, std::string_view nonce12) {
    if (!ctx_) {
      ctx_ = EVP_CIPHER_CTX_new();
      if (!ctx_) return nullptr;
    }
    auto init = encrypt_ ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    // keyed_ is cleared before the set-up and set again only after its last step. A failure in
    // between thus cannot leave a half-prepared context that a later call with the kept key would
    // take as ready.
    if (!keyed_ || CRYPTO_memcmp(key_.data(), key.data(), key.size()) != 0) {
      keyed_ = false;
      // The order matters: the cipher is chosen first, then the nonce length, and only then are
      // key and nonce handed over.
      if (init(ctx_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return nullptr;
      if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1) return nullptr;
      if (init(ctx_, nullptr, nullptr, key.data(), u8(nonce12)) != 1) return nullptr;
      key_ = key;
      keyed_ = true;
      return ctx_;
    }
    // The same key: only the nonce is new, the key schedule stays.
    if (init(ctx_, nullptr, nullptr, nullptr, u8(nonce12)) != 1) {
      keyed_ = false;
      return nullptr;
    }
    return ctx_;
  }

  // After a failure half-way the context is set up afresh next time.
  void forget() { keyed_ = false; }

 private:
  bool encrypt_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  Key32 key_{};
  bool keyed_ = false;
};

// With one context per direction, alternating between encrypting and decrypting does not force a
// new key set-up. The reference belongs to the calling thread and must not be passed to another.
GcmContext& thread_context(bool encrypt) {
  thread_local GcmContext enc(true);
  thread_local GcmContext dec(false);
  return encrypt ? enc : dec;
}

}  // namespace

// GCM needs a nonce that is never repeated under the same key; choosing it is left to the caller,
// and only its length is checked here.
std::optional<std::string> aes256gcm_encrypt(const Key32& key, std::string_view nonce12, std::string_view plain) {
  if (nonce12.size() != 12) return std::nullopt;
  GcmContext& gcm = thread_context(true);
  EVP_CIPHER_CTX* ctx = gcm.start(key, nonce12);
  if (!ctx) return std::nullopt;
  // GCM ciphertext is as long as the plaintext, so 5 bytes become 21 with the tag; an empty
  // plaintext gives the 16-byte tag alone.
  std::string out(plain.size() + 16, '\0');
  int len = 0, total = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  auto failed = [&] {
    gcm.forget();
    return std::nullopt;
  };
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(ctx, dst, &len, u8(plain), static_cast<int>(plain.size())) != 1) return failed();
    total = len;
  }
  if (EVP_EncryptFinal_ex(ctx, dst + total, &len) != 1) return failed();
  total += len;
  // The tag exists only once the final step has run.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, dst + total) != 1) return failed();
  out.resize(static_cast<size_t>(total) + 16);
  return out;
}

std::optional<std::string> aes256gcm_decrypt(const Key32& key, std::string_view nonce12, std::string_view cipher,
                                             std::string_view tag16) {
  if (nonce12.size() != 12 || tag16.size() != 16) return std::nullopt;
  GcmContext& gcm = thread_context(false);
  EVP_CIPHER_CTX* ctx = gcm.start(key, nonce12);
  if (!ctx) return std::nullopt;
  std::string out(cipher.size() + 16, '\0');
  int len = 0, total = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (!cipher.empty()) {
    if (EVP_DecryptUpdate(ctx, dst, &len, u8(cipher), static_cast<int>(cipher.size())) != 1) {
      gcm.forget();
      return std::nullopt;
    }
    total = len;
  }
  unsigned char tag[16];
  // Copied because the control call takes a pointer to non-const data.
  std::memcpy(tag, tag16.data(), sizeof tag);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1) {
    gcm.forget();
    return std::nullopt;
  }
  // A wrong tag is an ordinary answer (a value sealed elsewhere); the context stays usable for the next nonce.
  if (EVP_DecryptFinal_ex(ctx, dst + total, &len) != 1) {
    // The deciphered bytes are already in the buffer when the tag proves wrong, so they are wiped
    // and not returned.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  total += len;
  out.resize(static_cast<size_t>(total));
  return out;
}

std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }

// Nothing marks the borders between parts: {"ab", "c"} and {"a", "bc"} give the same digest. A
// caller that must tell them apart has to put lengths or separators among the parts.
std::string sha256(std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  for (std::string_view part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) return {};
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string blake2b512(std::string_view data) { return digest(EVP_blake2b512(), data); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), u8(data), data.size(), out, &len)) return {};
  return std::string(reinterpret_cast<char*>(out), len);
}

bool ed25519_valid_point(std::string_view public_key32) {
  if (public_key32.size() != 32) return false;
  // May be called repeatedly: it returns 1 when the library is already initialised, and only a
  // negative value is a failure.
  if (sodium_init() < 0) return false;
  return crypto_core_ed25519_is_valid_point(u8(public_key32)) == 1;
}

bool ed25519_verify(std::string_view public_key32, std::string_view message, std::string_view signature64) {
  if (public_key32.size() != 32 || signature64.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, CtxFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(public_key32), 32));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // The digest type stays null because Ed25519 does its own hashing; for the same reason the
  // message is verified in one call, not in pieces.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), u8(signature64), 64, u8(message), message.size()) == 1;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, which therefore never reaches the comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qw
