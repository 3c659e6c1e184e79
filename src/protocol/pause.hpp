// The pause between the datagrams of a paced stream.
#pragma once

#include <cstdint>

// Returns the pause before each download datagram, in nanoseconds (0 for rate 0).
// The order of the operations decides the last nanosecond and must not change.
double CalcPause(uint32_t packetSize, uint32_t rate);
