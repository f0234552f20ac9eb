// A session: one simulated system (host::System) that runs scenario commands one at a time and
// reports what happens, as text for a person or as one JSON object per line for a program.
//
// The thread that constructs a Session joins the system's machine and must be the one that
// runs its commands (tests run scenarios in-process this way).
//
// Every command gives one "result" event; device nodes that appear, change state or go give
// "device" events; readers and cards give "reader" and "card" events; the system's power state
// and the power states of the device nodes give "power" events; an expectation gives an
// "expect" event; a command that cannot run (an unknown coupler, a slot the coupler lacks)
// gives an "error" event naming the line and column.
//
// While the system sleeps, the readers hold the requests they get until the wake. A verb that
// asks a reader then (connect, transmit, control, escape, status, disconnect, wmi) runs on an
// application thread of its own: when it has not ended after a few virtual milliseconds its
// result is STATUS_PENDING, and its real result is reported, with its line, once it ends.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/system.h"
#include "tools/rvq8sim/scenario.h"

namespace rvq8sim {

struct SessionOptions {
  bool json = false;
  platform::ClockMode clock = platform::ClockMode::Virtual;
  std::filesystem::path logDir;  // behind \??\C:\; empty: a temporary directory
  std::vector<std::filesystem::path> regFiles;  // imported before the drivers load
  std::uint64_t seed = 1;        // of the random fault rules and of the scheduler
  platform::ScheduleOptions schedule;  // the scheduler's strategy (its seed is `seed`)
  bool bugCheckThrows = false;   // tests: a verifier stop raises instead of aborting
  std::string source;            // the scenario's name in messages ("" for none)
};

// One JSON text of `value` (on one line, or indented by `indent`). The texts the tool puts in
// its events are UTF-8; should one not be, its bytes of no character come out as U+FFFD
// instead of ending the program.
std::string JsonText(const nlohmann::json& value, int indent = -1);

enum class Outcome {
  Ok,
  Failed,  // an expectation did not hold
  Error,   // the command could not run (bad argument at run time)
};

class Session {
 public:
  // Builds the machine, imports the .reg files and boots. Import errors are reported as
  // "error" events and make ok() false; the session is still usable.
  Session(SessionOptions options, std::ostream& out, std::ostream& err);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ok() const { return bootErrors_ == 0; }
  Outcome Run(const Command& command);
  // Runs commands until the first one that fails or errs; its outcome.
  Outcome RunAll(const std::vector<Command>& commands);
  // Reports a parse error as an "error" event.
  void ReportError(const ScenarioError& error);
  // Shuts the system down (every device removed, every driver unloaded with its leak checks)
  // and reports the "end" event.
  void Finish(Outcome outcome);

  host::System& system() { return *system_; }
  std::int64_t NowMs() const;
  std::filesystem::path LogFile(Driver driver) const;

 private:
  struct Coupler {
    std::size_t index = 0;
    sim::CouplerConfig config;
  };
  struct NodeSeen {
    std::string id;
    std::string state;
    std::string driver;
    std::string coupler;  // the scenario's name of the coupler it is or hangs on; "" for none
    PDEVICE_OBJECT pdo = nullptr;  // only compared, never dereferenced
    int power = 0;  // its device power state as last reported (0: none seen yet)
  };
  struct Connection {
    host::SCARDHANDLE card = 0;
    std::string reader;
    host::DWORD protocol = 0;
  };
  // A reader as the session last reported it.
  struct ReaderSeen {
    std::string name;
    host::DWORD state = 0;  // the last dwEventState, without SCARD_STATE_CHANGED
  };

  struct HeldCall;
  // Makes the result event of a call that ended (its fields and "text") from the base event.
  using Report = std::function<nlohmann::json(nlohmann::json event)>;

  void Emit(nlohmann::json event);
  void PrintText(const nlohmann::json& event);
  nlohmann::json Result(const Command& command);
  Outcome RunError(const Command& command, Position position, const std::string& message);
  Outcome Expectation(const Command& command, bool held, const std::string& message);
  const Coupler* FindCoupler(const Word& name);
  // Lets time run for `ms`, reporting what changes.
  void Advance(std::int64_t ms);
  // Reports device nodes that appeared, changed state or went since the last look, then the
  // power states that changed.
  void WatchDevices();
  // Reports a change of the system's power state since the last look (and what woke it).
  void WatchPower();
  static std::string Owner(const NodeSeen& node);
  std::vector<std::string> ReadLog(Driver driver) const;

