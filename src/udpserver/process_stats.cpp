/*
 * Turns the kernel's text under /proc into one set of figures for the running process. The two
 * parsers work on text passed to them and touch no system state, while readProcessStats reads the
 * files, feeds the boot time from one parser into the other and then adds the descriptor counts. A
 * failed read or parse ends it with an error, never a partly filled result.
 */
#include "udpserver/process_stats.hpp"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

Result<ProcessStats> parseProcStat(std::string_view stat, long ticksPerSecond, long pageSize,
                                   uint64_t bootTimeSeconds) {
  const Error missing{"/proc/<pid>/stat without the expected fields"};
  // The command name in parentheses may hold spaces and parentheses itself.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || ticksPerSecond <= 0 || pageSize <= 0) return missing;
  std::vector<std::string_view> fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // The last field may have no separator after it; find_first_of then returns npos, which min
    // cuts to the length left.
    size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // Field n of proc(5) (counted from 1, the PID) is fields[n - 3] here.
  auto field = [&](size_t n, uint64_t& v) {
    // Field 14 is fields[11], since the PID and the name were cut off with the parenthesis.
    if (n - 3 >= fields.size()) return false;
    std::string_view f = fields[n - 3];
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    // The whole field must be a number: "12x" or "-1" fails.
    return ec == std::errc() && p == f.data() + f.size();
  };
  uint64_t utime, stime, starttime, vsize, rss;
  if (!field(14, utime) || !field(15, stime) || !field(22, starttime) || !field(23, vsize) ||
      !field(24, rss)) {
    return missing;
  }
  ProcessStats out;
  double ticks = static_cast<double>(ticksPerSecond);
  out.CpuSeconds = static_cast<double>(utime + stime) / ticks;
  // The kernel gives the start in ticks after boot: 5000 ticks at 100 per second is 50 s after
  // bootTimeSeconds.
  out.StartTimeSeconds =
      static_cast<double>(bootTimeSeconds) + static_cast<double>(starttime) / ticks;
  out.VirtualBytes = vsize;
  out.ResidentBytes = rss * static_cast<uint64_t>(pageSize);
  return out;
}

uint64_t parseBootTime(std::string_view procStat) {
  for (size_t start = 0; start < procStat.size();) {
    size_t end = std::min(procStat.find('\n', start), procStat.size());
    std::string_view line = procStat.substr(start, end - start);
    if (line.starts_with("btime ")) {
      line.remove_prefix(6);
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
      // A malformed value gives 0, like a missing line.
      return ec == std::errc() ? v : 0;
    }
    start = end + 1;
  }
  return 0;
}

namespace {

bool readFile(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Read to the end of the stream, since files in /proc report a size of 0.
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

Result<ProcessStats> readProcessStats() {
  std::string stat, procStat;
  if (!readFile("/proc/self/stat", stat) || !readFile("/proc/stat", procStat)) {
    return Error{"cannot read /proc"};
  }
  Result<ProcessStats> parsed =
      parseProcStat(stat, sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE), parseBootTime(procStat));
  if (!parsed) return parsed;
  // A reference into parsed, so the counts set below are part of what is returned.
  ProcessStats& out = *parsed;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return Error{"cannot read /proc/self/fd"};
  uint64_t entries = 0;
  while (dirent* e = readdir(dir)) {
    // Skips "." and "..", which are no descriptors.
    if (e->d_name[0] != '.') ++entries;
  }
  closedir(dir);
  // The listing holds the descriptor that reads it.
  out.OpenFds = entries > 0 ? entries - 1 : 0;
  rlimit limit;
  // The soft limit, the one that makes opening fail; 0 when it cannot be read.
  out.MaxFds = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
  return parsed;
}

void releaseFreeMemory() {
#ifdef __GLIBC__
  // glibc's own call; with another C library this function does nothing.
  malloc_trim(0);
#endif
}
