// Every bound a client meets, in one place, with why. Each default is far above what a
// well-behaved client uses, so a bound changes nothing that such a client sees.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// ---- Download streams ----

// ---- Control connections ----

// ---- Echo ----

// ---- Log lines ----

// Lines of one kind caused by datagrams or connections (short datagrams, discarded stream
// requests, read failures) written per second at most; the rest are counted and reported
// in one line when lines flow again (see LineBudget).
inline constexpr uint32_t MAX_LOG_LINES_PER_SECOND = 100;

// ---- Metrics endpoint ----

// A scrape connection has this long to deliver its request and take the reply; a scraper
// needs milliseconds, and one that sends nothing holds a descriptor no longer.
inline constexpr std::chrono::seconds METRICS_CONNECTION_DEADLINE{5};
// The longest request head read; a scraper's is some 300 bytes.
inline constexpr size_t METRICS_MAX_REQUEST_BYTES = 8192;
// Scrape connections open at once; one more is closed on accept. A Prometheus pair scraping
// each server needs two.
inline constexpr size_t METRICS_MAX_CONNECTIONS = 16;
