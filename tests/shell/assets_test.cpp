// The embedded pages: the generated table against the files of ui/, the served answers (content types,
// the policy, not-found), the stored Brotli form, and the embedder's refusals.
#include "shell/assets.h"

#include <brotli/decode.h>

#include <cstdio>
#include <set>

#include "qw-core/base64.h"
#include "qw-core/crypto.h"
#include "shell/asset_keys.h"
#include "shell/config.h"
#include "shell_fixture.h"
#include "tools/qw-embed/brotli_stored.h"

namespace qw::test {
namespace {

namespace fs = std::filesystem;
const fs::path kUi = QW_UI_DIR;

// Keys begin with a slash, and joining an absolute path would discard kUi, so /js/app.js becomes
// js/app.js first. The stream is not checked: a missing file reads as an empty string.
std::string ui_bytes(std::string_view key) {
  std::ifstream in(kUi / std::string(key.substr(1)), std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The pages have landed once the start page is there; before that the table holds whatever ui/ has.
bool pages_landed() { return fs::exists(kUi / "index.html"); }

// The generated table and the files on disk are each compared with kAssetKeys. A file added to ui/
// without a key fails the second comparison, a key without a table entry the first. Sets drop
// order and repeats, so neither is tested here.
TEST(AssetTable, HoldsExactlyTheProgramsFiles) {
  if (!pages_landed()) GTEST_SKIP() << "ui/ has no pages yet";
  std::set<std::string> table, listed, on_disk;
  for (const auto& e : shell::asset_entries()) table.emplace(e.key);
  for (auto k : shell::kAssetKeys) listed.emplace(k);
  for (const auto& e : fs::recursive_directory_iterator(kUi)) {
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), kUi).generic_string());
  }
  EXPECT_EQ(table, listed);
  EXPECT_EQ(on_disk, listed) << "ui/ holds exactly the files the program embeds";
  // The hashes are a list of their own with a pinned length, so adding or removing a script in ui/
  // means changing this number.
  EXPECT_EQ(shell::script_hashes().size(), 13u);
}

TEST(AssetTable, EveryEntryDecompressesToItsFile) {
  for (const auto& e : shell::asset_entries()) {
    auto bytes = shell::read_asset(e.key);
    ASSERT_TRUE(bytes) << e.key;
    EXPECT_EQ(*bytes, ui_bytes(e.key)) << e.key;
  }
  EXPECT_FALSE(shell::read_asset("/missing.js"));
  EXPECT_FALSE(shell::read_asset("index.html"));
}

// Vectors are compared, so the hashes must also follow the order of the table. Each is a complete
// policy source, quotes included, over the plain file bytes and not the compressed ones.
TEST(AssetTable, ScriptHashesAndEmptyInlineLists) {
  std::vector<std::string> expected;
  for (const auto& e : shell::asset_entries()) {
    if (e.key.ends_with(".js")) expected.push_back("'sha256-" + base64_encode(sha256(ui_bytes(e.key))) + "'");
  }
  std::vector<std::string> actual(shell::script_hashes().begin(), shell::script_hashes().end());
  EXPECT_EQ(actual, expected);
  for (auto page : shell::kHtmlPageKeys) EXPECT_TRUE(shell::inline_script_hashes(page).empty()) << page;
}

TEST(AssetServing, FilesComeWithTheirTypesAndThePagesWithThePolicy) {
  if (!pages_landed()) GTEST_SKIP() << "ui/ has no pages yet";
  auto logo = shell::serve_asset("qw://app/logo.png");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.content_type, "image/png");
  EXPECT_EQ(logo.body, ui_bytes("/logo.png"));
  // A PNG file opens with one non-text byte and then these three letters, hence the start at 1.
  EXPECT_EQ(logo.body.substr(1, 3), "PNG");

  auto script = shell::serve_asset("qw://app/js/app.js?v=1#top");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(script.body, ui_bytes("/js/app.js"));

  for (std::string_view uri : {"qw://app/index.html", "qw://app/", "qw://app"}) {
    auto page = shell::serve_asset(uri);
    EXPECT_EQ(page.status, 200) << uri;
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    // Stays empty when the header is missing, so that case fails the comparison too. The policy
    // names no script-src, so scripts fall under default-src 'self', which bars inline ones.
    std::string csp;
    for (const auto& [name, value] : page.headers) {
      if (name == "Content-Security-Policy") csp = value;
    }
    EXPECT_EQ(csp,
              "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; font-src 'self'; "
              "connect-src 'self'");
  }
  auto font = shell::serve_asset("qw://app/fonts/wenkai-sub.woff2");
  EXPECT_EQ(font.content_type, "font/woff2");
  EXPECT_EQ(font.body, ui_bytes("/fonts/wenkai-sub.woff2"));
}

TEST(AssetServing, AnythingElseIsNotFound) {
  for (std::string_view uri : {"qw://app/missing.js", "qw://app/js/", "qw://apple/index.html", "qw://other/index.html",
                               "https://app/index.html", "qw://app/../index.html", ""}) {
    auto r = shell::serve_asset(uri);
    EXPECT_EQ(r.status, 404) << uri;
    EXPECT_TRUE(r.headers.empty()) << uri;
  }
}

