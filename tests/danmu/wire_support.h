// Test support for everything that reads platform bytes: a protocol-buffer writer, the three compressors,
// a way to run a system tool over bytes (the peers that check our readers), temporary folders and a wait. The decoder tests use them
// to build frames.
#pragma once

#include <brotli/encode.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/test_helpers.h"

namespace qw::test {

using Bytes = std::vector<uint8_t>;

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string to_string(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Builds a protocol-buffer message field by field.
class ProtoWriter {
 public:
  ProtoWriter& raw_varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(uint8_t(v | 0x80));
      v >>= 7;
    }
    out_.push_back(uint8_t(v));
    return *this;
  }
  ProtoWriter& varint(uint32_t field, uint64_t v) { return tag(field, 0).raw_varint(v); }
  ProtoWriter& fixed64(uint32_t field, uint64_t v) {
    tag(field, 1);
    for (int i = 0; i < 8; ++i) out_.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  ProtoWriter& fixed32(uint32_t field, uint32_t v) {
    tag(field, 5);
    for (int i = 0; i < 4; ++i) out_.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  ProtoWriter& bytes(uint32_t field, std::string_view data) {
    tag(field, 2).raw_varint(data.size());
    out_.insert(out_.end(), data.begin(), data.end());
    return *this;
  }
  ProtoWriter& message(uint32_t field, const ProtoWriter& inner) { return bytes(field, inner.str()); }

  const Bytes& data() const { return out_; }
  std::string str() const { return std::string(out_.begin(), out_.end()); }

 private:
  ProtoWriter& tag(uint32_t field, unsigned wire) { return raw_varint((uint64_t(field) << 3) | wire); }
  Bytes out_;
};

// zlib's deflate with `window_bits` (MAX_WBITS: zlib, 16 + MAX_WBITS: gzip).
inline Bytes deflate_bytes(std::string_view data, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&zs, uLong(data.size())) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // The inflate fuzz target reads its first byte as the choice of decompressor: 0 gzip, 2 zlib.
  std::string seed(1, window_bits > MAX_WBITS ? '\0' : '\2');
  fuzz_seed("inflate", seed.append(out.begin(), out.end()));
  return out;
}
inline Bytes gzip_bytes(std::string_view data) { return deflate_bytes(data, 16 + MAX_WBITS); }
inline Bytes zlib_bytes(std::string_view data) { return deflate_bytes(data, MAX_WBITS); }

inline Bytes brotli_bytes(std::string_view data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  Bytes out(size ? size : 64);
  size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size, out.data()));
  out.resize(size);
  std::string seed(1, '\3');  // 3: Brotli
  fuzz_seed("inflate", seed.append(out.begin(), out.end()));
  return out;
}

// A fresh folder under the system's temporary folder, removed at the end of the scope.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("qw-danmu-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline void write_file(const std::filesystem::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}
// The bytes of a file. A read that fails part-way (the /proc entry of a process that ended meanwhile reads
// as "No such process") gives what came before the failure: the stream's buffer throws it past the iterator.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out;
  try {
    for (std::istreambuf_iterator<char> it(in), end; it != end; ++it) out.push_back(*it);
  } catch (const std::ios_base::failure&) {
  }
  return out;
}

// Waits up to about three seconds for `done` to hold.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs `command` in `dir` with `input` on its standard input; its standard output. The test fails when the
// command does.
inline std::string run_tool(const TempDir& dir, const std::string& command, std::string_view input) {
  write_file(dir.path / "tool-in", input);
  std::string line = "cd '" + dir.path.string() + "' && " + command + " < tool-in > tool-out";
  EXPECT_EQ(std::system(line.c_str()), 0) << command;
  return read_file(dir.path / "tool-out");
}

}  // namespace qw::test
