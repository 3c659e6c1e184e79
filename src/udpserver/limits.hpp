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
