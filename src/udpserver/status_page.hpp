// The live status page served at / of the metrics endpoint: status_page.html, embedded at
// build time (cmake/embed_page.cmake) with the policy that admits its inline script and style.
#pragma once

#include <string_view>

// The page, self-contained: it reads /metrics from the same origin once a second.
extern const std::string_view STATUS_PAGE;
// Its Content-Security-Policy: its own inline script and style (by hash) and fetches of its
// own origin; nothing else.
extern const std::string_view STATUS_PAGE_POLICY;
