// The live status page served at / of the metrics endpoint: status_page.html, embedded at
// build time (cmake/embed_page.cmake) with the policy that admits its inline script and style.
#pragma once

#include <string_view>

// The page, self-contained: it reads /metrics from the same origin once a second.
std::string_view statusPage();
// Its Content-Security-Policy: its own inline script and style (by hash) and fetches of its
// own origin; nothing else.
std::string_view statusPagePolicy();
