#include "udpserver/metrics.hpp"

Metrics& metrics() {
  // Never destroyed: detached threads bump it until the process ends.
  static Metrics* m = new Metrics;
  return *m;
}
