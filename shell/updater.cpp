/*
 * Turns an endpoint's answer into a replaced executable in two separate steps. The check fetches a
 * small JSON reply, compares its version with the running one and returns an offer; the
 * installation takes such an offer, downloads the package into memory, checks its signature and
 * only then writes a temporary file for the installer. The updater keeps nothing of the offer
 * between the two, so the caller carries it. Both steps fetch through one helper that sets the
 * https-only rule, the size cap and the time limit.
 */
#include "shell/updater.h"

#include "qw-app/server/net.h"
#include "shell/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace qw::shell {

namespace {

constexpr size_t kMaxCheckReply = 1 << 20;
// 512 MiB, a bound on memory as well as on the download, since the whole package is held there
// while its signature is checked.
constexpr size_t kMaxPackage = size_t{512} << 20;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Refuses a leading zero except in "0" itself. The largest 19-digit number, 9999999999999999999,
// is below the uint64_t limit of 18446744073709551615, so the loop cannot overflow.
std::optional<uint64_t> numeric_part(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

// Keeps empty pieces: "1..2" gives "1", "" and "2", and empty text gives one empty piece, so
// callers can refuse stray separators. The views point into the caller's text and must not outlive
// it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t p = s.find(sep);
    parts.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return parts;
    s.remove_prefix(p + 1);
  }
}

// Being false for an empty piece is what makes parse_version refuse "1.0.0-" and "1.0.0-a..b".
bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a value that contains the placeholder itself
  // cannot make the loop run forever.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

