// A machine: one instance of the driver platform, with its clock and scheduler, pool,
// registry, files, handles, named objects, I/O manager, fault injector and verifier.
//
// Several machines can live in one process. Every thread that runs driver or platform code
// belongs to exactly one machine (a platform thread); the Ke*/Io*/Zw* routines act on the
// machine of the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/kernel/nt_types.h"

struct DRIVER_OBJECT;

namespace platform {

class Scheduler;
class ThreadState;
class Pool;
class FaultInjector;
class HandleTable;
class Registry;
class FileSystem;
class IoManager;
class LockOrder;
class DeviceInterfaceTable;
class PnpManager;
class PowerManager;

enum class ClockMode {
  Real,     // the steady clock: for interactive use and outside peers
  Virtual,  // stands still while any platform thread can run, jumps to the next timer
};

// How the deterministic scheduler picks the next thread at a scheduling point.
enum class Strategy {
  Default,     // a thread runs until it blocks; who runs next is drawn from the generator
  RandomWalk,  // at every scheduling point, any runnable thread (the current one included)
  Pct,         // probabilistic concurrency testing: random priorities, depth-1 change points
};

// The run's schedule: one seed, one interleaving. Deterministic only under the virtual clock
// (under the real clock the host schedules the threads as before).
struct ScheduleOptions {
  bool deterministic = true;
  Strategy strategy = Strategy::Default;
  int depth = 3;            // PCT: the bug depth d (d - 1 priority change points)
  int pctSteps = 5000;      // PCT: the change points fall among the first this many points
  std::uint64_t seed = 1;
};

// "default", "random", "pct:D" or "pct:D:K"; nullopt for anything else. `seed` is kept.
std::optional<ScheduleOptions> ParseStrategy(std::string_view text, ScheduleOptions base = {});
// The strategy as ParseStrategy reads it back.
std::string StrategyName(const ScheduleOptions& schedule);

// A verifier violation or a deadlock, raised on a machine whose options ask for exceptions
// (tests). Otherwise the machine prints the report and aborts the process.
class BugCheckError : public std::runtime_error {
 public:
  BugCheckError(std::string code, const void* object, const std::string& report)
      : std::runtime_error(report), code_(std::move(code)), object_(object) {}
  const std::string& code() const { return code_; }
  const void* object() const { return object_; }

 private:
  std::string code_;
  const void* object_;
};

struct MachineOptions {
  ClockMode clock = ClockMode::Virtual;
  // 100 ns units per clock tick (KeQueryTimeIncrement): 15.625 ms, as on a PC.
  ULONG timeIncrement = 156250;
  // Uptime at boot, in 100 ns units (lets a test start near a wrap-around).
  std::int64_t bootUptime = 0;
  // System time at boot, in 100 ns units since 1601-01-01 (2026-01-01 00:00 UTC).
  std::int64_t bootSystemTime = 134116416000000000LL;
  // The directory behind "\??\C:\"; empty means a fresh private temporary directory.
  std::filesystem::path driveC;
  // Raise BugCheckError instead of aborting (tests of the verifier).
  bool bugCheckThrows = false;
  // Number of work queue threads that serve delayed and critical work items for the machine's
  // life (started with the first item).
  int workerThreads = 2;
  // When every work queue thread is busy, a queued item gets a new thread of its own, which
  // ends once it finds the queue empty (the system's dynamic worker threads). False: the
  // workerThreads threads alone serve the queue, in arrival order.
  bool dynamicWorkers = true;
  // Virtual time a non-idle wait may last before the liveness watchdog reports a hang, in
  // 100 ns units; 0 turns the watchdog off. Longer than every time-out the drivers use (the
  // root's 90 s bulk-in): five minutes.
  std::int64_t livenessBound = 5LL * 60 * 10'000'000;
  std::string name = "machine";
  // The deterministic scheduler (virtual clock only): its strategy and its seed.
  ScheduleOptions schedule;
};

class Machine {
 public:
  explicit Machine(MachineOptions options = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine of the calling platform thread; a bug check if the thread has none.
  static Machine& Current();
  static Machine* CurrentOrNull();

  const MachineOptions& options() const { return options_; }
  Scheduler& scheduler() { return *scheduler_; }
  Pool& pool() { return *pool_; }
  FaultInjector& faults() { return *faults_; }
  HandleTable& handles() { return *handles_; }
  Registry& registry() { return *registry_; }
  FileSystem& files() { return *files_; }
  IoManager& io() { return *io_; }
  LockOrder& lockOrder() { return *lockOrder_; }
  // The device-interface table (io_interface.h) and the Plug and Play manager (pnp.h).
  const std::shared_ptr<DeviceInterfaceTable>& interfaces() { return interfaces_; }
  PnpManager& pnp() { return *pnp_; }
  // The power manager (power.h).
  PowerManager& power() { return *power_; }
  const std::filesystem::path& driveC() const { return driveC_; }

  // Stops the machine on a verifier violation: the report names the check and the object.
  [[noreturn]] void BugCheck(const std::string& code, const void* object,
                             const std::string& detail);
  bool crashed() const;
  std::string crashReport() const;
  // Keeps the first crash's report (the scheduler's deadlock report, or a bug check).
  void RecordCrash(const std::string& code, const std::string& report);

 private:
  friend class Scheduler;
  MachineOptions options_;
  std::filesystem::path driveC_;
  bool ownsDriveC_ = false;
  std::unique_ptr<FaultInjector> faults_;
  std::unique_ptr<LockOrder> lockOrder_;
  std::unique_ptr<Scheduler> scheduler_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<HandleTable> handles_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<FileSystem> files_;
  std::unique_ptr<IoManager> io_;
  std::shared_ptr<DeviceInterfaceTable> interfaces_;
  std::unique_ptr<PnpManager> pnp_;
  std::unique_ptr<PowerManager> power_;
  mutable std::mutex crashMutex_;
  std::string crashCode_;
  std::string crashReport_;
};

// Joins the calling OS thread to a machine as a platform thread for the scope's lifetime
// (test and application threads). The thread counts as runnable until it waits.
class ThreadScope {
 public:
  ThreadScope(Machine& machine, std::string name);
  ~ThreadScope();
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

 private:
  ThreadState* state_;
  ThreadState* previous_;
};

// The one entry point for a thread outside the machine (its owner building or tearing it down,
// an input from outside) that acts on it: holds the run token for the scope's lifetime, so
// that no platform thread runs meanwhile. Under the deterministic scheduler the token comes at
// the next scheduling point; elsewhere, and on a platform thread of the machine, it is a no-op.
class RunToken {
 public:
  explicit RunToken(Machine& machine);
  ~RunToken();
  RunToken(const RunToken&) = delete;
  RunToken& operator=(const RunToken&) = delete;

 private:
  Machine& machine_;
  bool held_;
};

// Bug check on the current thread's machine; usable from any platform code.
[[noreturn]] void BugCheck(const std::string& code, const void* object,
                           const std::string& detail);

// Formats a pointer for reports.
std::string Describe(const void* object);

}  // namespace platform
