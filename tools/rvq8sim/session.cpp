#include "tools/rvq8sim/session.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/kernel/faults.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/reg_import.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/scheduler.h"
#include "root/busenum.h"
#include "sim/card.h"

namespace rvq8sim {

using nlohmann::json;

namespace {

constexpr char kServices[] = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";
// Time runs in steps of this many milliseconds while a wait reports what changes.
constexpr std::int64_t kStepMs = 10;

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

std::string Hex4(std::uint32_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
  return text;
}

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
    inner_->Reset();
    return atr_;
  }
  void Deactivate() override { inner_->Deactivate(); }
  int Protocol() const override { return inner_->Protocol(); }
  sim::Bytes Parameters() const override { return inner_->Parameters(); }
  sim::Bytes Transmit(const sim::Bytes& command, sim::ExchangeLevel level) override {
    return inner_->Transmit(command, level);
  }

 private:
  std::shared_ptr<sim::Card> inner_;
  Bytes atr_;
};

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

}  // namespace

Session::Session(SessionOptions options, std::ostream& out, std::ostream& err)
    : options_(std::move(options)), out_(out), err_(err) {
  host::SystemOptions systemOptions;
  systemOptions.machine.name = "rvq8sim";
  systemOptions.machine.clock = options_.clock;
  systemOptions.machine.bugCheckThrows = options_.bugCheckThrows;
  if (!options_.logDir.empty()) systemOptions.machine.driveC = options_.logDir;
  installed_.insert(systemOptions.rootIds.begin(), systemOptions.rootIds.end());
  system_ = std::make_unique<host::System>(systemOptions);
  for (const std::filesystem::path& file : options_.regFiles) {
    platform::RegImportResult result = platform::ImportRegFile(system_->machine().registry(), file);
    for (const std::string& error : result.errors) {
      ++bootErrors_;
      Emit({{"event", "error"}, {"file", file.string()}, {"message", error}});
    }
  }
  system_->Boot();
  WatchDevices();
}

Session::~Session() {
  if (!finished_ && system_ && !system_->machine().crashed()) system_->ShutDown();
}

std::int64_t Session::NowMs() const { return system_->machine().scheduler().Now() / 10'000; }

std::filesystem::path Session::LogFile(Driver driver) const {
  return system_->machine().driveC() /
         (driver == Driver::Root ? "rvq8pcsc_root.log" : "rvq8pcsc_slot.log");
}

// ---- Output ---------------------------------------------------------------------------------

void Session::Emit(json event) {
  if (!event.contains("time_ms")) event["time_ms"] = NowMs();
  if (options_.json) {
    out_ << event.dump() << "\n";
  } else {
    PrintText(event);
  }
  out_.flush();
}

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
    if (event.contains("seed")) out_ << " (seed " << event["seed"].get<std::uint64_t>() << ")";
    out_ << "\n";
  } else if (event.contains("text")) {
    out_ << stamp << "  " << event["text"].get<std::string>() << "\n";
  }
}

json Session::Result(const Command& command) {
  return {{"event", "result"}, {"line", command.position.line}, {"verb", command.verb}};
}

void Session::ReportError(const ScenarioError& error) {
  Emit({{"event", "error"},
        {"line", error.position.line},
        {"column", error.position.column},
        {"message", error.message}});
}

Outcome Session::RunError(const Command&, Position position, const std::string& message) {
  ReportError({position, message});
  return Outcome::Error;
}

Outcome Session::Expectation(const Command& command, bool held, const std::string& message) {
  Emit({{"event", "expect"}, {"line", command.position.line}, {"ok", held}, {"message", message}});
  return held ? Outcome::Ok : Outcome::Failed;
}

// ---- Time and devices -----------------------------------------------------------------------

void Session::Advance(std::int64_t ms) {
  std::int64_t end = NowMs() + ms;
  while (NowMs() < end) {
    std::int64_t step = std::min(kStepMs, end - NowMs());
    LARGE_INTEGER interval;
    interval.QuadPart = -step * 10'000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    WatchDevices();
  }
}

