// The updater against a loopback HTTPS server of our own, with test key pairs made by minisign: the
// version order, the signature check, check_update and install_update through the page commands, and the
// installer that replaces the program's file.
#include "shell/updater.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <httplib.h>

#include "qw-core/base64.h"
#include "qw-core/platform.h"
#include "shell/commands.h"
#include "shell_fixture.h"

namespace qw::test {
namespace {

namespace fs = std::filesystem;
using shell::compare_versions;
using shell::parse_version;

// Zero means the shell ran the command and it succeeded. Reading from /dev/null makes a command
// that would prompt meet end of file instead of hanging the test.
int run(const std::string& command) { return std::system((command + " </dev/null >/dev/null 2>&1").c_str()); }

// A minisign key pair in `dir`: `name`.pub and `name`.sec.
void make_key_pair(const fs::path& dir, const std::string& name) {
  std::string pub = (dir / (name + ".pub")).string(), sec = (dir / (name + ".sec")).string();
  // -W makes the secret key without a password, so sign() can later use it with no terminal. A
  // failed ASSERT only leaves this helper; the calling SetUp goes on.
  ASSERT_EQ(run("minisign -G -W -p '" + pub + "' -s '" + sec + "'"), 0) << "minisign is needed for these tests";
}

// The .minisig text of `file` signed with key `name`; `legacy` signs the file itself instead of its digest.
std::string sign(const fs::path& dir, const std::string& name, const fs::path& file, bool legacy = false) {
  // The signature file lies beside the signed file, so signing the same file again overwrites it.
  // Callers keep the returned text, which is why good_sig_ and other_sig_ can both come from one
  // package.
  std::string sig = file.string() + ".minisig";
  // The -t text is minisign's trusted comment, which is itself covered by a signature; the forged
  // comment test looks for this exact wording.
  std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + (dir / (name + ".sec")).string() +
                    "' -m '" + file.string() + "' -x '" + sig + "' -t 'qingwu test package'";
  EXPECT_EQ(run(cmd), 0);
  std::ifstream in(sig, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// A self-signed certificate for 127.0.0.1 and its key, as PEM files.
void make_certificate(const fs::path& cert, const fs::path& key) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  ASSERT_NE(pkey, nullptr);
  X509* x = X509_new();
  // X.509 versions count from zero, so 2 means version 3, which the extensions below require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Both times are offsets in seconds from now: valid since an hour ago and for seven more days.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 86400);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject makes the certificate self-signed. The extension context below
  // likewise names x in both roles.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // A client that connects to an IP address looks for it among the subject alternative names, so
  // the CN alone is not enough. CA:TRUE marks the certificate as an authority, since the tests
  // also hand it over as the trust anchor through ca_file.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes after every field and extension is set, because the signature covers them all.
  // The result is the signature's length, or 0 on failure.
  ASSERT_GT(X509_sign(x, pkey, EVP_sha256()), 0);
  FILE* f = std::fopen(cert.c_str(), "wb");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key.c_str(), "wb");
  // No cipher and no passphrase: the server can load the key without being asked for one.
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

// Records the package handed to it; optionally waits until released.
class FakeInstaller : public shell::Installer {
 public:
  // The package is read and counted before `entered` is signalled, so a test that sees calls == 1
  // knows that `received` is complete too.
  Status install(const fs::path& package) override {
    std::unique_lock lock(mu);
    ++calls;
    std::ifstream in(package, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    received = buf.str();
    entered.notify_all();
    // Waiting gives up `mu`, which lets the test look at `calls` and clear `hold` meanwhile. With
    // `hold` false the predicate is true at once and install() returns without waiting.
    release.wait(lock, [this] { return !hold; });
    return {};
  }
  std::mutex mu;
  std::condition_variable entered, release;
  bool hold = false;
  int calls = 0;
  std::string received;
};

TEST(Versions, SemanticOrder) {
  // Each pair is one rule of the order. Numbers compare as numbers, so rc.2 comes before rc.10
  // although "10" sorts first as text; a pre-release precedes its release; a numeric identifier
  // precedes a word; and a longer list of identifiers follows its own prefix.
  const std::pair<const char*, const char*> ascending[] = {
      {"0.1.3", "0.1.4"},       {"0.1.4", "0.1.10"},         {"0.1.9", "0.2.0"},       {"0.9.9", "1.0.0"},
      {"0.2.0-rc.1", "0.2.0"},  {"0.2.0-alpha", "0.2.0-beta"}, {"0.2.0-1", "0.2.0-a"}, {"0.2.0-rc.2", "0.2.0-rc.10"},
      {"0.2.0-rc", "0.2.0-rc.1"}, {"0.1.4", "0.2.0-rc.1"},
  };
  for (auto [lo, hi] : ascending) {
    auto a = parse_version(lo), b = parse_version(hi);
    ASSERT_TRUE(a && b) << lo << " " << hi;
    EXPECT_LT(compare_versions(*a, *b), 0) << lo << " < " << hi;
    // The reverse is checked as well, so a comparison that answers negative for everything would
    // not pass.
    EXPECT_GT(compare_versions(*b, *a), 0) << hi << " > " << lo;
  }
  // Build metadata takes no part in the order: the two versions count as equal.
  EXPECT_EQ(compare_versions(*parse_version("1.2.3+build.5"), *parse_version("1.2.3")), 0);
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "v1.2.3", "1.2.3-", "1.2.3-a..b", "1.2.3-01",
                          " 1.2.3", "1.2.3+"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

// Gives each test fresh keys, a signed package, a running server and page commands wired to both.
// The server's handlers run on other threads, so offer_ and paths_ are touched only under mu_,
// while package_ needs no lock because nothing changes it once the server has started.
class UpdaterTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    make_key_pair(dir_, "good");
    make_key_pair(dir_, "other");
    make_certificate(dir_ / "cert.pem", dir_ / "key.pem");
    package_ = "#!/bin/sh\necho 'qingwu 0.2.0'\n";
    // The explicit length keeps the zero byte, at which a plain C string would end. The package
    // thus also shows that binary content survives download, check and installation.
    package_ += std::string("\x00\x01\xff", 3);
    write_file(dir_ / "pkg", package_);
    good_sig_ = sign(dir_, "good", dir_ / "pkg");
    other_sig_ = sign(dir_, "other", dir_ / "pkg");
    start_server();
  }
  void TearDown() override {
    // The server thread must be joined before the fixture goes away: its handlers use the members,
    // and destroying a joinable std::thread ends the process.
    stop_server();
    TempDirTest::TearDown();
  }

  void start_server() {
    server_ = std::make_unique<httplib::SSLServer>((dir_ / "cert.pem").c_str(), (dir_ / "key.pem").c_str());
    ASSERT_TRUE(server_->is_valid());
    server_->Get(R"(/api/v1/update/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      paths_.push_back(req.path);
      // No offer is the starting state, and status 204 is how the server says that there is no
      // update.
      if (offer_.is_null()) {
        res.status = 204;
        return;
      }
      res.set_content(to_text(offer_), "application/json");
    });
    server_->Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package_, "application/octet-stream");
    });
    // The system picks a free port. origin() is meaningful only from here on, so offers and
    // settings have to be built after this.
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is lost on a server whose loop has not begun yet.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop_server() {
    // SetUp may have failed before there was a server, and a test may already have stopped it. The
    // joinable() check makes a second call harmless.
    if (!server_) return;
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  void offer(std::string version, const std::string& signature, std::optional<std::string> notes = std::nullopt) {
    std::lock_guard lock(mu_);
    // Builds a new object each time, so notes from an earlier offer do not linger. Without notes
    // the member is left out altogether, and check_update then reports null.
    offer_ = Json{{"version", version}, {"url", origin() + "/pkg"}, {"signature", signature}};
    if (notes) offer_["notes"] = *notes;
  }

  shell::UpdaterSettings settings() const {
    shell::UpdaterSettings s;
    s.endpoint = origin() + std::string(shell::kUpdatePathTemplate);
    // The whole .pub text, comment line included, is encoded once more as base64.
    s.public_key = base64_encode(read_file(dir_ / "good.pub"));
    return s;
  }
  shell::UpdaterFactory factory() {
    // Nothing is read until the lambda runs. That matters because commands_ is constructed with
    // the fixture, before SetUp has made the key files or chosen a port.
    return [this] {
      shell::UpdaterOptions o;
      o.current_version = "0.1.4";
      o.target = std::string(platform::target_os());
      o.arch = "x86_64";
      o.installer = installer_;
      // Makes the test certificate trusted; without this the connection fails, as
      // TheServerCertificateIsVerified shows.
      o.ca_file = (dir_ / "cert.pem").string();
      return shell::Updater::make(settings(), o);
    };
  }
  Result<Json> command(std::string_view name) {
    ReplyWaiter waiter;
    EXPECT_TRUE(commands_.invoke(name, Json::object(), waiter.reply()));
    return waiter.get();
  }

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  Json offer_;
  std::vector<std::string> paths_;
  std::string package_, good_sig_, other_sig_;
  std::shared_ptr<FakeInstaller> installer_ = std::make_shared<FakeInstaller>();
  FakeApp app_;
  // The second argument yields no job for ordinary page calls, since these tests use only the
  // update commands.
  shell::Commands commands_{app_, [](std::string, Json) -> shell::CallJob { return nullptr; }, factory()};
};

TEST_F(UpdaterTest, SignaturesAreCheckedAgainstTheBuiltInKey) {
  auto key = shell::parse_minisign_key(settings().public_key);
  ASSERT_TRUE(key) << key.error();
  // The key text itself and its bare key line are read too.
  std::string pub = read_file(dir_ / "good.pub");
  ASSERT_TRUE(shell::parse_minisign_key(pub));
  // Cutting after the first newline drops the comment line and leaves the key line.
  ASSERT_TRUE(shell::parse_minisign_key(pub.substr(pub.find('\n') + 1)));
  EXPECT_FALSE(shell::parse_minisign_key("bm90IGEga2V5"));

  EXPECT_TRUE(shell::verify_minisign(*key, package_, good_sig_));
  EXPECT_TRUE(shell::verify_minisign(*key, package_, base64_encode(good_sig_)));
  // The legacy form signs the package bytes directly rather than their digest, and has to verify
  // with the same key.
  EXPECT_TRUE(shell::verify_minisign(*key, package_, sign(dir_, "good", dir_ / "pkg", true)));

  struct Case {
    std::string data, signature, error;
  };
  std::string forged_comment = good_sig_;
  // Swaps the six letters "qingwu" for six others inside the trusted comment. The signature over
  // the package still matches, so only the check of the comment can refuse it.
  forged_comment.replace(forged_comment.find("qingwu test package"), 6, "evil!!");
  const Case refused[] = {
      {package_ + "x", good_sig_, "更新包的签名对不上"},
      {package_, other_sig_, "更新包不是用这个程序的钥匙签的"},
      {package_, forged_comment, "更新包签名里的说明被改过"},
      {package_, "untrusted comment: x\nAAAA\n", "更新包的签名格式不对"},
      {package_, "", "更新包的签名格式不对"},
  };
  for (const Case& c : refused) {
    auto r = shell::verify_minisign(*key, c.data, c.signature);
    ASSERT_FALSE(r) << c.signature;
    // The exact message is compared, so each case must fail at its own check and not at an earlier
    // one.
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(UpdaterTest, UpdatersThatCannotBeMade) {
  shell::UpdaterOptions o;
  o.current_version = "0.1.4";
  struct Case {
    std::string endpoint, key, error;
  };
  const Case cases[] = {
      {"", settings().public_key, "这是本机演示版，不检查更新"},
      {"http://127.0.0.1:1/api", settings().public_key, "更新地址必须是 https 的：http://127.0.0.1:1/api"},
      {settings().endpoint, "", "这个版本没有内置更新公钥"},
      {settings().endpoint, "AAAA", "内置的更新公钥坏了"},
  };
  for (const Case& c : cases) {
    auto u = shell::Updater::make({c.endpoint, c.key}, o);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), c.error);
  }
}

TEST_F(UpdaterTest, CheckUpdate) {
  auto none = command("check_update");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());
  {
    // The block releases mu_ before the next offer() and request, which both need it; holding it
    // longer would deadlock.
    std::lock_guard lock(mu_);
    ASSERT_EQ(paths_.size(), 1u);
    EXPECT_EQ(paths_[0], "/api/v1/update/" + std::string(platform::target_os()) + "/x86_64/0.1.4");
  }
  offer("0.2.0", good_sig_);
  auto newer = command("check_update");
  ASSERT_TRUE(newer) << newer.error();
  // Compared as text, which also fixes the order of the members and an explicit null for absent
  // notes.
  EXPECT_EQ(to_text(*newer), R"({"version":"0.2.0","notes":null,"current":"0.1.4"})");
  offer("0.1.10", good_sig_, "修了好多");
  newer = command("check_update");
  ASSERT_TRUE(newer) << newer.error();
  EXPECT_EQ(to_text(*newer), R"({"version":"0.1.10","notes":"修了好多","current":"0.1.4"})");
  // An older version, the same version and a pre-release of the same version are no update:
  // 0.1.4-rc.1 sorts below 0.1.4. The reply is null, not an error.
  for (const char* older : {"0.1.3", "0.1.4", "0.1.4-rc.1"}) {
    offer(older, good_sig_);
    auto r = command("check_update");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null()) << older;
  }
  offer("zwei", good_sig_);
  auto bad = command("check_update");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "检查更新失败：更新服务器给的版本号不对：zwei");

  stop_server();
  auto down = command("check_update");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("检查更新失败：连不上更新服务器：")) << down.error();
}

