// The files the program embeds from ui/: the key of each is "/" + its path under ui/ with forward slashes.
// Header-only so that the build-time embedder (tools/qw-embed) and the program share one list.
#pragma once

#include <array>
#include <string_view>

namespace qw::shell {

inline constexpr std::array<std::string_view, 21> kAssetKeys = {
    "/index.html",
    "/css/app.css",
    "/js/app.js",
    "/js/bridge.js",
    "/js/ui.js",
    "/js/live.js",
    "/js/feedback.js",
    "/js/state.js",
    "/js/consent.js",
    "/js/pages/today.js",
    "/js/pages/fans.js",
    "/js/pages/seen.js",
    "/js/pages/sessions.js",
    "/js/pages/advice.js",
    "/js/pages/settings.js",
    "/legal/agreement.html",
    "/legal/privacy.html",
    "/legal/legal.css",
    "/logo.png",
    "/fonts/wenkai-sub.woff2",
    "/fonts/OFL.txt",
};

// The pages whose inline scripts get hash lists of their own.
inline constexpr std::array<std::string_view, 3> kHtmlPageKeys = {
    "/index.html",
    "/legal/agreement.html",
    "/legal/privacy.html",
};

}  // namespace qw::shell
