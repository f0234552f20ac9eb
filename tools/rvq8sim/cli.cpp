#include "tools/rvq8sim/cli.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "host/system.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/reg_import.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/scheduler.h"
#include "tools/rvq8sim/scenario.h"
#include "tools/rvq8sim/session.h"

namespace rvq8sim {

namespace {

using nlohmann::json;

constexpr const char* kServicesKey = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services";


json ValueToJson(const platform::RegistryValue& value) {
  json v;
  v["name"] = value.name;
  switch (value.type) {
    case REG_DWORD: {
      ULONG dword = 0;
      for (std::size_t i = 0; i < 4 && i < value.data.size(); ++i) {
        dword |= static_cast<ULONG>(value.data[i]) << (8 * i);
      }
      v["type"] = "REG_DWORD";
      v["data"] = dword;
      break;
    }
    case REG_SZ: {
      std::u16string text;
      for (std::size_t i = 0; i + 1 < value.data.size(); i += 2) {
        char16_t unit = static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
        if (unit == 0) break;
        text += unit;
      }
      v["type"] = "REG_SZ";
      v["data"] = platform::Utf16ToUtf8(text);
      break;
    }
    default:
      v["type"] = value.type;
      v["bytes"] = value.data.size();
  }
  return v;
}

json KeyToJson(const platform::Registry& registry, const std::string& path) {
  json key;
  auto info = registry.Inspect(path);
  if (!info) return key;
  key["name"] = info->name;
  key["volatile"] = info->isVolatile;
  key["values"] = json::array();
  for (const auto& value : info->values) key["values"].push_back(ValueToJson(value));
  key["subkeys"] = json::array();
  for (const auto& sub : info->subkeys) key["subkeys"].push_back(KeyToJson(registry, path + "\\" + sub));
  return key;
}

json Describe(platform::Machine& machine) {
  json out;
  out["machine"] = {
      {"clock", machine.options().clock == platform::ClockMode::Virtual ? "virtual" : "real"},
      {"uptime_ms", machine.scheduler().Now() / 10000},
      {"time_increment_100ns", machine.scheduler().timeIncrement()},
      {"drive_c", machine.driveC().string()},
      {"platform_threads", machine.scheduler().LiveThreads()},
  };
  auto pool = machine.pool().Outstanding();
  out["pool"] = {{"blocks", pool.blocks}, {"bytes", pool.bytes}};
  out["services"] = KeyToJson(machine.registry(), kServicesKey);
  out["devices"] = json::array();
  for (const platform::DeviceNodeInfo& node : machine.pnp().Nodes()) {
    std::string id = platform::Utf16ToUtf8(node.deviceId);
    out["devices"].push_back({{"id", id},
                              {"state", platform::DeviceNodeStateName(node.state)},
                              {"driver", node.service},
                              {"children", node.children.size()}});
  }
  return out;
}

void PrintKey(std::ostream& out, const json& key, int depth) {
  if (key.is_null()) return;
  std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  out << indent << key["name"].get<std::string>() << (key["volatile"].get<bool>() ? " (volatile)" : "")
            << "\n";
  for (const auto& value : key["values"]) {
    out << indent << "  " << (value["name"].get<std::string>().empty() ? "@" : value["name"].get<std::string>())
              << " = ";
    if (value["type"] == "REG_DWORD") {
      char text[16];
      std::snprintf(text, sizeof text, "0x%08X", value["data"].get<ULONG>());
      out << "dword " << text << "\n";
    } else if (value["type"] == "REG_SZ") {
      out << "\"" << value["data"].get<std::string>() << "\"\n";
    } else {
      out << "type " << value["type"] << ", " << value["bytes"] << " bytes\n";
    }
  }
  for (const auto& sub : key["subkeys"]) PrintKey(out, sub, depth + 1);
}

void PrintInfo(std::ostream& out, const json& info) {
  const json& m = info["machine"];
  out << "machine: " << m["clock"].get<std::string>() << " clock, uptime "
            << m["uptime_ms"] << " ms, tick " << m["time_increment_100ns"] << " x 100 ns\n";
  out << "drive C: " << m["drive_c"].get<std::string>() << "\n";
  out << "platform threads: " << m["platform_threads"] << "\n";
  out << "pool: " << info["pool"]["blocks"] << " blocks, " << info["pool"]["bytes"]
            << " bytes\n";
  out << "devices:\n";
  for (const auto& device : info["devices"]) {
    out << "  " << device["id"].get<std::string>() << " " << device["state"].get<std::string>()
              << (device["driver"].get<std::string>().empty() ? "" : " (" + device["driver"].get<std::string>() + ")")
              << "\n";
  }
  out << "registry, services:\n";
  if (info["services"].is_null()) {
    out << "  (none)\n";
  } else {
    PrintKey(out, info["services"], 1);
  }
}


struct Options {
  std::string clock = "virtual";
  std::string logDir;
  std::vector<std::string> regFiles;
  std::vector<int> couplers;
  std::uint64_t seed = 1;
  std::string strategy = "default";
  bool json = false;
  std::string file;
};

SessionOptions MakeSessionOptions(const Options& options) {
  SessionOptions session;
  session.json = options.json;
  session.clock = options.clock == "real" ? platform::ClockMode::Real : platform::ClockMode::Virtual;
  session.logDir = options.logDir;
  for (const std::string& file : options.regFiles) session.regFiles.emplace_back(file);
  session.seed = options.seed;
  session.schedule = platform::ParseStrategy(options.strategy).value_or(platform::ScheduleOptions{});
  return session;
}

// Plugs the --coupler couplers, named C0, C1, ... in the order given.
Outcome PlugCouplers(Session& session, const Options& options) {
  for (std::size_t i = 0; i < options.couplers.size(); ++i) {
    ScenarioError error;
    std::string line = "plug C" + std::to_string(i) + " slots=" + std::to_string(options.couplers[i]);
    std::optional<Command> command = ParseLine(line, 0, &error);
    if (!command) return Outcome::Error;
    Outcome outcome = session.Run(*command);
    if (outcome != Outcome::Ok) return outcome;
  }
  return Outcome::Ok;
}

int ExitCode(Outcome outcome) {
  switch (outcome) {
    case Outcome::Ok: return kExitOk;
    case Outcome::Failed: return kExitFailed;
    case Outcome::Error: return kExitBadInput;
  }
  return kExitBadInput;
}

// Runs parsed scenario text; parse errors are all reported and nothing runs.
int RunScenario(const Options& options, std::string_view source, std::string_view text,
                std::ostream& out, std::ostream& err) {
  ParseResult parsed = ParseScenario(text);
  SessionOptions sessionOptions = MakeSessionOptions(options);
  sessionOptions.source = std::string(source);
  if (!parsed.ok()) {
    for (const ScenarioError& error : parsed.errors) {
      if (options.json) {
        out << JsonText(json{{"event", "error"}, {"line", error.position.line},
                             {"column", error.position.column}, {"message", error.message}})
            << "\n";
      } else {
        err << "rvq8sim: " << error.Text(source) << "\n";
      }
    }
    return kExitBadInput;
  }
  Session session(sessionOptions, out, err);
  if (!session.ok()) {
    session.Finish(Outcome::Error);
    return kExitBadInput;
  }
  Outcome outcome = PlugCouplers(session, options);
  if (outcome == Outcome::Ok) outcome = session.RunAll(parsed.commands);
  session.Finish(outcome);
  return ExitCode(outcome);
}

int RunFile(const Options& options, std::ostream& out, std::ostream& err) {
  std::error_code ec;
  auto size = std::filesystem::file_size(options.file, ec);
  if (ec) {
    err << "rvq8sim: cannot read " << options.file << ": " << ec.message() << "\n";
    return kExitBadInput;
  }
  if (size > kMaxScenarioBytes) {
    err << "rvq8sim: " << options.file << ": larger than " << kMaxScenarioBytes << " bytes\n";
    return kExitBadInput;
  }
  std::ifstream file(options.file, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  if (!file) {
    err << "rvq8sim: cannot read " << options.file << "\n";
    return kExitBadInput;
  }
  return RunScenario(options, options.file, text.str(), out, err);
}

void ShellHelp(std::ostream& out) {
  out << "verbs:";
  for (const std::string& verb : VerbNames()) out << " " << verb;
  out << "\nalso: help, quit (the README describes each verb)\n";
}

int RunShell(const Options& options, std::istream& in, std::ostream& out, std::ostream& err,
             bool interactive) {
  Session session(MakeSessionOptions(options), out, err);
  bool failed = false;
  bool erred = !session.ok();
  if (PlugCouplers(session, options) != Outcome::Ok) erred = true;
  std::string line;
  int lineNumber = 0;
  for (;;) {
    if (interactive) out << "rvq8> " << std::flush;
    if (!std::getline(in, line)) break;
    ++lineNumber;
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\r')) {
      trimmed.remove_suffix(1);
    }
    if (trimmed == "quit" || trimmed == "exit") break;
    if (trimmed == "help") {
      ShellHelp(out);
      continue;
    }
    if (line.size() > kMaxLineChars) {
      session.ReportError({{lineNumber, static_cast<int>(kMaxLineChars) + 1}, "line too long"});
      erred = true;
      continue;
    }
    ScenarioError error;
    std::optional<Command> command = ParseLine(line, lineNumber, &error);
    if (!command) {
      if (error.position.line != 0) {
        session.ReportError(error);
        erred = true;
      }
      continue;
    }
    Outcome outcome = session.Run(*command);
    if (outcome == Outcome::Failed) failed = true;
    if (outcome == Outcome::Error) erred = true;
  }
  Outcome outcome = erred ? Outcome::Error : failed ? Outcome::Failed : Outcome::Ok;
  session.Finish(outcome);
  return ExitCode(outcome);
}

int RunInfo(const Options& options, std::ostream& out, std::ostream& err) {
  platform::MachineOptions machineOptions;
  machineOptions.name = "rvq8sim";
  machineOptions.clock =
      options.clock == "real" ? platform::ClockMode::Real : platform::ClockMode::Virtual;
  machineOptions.schedule =
      platform::ParseStrategy(options.strategy).value_or(platform::ScheduleOptions{});
  machineOptions.schedule.seed = options.seed;
  if (!options.logDir.empty()) machineOptions.driveC = options.logDir;

  host::SystemOptions systemOptions;
  systemOptions.machine = machineOptions;
  host::System system(systemOptions);
  platform::Machine& machine = system.machine();
  int exitCode = kExitOk;
  json errors = json::array();
  for (const std::string& file : options.regFiles) {
    platform::RegImportResult result = platform::ImportRegFile(machine.registry(), file);
    for (const std::string& error : result.errors) errors.push_back(file + ": " + error);
  }
  system.Boot();
  for (int slots : options.couplers) {
    host::CouplerSpec spec;
    spec.config.slots = slots;
    system.Plug(spec);
  }
  system.WaitUntilQuiet();
  json info = Describe(machine);
  if (!errors.empty()) {
    info["errors"] = errors;
    exitCode = kExitBadInput;
  }
  if (options.json) {
    out << JsonText(info, 2) << "\n";
  } else {
    for (const auto& error : errors) err << "rvq8sim: " << error.get<std::string>() << "\n";
    PrintInfo(out, info);
  }
  system.ShutDown();
  return exitCode;
}

}  // namespace

int RunCli(int argc, const char* const* argv, std::istream& in, std::ostream& out,
           std::ostream& err, bool interactive) {
  CLI::App app{"rvq8sim: the RVQ8 PC/SC drivers on a simulated machine"};
  app.require_subcommand(0, 1);
  Options options;
  app.add_option("--clock", options.clock, "virtual (time jumps when all threads wait) or real")
      ->check(CLI::IsMember({"virtual", "real"}));
  app.add_option("--log-dir", options.logDir,
                 "directory behind \\??\\C:\\ where the drivers leave their trace logs "
                 "(rvq8pcsc_root.log, rvq8pcsc_slot.log); created if missing (default: a "
                 "temporary directory, removed at exit)");
  app.add_option("--reg", options.regFiles,
                 "import a .reg file before the drivers load, e.g. their \"Verbose\" values and "
                 "the reader \"Names\" (repeatable)")
      ->check(CLI::ExistingFile);
  app.add_option("--coupler", options.couplers,
                 "plug a coupler with this many slots before anything else, named C0, C1, ... "
                 "(repeatable)")
      ->check(CLI::Range(1, 12));
  app.add_option("--seed", options.seed, "seed of the random fault rules (fault ... random=P) and of the scheduler")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            std::uint64_t value = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            bool whole = !text.empty() && ec == std::errc() && end == text.data() + text.size();
            return whole ? "" : "a whole number from 0 to 18446744073709551615";
          },
          "N"));
  app.add_option("--strategy", options.strategy,
                 "how the virtual clock's scheduler picks the next thread: default (a thread "
                 "runs until it blocks), random (a random walk) or pct:D (probabilistic "
                 "concurrency testing of depth D); with --seed it replays one interleaving")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            return platform::ParseStrategy(text) ? "" : "default, random or pct:D (D from 1 to 64)";
          },
          "STRATEGY"));
  app.add_flag("--json", options.json, "one JSON object per line for every event and result");
  app.fallthrough();
  CLI::App* demo = app.add_subcommand("demo", "run the built-in demonstration scenario (the default)");
  CLI::App* run = app.add_subcommand("run", "run a scenario file");
  run->add_option("FILE", options.file, "the scenario")->required();
  CLI::App* shell = app.add_subcommand("shell", "type scenario lines one at a time");
  CLI::App* info = app.add_subcommand("info", "boot, plug the --coupler couplers and show the machine");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int code = app.exit(error, out, err);
    return code == 0 ? kExitOk : kExitBadInput;
  }
  if (!options.logDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options.logDir, ec);
    if (ec || !std::filesystem::is_directory(options.logDir)) {
      err << "rvq8sim: --log-dir " << options.logDir << ": "
          << (ec ? ec.message() : "not a directory") << "\n";
      return kExitBadInput;
    }
  }
  if (*run) return RunFile(options, out, err);
  if (*shell) return RunShell(options, in, out, err, interactive);
  if (*info) return RunInfo(options, out, err);
  (void)demo;
  return RunScenario(options, "demo", DemoScenario(), out, err);
}

}  // namespace rvq8sim
