/*
 * Builds and tears down a simulated machine, and ties threads and bug checks to it. The
 * constructor creates the scheduler before the managers, and the destructor stops the managers
 * before it checks for leftover threads and pool blocks. A thread belongs to a machine through its
 * current thread state, which ThreadScope installs and the free BugCheck uses to find the machine
 * to crash. The strategy functions at the end translate schedule options to and from text.
 */
#include "platform/kernel/machine.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/kernel/faults.h"
#include "platform/kernel/files.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/io_interface.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/lock_order.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/power.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/scheduler.h"

namespace platform {

namespace {
std::filesystem::path MakePrivateDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "rvq8-drive-XXXXXX").string();
  // mkdtemp overwrites the X characters in place and creates the directory, so pattern then holds
  // the real path.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern;
}
}  // namespace

std::string Describe(const void* object) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", object);
  return text;
}

Machine::Machine(MachineOptions options) : options_(std::move(options)) {
  if (options_.driveC.empty()) {
    driveC_ = MakePrivateDirectory();
    // Only a directory made here is deleted by the destructor; one named in the options stays.
    ownsDriveC_ = true;
  } else {
    driveC_ = options_.driveC;
    std::filesystem::create_directories(driveC_);
  }
  faults_ = std::make_unique<FaultInjector>(this);
  lockOrder_ = std::make_unique<LockOrder>();
  scheduler_ = std::make_unique<Scheduler>(*this, options_.clock, options_.bootUptime,
                                           options_.timeIncrement, options_.schedule);
  // Threads the managers start now run when the machine is built, in the generator's order.
  RunToken building(*this);
  pool_ = std::make_unique<Pool>(*this);
  handles_ = std::make_unique<HandleTable>();
  registry_ = std::make_unique<Registry>(*this);
  files_ = std::make_unique<FileSystem>(*this);
  io_ = std::make_unique<IoManager>(*this);
  interfaces_ = MakeDeviceInterfaceTable();
  pnp_ = std::make_unique<PnpManager>(*this);
  power_ = std::make_unique<PowerManager>(*this);
}

Machine::~Machine() {
  power_.reset();  // stops the power thread
  pnp_.reset();    // stops the PnP thread
  io_.reset();   // stops the work queue threads
  // With the managers stopped, any live thread was left behind by someone else. A crashed machine
  // is exempt from this check and from the pool check below.
  if (scheduler_->LiveThreads() != 0 && !crashed()) {
    std::fprintf(stderr, "*** machine '%s' shut down with platform threads alive:\n%s",
                 options_.name.c_str(), scheduler_->DescribeWaits().c_str());
    std::abort();
  }
  scheduler_->JoinAll();
  handles_.reset();
  files_.reset();
  registry_.reset();
  // Checked after the managers, handles, files and registry are gone, so that blocks they give
  // back on destruction do not count as leaks.
  if (!crashed() && pool_->Outstanding().blocks != 0) {
    std::fprintf(stderr, "*** machine '%s' shut down with pool outstanding:\n%s",
                 options_.name.c_str(), pool_->LeakReport(nullptr).c_str());
    std::abort();
  }
  pool_.reset();
  scheduler_.reset();
  if (ownsDriveC_) {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing from the destructor; the
    // result is dropped.
    std::filesystem::remove_all(driveC_, ignored);
  }
}

Machine& Machine::Current() { return CurrentThread().machine; }

Machine* Machine::CurrentOrNull() {
  ThreadState* thread = CurrentThreadOrNull();
  return thread ? &thread->machine : nullptr;
}

void Machine::RecordCrash(const std::string& code, const std::string& report) {
  std::lock_guard<std::mutex> guard(crashMutex_);
  // The first crash wins: later bug checks leave its code and report unchanged. An empty code
  // means that none was recorded, so code must not be empty.
  if (crashCode_.empty()) {
    crashCode_ = code;
    crashReport_ = report;
  }
}

// scheduler_ is null until the constructor has created it, and the machine then counts as not
// crashed.
bool Machine::crashed() const { return scheduler_ && scheduler_->crashed(); }

std::string Machine::crashReport() const {
  std::lock_guard<std::mutex> guard(crashMutex_);
  return crashReport_;
}

