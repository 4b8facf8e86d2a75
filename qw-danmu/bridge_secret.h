// The secret the comment bridge's proofs are made with: the 32-byte key and the two role labels, shared
// with the sibling program and with our stand-in of it in the tests. They are build settings; the key is
// compiled in as two halves and put together only when a proof is made. None of it is ever logged or shown.
// Thread-safety: pure values.
#pragma once

#include <cstddef>
#include <string_view>

#include "build_config.h"
#include "qw-core/crypto.h"

namespace qw::danmu {

struct BridgeSecret {
  Key32 key{};
  std::string_view client_label;  // 15 ASCII bytes
  std::string_view server_label;  // 15 ASCII bytes
};

// This build's secret.
inline BridgeSecret build_bridge_secret() {
  BridgeSecret s{.key = {}, .client_label = build::kBridgeClientLabel, .server_label = build::kBridgeServerLabel};
  for (size_t i = 0; i < s.key.size(); ++i) s.key[i] = build::kBridgeKeyA[i] ^ build::kBridgeKeyB[i];
  return s;
}

}  // namespace qw::danmu
