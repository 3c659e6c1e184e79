// The process's own figures (CPU time, memory, descriptors), read from /proc.
#pragma once

#include <cstdint>
#include <string_view>

#include "udpserver/result.hpp"

// What the process uses, as the kernel reports it.
struct ProcessStats {
  double CpuSeconds = 0;        // user and system time
  double StartTimeSeconds = 0;  // since the Unix epoch
  uint64_t ResidentBytes = 0;
  uint64_t VirtualBytes = 0;
  uint64_t OpenFds = 0;
  uint64_t MaxFds = 0;
};

// Returns the CPU time, start time and memory from the text of /proc/<pid>/stat, given the
// clock ticks per second, the page size and the boot time (the "btime" of /proc/stat); the
// descriptor counts stay 0.
Result<ProcessStats> parseProcStat(std::string_view stat, long ticksPerSecond, long pageSize,
                                   uint64_t bootTimeSeconds);

// Returns the "btime" value of the text of /proc/stat, or 0 when it holds none.
uint64_t parseBootTime(std::string_view procStat);

// Reads this process's figures from /proc/self.
Result<ProcessStats> readProcessStats();

// Gives the free pages the allocator keeps in its arenas back to the system. After a flood
// (of sessions or connections) is gone, its freed memory lies spread among the few
// allocations that stay, where the allocator itself never returns it.
void releaseFreeMemory();