std::string Session::Owner(const NodeSeen& node) {
  return node.coupler.empty() ? "" : node.coupler + ": ";
}

void Session::WatchDevices() {
  // In the order of the PnP manager's nodes (parents before children, oldest first), never in
  // the order of pointers, so that the same run reports the same way.
  std::vector<std::pair<std::string, NodeSeen>> now;
  std::map<PDEVICE_OBJECT, std::string> couplerOf;
  for (const auto& [name, coupler] : couplers_) {
    PDEVICE_OBJECT pdo = system_->coupler(coupler.index).pdo;
    if (pdo != nullptr) couplerOf[pdo] = name;
  }
  for (const platform::DeviceNodeInfo& node : system_->pnp().Nodes()) {
    std::string key = platform::Describe(node.physicalDevice) + "|" + Narrow(node.deviceId) + "|" +
                      Narrow(node.instanceId);
    std::string id = Narrow(node.deviceId);
    if (!node.instanceId.empty()) id += "\\" + Narrow(node.instanceId);
    std::string coupler;
    if (auto found = couplerOf.find(node.physicalDevice); found != couplerOf.end()) {
      coupler = found->second;
    } else if (auto parent = couplerOf.find(node.parentDevice); parent != couplerOf.end()) {
      coupler = parent->second;
    }
    now.push_back({key, {id, platform::DeviceNodeStateName(node.state), node.service, coupler}});
  }
  auto find = [](const std::vector<std::pair<std::string, NodeSeen>>& list, const std::string& key) {
    return std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == key; });
  };
  for (const auto& [key, seen] : nodes_) {
    if (find(now, key) != now.end()) continue;
    Emit({{"event", "device"},
          {"id", seen.id},
          {"coupler", seen.coupler},
          {"state", "Deleted"},
          {"driver", seen.driver},
          {"text", "- " + Owner(seen) + "device " + seen.id + " gone"}});
  }
  for (const auto& [key, node] : now) {
    auto before = find(nodes_, key);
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
  nodes_ = std::move(now);
}

std::vector<std::string> Session::ReadLog(Driver driver) const {
  std::vector<std::string> lines;
  std::ifstream file(LogFile(driver), std::ios::binary);
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

const Session::Coupler* Session::FindCoupler(const Word& name) {
  auto found = couplers_.find(name.text);
  return found == couplers_.end() ? nullptr : &found->second;
}

// ---- Commands -------------------------------------------------------------------------------

Outcome Session::RunAll(const std::vector<Command>& commands) {
  for (const Command& command : commands) {
    Outcome outcome = Run(command);
    if (outcome != Outcome::Ok) return outcome;
  }
  return Outcome::Ok;
}

Outcome Session::Run(const Command& command) {
  ++commandsRun_;
  if (!options_.json && command.verb != "say") Emit({{"event", "command"}, {"line", command.position.line}, {"text", command.text}});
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
          if (system_->coupler(coupler->index).pdo == nullptr) {
            return RunError(command, action.coupler.position, "coupler '" + action.coupler.text + "' is not plugged");
          }
          system_->Unplug(coupler->index);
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
        } else {
          return RunReaderVerb(command);
        }
      },
      command.action);
  WatchDevices();
  return outcome;
}

