#include "bench/support/proc_stats.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

namespace rvq8bench {
namespace {

std::string ProcPath(pid_t pid, const char* file) {
  return (pid == 0 ? std::string("/proc/self/") : "/proc/" + std::to_string(pid) + "/") + file;
}

// The process's CPU clock: the scheduler's run time of every thread, in nanoseconds (the
// utime and stime of /proc/PID/stat count in 10 ms ticks, too coarse for an idle process).
bool ReadCpu(pid_t pid, ProcStats* stats) {
  clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
  if (pid != 0 && clock_getcpuclockid(pid, &clock) != 0) return false;
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return false;
  stats->cpuSeconds = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  return true;
}

bool ReadStatus(pid_t pid, ProcStats* stats) {
  std::ifstream in(ProcPath(pid, "status"));
  if (!in) return false;
  std::string key;
  while (in >> key) {
    long value = 0;
    if (key == "Threads:" && in >> value) stats->threads = value;
    else if (key == "VmRSS:" && in >> value) stats->rssKiB = value;
    else if (key == "VmSize:" && in >> value) stats->vmSizeKiB = value;
    std::string rest;
    std::getline(in, rest);
  }
  return true;
}

}  // namespace

std::optional<ProcStats> ReadProcStats(pid_t pid) {
  ProcStats stats;
  if (!ReadCpu(pid, &stats) || !ReadStatus(pid, &stats)) return std::nullopt;
  return stats;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace rvq8bench
