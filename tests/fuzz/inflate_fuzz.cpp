// The decompressors on any stream; the first byte chooses which: 0 gzip, 1 gzip cut at the cap, 2 zlib,
// 3 Brotli. Every result must stay within the cap.
#include <cstdlib>

#include "qw-danmu/inflate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> stream(data + 1, size - 1);
  qw::Result<qw::danmu::Bytes> out;
  switch (data[0] % 4) {
    case 0: out = qw::danmu::gunzip_bytes(stream); break;
    case 1: out = qw::danmu::gunzip_truncated(stream); break;
    case 2: out = qw::danmu::zlib_decompress_capped(stream); break;
    default: out = qw::danmu::brotli_decompress_capped(stream); break;
  }
  if (out && out->size() > qw::danmu::decompressed_cap) std::abort();
  return 0;
}
