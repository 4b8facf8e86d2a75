/*
 * Runs one libcurl exchange per call and gives back its status and body. http_post and http_get
 * both go through perform, which narrows the allowed protocols, builds the header list, sets the
 * options and lets write_body fill a Sink on its own stack. A broken size limit still yields a
 * reply when the status is known; other curl failures become error text.
 */
#include "qw-app/server/net.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace qw::app {

namespace {

// One deleter with an overload per libcurl handle type, so each unique_ptr releases its handle on
// every return path.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Sink {
  std::string body;
  size_t max = 0;
  bool too_large = false;
};

// libcurl calls this for each piece of the body; a return other than the piece's size aborts the
// transfer. The sum is tested before appending, so the body never exceeds max: with max 10 and 8
// bytes held, 2 more fit, while 3 more clear the body and abort.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->body.size() + n > sink->max) {
    sink->too_large = true;
    sink->body.clear();
    return CURL_WRITEFUNC_ERROR;
  }
  sink->body.append(data, n);
  return n;
}

// The host of a URL as curl parses it (brackets of an IPv6 address removed); empty when unreadable.
std::string url_host(const std::string& url) {
  std::unique_ptr<CURLU, CurlFree> u(curl_url());
  // A URL that does not parse gives an empty host, which is not loopback, so perform then allows
  // https only.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return {};
  std::string out(host);
  // The text from curl_url_get belongs to the caller and must be released with curl_free, hence
  // the copy first.
  curl_free(host);
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

bool is_loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

}  // namespace

void init_http() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

Result<HttpReply> perform(const HttpRequest& request, bool post) {
  init_http();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail("curl_easy_init failed");
  CURL* c = curl.get();

  const char* protocols = "http,https";
  if (request.schemes == Schemes::https_or_loopback_http) {
    protocols = is_loopback_host(url_host(request.url)) ? "http,https" : "https";
  } else if (request.schemes == Schemes::https_only) {
    protocols = "https";
  }

  std::unique_ptr<curl_slist, CurlFree> headers;
  auto add_header = [&](const std::string& line) {
    // Append returns the head of the list, normally the pointer already owned. Ownership is
    // therefore released before reset, which would otherwise free the list it is about to hold. On
    // null the old list stays owned.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
  // Large bodies must not stall on a 100-continue round trip.
  add_header("Expect:");

  Sink sink;
  sink.max = request.max_body;
  char error[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its time limits, which would not suit requests running on
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Loopback addresses are reached directly even when the environment names a proxy.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  if (post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes, so the request must outlive the transfer; the explicit
    // size lets a body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  // Read before the result is judged, because a transfer aborted by write_body has already
  // received its status: a 500 with too long a body becomes a reply of 500 with body_too_large
  // set.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    if (sink.too_large && status != 0) return HttpReply{status, {}, true};
    return fail(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc)));
  }
  return HttpReply{status, std::move(sink.body), false};
}

}  // namespace

Result<HttpReply> http_post(const HttpRequest& request) { return perform(request, true); }

Result<HttpReply> http_get(const HttpRequest& request) { return perform(request, false); }

}  // namespace qw::app
