/*
 * Runs parsed scenario commands in order against a simulated system of couplers, drivers and a
 * resource manager, and reports what happens as JSON events or plain text. Run picks a handler by
 * the type of the command's action; the handlers keep the last result code and answer for later
 * expectations. After the handler, the watchers compare devices, power states and readers with the
 * last look and emit the differences. Calls on a reader go through Call or CallNow, which run them
 * directly while the system works and on an application thread while it sleeps. Finish wakes a
 * sleeping system, shuts it down and emits the closing event.
 */
#include "tools/rvq8sim/session.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/kernel/faults.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/power.h"
#include "platform/kernel/reg_import.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/scheduler.h"
#include "common/apdu_mask.h"
#include "host/scard.h"
#include "platform/smclib/smclib.h"
#include "root/busenum.h"
#include "sim/card.h"

namespace rvq8sim {

// The replace handler turns bytes that are not valid UTF-8 into U+FFFD, where the library's
// default would throw. Messages can hold lines read from the drivers' logs, so one odd byte must
// not end the run. The false leaves non-ASCII characters as they are instead of escaping them.
std::string JsonText(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

using nlohmann::json;

namespace {

// Ends in a backslash, so a service name is appended to it directly.
constexpr char kServices[] = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";
// Time runs in steps of this many milliseconds while a wait reports what changes.
constexpr std::int64_t kStepMs = 20;
// A call made while the system sleeps that has not ended after this many milliseconds is held.
constexpr std::int64_t kSettleMs = 10;
// How long a wake (and the shut-down) waits for the held calls to end.
constexpr std::int64_t kHeldLimitMs = 60'000;

// The reader's WMI data block, {BBA21300-6DD3-11D2-B844-00C04FAD5171}.
constexpr GUID kReaderWmiBlock = {0xBBA21300, 0x6DD3, 0x11D2,
                                  {0xB8, 0x44, 0x00, 0xC0, 0x4F, 0xAD, 0x51, 0x71}};
// The text form of kReaderWmiBlock, put into the events; the two must be changed together.
constexpr char kReaderWmiBlockName[] = "{BBA21300-6DD3-11D2-B844-00C04FAD5171}";
// Its layout: five u32 (the fifth is data item 5, the settable value), a u16 byte count, then
// that many bytes of UTF-16 text with its terminator.
constexpr std::size_t kWmiValues = 5;
// Four u32 of 4 bytes stand before the fifth, hence 16. RunWmi marks the value at this offset in
// its text, and ExpectWmiNow reads it from there.
constexpr std::size_t kWmiSettableOffset = 16;

// KeDelayExecutionThread counts in units of 100 ns, and a negative value is an interval from now
// instead of an absolute time. A delay of 20 ms is therefore passed as -200,000.
void Delay(std::int64_t ms) {
  LARGE_INTEGER interval;
  interval.QuadPart = -ms * 10'000;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// "working", "s1" to "s4", "shutdown": the words of `expect power` and of the JSON events.
std::string PowerWord(int state) {
  switch (state) {
    case PowerSystemWorking: return "working";
    case PowerSystemSleeping1: return "s1";
    case PowerSystemSleeping2: return "s2";
    case PowerSystemSleeping3: return "s3";
    case PowerSystemHibernate: return "s4";
    case PowerSystemShutdown: return "shutdown";
  }
  // Reached for a state outside the list, such as PowerSystemUnspecified.
  return "unspecified";
}

// "S3", "S4 (hibernation)", for a person.
std::string PowerShown(int state) {
  switch (state) {
    case PowerSystemSleeping1: return "S1";
    case PowerSystemSleeping2: return "S2";
    case PowerSystemSleeping3: return "S3";
    case PowerSystemHibernate: return "S4 (hibernation)";
  }
  // Working, shut-down and unlisted states have no special form for a person, so the plain word
  // serves.
  return PowerWord(state);
}

// The enumeration starts with PowerDeviceUnspecified at 0 and has PowerDeviceD0 at 1, so the
// number in the name is one less than the value: 1 gives "D0" and 4 gives "D3". The value 0, which
// a node has until a request was seen for it, gives "unspecified".
std::string DevicePowerName(int state) {
  if (state >= PowerDeviceD0 && state <= PowerDeviceD3) return "D" + std::to_string(state - 1);
  return "unspecified";
}

// Reads a little-endian value: the bytes 01 02 00 00 give 0x0201, which is 513. There is no check
// of the size here; the callers make sure that offset + 4 bytes are present.
std::uint32_t U32At(const Bytes& bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// The inverse of U32At, lowest byte first: 513 gives 01 02 00 00.
Bytes U32Bytes(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

std::string Narrow(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

// The mask keeps the text to four digits, so it fits the buffer with its terminator: 0x108 gives
// "0108".
std::string Hex4(std::uint32_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
  return text;
}

// "0x", eight digits and the terminator take 11 of the 16 characters.
std::string Hex8(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

const char* ModelName(CardModel model) {
  switch (model) {
    case CardModel::T0: return "t0";
    case CardModel::T1: return "t1";
    case CardModel::Mute: return "mute";
    case CardModel::BadAtr: return "badatr";
  }
  return "?";
}

// An ISO card that answers the reset with an ATR of the scenario's choosing.
class AtrCard : public sim::Card {
 public:
  AtrCard(std::shared_ptr<sim::Card> inner, Bytes atr) : inner_(std::move(inner)), atr_(std::move(atr)) {}
  std::optional<sim::Bytes> Reset() override {
    // The wrapped card is reset too, so that it is ready for the commands that follow; its own
    // answer is dropped in favour of the chosen one.
    inner_->Reset();
    return atr_;
  }
  void Deactivate() override { inner_->Deactivate(); }
  // The protocol and the parameters stay those of the wrapped card. An ATR from the scenario
  // changes what the reader is told, not how the card talks.
  int Protocol() const override { return inner_->Protocol(); }
  sim::Bytes Parameters() const override { return inner_->Parameters(); }
  sim::Bytes Transmit(const sim::Bytes& command, sim::ExchangeLevel level) override {
    return inner_->Transmit(command, level);
  }

 private:
  std::shared_ptr<sim::Card> inner_;
  Bytes atr_;
};

// Turns the model of an insert into a card. An ATR from the scenario is handed to a BadAtrCard
// directly and is not used for a mute card; both return from inside the switch. What comes after
// the switch therefore concerns just the two ISO models, which get an ATR by being wrapped in an
// AtrCard.
std::shared_ptr<sim::Card> MakeCard(const Insert& insert) {
  std::shared_ptr<sim::Card> card;
  switch (insert.model) {
    case CardModel::T0:
    case CardModel::T1: {
      sim::IsoCard::Options options;
      options.protocol = insert.model == CardModel::T1 ? 1 : 0;
      options.pin = insert.pin;
      card = std::make_shared<sim::IsoCard>(options);
      break;
    }
    case CardModel::Mute:
      return std::make_shared<sim::MuteCard>();
    case CardModel::BadAtr:
      if (insert.atr) return std::make_shared<sim::BadAtrCard>(*insert.atr);
      return std::make_shared<sim::BadAtrCard>();
  }
  if (insert.atr) card = std::make_shared<AtrCard>(card, *insert.atr);
  return card;
}

// Hex with the reference data of a command (a PIN) shown as "**". The bytes are read as an
// APDU and, where that finds nothing secret, as a T=1 block too (a transmit to a coupler that
// takes T=1 blocks carries the command in an I-block's INF), as the drivers' dumps read them.
std::string MaskedHex(const Bytes& apdu) {
  const ULONG length = static_cast<ULONG>(apdu.size());
  // The T=1 reading is tried only when the plain APDU reading finds nothing, because both look at
  // the same bytes and the first match decides which range is hidden.
  rvq8::SecretBytes secret = rvq8::apdu_SecretBytes(apdu.data(), length);
  if (secret.Length == 0) secret = rvq8::apdu_SecretBytesOfPayload(apdu.data(), length);
  std::string out;
  for (std::size_t i = 0; i < apdu.size(); ++i) {
    if (i > 0) out += ' ';
    // Hides the half-open range from Offset to Offset + Length: with Offset 5 and Length 4 the
    // bytes 5 to 8 become "**". A Length of 0 hides nothing.
    if (i >= secret.Offset && i < static_cast<std::size_t>(secret.Offset) + secret.Length) {
      out += "**";
    } else {
      out += Hex(Bytes{apdu[i]});
    }
  }
  return out;
}

// An answer for a person: 32 bytes to a line, further lines under the first.
std::string AnswerText(const Bytes& answer) {
  if (answer.empty()) return "<< (nothing)";
  std::string text = "<<";
  // An answer of 40 bytes gives a first line of 32 bytes and a second of 8. The min keeps the last
  // slice within the answer.
  for (std::size_t i = 0; i < answer.size(); i += 32) {
    if (i > 0) text += "\n                ";
    Bytes line(answer.begin() + static_cast<std::ptrdiff_t>(i),
               answer.begin() + static_cast<std::ptrdiff_t>(std::min(answer.size(), i + 32)));
    text += ' ';
    text += Hex(line, true);
  }
  return text;
}

// The answer of a transmit or a control: its first `length` bytes, shown in `event`.
Bytes ShowAnswer(const Bytes& buffer, std::size_t length, json& event) {
  // The buffer is as large as the room offered to the call, and `length` says how much of it
  // counts. The min keeps the copy inside the buffer if a larger length is reported. The return
  // value is what the callers store in lastAnswer_, so expectations see the same bytes as the
  // report.
  Bytes answer(buffer.begin(), buffer.begin() + std::min(length, buffer.size()));
  event["answer"] = Hex(answer);
  event["text"] = AnswerText(answer);
  return answer;
}

// ExpectStateNow compares these words with those of `expect state`, so a change of spelling here
// changes what scenarios match.
const char* StateName(host::DWORD state) {
  switch (state) {
    case SCARD_ABSENT: return "absent";
    case SCARD_PRESENT: return "present";
    case SCARD_SWALLOWED: return "swallowed";
    case SCARD_POWERED: return "powered";
    case SCARD_NEGOTIABLE: return "negotiable";
    case SCARD_SPECIFIC: return "specific";
  }
  return "unknown";
}

// The short words for the JSON events and the expectation messages; ShownProtocol has the forms
// for a person. A value that is no single known protocol, such as the T=0 and T=1 bits together
// (3), is given in hex as 0x00000003.
std::string ProtocolName(host::DWORD protocol) {
  switch (protocol) {
    case SCARD_PROTOCOL_UNDEFINED: return "undefined";
    case SCARD_PROTOCOL_T0: return "t0";
    case SCARD_PROTOCOL_T1: return "t1";
    case SCARD_PROTOCOL_RAW: return "raw";
  }
  return Hex8(protocol);
}

std::string ShownProtocol(host::DWORD protocol) {
  switch (protocol) {
    case SCARD_PROTOCOL_T0: return "T=0";
    case SCARD_PROTOCOL_T1: return "T=1";
    case SCARD_PROTOCOL_RAW: return "raw";
    case SCARD_PROTOCOL_UNDEFINED: return "no protocol";
  }
  return Hex8(protocol);
}

}  // namespace

// A call that may wait for a reader, run on an application thread while the system sleeps.
// The thread writes only what `call` captured, and sets `done` last; the session reads it after
// joining the thread.
struct Session::HeldCall {
  // The line and the verb are copied from the command, because CollectHeld builds the result event
  // when later commands are already running.
  int line = 0;
  std::string verb;
  std::string what;  // "transmit A.0", for the report
  // Simulated time at the start of the call; CollectHeld reports the difference to the time of
  // collection as held_ms.
  std::int64_t sinceMs = 0;
  std::function<void()> call;
  Report report;  // empty for an expectation's call, whose late end nobody reports
  // Stored with release order after the call and loaded with acquire order by the session, so
  // whoever sees it true also sees what the call wrote.
  std::atomic<bool> done{false};
  // Joined once `done` is seen, before the entry leaves held_. The thread works through a plain
  // pointer to this object, so the object must keep its address and stay alive until then; held_
  // owns it through a unique_ptr for that reason.
  host::ApplicationThread thread;
};

// Brings the system up in an order that matters: the machine is built, the registry files are
// imported, the system boots, the resource manager context is opened, and the first look at power
// and devices is taken. Problems on the way are reported and counted in bootErrors_ instead of
// thrown, so the scenario still runs, but Finish then reports the run as not ok.
Session::Session(SessionOptions options, std::ostream& out, std::ostream& err)
    : options_(std::move(options)), out_(out), err_(err) {
  host::SystemOptions systemOptions;
  systemOptions.machine.name = "rvq8sim";
  systemOptions.machine.clock = options_.clock;
  systemOptions.machine.schedule = options_.schedule;
  // Must follow the assignment above, which copies a whole schedule including its seed. The run's
  // seed wins, and it is the one that Finish prints for a replay.
  systemOptions.machine.schedule.seed = options_.seed;
  systemOptions.machine.bugCheckThrows = options_.bugCheckThrows;
  if (!options_.logDir.empty()) systemOptions.machine.driveC = options_.logDir;
  // Holds the hardware identifiers that have the bus driver installed. Starting from the system's
  // own list keeps RunPlug from installing the driver for them a second time.
  installed_.insert(systemOptions.rootIds.begin(), systemOptions.rootIds.end());
  system_ = std::make_unique<host::System>(systemOptions);
  for (const std::filesystem::path& file : options_.regFiles) {
    // Imported before Boot, so that what starts during the boot finds these values in place. The
    // system has to exist by now in any case, because Emit stamps its events with the machine's
    // time.
    platform::RegImportResult result = platform::ImportRegFile(system_->machine().registry(), file);
    for (const std::string& error : result.errors) {
      ++bootErrors_;
      Emit({{"event", "error"}, {"file", file.string()}, {"message", error}});
    }
  }
  system_->Boot();
  rm_ = &system_->scard();
  LONG result = rm_->SCardEstablishContext(host::SCARD_SCOPE_SYSTEM, &context_);
  if (result != host::SCARD_S_SUCCESS) {
    ++bootErrors_;
    Emit({{"event", "error"}, {"message", "no resource manager context: " + host::ScardResultName(result)}});
  }
  // The baselines for WatchPower: without them the state after the boot would be compared with
  // nothing sensible and could be reported as a change. They are set before WatchDevices, which
  // calls WatchPower at its end.
  power_ = system_->PowerState();
  wakesSeen_ = system_->machine().power().WakesBySignal();
  // nodes_ is still empty, so the device nodes present after the boot are reported here as new.
  WatchDevices();
}

Session::~Session() {
  // For a session that is dropped without Finish. The held calls are given time to end and their
  // threads are joined before the shut-down, and nothing is reported. A crashed machine is left as
  // it is.
  if (!finished_ && system_ && !system_->machine().crashed()) {
    WakeForShutDown(false);
    system_->ShutDown();
  }
}

// The scheduler counts in units of 100 ns. The division drops the rest, so 25,000 units are 2 ms.
std::int64_t Session::NowMs() const { return system_->machine().scheduler().Now() / 10'000; }

std::filesystem::path Session::LogFile(Driver driver) const {
  return system_->machine().driveC() /
         (driver == Driver::Root ? "rvq8pcsc_root.log" : "rvq8pcsc_slot.log");
}

// ---- Output ---------------------------------------------------------------------------------

void Session::Emit(json event) {
  // An event may bring its own time: Finish takes it before the shut-down and emits the event
  // after it.
  if (!event.contains("time_ms")) event["time_ms"] = NowMs();
  if (options_.json) {
    out_ << JsonText(event) << "\n";
  } else {
    PrintText(event);
  }
  // Flushed after each event, so that a program reading the output through a pipe can follow the
  // run as it happens.
  out_.flush();
}

// Turns one event into text. An error goes to the error stream alone, without a time stamp; a
// failed expectation goes to both streams, so that it stands in the transcript and also where
// errors are looked for. Kinds without a branch of their own print their "text", and an event
// without one prints nothing.
void Session::PrintText(const json& event) {
  const std::string kind = event.value("event", "");
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%8lld ms  ",
                static_cast<long long>(event.value("time_ms", std::int64_t{0})));
  std::string where;
  if (event.contains("line")) {
    where = (options_.source.empty() ? std::string("line ") : options_.source + ":") +
            std::to_string(event["line"].get<int>());
    if (event.contains("column")) where += ":" + std::to_string(event["column"].get<int>());
  }
  if (kind == "error") {
    std::string prefix = event.contains("file") ? event["file"].get<std::string>() + ": " : "";
    err_ << "rvq8sim: " << (where.empty() ? "" : where + ": ") << prefix
         << event["message"].get<std::string>() << "\n";
    return;
  }
  if (kind == "command") {
    out_ << stamp << "> " << event["text"].get<std::string>() << "\n";
  } else if (kind == "expect") {
    bool held = event["ok"].get<bool>();
    if (held) {
      out_ << stamp << "  ok: " << event["message"].get<std::string>() << "\n";
    } else {
      out_ << stamp << "  FAILED: " << event["message"].get<std::string>() << "\n";
      err_ << "rvq8sim: " << where << ": expectation failed: " << event["message"].get<std::string>()
           << "\n";
    }
  } else if (kind == "end") {
    out_ << stamp << (event["ok"].get<bool>() ? "done" : "stopped") << ": "
         << event["commands"].get<std::size_t>() << " commands, "
         << event["time_ms"].get<std::int64_t>() << " ms of "
         << event["clock"].get<std::string>() << " time";
    if (event["faults_injected"].get<std::size_t>() > 0) {
      out_ << ", " << event["faults_injected"].get<std::size_t>() << " faults injected";
    }
    // Finish sets a strategy only together with a seed, so the first branch can read both. A seed
    // alone comes from a run with random fault rules.
    if (event.contains("strategy")) {
      out_ << " (seed " << event["seed"].get<std::uint64_t>() << ", strategy "
           << event["strategy"].get<std::string>() << ")";
    } else if (event.contains("seed")) {
      out_ << " (seed " << event["seed"].get<std::uint64_t>() << ")";
    }
    out_ << "\n";
  } else if (event.contains("text")) {
    // The way of the results and of the device, power, reader, card and say events: their handler
    // has already put together the words for a person.
    out_ << stamp << "  " << event["text"].get<std::string>() << "\n";
  }
}

// The common head of a result event. The caller adds its own fields and a "text"; without that,
// text mode would show nothing for the command.
json Session::Result(const Command& command) {
  return {{"event", "result"}, {"line", command.position.line}, {"verb", command.verb}};
}

void Session::ReportError(const ScenarioError& error) {
  Emit({{"event", "error"},
        {"line", error.position.line},
        {"column", error.position.column},
        {"message", error.message}});
}

// For a command that cannot run as written, such as one naming an unknown coupler. A call that ran
// and came back with a failure code is no such error: its handler returns Ok and leaves the code
// for `expect result`.
Outcome Session::RunError(const Command&, Position position, const std::string& message) {
  ReportError({position, message});
  return Outcome::Error;
}

// Reports an expectation whether it held or not. Failed, like Error, makes RunAll stop, but the
// two stay apart for the caller.
Outcome Session::Expectation(const Command& command, bool held, const std::string& message) {
  Emit({{"event", "expect"}, {"line", command.position.line}, {"ok", held}, {"message", message}});
  return held ? Outcome::Ok : Outcome::Failed;
}

// ---- Time and devices -----------------------------------------------------------------------

void Session::Advance(std::int64_t ms) {
  // The end is fixed once, so time that passes inside the watchers counts towards the wait instead
  // of lengthening it. A wait of 50 ms runs as steps of 20, 20 and 10 ms, and changes are reported
  // with the time of the step in which they were seen. A wait of 0 does not enter the loop; Run
  // still looks once afterwards.
  std::int64_t end = NowMs() + ms;
  while (NowMs() < end) {
    Delay(std::min(kStepMs, end - NowMs()));
    WatchDevices();
    WatchReaders();
    CollectHeld();
  }
}

// The prefix of a device's text: "A: " for a node that belongs to coupler A, nothing for other
// nodes.
std::string Session::Owner(const NodeSeen& node) {
  return node.coupler.empty() ? "" : node.coupler + ": ";
}

void Session::WatchDevices() {
  // In the order of the PnP manager's nodes (parents before children, oldest first), never in
  // the order of pointers, so that the same run reports the same way.
  std::vector<std::pair<std::string, NodeSeen>> now;
  // Leads from a coupler's USB device to its name in the scenario. Couplers that are not plugged
  // have no PDO and are left out. The map is used for look-ups alone; walking it would bring in
  // the order of the pointers.
  std::map<PDEVICE_OBJECT, std::string> couplerOf;
  for (const auto& [name, coupler] : couplers_) {
    PDEVICE_OBJECT pdo = system_->coupler(coupler.index).pdo;
    if (pdo != nullptr) couplerOf[pdo] = name;
  }
  for (const platform::DeviceNodeInfo& node : system_->pnp().Nodes()) {
    // Two looks see the same node only if all three parts agree. A device that comes back with
    // another key is reported as one gone and one new, not as a change of state.
    std::string key = platform::Describe(node.physicalDevice) + "|" + Narrow(node.deviceId) + "|" +
                      Narrow(node.instanceId);
    std::string id = Narrow(node.deviceId);
    if (!node.instanceId.empty()) id += "\\" + Narrow(node.instanceId);
    std::string coupler;
    // A node belongs to a coupler if it is the coupler's own USB device or a direct child of it,
    // such as a slot. Deeper descendants would get no coupler name.
    if (auto found = couplerOf.find(node.physicalDevice); found != couplerOf.end()) {
      coupler = found->second;
    } else if (auto parent = couplerOf.find(node.parentDevice); parent != couplerOf.end()) {
      coupler = parent->second;
    }
    now.push_back({key, {id, platform::DeviceNodeStateName(node.state), node.service, coupler,
                         node.physicalDevice, PowerDeviceUnspecified}});
  }
  auto find = [](const std::vector<std::pair<std::string, NodeSeen>>& list, const std::string& key) {
    return std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == key; });
  };
  // Nodes that went are reported before those that came or changed, so that an unplug and a new
  // plug between two looks read in their natural order.
  for (const auto& [key, seen] : nodes_) {
    if (find(now, key) != now.end()) continue;
    Emit({{"event", "device"},
          {"id", seen.id},
          {"coupler", seen.coupler},
          {"state", "Deleted"},
          {"driver", seen.driver},
          {"text", "- " + Owner(seen) + "device " + seen.id + " gone"}});
  }
  for (auto& [key, node] : now) {
    auto before = find(nodes_, key);
    // The device power state is known from the last look alone and has to be carried over before
    // the unchanged nodes are skipped. Without it each look would start from unspecified, and
    // WatchPower would report old power states again.
    if (before != nodes_.end()) node.power = before->second.power;
    if (before != nodes_.end() && before->second.state == node.state &&
        before->second.driver == node.driver) {
      continue;
    }
    std::string text = (before == nodes_.end() ? "+ " : "~ ") + Owner(node) + "device " + node.id +
                       " " + node.state + (node.driver.empty() ? "" : " (" + node.driver + ")");
    Emit({{"event", "device"},
          {"id", node.id},
          {"coupler", node.coupler},
          {"state", node.state},
          {"driver", node.driver},
          {"text", text}});
  }
  // The new list has to be in place before WatchPower, which looks up its devices in nodes_ and
  // writes their power states there.
  nodes_ = std::move(now);
  WatchPower();
}

void Session::WatchPower() {
  // The system state and the count of wakes by signal decide together whether there is something
  // to tell. A sleep and a remote wake between two looks leave the state at working as before, but
  // the count has gone up, so the wake is still reported. Device power states are examined behind
  // the same test, so they are reported along with a change of the system.
  int state = static_cast<int>(system_->PowerState());
  std::uint64_t wakes = system_->machine().power().WakesBySignal();
  // A wake by a device's signal is told once the system works again, also when it came before
  // the sleep was seen.
  if (state == power_ && (wakes == wakesSeen_ || state != PowerSystemWorking)) return;
  // The device power states come with the system's transitions: each node's is the state of the
  // last device set-power request that completed for its PDO, in the power manager's log (its
  // records are looked up by address; no device is touched).
  std::vector<platform::PowerRequestInfo> sent = system_->machine().power().Sent();
  std::map<PDEVICE_OBJECT, int> devicePower;
  for (const platform::PowerRequestInfo& info : sent) {
    if (info.minor == IRP_MN_SET_POWER && info.type == DevicePowerState &&
        info.status != STATUS_PENDING && NT_SUCCESS(info.status)) {
      // Later records overwrite earlier ones for the same device, so the map ends up with the
      // newest completed state. Pending and failed requests are passed over, because the device
      // did not reach the state they ask for.
      devicePower[info.device] = static_cast<int>(info.state.DeviceState);
    }
  }
  for (auto& [key, node] : nodes_) {
    auto found = devicePower.find(node.pdo);
    // A node without a record keeps its last known state, and an unchanged state is not told
    // again.
    if (found == devicePower.end() || found->second == node.power) continue;
    node.power = found->second;
    Emit({{"event", "power"},
          {"id", node.id},
          {"coupler", node.coupler},
          {"device_state", DevicePowerName(node.power)},
          {"text", "~ " + Owner(node) + "device " + node.id + " " + DevicePowerName(node.power)}});
  }
  json event = {{"event", "power"}, {"system", PowerWord(state)}, {"previous", PowerWord(power_)}};
  std::string text = state == PowerSystemWorking ? "~ system working"
                                                 : "~ system asleep in " + PowerShown(state);
  if (state == PowerSystemWorking && wakes != wakesSeen_) {
    // A device's wait-wake request completed while the system slept: the newest one that did
    // names the device, a coupler's USB device.
    std::string by;
    // Walks the log from its newest record and stops at the first completed wait-wake that belongs
    // to a coupler of the scenario. If none is found, the wake is reported as coming from a device
    // without a name.
    for (auto it = sent.rbegin(); it != sent.rend() && by.empty(); ++it) {
      if (it->minor != IRP_MN_WAIT_WAKE || it->status == STATUS_PENDING || !NT_SUCCESS(it->status)) {
        continue;
      }
      for (const auto& [name, coupler] : couplers_) {
        if (system_->coupler(coupler.index).pdo == it->device) by = name;
      }
    }
    event["by"] = by.empty() ? "device" : by;
    text += by.empty() ? ", woken by a device's wake signal"
                       : ", woken by coupler " + by + " (remote wake-up)";
  } else if (state == PowerSystemWorking && !wakeReason_.empty()) {
    // Set by WakeForShutDown around its own wake and empty otherwise; a wake by the scenario's
    // verb is told without a reason.
    event["by"] = wakeReason_;
    text += " (woken " + wakeReason_ + ")";
  }
  event["text"] = text;
  // Both baselines move together, so the next look stays quiet until one of them changes again.
  power_ = state;
  wakesSeen_ = wakes;
  Emit(event);
}

// Reads the whole log afresh on each call, since the drivers may have added to it. A log that does
// not exist gives no lines, which `expect trace` then reports as not found.
std::vector<std::string> Session::ReadLog(Driver driver) const {
  std::vector<std::string> lines;
  std::ifstream file(LogFile(driver), std::ios::binary);
  std::string line;
  while (std::getline(file, line)) {
    // The file is opened in binary mode, so the carriage return of a CR LF line end is still there
    // and would show up in the messages.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Finds a coupler by its name in the scenario. An unplug leaves the entry in place, so a coupler
// found here may have no device any more; handlers that need one check for a null PDO themselves.
// The name also stays taken for a later plug.
const Session::Coupler* Session::FindCoupler(const Word& name) {
  auto found = couplers_.find(name.text);
  return found == couplers_.end() ? nullptr : &found->second;
}

// ---- Commands -------------------------------------------------------------------------------

Outcome Session::RunAll(const std::vector<Command>& commands) {
  for (const Command& command : commands) {
    // The first command that fails or cannot run ends the scenario, since what follows was written
    // for the state it should have left behind. The caller gets that outcome.
    Outcome outcome = Run(command);
    if (outcome != Outcome::Ok) return outcome;
  }
  return Outcome::Ok;
}

Outcome Session::Run(const Command& command) {
  // Counts commands that were started, including one that then fails; Finish reports the number.
  ++commandsRun_;
  // Text mode echoes the command ahead of its effects; JSON output carries results and changes
  // without the echo. A `say` prints its own text and would otherwise appear twice.
  if (!options_.json && command.verb != "say") {
    std::string text = command.text;
    // The line as written would show the PIN of a verify command, so the text of a transmit is put
    // together again from the parsed bytes, with that part masked.
    if (const auto* transmit = std::get_if<Transmit>(&command.action)) {
      text = "transmit " + transmit->handle.text + " " + MaskedHex(transmit->apdu);
    }
    Emit({{"event", "command"}, {"line", command.position.line}, {"text", text}});
  }
  // The branch is chosen at compile time from the type of the action. The last branch asserts that
  // the remaining type is Disconnect, so a new alternative of Action does not compile until it is
  // given a branch here.
  Outcome outcome = std::visit(
      [&](const auto& action) -> Outcome {
        using T = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<T, Plug>) {
          return RunPlug(command, action);
        } else if constexpr (std::is_same_v<T, Unplug>) {
          const Coupler* coupler = FindCoupler(action.coupler);
          if (coupler == nullptr) {
            return RunError(command, action.coupler.position, "no coupler named '" + action.coupler.text + "'");
          }
          // The name is known, but the coupler was unplugged earlier: there is no device left to
          // take out.
          if (system_->coupler(coupler->index).pdo == nullptr) {
            return RunError(command, action.coupler.position, "coupler '" + action.coupler.text + "' is not plugged");
          }
          system_->Unplug(coupler->index);
          // The removals of the stacks that still had handles open follow the closes (the
          // resource manager closes its readers' handles as their interfaces go): let them
          // happen, so that the unplug reports the whole tear-down.
          system_->WaitUntilQuiet();
          json result = Result(command);
          result["coupler"] = action.coupler.text;
          result["text"] = "coupler " + action.coupler.text + " unplugged";
          Emit(result);
          return Outcome::Ok;
        } else if constexpr (std::is_same_v<T, Insert>) {
          return RunCard(command, action.coupler, action.slot, action.slotPosition, &action);
        } else if constexpr (std::is_same_v<T, Remove>) {
          return RunCard(command, action.coupler, action.slot, action.slotPosition, nullptr);
        } else if constexpr (std::is_same_v<T, Wait>) {
          Advance(action.ms);
          json result = Result(command);
          result["ms"] = action.ms;
          result["text"] = "waited " + std::to_string(action.ms) + " ms";
          Emit(result);
          return Outcome::Ok;
        } else if constexpr (std::is_same_v<T, ListDevices>) {
          // Looks first, so that changes are reported ahead of the list and nodes_ is current when
          // it is printed.
          WatchDevices();
          json result = Result(command);
          result["devices"] = json::array();
          std::string text;
          for (const auto& [key, node] : nodes_) {
            result["devices"].push_back({{"id", node.id}, {"state", node.state}, {"driver", node.driver}});
            text += "\n              " + Owner(node) + node.id + " " + node.state +
                    (node.driver.empty() ? "" : " (" + node.driver + ")");
          }
          result["text"] = std::to_string(nodes_.size()) + " device nodes" + text;
          Emit(result);
          return Outcome::Ok;
        } else if constexpr (std::is_same_v<T, PnpVerb>) {
          return RunPnp(command, action);
        } else if constexpr (std::is_same_v<T, Verbose>) {
          std::vector<const char*> services;
          // Both passes both tests: it is neither Slot nor Root, so the mask is written for each
          // of the two services.
          if (action.driver != Driver::Slot) services.push_back(host::kRootService);
          if (action.driver != Driver::Root) services.push_back(host::kSlotService);
          json result = Result(command);
          for (const char* service : services) {
            system_->machine().registry().SetDword(std::string(kServices) + service, "Verbose", action.mask);
          }
          result["mask"] = action.mask;
          result["text"] = std::string("\"Verbose\" = ") + Hex8(action.mask) + " for " +
                           (action.driver == Driver::Both ? "both drivers"
                            : action.driver == Driver::Root ? host::kRootService
                                                            : host::kSlotService);
          Emit(result);
          return Outcome::Ok;
        } else if constexpr (std::is_same_v<T, Name>) {
          // This writes the registry and does no more: no driver is called from here, and the last
          // result code stays what it was.
          system_->machine().registry().SetString(
              std::string(kServices) + host::kSlotService + "\\Names", action.value, action.text);
          json result = Result(command);
          result["value"] = action.value;
          result["data"] = action.text;
          result["text"] = "Names\\" + action.value + " = \"" + action.text + "\"";
          Emit(result);
          return Outcome::Ok;
        } else if constexpr (std::is_same_v<T, Fault>) {
          return RunFault(command, action);
        } else if constexpr (std::is_same_v<T, Say>) {
          Emit({{"event", "say"}, {"line", command.position.line}, {"text", action.text}});
          return Outcome::Ok;
        } else if constexpr (std::is_same_v<T, Expect>) {
          return RunExpect(command, action);
        } else if constexpr (std::is_same_v<T, ListReaders>) {
          return RunReaders(command);
        } else if constexpr (std::is_same_v<T, Connect>) {
          return RunConnect(command, action);
        } else if constexpr (std::is_same_v<T, Transmit>) {
          return RunTransmit(command, action);
        } else if constexpr (std::is_same_v<T, Control>) {
          return RunControl(command, action.handle, action.code, action.input);
        } else if constexpr (std::is_same_v<T, Escape>) {
          // An escape is a control with a fixed code; the two share the handler, and the verb in
          // the report tells them apart.
          return RunControl(command, action.handle, host::kEscapeControlCode, action.input);
        } else if constexpr (std::is_same_v<T, Status>) {
          return RunStatus(command, action);
        } else if constexpr (std::is_same_v<T, Sleep>) {
          return RunSleep(command, action);
        } else if constexpr (std::is_same_v<T, Wake>) {
          return RunWake(command);
        } else if constexpr (std::is_same_v<T, Wmi>) {
          return RunWmi(command, action);
        } else {
          static_assert(std::is_same_v<T, Disconnect>);
          return RunDisconnect(command, action);
        }
      },
      command.action);
  // Looks after the command, whatever its outcome, so that its effects are reported next to it and
  // before the following line runs. Held calls come last, after the device and reader changes that
  // may have ended them.
  WatchDevices();
  WatchReaders();
  CollectHeld();
  return outcome;
}

Outcome Session::RunPlug(const Command& command, const Plug& plug) {
  // Names are unique over the whole scenario, because an unplugged coupler keeps its entry.
  if (couplers_.count(plug.name.text)) {
    return RunError(command, plug.name.position, "a coupler named '" + plug.name.text + "' exists already");
  }
  // The bus driver is installed for the identifiers of every coupler plugged, as an
  // administrator installs it for each product of the family.
  char id[32];
  // The identifier has 21 characters, so it fits the buffer. A product ID of 0x0108 ends it in
  // "PID_0108". The text is plain ASCII, which is why widening it character by character to UTF-16
  // below is correct.
  std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", plug.config.vendorId, plug.config.productId);
  std::u16string hardwareId(id, id + std::strlen(id));
  // insert reports whether the identifier is new, so the driver is installed once for each
  // product. This has to come before Plug: the PnP manager looks for a driver when the device
  // arrives.
  if (installed_.insert(hardwareId).second) {
    system_->pnp().Install(hardwareId, host::kRootService, rvq8pcsc_root::DriverEntry);
  }
  host::CouplerSpec spec;
  spec.config = plug.config;
  std::size_t index = system_->Plug(spec);
  // The configuration is kept beside the index because the slot checks of later commands need the
  // number of slots, also while the coupler is unplugged.
  couplers_[plug.name.text] = {index, plug.config};
  // Gives `expect result` something to check after a plug. The other coupler verbs, unplug, insert
  // and remove, leave the last code alone.
  lastCode_ = STATUS_SUCCESS;
  lastCodeIsScard_ = false;
  json result = Result(command);
  result["coupler"] = plug.name.text;
  result["slots"] = plug.config.slots;
  result["vid"] = Hex4(plug.config.vendorId);
  result["pid"] = Hex4(plug.config.productId);
  result["wakeup"] = plug.config.remoteWakeup;
  result["text"] = "coupler " + plug.name.text + " plugged: " + std::to_string(plug.config.slots) +
                   (plug.config.slots == 1 ? " slot, USB " : " slots, USB ") + Hex4(plug.config.vendorId) + ":" + Hex4(plug.config.productId) +
                   (plug.config.remoteWakeup ? ", remote wake-up" : "");
  Emit(result);
  return Outcome::Ok;
}

// Serves both insert and remove: `insert` is null for a remove. Neither touches the last result
// code or answer; what the reader makes of the card shows in the card events of WatchReaders.
Outcome Session::RunCard(const Command& command, const Word& name, int slot, Position slotPosition,
                         const Insert* insert) {
  const Coupler* coupler = FindCoupler(name);
  if (coupler == nullptr) return RunError(command, name.position, "no coupler named '" + name.text + "'");
  // Slots count from 0, so a coupler with 4 slots takes 0 to 3 and refuses 4.
  if (slot >= coupler->config.slots) {
    return RunError(command, slotPosition,
                    "coupler '" + name.text + "' has slots 0 to " + std::to_string(coupler->config.slots - 1));
  }
  json result = Result(command);
  result["coupler"] = name.text;
  result["slot"] = slot;
  std::string where = name.text + "." + std::to_string(slot);
  if (insert != nullptr) {
    std::shared_ptr<sim::Card> card = MakeCard(*insert);
    // For the report alone; the card already has its answer from MakeCard. The two ISO models have
    // a known ATR to show when the scenario gives none, while for the other two models nothing is
    // shown in that case.
    std::optional<sim::Bytes> atr = insert->atr;
    if (!atr && insert->model == CardModel::T0) atr = sim::IsoCard::AtrT0();
    if (!atr && insert->model == CardModel::T1) atr = sim::IsoCard::AtrT1();
    system_->Insert(coupler->index, slot, std::move(card));
    result["model"] = ModelName(insert->model);
    if (atr) result["atr"] = Hex(*atr);
    result["text"] = "slot " + where + ": " + ModelName(insert->model) + " card put in" +
                     (atr ? " (ATR " + Hex(*atr, true) + ")" : "");
  } else {
    system_->Remove(coupler->index, slot);
    result["text"] = "slot " + where + ": card taken out";
  }
  Emit(result);
  return Outcome::Ok;
}

Outcome Session::RunPnp(const Command& command, const PnpVerb& verb) {
  const Coupler* coupler = FindCoupler(verb.coupler);
  if (coupler == nullptr) {
    return RunError(command, verb.coupler.position, "no coupler named '" + verb.coupler.text + "'");
  }
  if (system_->coupler(coupler->index).pdo == nullptr) {
    return RunError(command, verb.coupler.position, "coupler '" + verb.coupler.text + "' is not plugged");
  }
  // A person changes devices in a working system: the PnP manager refuses these verbs while
  // the system sleeps (STATUS_INVALID_DEVICE_STATE), and the scenario is told why, as a
  // command that cannot run.
  if (const int state = static_cast<int>(system_->PowerState()); state != PowerSystemWorking) {
    return RunError(command, command.position,
                    "the system sleeps in " + PowerShown(state) + "; wake it before " + command.verb);
  }
  NTSTATUS status = STATUS_SUCCESS;
  switch (verb.action) {
    case PnpAction::Rebalance: status = system_->Rebalance(coupler->index); break;
    case PnpAction::Disable: status = system_->Disable(coupler->index); break;
    case PnpAction::Enable: status = system_->Enable(coupler->index); break;
  }
  // A refusal by the PnP manager is a result like any other: the command counts as run, and the
  // scenario checks the status with `expect result`.
  lastCode_ = static_cast<std::uint32_t>(status);
  lastCodeIsScard_ = false;
  json result = Result(command);
  result["coupler"] = verb.coupler.text;
  result["status"] = ResultCodeName(static_cast<std::uint32_t>(status), false);
  result["text"] = command.verb + " " + verb.coupler.text + ": " + result["status"].get<std::string>();
  Emit(result);
  return Outcome::Ok;
}

Outcome Session::RunFault(const Command& command, const Fault& fault) {
  // Arms or clears the rules and does no more. An armed rule takes effect in calls made later, and
  // the last result code stays as it was.
  platform::FaultInjector& faults = system_->machine().faults();
  json result = Result(command);
  auto site = static_cast<platform::FaultSite>(fault.site);
  switch (fault.kind) {
    case FaultKind::Clear:
      faults.Clear();
      result["text"] = "fault rules cleared";
      break;
    case FaultKind::Nth:
      faults.FailNth(site, fault.nth, fault.tag);
      result["site"] = platform::FaultSiteName(site);
      result["nth"] = fault.nth;
      result["text"] = std::string("fault armed: call ") + std::to_string(fault.nth) + " of " +
                       platform::FaultSiteName(site) + " fails";
      break;
    case FaultKind::Random: {
      // Each random rule of a run draws from its own stream: the run's seed, then the next.
      std::uint64_t seed = options_.seed + randomRules_++;
      // With a run seed of 7 the first random rule gets 7 and the second 8, so the run's seed is
      // enough to repeat them. Clearing the rules does not turn the count back: a rule armed
      // afterwards gets a new seed. Finish also uses the count to decide whether to print the
      // seed.
      faults.FailRandom(site, fault.probability, seed, fault.tag);
      result["site"] = platform::FaultSiteName(site);
      result["probability"] = fault.probability;
      result["seed"] = seed;
      result["text"] = std::string("fault armed: ") + platform::FaultSiteName(site) +
                       " calls fail with probability " + std::to_string(fault.probability) +
                       ", seed " + std::to_string(seed);
      break;
    }
  }
  if (fault.tag != 0 && fault.kind != FaultKind::Clear) result["tag"] = Hex8(fault.tag);
  Emit(result);
  return Outcome::Ok;
}

// ---- Readers --------------------------------------------------------------------------------

void Session::WatchReaders() {
  // The context is 0 once Finish has released it, and a crashed machine can no longer answer.
  if (context_ == 0 || system_->machine().crashed()) return;
  std::vector<std::string> names;
  LONG result = rm_->SCardListReaders(context_, nullptr, &names);
  // An empty system answers with "no readers available", which is an ordinary, empty list here.
  // After any other failure the known readers are kept, so that a passing error is not reported as
  // the loss of every reader.
  if (result != host::SCARD_S_SUCCESS && result != host::SCARD_E_NO_READERS_AVAILABLE) return;
  for (auto it = readers_.begin(); it != readers_.end();) {
    if (std::find(names.begin(), names.end(), it->name) != names.end()) {
      ++it;
      continue;
    }
    // Emitted before the erase, which would take away the name that is being reported.
    Emit({{"event", "reader"}, {"reader", it->name}, {"change", "removed"},
          {"text", "- reader \"" + it->name + "\" gone"}});
    it = readers_.erase(it);
  }
  for (const std::string& name : names) {
    auto known = std::find_if(readers_.begin(), readers_.end(),
                              [&](const ReaderSeen& reader) { return reader.name == name; });
    if (known != readers_.end()) continue;
    // Starting as unaware makes the status call below answer with the reader's present state. A
    // card that was in the slot before its reader appeared is therefore reported as inserted in
    // this same look.
    readers_.push_back({name, host::SCARD_STATE_UNAWARE});
    std::string where = WhereIs(name);
    json event = {{"event", "reader"}, {"reader", name}, {"change", "added"},
                  {"text", "+ reader \"" + name + "\"" + (where.empty() ? "" : " on " + where)}};
    if (!where.empty()) event["slot"] = where;
    Emit(event);
  }
  // With no readers there is no state to ask for, and the status call is left out.
  if (readers_.empty()) return;
  std::vector<host::SCardReaderState> states(readers_.size());
  for (std::size_t i = 0; i < readers_.size(); ++i) {
    states[i].szReader = readers_[i].name;
    states[i].dwCurrentState = readers_[i].state;
  }
  // The timeout of 0 turns the call into a poll. A timeout result means that nothing has changed
  // since the states passed in, and the loop below then finds no changed flag.
  result = rm_->SCardGetStatusChange(context_, 0, states);
  if (result != host::SCARD_S_SUCCESS && result != host::SCARD_E_TIMEOUT) return;
  for (std::size_t i = 0; i < readers_.size(); ++i) {
    const host::SCardReaderState& state = states[i];
    if ((state.dwEventState & host::SCARD_STATE_CHANGED) == 0) continue;
    host::DWORD before = readers_[i].state;
    // The value becomes the current state of the next call, so the changed flag, which belongs to
    // this answer alone, is taken off. The event count in the upper half stays in, for the
    // comparison below.
    host::DWORD after = state.dwEventState & ~host::SCARD_STATE_CHANGED;
    readers_[i].state = after;
    // The reader is going or cannot be asked. The state is kept for the next call, but nothing is
    // said about the card; the loss of the reader is told through the list above.
    if (after & (host::SCARD_STATE_UNKNOWN | host::SCARD_STATE_UNAVAILABLE)) continue;
    bool wasPresent = (before & host::SCARD_STATE_PRESENT) != 0;
    bool isPresent = (after & host::SCARD_STATE_PRESENT) != 0;
    // Events seen by the reader since the last look: the counter in the upper half.
    bool counted = before != host::SCARD_STATE_UNAWARE &&
                   (before >> 16) != (after >> 16);
    const std::string& name = readers_[i].name;
    auto removed = [&] {
      Emit({{"event", "card"}, {"reader", name}, {"change", "removed"},
            {"text", "\"" + name + "\": card removed"}});
    };
    auto inserted = [&] {
      json event = {{"event", "card"}, {"reader", name}, {"change", "inserted"}};
      // The copy is limited to the size of the array, whatever count comes with it.
      Bytes atr(state.rgbAtr, state.rgbAtr + std::min<std::size_t>(state.cbAtr, host::kMaxAtrLength));
      bool mute = (after & host::SCARD_STATE_MUTE) != 0;
      event["mute"] = mute;
      if (!atr.empty()) event["atr"] = Hex(atr);
      event["text"] = "\"" + name + "\": card inserted" +
                      (mute ? ", mute (no answer to reset)" : atr.empty() ? "" : ", ATR " + Hex(atr, true));
      Emit(event);
    };
    // A plain change of the present bit is one event. If the bit is set in both looks but the
    // counter has gone from 1 to 3, the card was out and in again between them, and both events
    // are told. On the first look the old state has no present bit, so a card already there gives
    // a single "inserted".
    if (wasPresent && !isPresent) {
      removed();
    } else if (!wasPresent && isPresent) {
      inserted();
    } else if (wasPresent && isPresent && counted) {
      // Out and in again between two looks.
      removed();
      inserted();
    }
  }
}

// Finds the resource manager's name for a reader. A quoted name is returned as written, without a
// look at the list, so that a wrong name gets the resource manager's own error. "A.0" is resolved
// through the registry and the reader list. On failure nothing is returned and `why` holds the
// reason for a person.
std::optional<std::string> Session::ResolveReader(const ReaderRef& ref, std::string* why) {
  if (ref.byName) return ref.word.text;
  auto found = couplers_.find(ref.coupler);
  if (found == couplers_.end()) {
    *why = "no coupler named '" + ref.coupler + "'";
    return std::nullopt;
  }
  if (ref.slot >= found->second.config.slots) {
    *why = "coupler '" + ref.coupler + "' has slots 0 to " + std::to_string(found->second.config.slots - 1);
    return std::nullopt;
  }
  PDEVICE_OBJECT bus = system_->BusDevice(found->second.index);
  if (bus == nullptr || bus->DeviceExtension == nullptr) {
    *why = "coupler '" + ref.coupler + "' has no bus device (unplugged or disabled)";
    return std::nullopt;
  }
  // The reader driver writes its reader's names and unit into the registry record of its
  // slot (the root writes the bus instance and slot index there): the newest started record
  // of this bus and slot names the reader "<vendor> <family> <slot name> <unit>".
  ULONG instance = static_cast<rvq8pcsc_root::RootFdoContext*>(bus->DeviceExtension)->RootInstance;
  // The key whose subkeys are the slot records.
  const std::string devices = std::string(kServices) + host::kRootService + "\\Devices";
  platform::Registry& registry = system_->machine().registry();
  std::optional<platform::RegistryKeyInfo> key = registry.Inspect(devices);
  std::optional<std::string> suffix;
  ULONG newest = 0;
  if (key) {
    for (const std::string& record : key->subkeys) {
      std::string path = devices + "\\" + record;
      // A value that is missing compares unequal, so an incomplete record is passed over just like
      // one of another bus or slot.
      if (registry.GetDword(path, "RootInstance") != instance) continue;
      if (registry.GetDword(path, "SlotIndex") != static_cast<ULONG>(ref.slot)) continue;
      if (registry.GetDword(path, "Started") != 1u) continue;
      ULONG number = registry.GetDword(path, "SlotInstance").value_or(0);
      auto family = registry.GetString(path, "ProductName");
      auto slotName = registry.GetString(path, "SlotName");
      auto unit = registry.GetDword(path, "UnitNumber");
      if (!family || !slotName || !unit) continue;
      // A slot can have several records. The highest SlotInstance wins independent of the order of
      // the subkeys: of records 3 and 5, the one with 5 gives the name. A record without that
      // value counts as 0.
      if (suffix && number < newest) continue;
      newest = number;
      // The vendor is not part of the suffix. The space in front and the length test below ask for
      // a vendor before it. Because the slot name stands before the number, unit 1 does not match
      // a reader of the same slot name with unit 11.
      suffix = " " + *family + " " + *slotName + " " + std::to_string(*unit);
    }
  }
  if (!suffix) {
    *why = "no reader on " + ref.word.text + " (yet)";
    return std::nullopt;
  }
  std::vector<std::string> names;
  // The result code is not needed: if the call gives no names, nothing matches and the reason
  // below is returned.
  rm_->SCardListReaders(context_, nullptr, &names);
  for (const std::string& name : names) {
    if (name.size() > suffix->size() && name.ends_with(*suffix)) return name;
  }
  *why = "no listed reader ends in \"" + suffix->substr(1) + "\"; name it in quotes";
  return std::nullopt;
}

// The reverse of ResolveReader: tries the slots of the known couplers until one resolves to this
// name, and gives it as "A.0". Most slots fail on the way, so their reasons are dropped. An empty
// text means that no slot leads to the reader.
std::string Session::WhereIs(const std::string& reader) {
  for (const auto& [name, coupler] : couplers_) {
    for (int slot = 0; slot < coupler.config.slots; ++slot) {
      ReaderRef ref;
      ref.coupler = name;
      ref.slot = slot;
      std::string why;
      std::optional<std::string> found = ResolveReader(ref, &why);
      if (found && *found == reader) return name + "." + std::to_string(slot);
    }
  }
  return "";
}

// Gives a pointer into connections_. The handlers copy the card handle and the protocol into their
// closures and do not keep the pointer, because a call may be held while a later report erases the
// entry.
Session::Connection* Session::FindConnection(const Word& handle) {
  auto found = connections_.find(handle.text);
  return found == connections_.end() ? nullptr : &found->second;
}

// Stores a resource manager code for `expect result` and names it in the event. The flag records
// which family the code belongs to, so that a later message looks its name up among the SCARD
// codes and not the STATUS ones.
void Session::SetResult(LONG result, json& event) {
  lastCode_ = static_cast<std::uint32_t>(result);
  lastCodeIsScard_ = true;
  event["result"] = host::ScardResultName(result);
}

// ---- Calls that may be held while the system sleeps -----------------------------------------

bool Session::StartHeld(HeldCall& held, bool* noThread) {
  // The thread can outlast this function, so it gets a pointer to the object and not to the local
  // reference. The caller has to keep the object in place until the thread is joined.
  HeldCall* call = &held;
  *noThread = false;
  try {
    held.thread = system_->StartApplication([call] {
      call->call();
      // Must stay the last thing the thread does with the object: once the flag is seen, the
      // session joins the thread and reads what the call wrote.
      call->done.store(true, std::memory_order_release);
    });
  } catch (const std::runtime_error&) {
    *noThread = true;
    return false;
  }
  // Virtual time moves only once every thread waits: after each millisecond the call has
  // either ended or waits for something, such as the reader's hold.
  for (std::int64_t waited = 0; waited < kSettleMs; ++waited) {
    Delay(1);
    if (held.done.load(std::memory_order_acquire)) {
      // Joined here, so a caller that gets true can read the results and let the object go.
      held.thread.Join();
      return true;
    }
  }
  // The call is still waiting and its thread is alive. The caller must move the object into held_
  // and not destroy it; a false with noThread set needs no such care, as no thread was started.
  return false;
}

// Runs a call on a reader and reports it. The work is split in two: `call` may run on another
// thread and writes only to what it captured, while `report` runs on the session's thread, updates
// the session's state and builds the event. While the system works both run here in turn; while it
// sleeps the call gets a thread, and its report may come only after the wake.
Outcome Session::Call(const Command& command, const std::string& what, std::function<void()> call,
                      Report report) {
  const int state = static_cast<int>(system_->PowerState());
  if (state == PowerSystemWorking) {
    call();
    Emit(report(Result(command)));
    return Outcome::Ok;
  }
  auto held = std::make_unique<HeldCall>();
  held->line = command.position.line;
  held->verb = command.verb;
  held->what = what;
  held->sinceMs = NowMs();
  held->call = std::move(call);
  held->report = std::move(report);
  bool noThread = false;
  if (StartHeld(*held, &noThread)) {
    Emit(held->report(Result(command)));
    return Outcome::Ok;
  }
  json event = Result(command);
  // The call has given no answer yet. Without the reset, an `expect sw` on the next line would be
  // checked against the answer of an earlier transmit.
  lastAnswer_.reset();
  lastCodeIsScard_ = false;
  if (noThread) {
    lastCode_ = static_cast<std::uint32_t>(STATUS_INSUFFICIENT_RESOURCES);
    event["result"] = "STATUS_INSUFFICIENT_RESOURCES";
    event["text"] = what + ": no thread for a call made while the system sleeps";
    Emit(event);
    return Outcome::Ok;
  }
  // Lets a scenario check that the call is held, with `expect result STATUS_PENDING`. When
  // CollectHeld later runs the report, the true result takes the place of this code.
  lastCode_ = static_cast<std::uint32_t>(STATUS_PENDING);
  event["result"] = "STATUS_PENDING";
  event["held"] = true;
  event["text"] = what + ": held, the system sleeps in " + PowerShown(state) +
                  " (the reader holds its requests until the wake)";
  // From here on held_ owns the call, and CollectHeld looks at it after each command and each step
  // of a wait.
  held_.push_back(std::move(held));
  Emit(event);
  return Outcome::Ok;
}

// The variant for expectations, which want their answer now. True means that the call has ended
// and its output can be read; false means that it is held or, with noThread set, was not started.
// The last result code and answer are left alone, so a check does not disturb the checks after it.
bool Session::CallNow(const std::string& what, std::function<void()> call, bool* noThread) {
  *noThread = false;
  if (system_->PowerState() == PowerSystemWorking) {
    call();
    return true;
  }
  auto held = std::make_unique<HeldCall>();
  held->what = what;
  held->sinceMs = NowMs();
  held->call = std::move(call);
  if (StartHeld(*held, noThread)) return true;
  // The expectation has failed by now, but the thread still runs, so its object must be kept until
  // CollectHeld joins it. The caller's output must be shared with the closure for the same reason.
  if (!*noThread) held_.push_back(std::move(held));
  return false;
}

void Session::CollectHeld() {
  for (auto it = held_.begin(); it != held_.end();) {
    HeldCall& held = **it;
    // Calls may end in another order than they began, so one that still waits is stepped over and
    // not waited for.
    if (!held.done.load(std::memory_order_acquire)) {
      ++it;
      continue;
    }
    held.thread.Join();
    // Expectations leave no report: their late end is joined and passes in silence.
    if (held.report) {
      json event = held.report({{"event", "result"}, {"line", held.line}, {"verb", held.verb}});
      event["held_ms"] = NowMs() - held.sinceMs;
      event["text"] = "line " + std::to_string(held.line) + ", " + held.what +
                      ", after the hold: " + event.value("text", "");
      Emit(event);
    }
    it = held_.erase(it);
  }
}

void Session::WaitHeld(std::int64_t limitMs) {
  // Waits in steps of a millisecond until the calls have ended, at most limitMs steps. With
  // nothing held the test is true at once and no time passes. Calls that outlast the limit stay in
  // held_.
  for (std::int64_t waited = 0; waited < limitMs; ++waited) {
    bool all = std::all_of(held_.begin(), held_.end(), [](const std::unique_ptr<HeldCall>& held) {
      return held->done.load(std::memory_order_acquire);
    });
    if (all) break;
    Delay(1);
  }
  CollectHeld();
}

void Session::WakeForShutDown(bool report) {
  if (system_->PowerState() != PowerSystemWorking) {
    // WatchPower reads the reason while it reports the wake, so it is set before the look below
    // and cleared after it.
    wakeReason_ = "to shut down";
    system_->Wake();
    system_->WaitUntilQuiet();
    if (report) WatchDevices();
    wakeReason_.clear();
  }
  if (report) {
    WaitHeld(kHeldLimitMs);
    return;
  }
  // Quietly: the threads are joined, what they answered is dropped.
  for (std::int64_t waited = 0; waited < kHeldLimitMs && !held_.empty(); ++waited) {
    // The predicate also joins: a finished thread has to be joined before its entry is destroyed.
    // Entries that are not done are kept for the next round.
    std::erase_if(held_, [](std::unique_ptr<HeldCall>& held) {
      if (!held->done.load(std::memory_order_acquire)) return false;
      held->thread.Join();
      return true;
    });
    if (!held_.empty()) Delay(1);
  }
}

// ---- Power ----------------------------------------------------------------------------------

Outcome Session::RunSleep(const Command& command, const Sleep& sleep) {
  // Taken before the attempt, so that a refusal can be explained by the state the system was in.
  const int before = static_cast<int>(system_->PowerState());
  // S1 to S3 are the sleeping states 2 to 4; S4 is hibernation, 5.
  const auto target = static_cast<SYSTEM_POWER_STATE>(PowerSystemWorking + sleep.state);
  NTSTATUS status = system_->Sleep(target);
  system_->WaitUntilQuiet();
  lastCode_ = static_cast<std::uint32_t>(status);
  lastCodeIsScard_ = false;
  // Power verbs have no answer bytes; an `expect sw` after one should not find those of an earlier
  // transmit.
  lastAnswer_.reset();
  json result = Result(command);
  result["state"] = PowerWord(target);
  result["status"] = ResultCodeName(static_cast<std::uint32_t>(status), false);
  std::string text = "sleep " + PowerShown(target) + ": " + result["status"].get<std::string>();
  // A second sleep without a wake between is refused: after `sleep s3`, the text of a failed
  // `sleep s1` adds that the system is asleep in S3.
  if (!NT_SUCCESS(status) && before != PowerSystemWorking) {
    text += " (the system is asleep in " + PowerShown(before) + ")";
  }
  result["text"] = text;
  Emit(result);
  return Outcome::Ok;
}

Outcome Session::RunWake(const Command& command) {
  const int before = static_cast<int>(system_->PowerState());
  NTSTATUS status = system_->Wake();
  system_->WaitUntilQuiet();
  lastCode_ = static_cast<std::uint32_t>(status);
  lastCodeIsScard_ = false;
  lastAnswer_.reset();
  json result = Result(command);
  result["status"] = ResultCodeName(static_cast<std::uint32_t>(status), false);
  result["text"] = "wake: " + result["status"].get<std::string>() +
                   (before == PowerSystemWorking ? " (the system was working)" : "");
  Emit(result);
  // The power states, then what the readers held until now.
  WatchDevices();
  // The reports of the held calls set the last code and answer again. After a wake, `expect
  // result` and `expect sw` therefore see the held call reported last, and the status of the wake
  // itself if nothing was held.
  WaitHeld(kHeldLimitMs);
  return Outcome::Ok;
}

// ---- WMI ------------------------------------------------------------------------------------

PDEVICE_OBJECT Session::ReaderDevice(const ReaderRef& ref, std::string* why) {
  // Leads from a reader in the scenario to the top device of its slot's stack. The device comes
  // back with a reference that the caller must give up; RunWmi and ExpectWmiNow hand it to Held
  // for that. A null return comes without a reference and with the reason in `why`.
  std::string couplerName = ref.coupler;
  int slot = ref.slot;
  std::string written = ref.word.text;
  if (ref.byName) {
    std::string where = WhereIs(ref.word.text);
    if (where.empty()) {
      *why = "no reader named \"" + ref.word.text + "\" on a coupler";
      return nullptr;
    }
    // WhereIs gives "A.0", which splits into the coupler "A" and the slot 0. The last dot is the
    // one that counts, since the slot number holds none.
    auto dot = where.rfind('.');
    couplerName = where.substr(0, dot);
    slot = std::stoi(where.substr(dot + 1));
    written = where;
  }
  auto found = couplers_.find(couplerName);
  if (found == couplers_.end()) {
    *why = "no coupler named '" + couplerName + "'";
    return nullptr;
  }
  if (slot >= found->second.config.slots) {
    *why = "coupler '" + couplerName + "' has slots 0 to " + std::to_string(found->second.config.slots - 1);
    return nullptr;
  }
  if (system_->BusDevice(found->second.index) == nullptr) {
    *why = "coupler '" + couplerName + "' has no bus device (unplugged or disabled)";
    return nullptr;
  }
  DRIVER_OBJECT* readerDriver = system_->pnp().Driver(host::kSlotService);
  for (PDEVICE_OBJECT child : system_->Children(found->second.index)) {
    const auto* context = static_cast<const rvq8pcsc_root::SlotPdoContext*>(child->DeviceExtension);
    // The bus reports its slots as children in no order that is relied on here, so the slot is
    // recognised by the index in the child's context.
    if (context == nullptr || context->SlotIndex != static_cast<ULONG>(slot)) continue;
    // The top of the slot's stack, referenced so that it stays while the call runs.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(child);
    // The reader answers for the data block, so its driver must be at the top of the stack. If
    // another device is there, or the driver is not loaded, the reference is given back and the
    // slot counts as having no reader driver.
    if (readerDriver != nullptr && top->DriverObject == readerDriver) return top;
    ObDereferenceObject(top);
    *why = "no reader driver on " + written;
    return nullptr;
  }
  *why = "no reader on " + written + " (yet)";
  return nullptr;
}

namespace {
// A reader as the scenario wrote it: "A.0", or its name in quotes.
std::string Written(const ReaderRef& ref) {
  return ref.byName ? "\"" + ref.word.text + "\"" : ref.word.text;
}
// A referenced device, dereferenced when the last holder (a call's closure) goes, on the
// session's thread.
using DeviceRef = std::shared_ptr<DEVICE_OBJECT>;
// Takes over the reference that ReaderDevice obtained; it must not be released elsewhere. The
// closures hold copies of the pointer, so the device stays for as long as a held call may use it.
DeviceRef Held(PDEVICE_OBJECT device) {
  return DeviceRef(device, [](PDEVICE_OBJECT referenced) { ObDereferenceObject(referenced); });
}
}  // namespace

Outcome Session::RunWmi(const Command& command, const Wmi& wmi) {
  std::string why;
  PDEVICE_OBJECT referenced = ReaderDevice(wmi.reader, &why);
  if (referenced == nullptr) return RunError(command, wmi.reader.word.position, why);
  DeviceRef device = Held(referenced);
  struct Out {
    NTSTATUS status = STATUS_PENDING;
    std::vector<UCHAR> data;
    ULONG needed = 0;
  };
  // Shared by the call and the report, because this function returns while a held call is still
  // running and writing its results.
  auto out = std::make_shared<Out>();
  host::System* system = system_.get();
  std::string what = "wmi " + Written(wmi.reader);
  std::function<void()> call;
  switch (wmi.action) {
    case WmiAction::Query:
      // The values are copied into the closure, since it may run on another thread after this
      // function has returned.
      call = [system, device, out, room = wmi.room] {
        out->status = system->WmiQuery(device.get(), kReaderWmiBlock, room, &out->data, &out->needed);
      };
      break;
    case WmiAction::SetItem:
      what += " set " + std::to_string(wmi.item) + " " + std::to_string(wmi.value);
      call = [system, device, out, item = wmi.item, value = wmi.value] {
        Bytes bytes = U32Bytes(value);
        out->status = system->WmiSetItem(device.get(), kReaderWmiBlock, item, {bytes.begin(), bytes.end()});
      };
      break;
    case WmiAction::SetBlock:
      what += " setblock";
      call = [system, device, out, block = wmi.block] {
        out->status = system->WmiSetBlock(device.get(), kReaderWmiBlock, {block.begin(), block.end()});
      };
      break;
  }
  // Runs on the session's thread once the call has ended, possibly after the wake; that is why it
  // may write the session's last code and answer, and why it has its own copy of the command's
  // values.
  Report report = [this, out, wmi, what](json event) {
    lastCode_ = static_cast<std::uint32_t>(out->status);
    lastCodeIsScard_ = false;
    // Cleared first and set again only by a read that succeeds, so that neither a set nor a failed
    // read leaves older bytes for `expect answer`.
    lastAnswer_.reset();
    const std::string status = ResultCodeName(static_cast<std::uint32_t>(out->status), false);
    event["reader"] = wmi.reader.word.text;
    event["guid"] = kReaderWmiBlockName;
    event["status"] = status;
    if (wmi.action == WmiAction::SetItem) {
      event["item"] = wmi.item;
      event["value"] = wmi.value;
      event["text"] = "wmi " + Written(wmi.reader) + ": item " + std::to_string(wmi.item) +
                      " set to " + std::to_string(wmi.value) + ": " + status;
      return event;
    }
    if (wmi.action == WmiAction::SetBlock) {
      event["data"] = Hex(wmi.block);
      event["text"] = "wmi " + Written(wmi.reader) + ": block of " +
                      std::to_string(wmi.block.size()) + (wmi.block.size() == 1 ? " byte" : " bytes") +
                      " set: " + status;
      return event;
    }
    // Tested ahead of the general failure, which would match this status as well, because here the
    // caller also learns how many bytes to offer.
    if (out->status == STATUS_BUFFER_TOO_SMALL) {
      event["needed"] = out->needed;
      event["text"] = "wmi " + Written(wmi.reader) + ": " + status + ", the block needs " +
                      std::to_string(out->needed) + " bytes (" + std::to_string(wmi.room) +
                      " offered)";
      return event;
    }
    if (!NT_SUCCESS(out->status)) {
      event["text"] = "wmi " + Written(wmi.reader) + ": " + status;
      return event;
    }
    Bytes data(out->data.begin(), out->data.end());
    lastAnswer_ = data;
    event["data"] = Hex(data);
    event["size"] = data.size();
    std::string text = "wmi " + Written(wmi.reader) + ": " + std::to_string(data.size()) + " bytes";
    // The block as this reader lays it out: what fits of it is decoded.
    if (data.size() >= kWmiValues * 4) {
      event["values"] = json::array();
      text += ":";
      for (std::size_t i = 0; i < kWmiValues; ++i) {
        std::uint32_t value = U32At(data, i * 4);
        event["values"].push_back(value);
        // The word "value" marks the settable item: it comes before the fifth number, where 4 * 4
        // is the offset 16.
        text += (i == 0 ? " " : ", ") + std::string(i * 4 == kWmiSettableOffset ? "value " : "") +
                std::to_string(value);
      }
      event["value"] = U32At(data, kWmiSettableOffset);
    }
    // The text begins after 20 bytes of values and the two bytes of its count, at offset 22.
    const std::size_t textAt = kWmiValues * 4 + 2;
    if (data.size() >= textAt) {
      // The count is in bytes, lowest byte first. In a block of 34 bytes, 0C 00 at offset 20 means
      // 12 bytes: 22 + 12 is 34, so the text just fits and holds six units with its terminator.
      const std::size_t count =
          static_cast<std::size_t>(data[textAt - 2]) | static_cast<std::size_t>(data[textAt - 1]) << 8;
      // An odd count cannot be UTF-16, and a count beyond the end would read outside the block. In
      // both cases the string is left out, and the raw bytes below still show what came.
      if (count % 2 == 0 && textAt + count <= data.size()) {
        std::u16string units;
        for (std::size_t i = 0; i < count; i += 2) {
          char16_t unit = static_cast<char16_t>(data[textAt + i] | data[textAt + i + 1] << 8);
          // Ends at the terminator, so that neither it nor what may follow gets into the text.
          if (unit == 0) break;
          units += unit;
        }
        event["string"] = Narrow(units);
        text += ", \"" + Narrow(units) + "\"";
      }
    }
    // The raw bytes under the decoded values, 32 to a line.
    for (std::size_t i = 0; i < data.size(); i += 32) {
      Bytes line(data.begin() + static_cast<std::ptrdiff_t>(i),
                 data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), i + 32)));
      text += "\n                 " + Hex(line, true);
    }
    event["text"] = text;
    return event;
  };
  return Call(command, what, std::move(call), std::move(report));
}

// ---- Readers and connections ----------------------------------------------------------------

Outcome Session::RunReaders(const Command& command) {
  std::vector<std::string> names;
  LONG result = rm_->SCardListReaders(context_, nullptr, &names);
  json event = Result(command);
  // With no readers, the code kept for `expect result` is the one for "no readers available", not
  // success.
  SetResult(result, event);
  event["readers"] = json::array();
  std::string text = std::to_string(names.size()) + (names.size() == 1 ? " reader" : " readers");
  for (const std::string& name : names) {
    std::string where = WhereIs(name);
    event["readers"].push_back({{"name", name}, {"slot", where}});
    text += "\n              \"" + name + "\"" + (where.empty() ? "" : " on " + where);
  }
  // An empty list is already told by "0 readers"; the code is added for real failures alone.
  if (result != host::SCARD_S_SUCCESS && result != host::SCARD_E_NO_READERS_AVAILABLE) {
    text += " (" + host::ScardResultName(result) + ")";
  }
  event["text"] = text;
  Emit(event);
  return Outcome::Ok;
}

Outcome Session::RunConnect(const Command& command, const Connect& connect) {
  const std::string handle = connect.handle.text;
  // A handle names one connection at a time. The test comes before the call, because opening a
  // second one would overwrite the entry and lose the first card handle.
  if (connections_.count(handle)) {
    return RunError(command, connect.handle.position,
                    "connection '" + handle + "' is open; disconnect it or connect ... as NAME");
  }
  // A connect that is held is not yet in connections_, so names on their way are kept in a set of
  // their own.
  if (opening_.count(handle)) {
    return RunError(command, connect.handle.position,
                    "connection '" + handle + "' is being opened (held while the system sleeps)");
  }
  std::string why;
  std::optional<std::string> reader = ResolveReader(connect.reader, &why);
  if (!reader) return RunError(command, connect.reader.word.position, why);
  host::DWORD share = connect.share == ShareMode::Shared      ? host::SCARD_SHARE_SHARED
                      : connect.share == ShareMode::Exclusive ? host::SCARD_SHARE_EXCLUSIVE
                                                              : host::SCARD_SHARE_DIRECT;
  struct Out {
    LONG result = host::SCARD_E_UNEXPECTED;
    host::SCARDHANDLE card = 0;
    host::DWORD protocol = 0;
  };
  auto out = std::make_shared<Out>();
  // Reserved before the call begins. The report takes the name out again and, if the connect
  // succeeded, enters it in connections_.
  opening_.insert(handle);
  return Call(
      command, "connect " + connect.reader.word.text,
      [rm = rm_, context = context_, out, name = *reader, share, protocols = connect.protocols] {
        out->result = rm->SCardConnect(context, name, share, protocols, &out->card, &out->protocol);
      },
      [this, out, name = *reader, handle](json event) {
        opening_.erase(handle);
        SetResult(out->result, event);
        event["reader"] = name;
        event["connection"] = handle;
        if (out->result == host::SCARD_S_SUCCESS) {
          // The protocol agreed on is kept with the handle, because each transmit must pass the
          // matching protocol header.
          connections_[handle] = {out->card, name, out->protocol};
          event["protocol"] = ProtocolName(out->protocol);
          event["text"] = "connected to \"" + name + "\" as " + handle + ", " + ShownProtocol(out->protocol);
        } else {
          event["text"] = "connect to \"" + name + "\": " + host::ScardResultName(out->result);
        }
        return event;
      });
}

Outcome Session::RunTransmit(const Command& command, const Transmit& transmit) {
  Connection* connection = FindConnection(transmit.handle);
  if (connection == nullptr) {
    return RunError(command, transmit.handle.position, "no connection named '" + transmit.handle.text + "'");
  }
  struct Out {
    LONG result = host::SCARD_E_UNEXPECTED;
    // Offers 1024 + 2 + 256 = 1282 bytes; the length that comes back says how many of them are the
    // answer.
    Bytes answer = Bytes(kMaxCommandBytes + 2 + 256);
    host::DWORD length = 0;
  };
  auto out = std::make_shared<Out>();
  return Call(
      command, "transmit " + transmit.handle.text,
      [rm = rm_, out, card = connection->card, protocol = connection->protocol, apdu = transmit.apdu] {
        out->result =
            rm->SCardTransmit(card, host::PciFor(protocol), apdu, nullptr, out->answer, &out->length);
      },
      [this, out, handle = transmit.handle.text, apdu = transmit.apdu](json event) {
        SetResult(out->result, event);
        event["connection"] = handle;
        // Masked like the echo of the command, so that a PIN does not get into the JSON output
        // either.
        event["apdu"] = MaskedHex(apdu);
        if (out->result == host::SCARD_S_SUCCESS) {
          lastAnswer_ = ShowAnswer(out->answer, out->length, event);
        } else {
          // Without this, an `expect sw` after a failed transmit could be met by the answer of the
          // one before.
          lastAnswer_.reset();
          event["text"] = "transmit: " + host::ScardResultName(out->result);
        }
        return event;
      });
}

// Serves control and escape. Success makes the returned bytes the last answer, which `expect
// answer` can check as after a transmit; a failure clears it.
Outcome Session::RunControl(const Command& command, const Word& handle, std::uint32_t code,
                            const Bytes& input) {
  Connection* connection = FindConnection(handle);
  if (connection == nullptr) {
    return RunError(command, handle.position, "no connection named '" + handle.text + "'");
  }
  struct Out {
    LONG result = host::SCARD_E_UNEXPECTED;
    Bytes output = Bytes(4096);
    host::DWORD returned = 0;
  };
  auto out = std::make_shared<Out>();
  return Call(
      command, command.verb + " " + handle.text,
      [rm = rm_, out, card = connection->card, code, input] {
        out->result = rm->SCardControl(card, code, input, out->output, &out->returned);
      },
      [this, out, handle = handle.text, code, input, verb = command.verb](json event) {
        SetResult(out->result, event);
        event["connection"] = handle;
        event["code"] = Hex8(code);
        event["input"] = Hex(input);
        if (out->result == host::SCARD_S_SUCCESS) {
          lastAnswer_ = ShowAnswer(out->output, out->returned, event);
        } else {
          lastAnswer_.reset();
          event["text"] = verb + " " + Hex8(code) + ": " + host::ScardResultName(out->result);
        }
        return event;
      });
}

// Shows the connection's state and sets the last result code, but leaves the last answer alone: an
// `expect sw` after a status still checks the transmit before it.
Outcome Session::RunStatus(const Command& command, const Status& status) {
  Connection* connection = FindConnection(status.handle);
  if (connection == nullptr) {
    return RunError(command, status.handle.position, "no connection named '" + status.handle.text + "'");
  }
  struct Out {
    LONG result = host::SCARD_E_UNEXPECTED;
    std::string reader;
    host::DWORD state = 0, protocol = 0;
    Bytes atr;
  };
  auto out = std::make_shared<Out>();
  return Call(
      command, "status " + status.handle.text,
      [rm = rm_, out, card = connection->card] {
        out->result = rm->SCardStatus(card, &out->reader, &out->state, &out->protocol, &out->atr);
      },
      [this, out, handle = status.handle.text](json event) {
        SetResult(out->result, event);
        event["connection"] = handle;
        if (out->result == host::SCARD_S_SUCCESS) {
          event["reader"] = out->reader;
          event["state"] = StateName(out->state);
          event["protocol"] = ProtocolName(out->protocol);
          event["atr"] = Hex(out->atr);
          event["text"] = "\"" + out->reader + "\": " + StateName(out->state) + ", " +
                          ShownProtocol(out->protocol) +
                          (out->atr.empty() ? "" : ", ATR " + Hex(out->atr, true));
        } else {
          event["text"] = "status: " + host::ScardResultName(out->result);
        }
        return event;
      });
}

Outcome Session::RunDisconnect(const Command& command, const Disconnect& disconnect) {
  Connection* connection = FindConnection(disconnect.handle);
  if (connection == nullptr) {
    return RunError(command, disconnect.handle.position, "no connection named '" + disconnect.handle.text + "'");
  }
  host::DWORD disposition = disconnect.disposition == Disposition::Leave     ? host::SCARD_LEAVE_CARD
                            : disconnect.disposition == Disposition::Reset   ? host::SCARD_RESET_CARD
                            : disconnect.disposition == Disposition::Unpower ? host::SCARD_UNPOWER_CARD
                                                                             : host::SCARD_EJECT_CARD;
  // Shared with the closure, since a held disconnect writes it after this function has returned.
  auto result = std::make_shared<LONG>(host::SCARD_E_UNEXPECTED);
  return Call(
      command, "disconnect " + disconnect.handle.text,
      [rm = rm_, result, card = connection->card, disposition] {
        *result = rm->SCardDisconnect(card, disposition);
      },
      [this, result, handle = disconnect.handle.text](json event) {
        SetResult(*result, event);
        event["connection"] = handle;
        // An invalid handle means that the resource manager no longer knows the connection, for
        // instance because its reader has gone, so the entry is dropped and its name becomes free.
        // After other failures the entry stays, and the scenario can try again.
        if (*result == host::SCARD_S_SUCCESS || *result == host::SCARD_E_INVALID_HANDLE) {
          connections_.erase(handle);
        }
        event["text"] = "disconnect " + handle + ": " + host::ScardResultName(*result);
        return event;
      });
}

Outcome Session::ExpectStateNow(const Command& command, const ExpectState& expect) {
  Connection* connection = FindConnection(expect.handle);
  if (connection == nullptr) {
    return RunError(command, expect.handle.position, "no connection named '" + expect.handle.text + "'");
  }
  // The message repeats what was asked before the call is made, so that the failures below can add
  // what came instead.
  std::string message = "state " + expect.handle.text;
  for (const std::string& word : expect.states) message += " " + word;
  if (expect.protocol) message += " " + ProtocolName(*expect.protocol);
  if (expect.atr) message += " atr=" + Hex(*expect.atr);
  struct Out {
    LONG result = host::SCARD_E_UNEXPECTED;
    std::string reader;
    host::DWORD state = 0, protocol = 0;
    Bytes atr;
  };
  auto out = std::make_shared<Out>();
  bool noThread = false;
  bool ended = CallNow(
      "expect state " + expect.handle.text,
      [rm = rm_, out, card = connection->card] {
        out->result = rm->SCardStatus(card, &out->reader, &out->state, &out->protocol, &out->atr);
      },
      &noThread);
  // A held call cannot answer the question now, so the expectation fails instead of waiting for
  // the wake. The output is not read here, because the thread may still write to it.
  if (!ended) {
    return Expectation(command, false,
                       message + (noThread ? ": no thread for the call"
                                           : ": held, the system sleeps in " +
                                                 PowerShown(system_->PowerState())));
  }
  if (out->result != host::SCARD_S_SUCCESS) {
    return Expectation(command, false, message + ", got " + host::ScardResultName(out->result));
  }
  // A part that the scenario left out matches whatever is there. At most one state word is given,
  // so looking at the first is enough.
  bool held = (expect.states.empty() || expect.states[0] == StateName(out->state)) &&
              (!expect.protocol || *expect.protocol == out->protocol) &&
              (!expect.atr || *expect.atr == out->atr);
  if (!held) {
    message += ", got " + std::string(StateName(out->state)) + " " + ProtocolName(out->protocol) +
               " atr=" + Hex(out->atr);
  }
  return Expectation(command, held, message);
}

// Reads the block anew for the check and does not rely on an earlier `wmi` command. Neither the
// last code nor the last answer is changed.
Outcome Session::ExpectWmiNow(const Command& command, const ExpectWmi& expect) {
  std::string why;
  PDEVICE_OBJECT referenced = ReaderDevice(expect.reader, &why);
  if (referenced == nullptr) return RunError(command, expect.reader.word.position, why);
  DeviceRef device = Held(referenced);
  struct Out {
    NTSTATUS status = STATUS_PENDING;
    std::vector<UCHAR> data;
  };
  auto out = std::make_shared<Out>();
  host::System* system = system_.get();
  std::string message = "wmi " + Written(expect.reader) + " value " + std::to_string(expect.value);
  bool noThread = false;
  bool ended = CallNow(
      message,
      [system, device, out] {
        // Offers the largest room the scenario language allows, 4096 bytes, so that a block up to
        // that size does not fail for lack of room.
        out->status = system->WmiQuery(device.get(), kReaderWmiBlock, kMaxWmiRoom, &out->data);
      },
      &noThread);
  if (!ended) {
    return Expectation(command, false,
                       message + (noThread ? ": no thread for the call"
                                           : ": held, the system sleeps in " +
                                                 PowerShown(system_->PowerState())));
  }
  if (!NT_SUCCESS(out->status)) {
    return Expectation(command, false,
                       message + ", got " + ResultCodeName(static_cast<std::uint32_t>(out->status), false));
  }
  Bytes data(out->data.begin(), out->data.end());
  // The settable value takes the bytes 16 to 19, so a block needs at least 20 of them before U32At
  // may read it.
  if (data.size() < kWmiSettableOffset + 4) {
    return Expectation(command, false,
                       message + ", got a block of " + std::to_string(data.size()) + " bytes");
  }
  std::uint32_t value = U32At(data, kWmiSettableOffset);
  return Expectation(command, value == expect.value,
                     message + (value == expect.value ? "" : ", got " + std::to_string(value)));
}

// ---- Expectations ---------------------------------------------------------------------------

Outcome Session::RunExpect(const Command& command, const Expect& expect) {
  // Chosen by type as in Run: the last branch asserts that the remaining type is ExpectState, so a
  // new kind of expectation does not compile without a branch of its own.
  return std::visit(
      [&](const auto& what) -> Outcome {
        using T = std::decay_t<decltype(what)>;
        if constexpr (std::is_same_v<T, ExpectResult>) {
          // Verbs without a code, such as insert, wait, say or unplug, leave the stored one in
          // place. This therefore checks the latest verb that gave a code, which need not be the
          // line before.
          if (!lastCode_) return Expectation(command, false, "result " + what.name + ": no verb gave a result yet");
          bool held = *lastCode_ == what.code;
          return Expectation(command, held,
                             "result " + what.name +
                                 (held ? "" : ", got " + ResultCodeName(*lastCode_, lastCodeIsScard_)));
        } else if constexpr (std::is_same_v<T, ExpectAnswer>) {
          std::string asked = what.statusWordOnly ? "sw " + Hex(what.bytes) : "answer " + Hex(what.bytes, true);
          if (!lastAnswer_) return Expectation(command, false, asked + ": no answer yet");
          // A status word is compared with the last two bytes: the answer 61 10 90 00 meets "sw
          // 9000". The size is tested first, since an answer shorter than two bytes has no place
          // to start from. Otherwise the whole answer must be equal.
          bool held = what.statusWordOnly
                          ? lastAnswer_->size() >= 2 &&
                                std::equal(what.bytes.begin(), what.bytes.end(), lastAnswer_->end() - 2)
                          : *lastAnswer_ == what.bytes;
          return Expectation(command, held, asked + (held ? "" : ", got " + Hex(*lastAnswer_, true)));
        } else if constexpr (std::is_same_v<T, ExpectTrace>) {
          // Searches the whole log, not just what was written since the last command, so a text
          // from much earlier also meets the expectation and also breaks a no-trace.
          std::vector<std::string> lines = ReadLog(what.driver);
          auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(what.text) != std::string::npos;
          });
          bool seen = found != lines.end();
          std::string log = LogFile(what.driver).filename().string();
          std::string message = std::string(what.present ? "trace " : "no-trace ") + log + " \"" +
                                what.text + "\"";
          if (seen && what.present) message += ": " + *found;
          if (seen && !what.present) message += ", found: " + *found;
          if (!seen && what.present) message += ", not among " + std::to_string(lines.size()) + " lines";
          return Expectation(command, seen == what.present, message);
        } else if constexpr (std::is_same_v<T, ExpectChildren>) {
          const Coupler* coupler = FindCoupler(what.coupler);
          if (coupler == nullptr) {
            return RunError(command, what.coupler.position, "no coupler named '" + what.coupler.text + "'");
          }
          int count = static_cast<int>(system_->Children(coupler->index).size());
          return Expectation(command, count == what.count,
                             "children " + what.coupler.text + " " + std::to_string(what.count) +
                                 (count == what.count ? "" : ", got " + std::to_string(count)));
        } else if constexpr (std::is_same_v<T, ExpectDevice>) {
          const Coupler* coupler = FindCoupler(what.coupler);
          if (coupler == nullptr) {
            return RunError(command, what.coupler.position, "no coupler named '" + what.coupler.text + "'");
          }
          PDEVICE_OBJECT pdo = system_->coupler(coupler->index).pdo;
          // A coupler without a PDO has no node to ask. "Deleted" is the same word that
          // WatchDevices reports for a node that has gone.
          std::string state = pdo == nullptr ? "Deleted"
                                             : platform::DeviceNodeStateName(system_->pnp().Node(pdo).state);
          return Expectation(command, state == what.state,
                             "device " + what.coupler.text + " " + what.state +
                                 (state == what.state ? "" : ", got " + state));
        } else if constexpr (std::is_same_v<T, ExpectReaders>) {
          std::vector<std::string> names;
          LONG result = rm_->SCardListReaders(context_, nullptr, &names);
          if (result != host::SCARD_S_SUCCESS && result != host::SCARD_E_NO_READERS_AVAILABLE) {
            return Expectation(command, false, "readers: " + host::ScardResultName(result));
          }
          std::string listed;
          for (const std::string& name : names) listed += (listed.empty() ? "\"" : ", \"") + name + "\"";
          // A count is checked alone; the names are compared only when no count is given.
          if (what.count) {
            bool held = static_cast<int>(names.size()) == *what.count;
            return Expectation(command, held,
                               "readers " + std::to_string(*what.count) +
                                   (held ? "" : ", got " + std::to_string(names.size()) +
                                                    (listed.empty() ? "" : ": " + listed)));
          }
          std::string asked;
          for (const std::string& name : what.names) asked += (asked.empty() ? "\"" : " \"") + name + "\"";
          // The arrival order of readers that come together is the threads' business: the
          // names are compared as a set.
          std::vector<std::string> sortedNames = names, sortedAsked = what.names;
          // Copies are sorted, so the messages keep the order of the list and of the scenario.
          // Equal names are not merged: one listed twice has to be asked for twice.
          std::sort(sortedNames.begin(), sortedNames.end());
          std::sort(sortedAsked.begin(), sortedAsked.end());
          bool held = sortedNames == sortedAsked;
          return Expectation(command, held,
                             "readers " + asked + (held ? "" : ", got " + (listed.empty() ? std::string("none") : listed)));
        } else if constexpr (std::is_same_v<T, ExpectReader>) {
          std::string why;
          // A reader that cannot be resolved counts as not listed, so no-reader also holds for a
          // coupler that is unplugged or disabled. The reason is added to the message only where a
          // listed reader was expected.
          std::optional<std::string> name = ResolveReader(what.reader, &why);
          bool listed = false;
          if (name) {
            std::vector<std::string> names;
            rm_->SCardListReaders(context_, nullptr, &names);
            listed = std::find(names.begin(), names.end(), *name) != names.end();
          }
          std::string message = std::string(what.present ? "reader " : "no-reader ") + what.reader.word.text;
          if (name && *name != what.reader.word.text) message += " (\"" + *name + "\")";
          if (listed != what.present) message += listed ? ", listed" : ", not listed" + (why.empty() ? "" : ": " + why);
          return Expectation(command, listed == what.present, message);
        } else if constexpr (std::is_same_v<T, ExpectPower>) {
          const int state = static_cast<int>(system_->PowerState());
          const std::string now = PowerWord(state);
          // The exact word matches its own state, and "sleeping" matches S1 to S4, the state
          // values 2 to 5.
          bool held = what.state == now ||
                      (what.state == "sleeping" && state >= PowerSystemSleeping1 &&
                       state <= PowerSystemHibernate);
          return Expectation(command, held, "power " + what.state + (held ? "" : ", got " + now));
        } else if constexpr (std::is_same_v<T, ExpectWmi>) {
          return ExpectWmiNow(command, what);
        } else {
          static_assert(std::is_same_v<T, ExpectState>);
          return ExpectStateNow(command, what);
        }
      },
      expect.what);
}

void Session::Finish(Outcome outcome) {
  // A second call does nothing, and the destructor relies on the same flag to leave a finished
  // session alone.
  if (finished_) return;
  // A sleeping system is woken first; the calls it held end and are reported.
  if (!system_->machine().crashed()) WakeForShutDown(true);
  // Taken after the wake and before the shut-down, so the reported time covers the scenario and
  // the held calls but not the tear-down.
  std::int64_t at = NowMs();
  if (!system_->machine().crashed()) {
    // Releasing the context disconnects what is still connected, leaving the cards.
    if (context_ != 0) rm_->SCardReleaseContext(context_);
    // With the context at 0, WatchReaders no longer asks the resource manager. The entries in
    // connections_ go too, since their handles ended with the context.
    context_ = 0;
    connections_.clear();
    system_->ShutDown();
  }
  finished_ = true;
  json end = {{"event", "end"},
              {"ok", outcome == Outcome::Ok && bootErrors_ == 0},
              {"commands", commandsRun_},
              {"clock", options_.clock == platform::ClockMode::Virtual ? "virtual" : "real"},
              {"faults_injected", system_->machine().faults().Injected().size()},
              {"time_ms", at}};
  // A run with random faults replays with the same seed; a run that failed under the
  // deterministic scheduler replays with the same seed and strategy.
  if (randomRules_ > 0) end["seed"] = options_.seed;
  const bool replayable = system_->machine().scheduler().deterministic();
  // Without the deterministic scheduler the order of the threads cannot be repeated, so no
  // strategy is given. A run that went well under it does not mention one either.
  if (replayable && (outcome != Outcome::Ok || bootErrors_ != 0 || system_->machine().crashed())) {
    end["seed"] = options_.seed;
    end["strategy"] = platform::StrategyName(options_.schedule);
  }
  Emit(end);
}

}  // namespace rvq8sim
