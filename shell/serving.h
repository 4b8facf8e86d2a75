// How the pages are served: the content security policy of every HTML page and the content type of each
// file. Header-only and free of GTK, so that the program and the page-test server tools/qw-serve serve ui/
// under one policy and one table of types.
//
// Thread-safety: constants and pure functions only.
#pragma once

#include <string_view>

namespace qw::shell {

// The content security policy of the pages, five directives. The pages reach the program only through the
// page-command channel, which is no network connection, so connections go to the program's own origin only
// (which is served from memory).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "connect-src 'self'";

// The content type a file is served with, by the ending of its key or path: text types carry
// charset=utf-8, scripts are text/javascript (module scripts are refused under any other type).
constexpr std::string_view content_type_for(std::string_view key) {
  struct Type {
    std::string_view ext, type;
  };
  constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  };
  for (const Type& t : kTypes) {
    if (key.ends_with(t.ext)) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace qw::shell
