/*
 * Converts a bit rate into time per datagram.
 */
#include "protocol/pause.hpp"

double CalcPause(uint32_t packetSize, uint32_t rate) {
  if (rate == 0) return 0;
  double bytesPerSecond = rate * 0.125;
  double packetsPerSecond = bytesPerSecond / packetSize;
  // 1000 bytes at 8000000 bit/s: 1000 packets per second, so 1000000 ns.
  return 1000000000 / packetsPerSecond;
}
