// Every bound a client meets, in one place, with why. Each default is far above what a
// well-behaved client uses, so a bound changes nothing that such a client sees.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// ---- Download streams ----

// ---- Control connections ----

// ---- Echo ----

// Echoes sent to one source (address and port) per second at most. An echo loop (two
// servers, or a server and another echoing service, bouncing datagrams) runs as fast as the
// path allows, on a LAN or loopback far above this, and meets it within its first second;
// the datagrams that meet it are dropped, which ends the loop. A slower loop costs at most
// this much a second. An RTT test (one echo every 10 ms by default, a few thousand a second
// at most) never meets it.
inline constexpr uint32_t MAX_ECHOES_PER_SOURCE_PER_SECOND = 10000;
// Sources whose echoes are counted in one second at most, so that forged sources cannot
// make the count grow without bound; echoes from further sources in that second pass.
inline constexpr size_t MAX_ECHO_SOURCES_TRACKED = 16384;

// ---- Log lines ----

// Lines of one kind caused by datagrams or connections (short datagrams, discarded stream
// requests, read failures) written per second at most; the rest are counted and reported
// in one line when lines flow again (see LineBudget).
inline constexpr uint32_t MAX_LOG_LINES_PER_SECOND = 100;
