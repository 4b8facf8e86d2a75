// qw-embed: the build-time asset embedder. Reads every file under ui/ and writes a C++ source holding the
// asset table of the program: one Brotli stream per file (text compressed, the already-compressed image and
// font as uncompressed meta-blocks), the size of each file, and the CSP hash sources of the scripts.
//
// Usage: qw-embed UI_DIR OUT_CPP
//
// The HTML pages may have no inline script: the program's policy would block it.
//
// While ui/ has no start page yet the table is whatever ui/ holds (possibly nothing); once ui/index.html
// exists, every file of the program's list must be there, or the build stops with the names that are missing.
// Never shipped.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qw-core/base64.h"
#include "qw-core/crypto.h"
#include "shell/asset_keys.h"
#include "tools/qw-embed/brotli_stored.h"

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;
  std::string bytes;
};

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Formats that are compressed already gain nothing from Brotli; they are stored as they are.
bool store_uncompressed(std::string_view key) { return ends_with(key, ".png") || ends_with(key, ".woff2"); }

bool brotli_compress(std::string_view data, std::string& out) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  out.assign(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

std::string hash_source(std::string_view text) { return "'sha256-" + qw::base64_encode(qw::sha256(text)) + "'"; }

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower_ascii);
  return out;
}

// The hash sources of the inline scripts of one HTML page: the text between `<script ...>` and `</script>` of
// every script element that has no src attribute.
std::vector<std::string> inline_script_hashes(const std::string& html) {
  std::vector<std::string> hashes;
  std::string low = lower(html);
  size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    size_t after = pos + 7;
    if (after < low.size() && low[after] != '>' && low[after] != ' ' && low[after] != '\t' && low[after] != '\n' &&
        low[after] != '\r' && low[after] != '/') {
      pos = after;
      continue;
    }
    size_t tag_end = low.find('>', after);
    if (tag_end == std::string::npos) break;
    std::string attrs = low.substr(after, tag_end - after);
    size_t close = low.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    bool has_src = false;
    for (size_t a = attrs.find("src"); a != std::string::npos; a = attrs.find("src", a + 3)) {
      bool starts = a == 0 || attrs[a - 1] == ' ' || attrs[a - 1] == '\t' || attrs[a - 1] == '\n';
      size_t e = a + 3;
      while (e < attrs.size() && (attrs[e] == ' ' || attrs[e] == '\t')) ++e;
      if (starts && e < attrs.size() && attrs[e] == '=') has_src = true;
    }
    if (!has_src) hashes.push_back(hash_source(std::string_view(html).substr(tag_end + 1, close - tag_end - 1)));
    pos = close + 8;
  }
  return hashes;
}

bool plain_key(std::string_view key) {
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
              c == '-' || c == '_' || c == '@';
    if (!ok) return false;
  }
  return true;
}

void write_bytes(std::ostream& os, std::string_view name, std::string_view bytes) {
  os << "alignas(16) const unsigned char " << name << "[] = {";
  if (bytes.empty()) os << "0";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) os << "\n ";
    os << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  os << "\n};\n";
}

