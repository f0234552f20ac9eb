// rvq8_probe: the measurements that are runs of the whole system rather than micro-benchmarks,
// each printing one parseable line per figure ("KIND key=value ..."), for bench/compare.sh.
//
//   rvq8_probe rtt       each APDU round trip through the resource manager timed: median, p99,
//                        and heap allocations per APDU from a separate counting pass
//   rvq8_probe handoff   the raw thread hand-off floor: two bare threads on a futex word
//   rvq8_probe memory    RSS and address space after 1, 3 (and 10) million APDUs
//   rvq8_probe idle      couplers of slots with open connections polling under the real
//                        clock: start-up time, CPU, threads, RSS, then the shut-down time;
//                        optionally another process (pcscd) watched over the same window
//   rvq8_probe startup   N couplers plugged at once under virtual time: the virtual time until
//                        every reader is listed with its card, and the shut-down's wall time
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/alloc_counter.h"
#include "bench/support/handoff.h"
#include "bench/support/proc_stats.h"
#include "bench/support/samples.h"
#include "bench/support/stack.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/scheduler.h"

namespace {

using rvq8bench::WallSeconds;

// Average per APDU. A count of zero gives 0 instead of a division by zero, as when the first
// checkpoint of Memory is 0 million.
double AllocsPerApdu(std::uint64_t allocations, std::int64_t apdus) {
  return apdus > 0 ? static_cast<double>(allocations) / static_cast<double>(apdus) : 0;
}

// Boots one stack and uses it for three passes in a row: warm-up, timed reads, then counted reads.
// A failed read ends the run with status 1 before any figure is printed, so a printed line stands
// for a complete run.
int Rtt(std::int64_t apdus, std::int64_t warmup, std::int64_t counted) {
  rvq8bench::OneCardStack stack;
  if (!stack.error().empty()) {
    std::fprintf(stderr, "rvq8_probe: %s\n", stack.error().c_str());
    return 1;
  }
  std::vector<double> samples;
  // Reserved up front so that the vector does not grow and copy itself between timed reads.
  samples.reserve(static_cast<std::size_t>(apdus));
  // Negative indices are the warm-up: with the defaults i runs from -500 to 19,999, which makes
  // 20,500 reads, of which the last 20,000 leave a sample in microseconds.
  for (std::int64_t i = -warmup; i < apdus; ++i) {
    const double start = WallSeconds();
    if (!stack.Read()) return 1;
    if (i >= 0) samples.push_back((WallSeconds() - start) * 1e6);
  }
  // Counted apart: the count's atomic adds stay out of the timed calls.
  rvq8bench::StartCountingAllocations();
  for (std::int64_t i = 0; i < counted; ++i) {
    if (!stack.Read()) return 1;
  }
  const std::uint64_t allocations = rvq8bench::StopCountingAllocations();
  const rvq8bench::Percentiles p = rvq8bench::PercentilesOf(std::move(samples));
  // The text stays "n/a" in a build without the counting allocator, where the count would be a
  // misleading 0.
  char perApdu[32] = "n/a";
  if (rvq8bench::AllocationCountingAvailable())
    std::snprintf(perApdu, sizeof perApdu, "%.2f", AllocsPerApdu(allocations, counted));
  std::printf("rtt apdus=%lld median_us=%.2f p99_us=%.2f allocs_per_apdu=%s\n",
              static_cast<long long>(apdus), p.median, p.p99, perApdu);
  return 0;
}

// The second argument scales with the first: the default 20,000 rounds pass 2,000 along with them.
int Handoff(std::int64_t rounds) {
  const rvq8bench::Percentiles p =
      rvq8bench::PercentilesOf(rvq8bench::TimeHandoffRoundTrips(rounds, rounds / 10));
  std::printf("handoff rounds=%lld median_us=%.2f p99_us=%.2f\n",
              static_cast<long long>(rounds), p.median, p.p99);
  return 0;
}

// The checkpoints are running totals on one stack, not separate runs, so growth in memory between
// two printed lines comes from the APDUs sent in between. The allocation count is likewise never
// reset, which makes allocs_per_apdu an average since the first APDU.
int Memory(const std::vector<double>& millions) {
  rvq8bench::OneCardStack stack;
  if (!stack.error().empty()) {
    std::fprintf(stderr, "rvq8_probe: %s\n", stack.error().c_str());
    return 1;
  }
  const double start = WallSeconds();
  std::int64_t done = 0;
  rvq8bench::StartCountingAllocations();
  for (double m : millions) {
    const auto target = static_cast<std::int64_t>(m * 1e6);
    // `done` carries over between checkpoints: with 1 and 3 million, the second one sends 2
    // million more. A checkpoint that is not above the previous one sends nothing and prints the
    // current totals again.
    for (; done < target; ++done) {
      if (!stack.Read()) return 1;
    }
    const auto stats = rvq8bench::ReadProcStats();
    if (!stats) return 1;
    std::printf("memory apdus=%lld rss_kib=%ld vmsize_kib=%ld allocs_per_apdu=%.2f seconds=%.1f\n",
                static_cast<long long>(done), stats->rssKiB, stats->vmSizeKiB,
                AllocsPerApdu(rvq8bench::AllocationsSoFar(), done), WallSeconds() - start);
    // Checkpoints can lie far apart, and output to a pipe is block-buffered; flushing lets a
    // reader see each figure as it is reached.
    std::fflush(stdout);
  }
  rvq8bench::StopCountingAllocations();
  return 0;
}

// Lets `seconds` of the machine's clock pass on the calling platform thread.
void Sleep(double seconds) {
  LARGE_INTEGER interval;
  // The interval counts units of 100 ns, and a negative value means relative to now: 0.5 s becomes
  // -5,000,000. A positive value would be taken as an absolute time.
  interval.QuadPart = -static_cast<LONGLONG>(seconds * 1e7);
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Turns two snapshots of one process into its CPU share over the window, where 100 is one core
// fully busy. For example, 0.6 s of CPU in 60 s is 1 %, or about 0.0104 % for each of 96 readers.
// Threads and RSS are taken from the later snapshot, not as differences. With no reader count
// given, the share per reader prints as 0.
void PrintIdle(const char* kind, long long pid, int readers, double seconds,
               const rvq8bench::ProcStats& before, const rvq8bench::ProcStats& after) {
  const double percent = (after.cpuSeconds - before.cpuSeconds) / seconds * 100;
  std::printf("%s pid=%lld readers=%d seconds=%.1f cpu_percent=%.4f per_reader_percent=%.6f "
              "threads=%ld rss_kib=%ld\n",
              kind, pid, readers, seconds, percent, readers > 0 ? percent / readers : 0,
              after.threads, after.rssKiB);
}

// The defaults make 8 * 12 = 96 readers. A watchPid of 0 means that no other process is reported,
// and watchReaders serves just to divide that process's CPU share.
struct IdleOptions {
  int couplers = 8;
  int slots = 12;
  double seconds = 60;
  long long watchPid = 0;
  int watchReaders = 0;
};

// Brings the readers up, opens a connection to each, lets the system settle, and then measures a
// window in which this thread only sleeps, so the CPU time spent is the cost of the idle system
// itself.
int Idle(const IdleOptions& o) {
  host::SystemOptions options;
  options.machine.name = "bench";
  // The real clock makes polling happen at its true rate; CPU use over a window of virtual time
  // would say nothing about a running system.
  options.machine.clock = platform::ClockMode::Real;
  host::System system(std::move(options));
  system.Boot();
  host::ResourceManager& rm = system.scard();
  host::SCARDCONTEXT context = 0;
  rm.SCardEstablishContext(host::SCARD_SCOPE_USER, &context);
  const int readers = o.couplers * o.slots;
  // Taken after Boot, so the start-up figure covers plugging the couplers and waiting for the
  // cards, not the boot.
  const double bootStart = WallSeconds();
  rvq8bench::PlugCouplers(system, o.couplers, o.slots);
  if (!rvq8bench::WaitForReadersWithCards(rm, context, static_cast<std::size_t>(readers),
                                          60'000)) {
    std::fprintf(stderr, "rvq8_probe: the readers did not all come with their cards\n");
    return 1;
  }
  std::printf("startup-real readers=%d wall_ms=%.1f\n", readers,
              (WallSeconds() - bootStart) * 1e3);
  const auto cards = rvq8bench::ConnectAll(rm, context);
  if (!cards) {
    std::fprintf(stderr, "rvq8_probe: a reader refused the connection\n");
    return 1;
  }
  Sleep(1);  // the connections' own requests are over
  const auto ours = rvq8bench::ReadProcStats();
  // Read even when nothing is watched; the result is then ignored by the check on watchPid below.
  const auto theirs = rvq8bench::ReadProcStats(static_cast<pid_t>(o.watchPid));
  const double start = WallSeconds();
  Sleep(o.seconds);
  // The shares are computed over the measured time, since a sleep may last longer than requested.
  const double took = WallSeconds() - start;
  PrintIdle("idle", static_cast<long long>(getpid()), readers, took, *ours,
            *rvq8bench::ReadProcStats());
  const auto theirsAfter = rvq8bench::ReadProcStats(static_cast<pid_t>(o.watchPid));
  // The watched process may end during the window, which leaves a snapshot empty; its line is then
  // left out and the run goes on.
  if (o.watchPid != 0 && theirs && theirsAfter)
    PrintIdle("idle-watched", o.watchPid, o.watchReaders, took, *theirs, *theirsAfter);
  // The shut-down with every connection still open: the resource manager closes them.
  const double stop = WallSeconds();
  system.ShutDown();
  std::printf("shutdown-real readers=%d wall_ms=%.1f\n", readers, (WallSeconds() - stop) * 1e3);
  return 0;
}

// Each coupler count gets a system of its own, so no devices or state carry over from the previous
// size. The default counts with 12 slots give 96, 384 and 1008 readers.
int Startup(const std::vector<int>& couplerCounts, int slots) {
  for (int couplers : couplerCounts) {
    host::SystemOptions options;
    options.machine.name = "bench";
    host::System system(std::move(options));
    system.Boot();
    host::ResourceManager& rm = system.scard();
    host::SCARDCONTEXT context = 0;
    rm.SCardEstablishContext(host::SCARD_SCOPE_USER, &context);
    const auto readers = static_cast<std::size_t>(couplers * slots);
    const double wallStart = WallSeconds();
    // Now() counts units of 100 ns, hence the division by 1e4 below: a difference of 25,000,000 is
    // 2,500 ms of virtual time.
    const std::int64_t start = system.machine().scheduler().Now();
    rvq8bench::PlugCouplers(system, couplers, slots);
    const bool ready = rvq8bench::WaitForReadersWithCards(rm, context, readers, 600'000);
    const double virtualMs =
        static_cast<double>(system.machine().scheduler().Now() - start) / 1e4;
    const double wallMs = (WallSeconds() - wallStart) * 1e3;
    // Released before the stop time is taken, so the shut-down figure does not include closing
    // this context.
    rm.SCardReleaseContext(context);
    const double stop = WallSeconds();
    system.ShutDown();
    std::printf("startup couplers=%d slots=%d readers=%zu ready=%s virtual_ms=%.1f wall_ms=%.1f "
                "shutdown_wall_ms=%.1f\n",
                couplers, slots, readers, ready ? "yes" : "no", virtualMs, wallMs,
                (WallSeconds() - stop) * 1e3);
    std::fflush(stdout);
    // A size that timed out is still shut down and printed with ready=no; the sizes after it are
    // skipped.
    if (!ready) return 1;
  }
  return 0;
}

}  // namespace

// The options write straight into these locals, and capture_default_str records the value held at
// that moment for the help text, so each default has to be set before its option is added.
int main(int argc, char** argv) {
  CLI::App app{"rvq8_probe: whole-system measurements for bench/compare.sh"};
  app.require_subcommand(1);
  std::int64_t apdus = 20'000, warmup = 500, counted = 10'000, rounds = 20'000;
  auto* rtt = app.add_subcommand("rtt", "APDU round trips: median, p99, allocations");
  rtt->add_option("--apdus", apdus, "timed APDUs")->capture_default_str();
  rtt->add_option("--warmup", warmup, "untimed APDUs first")->capture_default_str();
  rtt->add_option("--count-apdus", counted, "APDUs of the allocation count")->capture_default_str();
  auto* handoff = app.add_subcommand("handoff", "the raw thread hand-off floor");
  handoff->add_option("--rounds", rounds, "timed round trips")->capture_default_str();
  std::vector<double> millions = {1, 3};
  auto* memory = app.add_subcommand("memory", "RSS and VmSize after millions of APDUs");
  memory->add_option("--millions", millions, "checkpoints, in millions of APDUs")
      ->delimiter(',')->capture_default_str();
  IdleOptions idleOptions;
  auto* idle = app.add_subcommand("idle", "idle readers with open connections, real clock");
  idle->add_option("--couplers", idleOptions.couplers)->capture_default_str();
  idle->add_option("--slots", idleOptions.slots)->capture_default_str();
  idle->add_option("--idle-seconds", idleOptions.seconds)->capture_default_str();
  idle->add_option("--watch-pid", idleOptions.watchPid, "another process measured beside");
  idle->add_option("--watch-readers", idleOptions.watchReaders, "its number of readers");
  std::vector<int> couplerCounts = {8, 32, 84};
  int slots = 12;
  auto* startup = app.add_subcommand("startup", "couplers plugged at once, virtual time");
  startup->add_option("--couplers", couplerCounts)->delimiter(',')->capture_default_str();
  startup->add_option("--slots", slots)->capture_default_str();
  // This macro returns from main by itself on a bad command line and after printing the help.
  CLI11_PARSE(app, argc, argv);
  if (*rtt) return Rtt(apdus, warmup, counted);
  if (*handoff) return Handoff(rounds);
  if (*memory) return Memory(millions);
  if (*idle) return Idle(idleOptions);
  // Exactly one subcommand is required, so startup is the one left here. A new subcommand needs
  // its own test above this line.
  return Startup(couplerCounts, slots);
}
