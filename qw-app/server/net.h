// The one HTTP transport of the program (libcurl), shared by the server client, the AI chat call and the
// updater, and the server connection settings.
//
// Each request uses a fresh handle: no connection reuse, no cookies, no state from one call to the next.
// TLS verification is always on, redirects are never followed, the time limit covers the whole exchange.
// Thread-safety: http_post may be called from any thread at once; call init_http() once before the
// program's other threads start (opening the application state does).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "qw-core/result.h"

namespace qw::app {

// The maker's server: its origin, this machine's id and the public key of signed replies (32 raw bytes,
// already checked to be a valid curve point). Copied whole where a thread needs its own.
struct NetConfig {
  std::string base_url;
  std::string mid;
  std::string reply_key;
};

enum class Schemes {
  https_or_loopback_http,  // the maker's server: https, plain http only to 127.0.0.1, localhost or [::1]
  http_or_https,           // a service the user chose (local OpenAI-compatible servers speak http)
  https_only,              // program updates: never anything but https, loopback included
};

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::string body;
  long timeout_ms = 20000;
  size_t max_body = 64u << 20;
  Schemes schemes = Schemes::https_or_loopback_http;
  // Trust anchors (PEM file) used instead of the system's; empty for the system's. Tests only.
  std::string ca_file;
};

struct HttpReply {
  long status = 0;
  std::string body;
  // The body was larger than max_body: reading stopped and `body` is empty.
  bool body_too_large = false;
};

// Readies libcurl for use from many threads. Idempotent.
void init_http();

// POSTs the body. Any HTTP status is a reply; only the lack of one (refused, TLS failure, time limit, a
// broken connection, a scheme that is not allowed) is an error, whose text is the HTTP client's own
// description of the failure.
Result<HttpReply> http_post(const HttpRequest& request);

// GETs the URL (the request's body is not sent); replies and errors as for http_post.
Result<HttpReply> http_get(const HttpRequest& request);

}  // namespace qw::app
