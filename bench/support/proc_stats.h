// What the kernel says of a process: CPU time, threads, resident and virtual size.
#pragma once

#include <optional>
#include <sys/types.h>

namespace rvq8bench {

struct ProcStats {
  double cpuSeconds = 0;   // user + system time of every thread so far
  long threads = 0;
  long rssKiB = 0;         // VmRSS
  long vmSizeKiB = 0;      // VmSize
};

// The figures of process `pid` (0: this process), or none when it is gone.
std::optional<ProcStats> ReadProcStats(pid_t pid = 0);

// Wall-clock seconds on the steady clock.
double WallSeconds();

}  // namespace rvq8bench
