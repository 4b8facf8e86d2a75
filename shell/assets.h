// The embedded pages: the asset table generated from ui/ at build time (one Brotli stream per file), its CSP
// hash sources, and serving a request under the program's own address qw://app/ (status, content type of
// shell/serving.h, headers, decompressed body). Free of GTK so that the same answers can be checked without
// a display.
//
// Thread-safety: the table is constant; every function may be called from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/serving.h"

namespace qw::shell {

// One embedded file: its key ("/js/app.js"), its Brotli stream and the size of the file itself.
struct AssetEntry {
  std::string_view key;
  const unsigned char* stream;
  size_t stream_size;
  size_t size;
};

// The hash sources of the inline scripts of one HTML page.
struct InlineScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

namespace detail {
// Defined by the generated source (tools/qw-embed); each array has at least one element, the counts are real.
extern const AssetEntry kAssetEntries[];
extern const size_t kAssetEntryCount;
extern const std::string_view kScriptHashes[];
extern const size_t kScriptHashCount;
extern const InlineScriptHashes kInlineScriptHashes[];
extern const size_t kInlineScriptHashCount;
}  // namespace detail

// Every embedded file, in the order of the program's list.
std::span<const AssetEntry> asset_entries();
// "'sha256-<Base64 of SHA-256 of the file>'" for every script of the table.
std::span<const std::string_view> script_hashes();
// The inline-script hash sources of an HTML page of the table (empty for a page without inline scripts).
std::span<const std::string_view> inline_script_hashes(std::string_view page);

// The decompressed bytes of the file under `key`; nothing when the table has no such key or its stream is
// damaged.
std::optional<std::string> read_asset(std::string_view key);

// The program's own origin and start page.
inline constexpr std::string_view kAppOrigin = "qw://app";
inline constexpr std::string_view kStartPage = "qw://app/index.html";

// The key a qw://app/ address asks for: the path without query and fragment, "/" meaning "/index.html";
// nothing for an address outside the program's origin.
std::optional<std::string> key_for_uri(std::string_view uri);

// One answer of the qw:// scheme.
struct ServedAsset {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The answer to a request for `uri`: the file with its content type, and on HTML pages the
// Content-Security-Policy header; 404 with a short text body for anything the table does not hold.
ServedAsset serve_asset(std::string_view uri);

}  // namespace qw::shell