TEST_F(UpdaterTest, TheServerCertificateIsVerified) {
  shell::UpdaterOptions o;
  o.current_version = "0.1.4";
  o.target = "linux";
  o.arch = "x86_64";
  auto u = shell::Updater::make(settings(), o);  // the system's trust anchors only
  ASSERT_TRUE(u) << u.error();
  // check() is called directly, so its error lacks the prefix that the check_update command puts
  // in front.
  auto r = (*u)->check();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("连不上更新服务器：")) << r.error();
  std::lock_guard lock(mu_);
  // The handshake fails before any HTTP request is sent, so the handler has recorded no path.
  EXPECT_TRUE(paths_.empty());
}

TEST_F(UpdaterTest, InstallVerifiesBeforeTheInstallerRuns) {
  auto none = command("install_update");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());

  // This signature is genuine but made with the other key. The refusal must come before the
  // installer is called or a restart is asked for.
  offer("0.2.0", other_sig_);
  auto refused = command("install_update");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "更新失败：更新包不是用这个程序的钥匙签的");
  EXPECT_EQ(installer_->calls, 0);
  EXPECT_EQ(app_.proc.restarts, 0);

  offer("0.2.0", good_sig_);
  auto installed = command("install_update");
  EXPECT_EQ(installer_->calls, 1);
  EXPECT_EQ(installer_->received, package_);
  EXPECT_EQ(app_.proc.restarts, 1);
  // The test's process component does not restart, so the page hears that it did not.
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with("新版本已经装好")) << installed.error();

  stop_server();
  auto down = command("install_update");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("连不上更新服务器：")) << down.error();
}