// One GET over the program's transport, https only.
Result<qw::app::HttpReply> get(const std::string& url, size_t max_bytes, long timeout_secs, const std::string& ca) {
  qw::app::HttpRequest request;
  request.url = url;
  request.max_body = max_bytes;
  request.timeout_ms = timeout_secs * 1000;
  request.schemes = qw::app::Schemes::https_only;
  request.ca_file = ca;
  auto reply = qw::app::http_get(request);
  if (!reply) return fail("连不上更新服务器：" + reply.error());
  // An oversized body becomes an error here, so callers never parse or verify a cut-off one.
  if (reply->body_too_large) return fail(std::string("更新服务器给的内容太大"));
  return reply;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  // The core ends at the first "-" or "+": "1.2.3-rc.1+5" splits into "1.2.3" and "-rc.1+5".
  std::string_view core = text.substr(0, text.find_first_of("-+"));
  std::string_view rest = text.substr(core.size());
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  Version v;
  auto a = numeric_part(parts[0]), b = numeric_part(parts[1]), c = numeric_part(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a, v.minor = *b, v.patch = *c;
  std::string_view build;
  if (rest.starts_with("-")) {
    // The position of "+" less one is a length, because the pre-release starts at index 1: in
    // "-rc.1+5" the plus is at 5, which leaves the four characters "rc.1".
    std::string_view pre = rest.substr(1, rest.find('+') == std::string_view::npos ? std::string_view::npos
                                                                                   : rest.find('+') - 1);
    for (auto id : split(pre, '.')) {
      if (!identifier_chars(id)) return std::nullopt;
      // Digits that numeric_part refuses have a leading zero or are too long: "01" fails here,
      // while "0a" passes as alphanumeric.
      if (all_digits(id) && !numeric_part(id)) return std::nullopt;
    }
    v.pre = std::string(pre);
    rest.remove_prefix(1 + pre.size());
  }
  if (rest.starts_with("+")) {
    // Build identifiers may have leading zeros. They are checked but not stored, so comparison
    // cannot see them.
    for (auto id : split(rest.substr(1), '.')) {
      if (!identifier_chars(id)) return std::nullopt;
    }
  } else if (!rest.empty()) {
    return std::nullopt;
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // Reached only with equal cores: 1.0.0-rc.1 against 1.0.0 gives -1, and two plain releases give
  // 0.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  auto x = split(a.pre, '.'), y = split(b.pre, '.');
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    // Numbers compare by value, so "rc.2" is below "rc.10", although a text comparison would order
    // them the other way.
    auto nx = numeric_part(x[i]), ny = numeric_part(y[i]);
    if (nx && ny) {
      if (int c = cmp(*nx, *ny)) return c;
    } else if (nx || ny) {
      return nx ? -1 : 1;  // numeric identifiers sort below alphanumeric ones
    } else if (int c = x[i].compare(y[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list ranks higher: "rc" is below "rc.1".
  return cmp(x.size(), y.size());
}

Json update_info(const UpdateOffer& offer, std::string_view current) {
  Json info = Json::object();
  info["version"] = offer.version;
  info["notes"] = offer.notes ? Json(*offer.notes) : Json(nullptr);
  info["current"] = std::string(current);
  return info;
}

Status ReplaceExecutableInstaller::install(const fs::path& package) {
  std::error_code ec;
  auto size = fs::file_size(package, ec);
  if (ec) return fail("读不了更新包：" + ec.message());
  std::string bytes(size, '\0');
  int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("读不了更新包：" + errno_text(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero is an early end of file and a negative count a real error; both leave done short, which
    // the length check after the close reports.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done != bytes.size()) return fail(std::string("读不了更新包：文件变短了"));
  // The new file goes into the target's own folder because rename cannot cross file systems.
  std::string pattern = (target_.parent_path() / ("." + target_.filename().string() + ".update-XXXXXX")).string();
  auto written = write_new_file(pattern, bytes, 0755);
  if (!written) return fail("写不了新的程序文件：" + written.error());
  // Renaming swaps the name while the running process keeps its old file; Linux refuses to open a
  // running executable for writing.
  fs::rename(*written, target_, ec);
  if (ec) {
    ::unlink(written->c_str());
    return fail("换不了程序文件：" + ec.message());
  }
  return {};
}

Result<std::unique_ptr<Updater>> Updater::make(const UpdaterSettings& settings, UpdaterOptions options) {
  if (settings.endpoint.empty()) return fail(std::string("这是本机演示版，不检查更新"));
  if (!settings.endpoint.starts_with("https://")) return fail("更新地址必须是 https 的：" + settings.endpoint);
  if (settings.public_key.empty()) return fail(std::string("这个版本没有内置更新公钥"));
  auto key = parse_minisign_key(settings.public_key);
  if (!key) return fail(std::string("内置的更新公钥坏了"));
  std::string endpoint = settings.endpoint;
  replace_all(endpoint, "{{target}}", options.target);
  replace_all(endpoint, "{{arch}}", options.arch);
  replace_all(endpoint, "{{current_version}}", options.current_version);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Updater>(new Updater(std::move(endpoint), std::move(*key), std::move(options)));
}

Result<std::optional<UpdateOffer>> Updater::check() {
  auto current = parse_version(options_.current_version);
  if (!current) return fail("本程序的版本号不对：" + options_.current_version);
  auto reply = get(endpoint_, kMaxCheckReply, 30, options_.ca_file);
  if (!reply) return fail(reply.error());
  if (reply->status == 204) return std::optional<UpdateOffer>();
  if (reply->status != 200) return fail("更新服务器回了 HTTP " + std::to_string(reply->status));
  auto doc = parse_json(reply->body);
  if (!doc || !doc->is_object()) return fail(std::string("更新服务器的回复看不懂"));
  const std::string* version = get_str(*doc, "version");
  if (!version) return fail(std::string("更新服务器的回复看不懂"));
  auto offered = parse_version(*version);
  if (!offered) return fail("更新服务器给的版本号不对：" + *version);
  // An equal or older version counts as nothing offered. This is decided before the other fields
  // are read, so such a reply may lack url and signature.
  if (compare_versions(*offered, *current) <= 0) return std::optional<UpdateOffer>();
  UpdateOffer offer;
  offer.version = *version;
  const Json* notes = member(*doc, "notes");
  // Text is kept and null or a missing member leaves the notes empty; any other type fails the
  // whole reply.
  if (notes && notes->is_string()) {
    offer.notes = notes->get_ref<const std::string&>();
  } else if (notes && !notes->is_null()) {
    return fail(std::string("更新服务器的回复看不懂"));
  }
  const std::string* url = get_str(*doc, "url");
  const std::string* signature = get_str(*doc, "signature");
  if (!url || !signature) return fail(std::string("更新服务器的回复看不懂"));
  offer.url = *url;
  offer.signature = *signature;
  return std::optional<UpdateOffer>(std::move(offer));
}

Status Updater::download_and_install(const UpdateOffer& offer) {
  // Tested before the network is used, so a system without an installer downloads nothing.
  if (!options_.installer) return fail(std::string("这个系统不支持自动更新"));
  if (!offer.url.starts_with("https://")) return fail("更新包的地址不是 https 的：" + offer.url);
  auto reply = get(offer.url, kMaxPackage, 900, options_.ca_file);
  if (!reply) return fail(reply.error());
  if (reply->status != 200) return fail("下载更新包时服务器回了 HTTP " + std::to_string(reply->status));
  // Works on the bytes in memory, before any of them reach the disk.
  if (auto ok = verify_minisign(key_, reply->body, offer.signature); !ok) return ok;
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  auto file = write_new_file((dir / "qingwu-update-XXXXXX").string(), reply->body, 0600);
  if (!file) return fail("存不了更新包：" + file.error());
  // The result is held back so that the temporary file is removed after success and failure alike.
  Status installed = options_.installer->install(*file);
  ::unlink(file->c_str());
  return installed;
}

}  // namespace qw::shell
