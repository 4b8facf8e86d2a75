#include "shell/assets.h"

#include <brotli/decode.h>

#include "shell/config.h"

namespace qw::shell {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

const AssetEntry* find_entry(std::string_view key) {
  for (const AssetEntry& e : asset_entries()) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

}  // namespace

std::span<const AssetEntry> asset_entries() { return {detail::kAssetEntries, detail::kAssetEntryCount}; }

std::span<const std::string_view> script_hashes() { return {detail::kScriptHashes, detail::kScriptHashCount}; }

std::span<const std::string_view> inline_script_hashes(std::string_view page) {
  for (size_t i = 0; i < detail::kInlineScriptHashCount; ++i) {
    if (detail::kInlineScriptHashes[i].page == page) return detail::kInlineScriptHashes[i].hashes;
  }
  return {};
}

std::optional<std::string> read_asset(std::string_view key) {
  const AssetEntry* e = find_entry(key);
  if (!e) return std::nullopt;
  std::string out(e->size, '\0');
  size_t decoded = out.size();
  // Brotli refuses a null output pointer even for an empty file.
  uint8_t dummy = 0;
  uint8_t* dest = out.empty() ? &dummy : reinterpret_cast<uint8_t*>(out.data());
  if (BrotliDecoderDecompress(e->stream_size, e->stream, &decoded, dest) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != e->size) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> key_for_uri(std::string_view uri) {
  std::string_view prefix = kAppOrigin;
  if (!uri.starts_with(prefix)) return std::nullopt;
  std::string_view rest = uri.substr(prefix.size());
  if (rest.empty()) return "/index.html";
  if (rest.front() != '/') return std::nullopt;  // "qw://apple/..." is another host
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest == "/") return "/index.html";
  return std::string(rest);
}

ServedAsset serve_asset(std::string_view uri) {
  ServedAsset out;
  auto key = key_for_uri(uri);
  std::optional<std::string> body;
  if (key) body = read_asset(*key);
  if (!body) {
    out.status = 404;
    out.content_type = "text/plain; charset=utf-8";
    out.body = "没有这个文件";
    return out;
  }
  out.content_type = content_type_for(*key);
  out.body = std::move(*body);
  out.headers.emplace_back("Content-Type", out.content_type);
  out.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (ends_with(*key, ".html")) out.headers.emplace_back("Content-Security-Policy", page_security_policy(*key));
  return out;
}

}  // namespace qw::shell
