// A Brotli stream that holds its data as uncompressed meta-blocks, for files that are compressed already
// (images, fonts): Brotli would only make them larger. Header-only so that the tests can check it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace qw::tools {

// A Brotli stream of uncompressed meta-blocks (RFC 7932 §9.2): window bits, then per block ISLAST=0,
// MNIBBLES, MLEN-1, ISUNCOMPRESSED=1, padding to a byte, the raw bytes; then an empty last meta-block.
inline std::string brotli_stored(std::string_view data) {
  std::string out;
  uint64_t bits = 0;
  int nbits = 0;
  auto put = [&](uint64_t value, int count) {
    bits |= value << nbits;
    nbits += count;
    while (nbits >= 8) {
      out.push_back(static_cast<char>(bits & 0xFF));
      bits >>= 8;
      nbits -= 8;
    }
  };
  auto flush = [&] {
    if (nbits > 0) put(0, 8 - nbits);
  };
  put(0, 1);  // WBITS = 16
  constexpr size_t kMaxBlock = size_t{1} << 24;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t len = std::min(kMaxBlock, data.size() - pos);
    uint64_t m = len - 1;
    int nibbles = m < (1u << 16) ? 4 : m < (1u << 20) ? 5 : 6;
    put(0, 1);                                       // ISLAST
    put(static_cast<uint64_t>(nibbles - 4), 2);      // MNIBBLES
    put(m, nibbles * 4);                             // MLEN - 1
    put(1, 1);                                       // ISUNCOMPRESSED
    flush();
    out.append(data.substr(pos, len));
    pos += len;
  }
  put(1, 1);  // ISLAST
  put(1, 1);  // ISLASTEMPTY
  flush();
  return out;
}

}  // namespace qw::tools
