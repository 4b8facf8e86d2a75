// gzip, zlib and Brotli decompression with one output cap.
#include "qw-danmu/inflate.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <string>

namespace qw::danmu {

namespace {

constexpr size_t chunk = 64 * 1024;

// Inflates one zlib or gzip stream (by `window_bits`) up to the cap; `prefix` names the format in errors.
// With `truncate`, output past the cap is cut off instead of failing.
Result<Bytes> inflate_capped(std::span<const uint8_t> data, int window_bits, const std::string& prefix,
                             bool truncate = false) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return fail(prefix + "解压：" + (zs.msg ? zs.msg : "init failed"));
  Bytes out;
  // zlib counts in uInt; payloads here are far below 4 GiB, and a larger one is cut to what fits.
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = uInt(std::min<size_t>(data.size(), UINT32_MAX));
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // Room for one byte past the cap, so that going over it is seen.
    size_t room = std::min(chunk, decompressed_cap + 1 - out.size());
    size_t before = out.size();
    out.resize(before + room);
    zs.next_out = out.data() + before;
    zs.avail_out = uInt(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(before + (room - zs.avail_out));
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string reason = zs.msg ? zs.msg : zError(rc);
      inflateEnd(&zs);
      return fail(prefix + "解压：" + reason);
    }
    if (out.size() > decompressed_cap) {
      inflateEnd(&zs);
      if (truncate) {
        out.resize(decompressed_cap);
        return out;
      }
      return fail(prefix + "解压后过大");
    }
    if (zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return fail(prefix + "解压：unexpected end of file");
    }
  }
  inflateEnd(&zs);
  if (out.size() > decompressed_cap) {
    if (!truncate) return fail(prefix + "解压后过大");
    out.resize(decompressed_cap);
  }
  return out;
}

}  // namespace

Result<Bytes> gunzip_bytes(std::span<const uint8_t> data) { return inflate_capped(data, 16 + MAX_WBITS, ""); }

Result<Bytes> gunzip_truncated(std::span<const uint8_t> data) {
  return inflate_capped(data, 16 + MAX_WBITS, "", true);
}

Result<Bytes> zlib_decompress_capped(std::span<const uint8_t> data) { return inflate_capped(data, MAX_WBITS, "zlib"); }

Result<Bytes> brotli_decompress_capped(std::span<const uint8_t> data) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return fail("br解压：out of memory");
  Bytes out;
  size_t avail_in = data.size();
  const uint8_t* next_in = data.data();
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (true) {
    size_t room = std::min(chunk, decompressed_cap + 1 - out.size());
    size_t before = out.size();
    out.resize(before + room);
    uint8_t* next_out = out.data() + before;
    size_t avail_out = room;
    rc = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.resize(before + (room - avail_out));
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (rc == BROTLI_DECODER_RESULT_ERROR) {
      std::string reason = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(s));
      BrotliDecoderDestroyInstance(s);
      return fail("br解压：" + reason);
    }
    if (out.size() > decompressed_cap) {
      BrotliDecoderDestroyInstance(s);
      return fail("br解压后过大");
    }
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      // All input is given at once, so wanting more means the stream was cut short.
      BrotliDecoderDestroyInstance(s);
      return fail("br解压：unexpected end of input");
    }
  }
  BrotliDecoderDestroyInstance(s);
  if (out.size() > decompressed_cap) return fail("br解压后过大");
  return out;
}

}  // namespace qw::danmu