void Machine::BugCheck(const std::string& code, const void* object, const std::string& detail) {
  ThreadState* thread = CurrentThreadOrNull();
  std::ostringstream report;
  report << "BUG CHECK " << code << " object " << Describe(object) << ": " << detail;
  if (thread != nullptr) report << " (thread '" << thread->name << "')";
  if (!options_.bugCheckThrows) {
    std::fprintf(stderr, "*** %s\n%s", report.str().c_str(), scheduler_->DescribeWaits().c_str());
    std::fflush(stderr);
    std::abort();
  }
  // The report is stored before the scheduler is told of the crash, so code that sees crashed()
  // afterwards can already read it.
  RecordCrash(code, report.str());
  scheduler_->Crash();
  throw BugCheckError(code, object, report.str());
}

void BugCheck(const std::string& code, const void* object, const std::string& detail) {
  Machine* machine = Machine::CurrentOrNull();
  // Without a current machine there are no options to consult and nowhere to keep a report, so the
  // process ends even where a machine would throw.
  if (machine == nullptr) {
    std::fprintf(stderr, "*** BUG CHECK %s object %s: %s (outside every machine)\n",
                 code.c_str(), Describe(object).c_str(), detail.c_str());
    std::abort();
  }
  machine->BugCheck(code, object, detail);
}

// The previous thread state is saved so that scopes can nest. The new state becomes current before
// the wait for the token, and the constructor returns once AwaitToken does.
ThreadScope::ThreadScope(Machine& machine, std::string name)
    : previous_(CurrentThreadOrNull()) {
  state_ = machine.scheduler().RegisterThread(name, true);
  SetCurrentThread(state_);
  machine.scheduler().AwaitToken(state_);
}

RunToken::RunToken(Machine& machine)
    : machine_(machine), held_(machine.scheduler().EnterFromOutside()) {}

RunToken::~RunToken() {
  // Leaves only if the constructor really entered, so each successful entry is matched by one
  // exit.
  if (held_) machine_.scheduler().LeaveFromOutside();
}

// Accepts "default", "random", "pct:depth" and "pct:depth:steps", and returns nullopt for anything
// else. Fields the text does not set keep their values from base. For "pct:3:500" rest is "3:500"
// and colon is 1, giving depth 3 and 500 steps.
std::optional<ScheduleOptions> ParseStrategy(std::string_view text, ScheduleOptions base) {
  auto number = [](std::string_view digits, int low, int high) -> std::optional<int> {
    int value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first character that is not part of the number, so the end check is
    // what rejects "3x".
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return {};
    if (value < low || value > high) return {};
    return value;
  };
  if (text == "default" || text == "random") {
    base.strategy = text == "default" ? Strategy::Default : Strategy::RandomWalk;
    return base;
  }
  if (text.substr(0, 4) != "pct:") return std::nullopt;
  std::string_view rest = text.substr(4);
  const std::size_t colon = rest.find(':');
  std::optional<int> depth = number(rest.substr(0, colon), 1, 64);
  if (!depth) return std::nullopt;
  base.strategy = Strategy::Pct;
  base.depth = *depth;
  // With no second colon the steps of base stay; a trailing colon, as in "pct:3:", leaves an empty
  // number and fails.
  if (colon != std::string_view::npos) {
    std::optional<int> steps = number(rest.substr(colon + 1), 1, 100'000'000);
    if (!steps) return std::nullopt;
    base.pctSteps = *steps;
  }
  return base;
}

std::string StrategyName(const ScheduleOptions& schedule) {
  switch (schedule.strategy) {
    case Strategy::Default: return "default";
    case Strategy::RandomWalk: return "random";
    case Strategy::Pct: {
      // Appended piece by piece: GCC 12 at -O3 warns falsely on "literal" + std::string.
      std::string name = "pct:";
      name += std::to_string(schedule.depth);
      // The default step count is left out, so parsing the name gives it back only if base also
      // holds the default.
      if (schedule.pctSteps != ScheduleOptions{}.pctSteps) {
        name += ':';
        name += std::to_string(schedule.pctSteps);
      }
      return name;
    }
  }
  return "default";
}

ThreadScope::~ThreadScope() {
  // The scheduler gets the state while it is still current; the previous one is restored before
  // this one is deleted, so the current thread never points at freed memory.
  state_->machine.scheduler().ThreadEnded(state_);
  SetCurrentThread(previous_);
  delete state_;
}

}  // namespace platform