  Outcome RunPlug(const Command& command, const Plug& plug);
  Outcome RunCard(const Command& command, const Word& coupler, int slot, Position slotPosition,
                  const Insert* insert);
  Outcome RunPnp(const Command& command, const PnpVerb& verb);
  Outcome RunFault(const Command& command, const Fault& fault);
  // Reports readers that came or went and cards that were inserted or removed since the last
  // look (SCardListReaders, then SCardGetStatusChange with no wait).
  void WatchReaders();
  // The reader named by `ref` ("A.0": the reader on the child device of coupler A's slot 0).
  std::optional<std::string> ResolveReader(const ReaderRef& ref, std::string* why);
  // "A.0" for a reader on a coupler's slot, "" when it is on none the session knows.
  std::string WhereIs(const std::string& reader);
  Connection* FindConnection(const Word& handle);
  void SetResult(LONG result, nlohmann::json& event);
  Outcome RunReaders(const Command& command);
  Outcome RunConnect(const Command& command, const Connect& connect);
  Outcome RunTransmit(const Command& command, const Transmit& transmit);
  Outcome RunControl(const Command& command, const Word& handle, std::uint32_t code,
                     const Bytes& input);
  Outcome RunStatus(const Command& command, const Status& status);
  Outcome RunDisconnect(const Command& command, const Disconnect& disconnect);
  Outcome ExpectStateNow(const Command& command, const ExpectState& expect);
  Outcome ExpectWmiNow(const Command& command, const ExpectWmi& expect);

  // Runs `call`, which may send requests to a reader, and emits what `report` makes of it.
  // While the system sleeps, on an application thread: a call that does not end at once is
  // held (result STATUS_PENDING) and reported when it ends.
  Outcome Call(const Command& command, const std::string& what, std::function<void()> call,
               Report report);
  // The same for an expectation: true when `call` ended at once; false when it is held (it is
  // then kept, and joined once it ends, with nothing reported).
  bool CallNow(const std::string& what, std::function<void()> call, bool* noThread);
  // Starts a held call's thread and lets it run for a few virtual milliseconds; true when it
  // ended meanwhile (and was joined). False with `*noThread` when no thread could be made.
  bool StartHeld(HeldCall& held, bool* noThread);
  // Reports (and joins) the held calls that have ended.
  void CollectHeld();
  // Lets time run until every held call has ended or `limitMs` passed, then collects them.
  void WaitHeld(std::int64_t limitMs);
  // Before a shut-down: wakes a sleeping system and waits for the held calls. With `report`,
  // the wake and the calls' results are reported; without, their results are dropped.
  void WakeForShutDown(bool report);

  Outcome RunSleep(const Command& command, const Sleep& sleep);
  Outcome RunWake(const Command& command);
  Outcome RunWmi(const Command& command, const Wmi& wmi);
  // The reader driver's device of the reader named by `ref`, referenced (the caller
  // dereferences it), or null with the reason.
  PDEVICE_OBJECT ReaderDevice(const ReaderRef& ref, std::string* why);
  Outcome RunExpect(const Command& command, const Expect& expect);

  SessionOptions options_;
  std::ostream& out_;
  std::ostream& err_;
  std::unique_ptr<host::System> system_;
  std::size_t bootErrors_ = 0;
  std::map<std::string, Coupler> couplers_;
  std::set<std::u16string> installed_;  // USB identifiers the bus driver is installed for
  std::vector<std::pair<std::string, NodeSeen>> nodes_;  // keyed by PDO and identifiers
  std::uint64_t randomRules_ = 0;
  std::size_t commandsRun_ = 0;
  // What the last command left for the expectations.
  std::optional<std::uint32_t> lastCode_;
  bool lastCodeIsScard_ = false;
  std::optional<Bytes> lastAnswer_;
  host::ResourceManager* rm_ = nullptr;
  host::SCARDCONTEXT context_ = 0;
  std::map<std::string, Connection> connections_;
  std::vector<ReaderSeen> readers_;  // in the order they arrived
  // Power: the system state last reported, the wakes by a device's signal counted then, and why
  // the session itself woke the system ("" when a verb did).
  int power_ = 0;
  std::uint64_t wakesSeen_ = 0;
  std::string wakeReason_;
  std::vector<std::unique_ptr<HeldCall>> held_;  // calls held while the system sleeps, oldest first
  std::set<std::string> opening_;                // connection names of held connects
  bool finished_ = false;
};

}  // namespace rvq8sim