std::string literal(std::string_view text) { return "std::string_view(\"" + std::string(text) + "\")"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qw-embed UI_DIR OUT_CPP\n";
    return 2;
  }
  const fs::path ui = argv[1];
  const fs::path out_path = argv[2];

  std::map<std::string, std::string> found;  // key -> bytes
  std::error_code ec;
  if (fs::is_directory(ui, ec)) {
    for (auto it = fs::recursive_directory_iterator(ui, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.filename().string().starts_with(".")) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file()) continue;
      std::string key = "/" + fs::relative(p, ui).generic_string();
      if (!plain_key(key)) {
        std::cerr << "qw-embed: file name outside [A-Za-z0-9._-@/]: " << key << "\n";
        return 1;
      }
      std::ifstream in(p, std::ios::binary);
      std::ostringstream buf;
      buf << in.rdbuf();
      if (!in.good() && !in.eof()) {
        std::cerr << "qw-embed: cannot read " << p << "\n";
        return 1;
      }
      found.emplace(key, buf.str());
    }
    if (ec) {
      std::cerr << "qw-embed: cannot list " << ui << ": " << ec.message() << "\n";
      return 1;
    }
  }

  if (found.contains("/index.html")) {
    std::vector<std::string_view> missing;
    for (auto key : qw::shell::kAssetKeys) {
      if (!found.contains(std::string(key))) missing.push_back(key);
    }
    if (!missing.empty()) {
      std::cerr << "qw-embed: ui/ has its start page but lacks files the program embeds:";
      for (auto key : missing) std::cerr << " " << key;
      std::cerr << "\n";
      return 1;
    }
  }

  // The program's list first, in its order, then anything else in key order.
  std::vector<File> files;
  for (auto key : qw::shell::kAssetKeys) {
    auto it = found.find(std::string(key));
    if (it != found.end()) {
      files.push_back({it->first, std::move(it->second)});
      found.erase(it);
    }
  }
  for (auto& [key, bytes] : found) files.push_back({key, std::move(bytes)});

  std::ostringstream os;
  os << "// Generated by tools/qw-embed from ui/. Do not edit.\n"
     << "#include \"shell/assets.h\"\n\n"
     << "namespace qw::shell::detail {\n\nnamespace {\n\n";
  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> inline_hashes;
  for (size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    std::string stream;
    if (store_uncompressed(f.key)) {
      stream = qw::tools::brotli_stored(f.bytes);
    } else if (!brotli_compress(f.bytes, stream)) {
      std::cerr << "qw-embed: Brotli compression failed for " << f.key << "\n";
      return 1;
    }
    write_bytes(os, "stream" + std::to_string(i), stream);
    if (ends_with(f.key, ".js")) script_hashes.push_back(hash_source(f.bytes));
  }
  for (auto page : qw::shell::kHtmlPageKeys) {
    for (const File& f : files) {
      if (f.key != page) continue;
      inline_hashes.emplace_back(f.key, inline_script_hashes(f.bytes));
      // The program's policy admits scripts from its own files only; an inline script would never run.
      if (!inline_hashes.back().second.empty()) {
        std::cerr << "qw-embed: " << f.key << " has an inline script, which the pages' policy never runs;"
                  << " move it into a file under js/\n";
        return 1;
      }
    }
  }
  for (size_t i = 0; i < inline_hashes.size(); ++i) {
    const auto& list = inline_hashes[i].second;
    os << "const std::string_view inline" << i << "[] = {";
    if (list.empty()) os << "std::string_view()";
    for (const auto& h : list) os << literal(h) << ", ";
    os << "};\n";
  }
  os << "\n}  // namespace\n\n";

  os << "extern const AssetEntry kAssetEntries[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    os << "    {" << literal(files[i].key) << ", stream" << i << ", sizeof stream" << i << ", " << files[i].bytes.size()
       << "},\n";
  }
  if (files.empty()) os << "    {std::string_view(), nullptr, 0, 0},\n";
  os << "};\nextern const size_t kAssetEntryCount = " << files.size() << ";\n\n";

  os << "extern const std::string_view kScriptHashes[] = {\n";
  for (const auto& h : script_hashes) os << "    " << literal(h) << ",\n";
  if (script_hashes.empty()) os << "    std::string_view(),\n";
  os << "};\nextern const size_t kScriptHashCount = " << script_hashes.size() << ";\n\n";

  os << "extern const InlineScriptHashes kInlineScriptHashes[] = {\n";
  for (size_t i = 0; i < inline_hashes.size(); ++i) {
    os << "    {" << literal(inline_hashes[i].first) << ", {inline" << i << ", " << inline_hashes[i].second.size()
       << "}},\n";
  }
  if (inline_hashes.empty()) os << "    {std::string_view(), {}},\n";
  os << "};\nextern const size_t kInlineScriptHashCount = " << inline_hashes.size() << ";\n\n"
     << "}  // namespace qw::shell::detail\n";

  // Rewrite only when the text changed, so that an unchanged ui/ does not rebuild the program.
  std::string text = os.str();
  {
    std::ifstream old(out_path, std::ios::binary);
    std::ostringstream buf;
    buf << old.rdbuf();
    if (old.good() && buf.str() == text) return 0;
  }
  fs::path tmp = out_path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.good()) {
      std::cerr << "qw-embed: cannot write " << tmp << "\n";
      return 1;
    }
  }
  fs::rename(tmp, out_path, ec);
  if (ec) {
    std::cerr << "qw-embed: cannot write " << out_path << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
