// gzip, zlib and Brotli: our own compressors and the system's tools, the 32 MiB cap, broken streams.
#include <gtest/gtest.h>

#include "danmu/wire_support.h"
#include "qw-danmu/inflate.h"

using namespace qw;
using namespace qw::danmu;
using namespace qw::test;

namespace {
std::string error_of(const Result<danmu::Bytes>& r) { return r ? "(ok)" : r.error(); }
}  // namespace

TEST(Inflate, RoundTripsAndTrailingBytes) {
  std::string text = "弹幕 comes in many frames, 弹幕 comes in many frames";
  EXPECT_EQ(to_string(*gunzip_bytes(gzip_bytes(text))), text);
  EXPECT_EQ(to_string(*zlib_decompress_capped(zlib_bytes(text))), text);
  EXPECT_EQ(to_string(*brotli_decompress_capped(brotli_bytes(text))), text);
  EXPECT_EQ(to_string(*brotli_decompress_capped(brotli_bytes(""))), "");

  // Only the first gzip member counts.
  Bytes two = gzip_bytes("abc");
  for (char c : std::string("junk")) two.push_back(uint8_t(c));
  EXPECT_EQ(to_string(*gunzip_bytes(two)), "abc");
}

TEST(Inflate, BrokenStreams) {
  Bytes gz = gzip_bytes("abcdef");
  gz[gz.size() - 6] ^= 0x01;  // inside the CRC
  EXPECT_TRUE(error_of(gunzip_bytes(gz)).starts_with("解压：")) << error_of(gunzip_bytes(gz));

  Bytes cut = gzip_bytes("abcdef");
  cut.resize(cut.size() - 3);
  EXPECT_TRUE(error_of(gunzip_bytes(cut)).starts_with("解压："));
  EXPECT_TRUE(error_of(gunzip_bytes(to_bytes("plain"))).starts_with("解压："));
  EXPECT_TRUE(error_of(gunzip_bytes({})).starts_with("解压："));

  Bytes z = zlib_bytes("abcdef");
  z[0] ^= 0x10;
  EXPECT_TRUE(error_of(zlib_decompress_capped(z)).starts_with("zlib解压：")) << error_of(zlib_decompress_capped(z));
  Bytes zcut = zlib_bytes("abcdef abcdef abcdef");
  zcut.resize(zcut.size() / 2);
  EXPECT_TRUE(error_of(zlib_decompress_capped(zcut)).starts_with("zlib解压："));

  Bytes br = brotli_bytes(std::string(5000, 'x') + "tail");
  Bytes brcut(br.begin(), br.begin() + long(br.size() / 2));
  EXPECT_TRUE(error_of(brotli_decompress_capped(brcut)).starts_with("br解压：")) << error_of(brotli_decompress_capped(brcut));
  EXPECT_TRUE(error_of(brotli_decompress_capped({})).starts_with("br解压："));
  EXPECT_TRUE(error_of(brotli_decompress_capped(to_bytes("\xff\xff\xff\xff"))).starts_with("br解压："));
}

TEST(Inflate, EveryFormatStopsAtTheCap) {
  const std::string full(decompressed_cap, '\0');
  const std::string over(decompressed_cap + 1, '\0');
  EXPECT_EQ(zlib_decompress_capped(zlib_bytes(full))->size(), decompressed_cap);
  EXPECT_EQ(error_of(zlib_decompress_capped(zlib_bytes(over))), "zlib解压后过大");
  EXPECT_EQ(brotli_decompress_capped(brotli_bytes(full))->size(), decompressed_cap);
  EXPECT_EQ(error_of(brotli_decompress_capped(brotli_bytes(over))), "br解压后过大");
  // gzip from outside is capped as well: a few kilobytes must not become gigabytes.
  EXPECT_EQ(gunzip_bytes(gzip_bytes(full))->size(), decompressed_cap);
  EXPECT_EQ(error_of(gunzip_bytes(gzip_bytes(over))), "解压后过大");
  // The truncating form keeps the first 32 MiB instead.
  Result<Bytes> cut = gunzip_truncated(gzip_bytes(over + "tail"));
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->size(), decompressed_cap);
  EXPECT_EQ(gunzip_truncated(gzip_bytes("abc")).value_or(Bytes{}), Bytes({'a', 'b', 'c'}));
  EXPECT_EQ(error_of(gunzip_truncated(to_bytes("not gzip"))).rfind("解压：", 0), 0u);
}

// The system's gzip and brotli and Python's zlib, compressors no one here wrote.
TEST(Inflate, ReadsWhatTheSystemToolsWrite) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "第" + std::to_string(i) + "条弹幕;";
  EXPECT_EQ(to_string(*gunzip_bytes(to_bytes(run_tool(dir, "gzip -9 -c", text)))), text);
  EXPECT_EQ(to_string(*brotli_decompress_capped(to_bytes(run_tool(dir, "brotli -c", text)))), text);
  std::string z = run_tool(dir, "/usr/bin/python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read(), 9))'", text);
  EXPECT_EQ(to_string(*zlib_decompress_capped(to_bytes(z))), text);
}
