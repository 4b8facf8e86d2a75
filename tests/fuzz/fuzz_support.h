// What the fuzz targets share: a fresh store in memory with the schema and a fixed sealing key, the
// decoder test rules, and the bytes of one input as text.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "qw-core/db.h"
#include "qw-core/json.h"
#include "qw-core/schema.h"
#include "qw-core/vault.h"
#include "qw-danmu/rules_store.h"

namespace qw::fuzz {

// A target that cannot set itself up stops at once: a fuzz run on a half-made set-up finds nothing real.
[[noreturn]] inline void setup_failed(std::string_view what) {
  std::fprintf(stderr, "fuzz set-up failed: %.*s\n", int(what.size()), what.data());
  std::abort();
}

// A new store in memory, as every opening leaves it, with the sealing key set.
inline core::Db fresh_store() {
  Key32 key;
  key.fill(7);
  core::set_vault_key(key);
  auto db = core::Db::open(":memory:");
  if (!db) setup_failed(db.error());
  if (auto created = core::create_schema(*db); !created) setup_failed(created.error());
  return std::move(*db);
}

// Installs the rules document the decoder tests use (its path is a build setting of the fuzz targets).
inline void install_decoder_rules() {
  std::ifstream in(QW_FUZZ_DECODER_RULES, std::ios::binary);
  auto doc = parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
  if (!doc) setup_failed("decoder_rules.json does not parse");
  if (!danmu::install_platform_rules(*doc)) setup_failed("decoder_rules.json is refused");
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace qw::fuzz