TEST_F(UpdaterTest, ASecondInstallWhileOneRunsIsRefused) {
  offer("0.2.0", good_sig_);
  // Set before the command starts, while no other thread can be reading it.
  installer_->hold = true;
  ReplyWaiter first;
  ASSERT_TRUE(commands_.invoke("install_update", Json::object(), first.reply()));
  {
    std::unique_lock lock(installer_->mu);
    // The predicate also covers an installer that got there before this wait began, whose
    // notification would otherwise be missed. Waiting releases the mutex that install() needs to
    // enter.
    ASSERT_TRUE(installer_->entered.wait_for(lock, std::chrono::seconds(60), [&] { return installer_->calls == 1; }));
  }
  auto second = command("install_update");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "更新失败：正在更新");
  {
    std::lock_guard lock(installer_->mu);
    // Changed under the mutex, so the installer cannot miss it between testing its predicate and
    // going to sleep.
    installer_->hold = false;
    installer_->release.notify_all();
  }
  // The first reply is taken before counting, so the first install is over and the next one is not
  // refused.
  first.get();
  EXPECT_EQ(installer_->calls, 1);
  // Once the first has ended, another may run.
  command("install_update");
  EXPECT_EQ(installer_->calls, 2);
}

TEST_F(UpdaterTest, TheLinuxInstallerReplacesTheProgramFile) {
  fs::create_directory(dir_ / "bin");
  fs::path program = dir_ / "bin" / "qingwu";
  write_file(program, "old program");
  shell::ReplaceExecutableInstaller installer(program);
  ASSERT_TRUE(installer.install(dir_ / "pkg"));
  EXPECT_EQ(read_file(program), package_);
  struct stat st{};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  // The mask drops the file type bits. The new file must be executable whatever mode the package
  // had.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The directory held only the program, so a count of one shows that no temporary file stayed
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "bin"), fs::directory_iterator()), 1);

  // The target's directory does not exist; the failure has to come back as an error result.
  shell::ReplaceExecutableInstaller nowhere(dir_ / "missing" / "qingwu");
  auto r = nowhere.install(dir_ / "pkg");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("写不了新的程序文件：")) << r.error();
}

}  // namespace
}  // namespace qw::test
