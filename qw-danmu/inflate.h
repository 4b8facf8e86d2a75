// The decompressors of live payloads: gzip (douyin and kuaishou), zlib and Brotli (bili packet bodies).
// Every one stops at the same output cap, so that a small hostile frame cannot expand into gigabytes.
// Pure functions, no state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qw-core/result.h"

namespace qw::danmu {

using Bytes = std::vector<uint8_t>;

// The most any decompression may give: 32 MiB. Exactly this much is accepted.
inline constexpr size_t decompressed_cap = 33554432;

// The first gzip member (bytes after it are ignored); "解压：{}" with zlib's reason, or "解压后过大".
Result<Bytes> gunzip_bytes(std::span<const uint8_t> data);
// The first gzip member with its output cut after the cap (the rest is dropped without an error);
// "解压：{}" with zlib's reason.
Result<Bytes> gunzip_truncated(std::span<const uint8_t> data);
// A zlib stream; "zlib解压：{}" with zlib's reason, or "zlib解压后过大".
Result<Bytes> zlib_decompress_capped(std::span<const uint8_t> data);
// A Brotli stream; "br解压：{}" with Brotli's reason (a cut stream is an error), or "br解压后过大".
Result<Bytes> brotli_decompress_capped(std::span<const uint8_t> data);

}  // namespace qw::danmu