Outcome Session::RunPlug(const Command& command, const Plug& plug) {
  if (couplers_.count(plug.name.text)) {
    return RunError(command, plug.name.position, "a coupler named '" + plug.name.text + "' exists already");
  }
  // The bus driver is installed for the identifiers of every coupler plugged, as an
  // administrator installs it for each product of the family.
  char id[32];
  std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", plug.config.vendorId, plug.config.productId);
  std::u16string hardwareId(id, id + std::strlen(id));
  if (installed_.insert(hardwareId).second) {
    system_->pnp().Install(hardwareId, host::kRootService, rvq8pcsc_root::DriverEntry);
  }
  host::CouplerSpec spec;
  spec.config = plug.config;
  std::size_t index = system_->Plug(spec);
  couplers_[plug.name.text] = {index, plug.config};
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

Outcome Session::RunCard(const Command& command, const Word& name, int slot, Position slotPosition,
                         const Insert* insert) {
  const Coupler* coupler = FindCoupler(name);
  if (coupler == nullptr) return RunError(command, name.position, "no coupler named '" + name.text + "'");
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
    std::optional<sim::Bytes> atr = insert->atr;
    if (!atr && insert->model == CardModel::T0) atr = sim::IsoCard::AtrT0();
    if (!atr && insert->model == CardModel::T1) atr = sim::IsoCard::AtrT1();
    system_->Insert(coupler->index, slot, std::move(card));
    result["model"] = ModelName(insert->model);
    if (atr) result["atr"] = Hex(*atr);
    result["text"] = "card " + std::string(ModelName(insert->model)) + " inserted into " + where +
                     (atr ? " (ATR " + Hex(*atr, true) + ")" : "");
  } else {
    system_->Remove(coupler->index, slot);
    result["text"] = "card removed from " + where;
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
  NTSTATUS status = STATUS_SUCCESS;
  switch (verb.action) {
    case PnpAction::Rebalance: status = system_->Rebalance(coupler->index); break;
    case PnpAction::Disable: status = system_->Disable(coupler->index); break;
    case PnpAction::Enable: status = system_->Enable(coupler->index); break;
  }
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

Outcome Session::RunReaderVerb(const Command& command) {
  return RunError(command, command.position,
                  "'" + command.verb + "' needs the resource manager, which this build lacks");
}

// ---- Expectations ---------------------------------------------------------------------------

Outcome Session::RunExpect(const Command& command, const Expect& expect) {
  return std::visit(
      [&](const auto& what) -> Outcome {
        using T = std::decay_t<decltype(what)>;
        if constexpr (std::is_same_v<T, ExpectResult>) {
          if (!lastCode_) return Expectation(command, false, "result " + what.name + ": no verb gave a result yet");
          bool held = *lastCode_ == what.code;
          return Expectation(command, held,
                             "result " + what.name +
                                 (held ? "" : ", got " + ResultCodeName(*lastCode_, lastCodeIsScard_)));
        } else if constexpr (std::is_same_v<T, ExpectAnswer>) {
          std::string asked = what.statusWordOnly ? "sw " + Hex(what.bytes) : "answer " + Hex(what.bytes, true);
          if (!lastAnswer_) return Expectation(command, false, asked + ": no answer yet");
          bool held = what.statusWordOnly
                          ? lastAnswer_->size() >= 2 &&
                                std::equal(what.bytes.begin(), what.bytes.end(), lastAnswer_->end() - 2)
                          : *lastAnswer_ == what.bytes;
          return Expectation(command, held, asked + (held ? "" : ", got " + Hex(*lastAnswer_, true)));
        } else if constexpr (std::is_same_v<T, ExpectTrace>) {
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
          std::string state = pdo == nullptr ? "Deleted"
                                             : platform::DeviceNodeStateName(system_->pnp().Node(pdo).state);
          return Expectation(command, state == what.state,
                             "device " + what.coupler.text + " " + what.state +
                                 (state == what.state ? "" : ", got " + state));
        } else {
          return RunReaderVerb(command);
        }
      },
      expect.what);
}

void Session::Finish(Outcome outcome) {
  if (finished_) return;
  std::int64_t at = NowMs();
  if (!system_->machine().crashed()) system_->ShutDown();
  finished_ = true;
  json end = {{"event", "end"},
              {"ok", outcome == Outcome::Ok && bootErrors_ == 0},
              {"commands", commandsRun_},
              {"clock", options_.clock == platform::ClockMode::Virtual ? "virtual" : "real"},
              {"faults_injected", system_->machine().faults().Injected().size()},
              {"time_ms", at}};
  // A run with random faults replays with the same seed.
  if (randomRules_ > 0) end["seed"] = options_.seed;
  Emit(end);
}

}  // namespace rvq8sim