TEST(AssetServing, ContentTypesAndKeys) {
  const std::pair<const char*, const char*> types[] = {
      {"/index.html", "text/html; charset=utf-8"}, {"/css/app.css", "text/css; charset=utf-8"},
      {"/js/pages/fans.js", "text/javascript; charset=utf-8"}, {"/fonts/OFL.txt", "text/plain; charset=utf-8"},
      {"/logo.png", "image/png"}, {"/fonts/wenkai-sub.woff2", "font/woff2"}, {"/x.bin", "application/octet-stream"},
  };
  for (auto [key, type] : types) EXPECT_EQ(shell::content_type_for(key), type) << key;
  const std::pair<const char*, std::optional<std::string>> keys[] = {
      {"qw://app/index.html", "/index.html"}, {"qw://app/", "/index.html"},     {"qw://app", "/index.html"},
      {"qw://app/a.js?x#y", "/a.js"},         {"qw://app/a.js#y?x", "/a.js"},   {"qw://app?x", std::nullopt},
      {"qw://apps/a.js", std::nullopt},       {"file:///a.js", std::nullopt},
  };
  for (const auto& [uri, key] : keys) EXPECT_EQ(shell::key_for_uri(uri), key) << uri;
}

TEST(BrotliStored, DecodesToTheSameBytes) {
  // Brotli writes the length of a block, less one, in 4, 5 or 6 hex digits: 65536 is the last size
  // that fits 4, and 65537 needs 5. One block holds at most 1 << 24 bytes, so the last size cannot
  // go into a single block.
  for (size_t size : {size_t{0}, size_t{1}, size_t{29075}, size_t{65536}, size_t{65537}, (size_t{1} << 20) + 3,
                      (size_t{1} << 24) + 5}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7919u) >> 3);
    std::string stream = tools::brotli_stored(data);
    std::string out(size, '\0');
    // Goes in as the room in out and comes back as the number of bytes written.
    size_t decoded = out.size();
    uint8_t dummy = 0;
    ASSERT_EQ(BrotliDecoderDecompress(stream.size(), reinterpret_cast<const uint8_t*>(stream.data()), &decoded,
                                      size ? reinterpret_cast<uint8_t*>(out.data()) : &dummy),
              BROTLI_DECODER_RESULT_SUCCESS)
        << size;
    EXPECT_EQ(decoded, size);
    // EXPECT_TRUE instead of EXPECT_EQ keeps megabytes of binary out of a failure message.
    EXPECT_TRUE(out == data) << size;
  }
}

class EmbedderTest : public TempDirTest {
 protected:
  // Runs the embedder on `ui`; its exit status and what it printed.
  std::pair<int, std::string> embed(const fs::path& ui) {
    // The single quotes keep a path with spaces in one piece, and 2>&1 brings the error output
    // into the returned text.
    std::string cmd = std::string(QW_BINARY_DIR) + "/tools/qw-embed '" + ui.string() + "' '" +
                      (dir_ / "out.cpp").string() + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string text;
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) text += buf;
    int status = p ? pclose(p) : -1;
    // -1 stands for a tool that popen could not start or that a signal ended, so neither passes
    // for a real exit status.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
  }
  void write_ui(const fs::path& ui, std::string_view index_html) {
    for (auto key : shell::kAssetKeys) {
      fs::path p = ui / std::string(key.substr(1));
      fs::create_directories(p.parent_path());
      write_file(p, key == "/index.html" ? index_html : std::string_view("x"));
    }
  }
};

TEST_F(EmbedderTest, ToleratesUiBeforeThePagesLandAndThenWantsThemAll) {
  auto [missing_rc, missing_text] = embed(dir_ / "nothing-here");
  EXPECT_EQ(missing_rc, 0) << missing_text;
  EXPECT_NE(read_file(dir_ / "out.cpp").find("kAssetEntryCount = 0;"), std::string::npos);

  fs::create_directories(dir_ / "ui" / "css");
  write_file(dir_ / "ui" / "css" / "app.css", "body{}");
  EXPECT_EQ(embed(dir_ / "ui").first, 0);

  // The start page is the switch: the same folder passed without it, and now each missing file is
  // an error. /css/app.css exists, so it must not be named.
  write_file(dir_ / "ui" / "index.html", "<!doctype html>");
  auto [rc, text] = embed(dir_ / "ui");
  EXPECT_EQ(rc, 1);
  EXPECT_NE(text.find("/js/app.js"), std::string::npos) << text;
  EXPECT_NE(text.find("/fonts/OFL.txt"), std::string::npos) << text;
  EXPECT_EQ(text.find("/css/app.css"), std::string::npos) << text;

  write_ui(dir_ / "ui", "<!doctype html><script type=module src=js/app.js></script>");
  auto [full_rc, full_text] = embed(dir_ / "ui");
  EXPECT_EQ(full_rc, 0) << full_text;
  EXPECT_NE(read_file(dir_ / "out.cpp").find("kAssetEntryCount = 21;"), std::string::npos);
}

TEST_F(EmbedderTest, RefusesInlineScripts) {
  // The capitals check that the tag is found whatever its case. The script tag with a src in the
  // test above is accepted.
  write_ui(dir_ / "ui", "<!doctype html><SCRIPT>alert(1)</SCRIPT>");
  auto [rc, text] = embed(dir_ / "ui");
  EXPECT_EQ(rc, 1);
  EXPECT_NE(text.find("/index.html has an inline script"), std::string::npos) << text;
}

}  // namespace
}  // namespace qw::test
