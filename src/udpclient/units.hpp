// Reading and writing rates and times as people type and read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Parses a rate in bits per second: a decimal number with an optional fraction and an
// optional suffix k, M or G (either case; decimal multiples, so 100M is 100000000).
// Returns nothing for anything else or for a value beyond 64 bits. A fraction is truncated
// after scaling: 1.5k is 1500, 0.5 is 0.
std::optional<uint64_t> parseRate(std::string_view text);

// Formats bits per second with three significant digits and a unit: "1.00 Mbit/s".
std::string formatRate(double bitsPerSecond);

// Formats a duration given in ns with a unit that keeps it readable: "850 ns", "12.3 us",
// "4.56 ms", "1.20 s", "16.7 min", "2.50 h", "49.7 d"; zero as "0 ns".
std::string formatNanos(double ns);

// A change of a duration with its sign: "+1.93 ms", "-15.0 us", "0 ns".
std::string formatDelta(double ns);

// A ratio as a percentage with two decimals: "0.25 %".
std::string percentText(double ratio);
