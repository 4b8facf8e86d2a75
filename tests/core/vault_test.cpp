// Field sealing: the sealed-value form, opening, the personal fields and the foreign-machine message.
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qw-core/base64.h"
#include "qw-core/crypto.h"
#include "qw-core/vault.h"

using namespace qw;
using namespace qw::core;

namespace {

Key32 key_of(uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return k;
}

class Vault : public ::testing::Test {
 protected:
  void SetUp() override { set_vault_key(key_of(7)); }
  void TearDown() override { set_vault_key(key_of(7)); }
};

bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

}  // namespace

TEST_F(Vault, OpenSealedCases) {
  const std::string sealed = seal_text("abc");
  std::string unpadded = sealed;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  ASSERT_NE(unpadded, sealed);  // "abc" seals to 31 bytes, so its Base64 carries padding

  struct Case {
    std::string stored;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"enc", "enc"},
      {"ENC:abcd", "ENC:abcd"},
      {"enc:", std::nullopt},
      {"enc:!!!!", std::nullopt},
      {"enc:" + base64_encode(std::string(27, 'x')), std::nullopt},
      {"enc: " + sealed.substr(4), std::nullopt},
      {unpadded, std::nullopt},
      {sealed, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(open_sealed(c.stored), c.want) << c.stored;
}

TEST_F(Vault, RoundTripAndLength) {
  for (std::string text : {std::string(), std::string("a"), std::string("粉丝😀"), std::string(100, 'z')}) {
    std::string sealed = seal_text(text);
    EXPECT_TRUE(starts_with(sealed, "enc:"));
    EXPECT_EQ(sealed.size(), 4 + 4 * ((28 + text.size() + 2) / 3)) << text;
    EXPECT_EQ(open_sealed(sealed), text);
  }
  EXPECT_EQ(seal_text("").size(), 44u);
  EXPECT_EQ(seal_text("a").size(), 44u);
}

TEST_F(Vault, FreshNoncePerSealing) {
  std::string a = seal_text("同一句话");
  std::string b = seal_text("同一句话");
  EXPECT_NE(a, b);
  EXPECT_EQ(open_sealed(a), "同一句话");
  EXPECT_EQ(open_sealed(b), "同一句话");
}

// The nonce of a sealed value: its first 12 bytes after the prefix.
static std::string nonce_of(const std::string& sealed) {
  auto bytes = base64_decode(std::string_view(sealed).substr(4));
  return bytes ? bytes->substr(0, 12) : std::string();
}

// Nonces come from a pool of random bytes per thread: across many refills of it, on several threads at once,
// every nonce is new, and a child process forked with a half-used pool does not hand out what its parent will.
TEST_F(Vault, NoncesStayUniqueAcrossPoolRefillsThreadsAndFork) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;  // about 15 refills of a pool each
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(nonce_of(seal_text("x")));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& list : drawn) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(all.count(std::string(12, '\0')), 0u);

  // The pool of this thread is part used; the child writes its next nonces to a pipe.
  (void)seal_text("x");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    for (int i = 0; i < 8; ++i) {
      const std::string n = nonce_of(seal_text("x"));
      if (write(fds[1], n.data(), n.size()) != static_cast<ssize_t>(n.size())) _exit(2);
    }
    _exit(0);
  }
  close(fds[1]);
  std::set<std::string> parent;
  for (int i = 0; i < 8; ++i) parent.insert(nonce_of(seal_text("x")));
  std::string from_child;
  char buf[256];
  for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) > 0;) from_child.append(buf, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(from_child.size(), 8u * 12u);
  for (size_t i = 0; i < from_child.size(); i += 12) EXPECT_EQ(parent.count(from_child.substr(i, 12)), 0u);
}

TEST_F(Vault, WrongTagOrWrongKeyDoesNotOpen) {
  std::string sealed = seal_text("secret");
  auto bytes = base64_decode(sealed.substr(4));
  ASSERT_TRUE(bytes);
  (*bytes)[bytes->size() - 1] ^= 1;
  EXPECT_EQ(open_sealed("enc:" + base64_encode(*bytes)), std::nullopt);

  set_vault_key(key_of(9));
  EXPECT_EQ(open_sealed(sealed), std::nullopt);
  auto r = open_field("note", sealed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "这份粉丝数据是在另一台电脑上加密的，这台电脑解不开（字段 note）");
  EXPECT_TRUE(is_foreign_machine_error(r.error()));
  EXPECT_EQ(kForeignMachineMessage.size(), 75u);
  EXPECT_FALSE(is_foreign_machine_error("数据库被占用"));
}

TEST_F(Vault, SealFieldCases) {
  struct Case {
    const char* column;
    std::string text;
    bool sealed;
  };
  const Case cases[] = {
      {"note", "", false},
      {"note", "a", true},
      {"extra", "{}", true},
      {"extra", "null", true},
      {"nick", "小明", false},
      {"wealth_name", "VIP", false},
      {"Note", "a", false},  // names match exactly
      // A plain text that looks sealed is sealed in any column, so that it opens back to itself.
      {"wealth_name", "enc:VIP", true},
      {"admin_role", "enc:", true},
      {"created", "enc", false},
  };
  for (const auto& c : cases) {
    std::string stored = seal_field(c.column, c.text);
    if (c.sealed) {
      EXPECT_TRUE(starts_with(stored, "enc:")) << c.column << " " << c.text;
      EXPECT_NE(stored, c.text);
    } else {
      EXPECT_EQ(stored, c.text) << c.column;
    }
    EXPECT_EQ(open_field(c.column, stored), c.text) << c.column << " " << c.text;
  }
  EXPECT_EQ(SEALED_FIELDS.front(), "aliases");
  EXPECT_EQ(SEALED_FIELDS.back(), "extra");
}

TEST_F(Vault, OpenFieldOpensByPrefixInAnyColumn) {
  EXPECT_EQ(open_field("note", "plain"), "plain");  // stores from before sealing stay readable
  EXPECT_EQ(open_field("nick", seal_text("x")), "x");
  auto r = open_field("wealth_name", "enc:AAAA");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string(kForeignMachineMessage) + "（字段 wealth_name）");
}

TEST_F(Vault, InvalidUtf8IsSealedCleanedSoItStillOpens) {
  std::string sealed = seal_text("a\xff");
  EXPECT_EQ(open_sealed(sealed), "a\xEF\xBF\xBD");
}

TEST_F(Vault, WithoutKey) {
  clear_vault_key_for_test();
  EXPECT_FALSE(vault_key());
  EXPECT_EQ(seal_text("plain"), "plain");
  EXPECT_EQ(open_sealed("abc"), "abc");
  set_vault_key(key_of(7));
  std::string sealed = seal_text("x");
  clear_vault_key_for_test();
  EXPECT_EQ(open_sealed(sealed), std::nullopt);
  set_vault_key(key_of(7));
  EXPECT_EQ(vault_key(), key_of(7));
}
