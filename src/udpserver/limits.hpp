// Every bound a client meets, in one place, with why. Each default is far above what a
// well-behaved client uses, so a bound changes nothing that such a client sees.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// ---- Download streams ----

// Each DOWNLOAD_CONTINUE of a session's owner runs one more stream of it, so without caps
// one client could start streams without end and multiply the bandwidth limit (which bounds
// one stream) and the pacer's work. A measurement runs one stream, a repeated or parallel
// one a few: these caps are far above that and far below what would swamp the pacer.
// Streams of one session running at once.
inline constexpr uint32_t MAX_STREAMS_PER_SESSION = 8;
// Streams running at once to the sessions owned by one IP address (several clients behind
// one address each open their own sessions).
inline constexpr uint32_t MAX_STREAMS_PER_ADDRESS = 32;
// Streams running at once in the whole server: one pacer thread serves them all.
inline constexpr uint32_t MAX_STREAMS = 1024;

// ---- Control connections ----

// ---- Echo ----

// ---- Log lines ----

// Lines of one kind caused by datagrams or connections (short datagrams, discarded stream
// requests, read failures) written per second at most; the rest are counted and reported
// in one line when lines flow again (see LineBudget).
inline constexpr uint32_t MAX_LOG_LINES_PER_SECOND = 100;
