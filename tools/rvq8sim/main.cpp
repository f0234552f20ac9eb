// rvq8sim: boots a simulated machine with the driver platform and shows what exists.
//
//   rvq8sim [--clock virtual|real] [--log-dir DIR] [--reg FILE]... [--coupler SLOTS]...
//           [--json] [info]
//
// --reg imports registry files in the .reg text format (for example the drivers' "Verbose"
// values and the reader "Names"); --log-dir is the directory behind \??\C:\, where the
// drivers leave their trace logs; --coupler plugs a simulated coupler with SLOTS slots once
// the system has booted. The machine is the host's system: it boots, plugs, waits until
// quiet, shows what exists, and shuts down with every leak check.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "host/system.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/reg_import.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/scheduler.h"
#include "platform/kernel/zw.h"

namespace {

using nlohmann::json;

constexpr const char* kServicesKey = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services";

struct Options {
  std::string clock = "virtual";
  std::string logDir;
  std::vector<std::string> regFiles;
  std::vector<int> couplers;
  bool json = false;
};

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
      std::string text;
      for (std::size_t i = 0; i + 1 < value.data.size(); i += 2) {
        char16_t unit = static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
        if (unit == 0) break;
        text += unit < 0x80 ? static_cast<char>(unit) : '?';
      }
      v["type"] = "REG_SZ";
      v["data"] = text;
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
    std::string id;
    for (char16_t c : node.deviceId) id += c < 0x80 ? static_cast<char>(c) : '?';
    out["devices"].push_back({{"id", id},
                              {"state", platform::DeviceNodeStateName(node.state)},
                              {"driver", node.service},
                              {"children", node.children.size()}});
  }
  return out;
}

void PrintKey(const json& key, int depth) {
  if (key.is_null()) return;
  std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  std::cout << indent << key["name"].get<std::string>() << (key["volatile"].get<bool>() ? " (volatile)" : "")
            << "\n";
  for (const auto& value : key["values"]) {
    std::cout << indent << "  " << (value["name"].get<std::string>().empty() ? "@" : value["name"].get<std::string>())
              << " = ";
    if (value["type"] == "REG_DWORD") {
      char text[16];
      std::snprintf(text, sizeof text, "0x%08X", value["data"].get<ULONG>());
      std::cout << "dword " << text << "\n";
    } else if (value["type"] == "REG_SZ") {
      std::cout << "\"" << value["data"].get<std::string>() << "\"\n";
    } else {
      std::cout << "type " << value["type"] << ", " << value["bytes"] << " bytes\n";
    }
  }
  for (const auto& sub : key["subkeys"]) PrintKey(sub, depth + 1);
}

void PrintText(const json& info) {
  const json& m = info["machine"];
  std::cout << "machine: " << m["clock"].get<std::string>() << " clock, uptime "
            << m["uptime_ms"] << " ms, tick " << m["time_increment_100ns"] << " x 100 ns\n";
  std::cout << "drive C: " << m["drive_c"].get<std::string>() << "\n";
  std::cout << "platform threads: " << m["platform_threads"] << "\n";
  std::cout << "pool: " << info["pool"]["blocks"] << " blocks, " << info["pool"]["bytes"]
            << " bytes\n";
  std::cout << "devices:\n";
  for (const auto& device : info["devices"]) {
    std::cout << "  " << device["id"].get<std::string>() << " " << device["state"].get<std::string>()
              << (device["driver"].get<std::string>().empty() ? "" : " (" + device["driver"].get<std::string>() + ")")
              << "\n";
  }
  std::cout << "registry, services:\n";
  if (info["services"].is_null()) {
    std::cout << "  (none)\n";
  } else {
    PrintKey(info["services"], 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"rvq8sim: the RVQ8 PC/SC drivers on a simulated machine"};
  Options options;
  app.add_option("--clock", options.clock, "virtual (time jumps when all threads wait) or real")
      ->check(CLI::IsMember({"virtual", "real"}));
  app.add_option("--log-dir", options.logDir,
                 "directory behind \\??\\C:\\ where the trace logs are left (default: a "
                 "temporary directory, removed at exit)");
  app.add_option("--reg", options.regFiles, "import a .reg file (repeatable)")
      ->check(CLI::ExistingFile);
  app.add_option("--coupler", options.couplers, "plug a coupler with this many slots (repeatable)")
      ->check(CLI::Range(1, 12));
  app.add_flag("--json", options.json, "print JSON for programs");
  app.add_subcommand("info", "boot the machine and show what exists (default)");
  CLI11_PARSE(app, argc, argv);

  platform::MachineOptions machineOptions;
  machineOptions.name = "rvq8sim";
  machineOptions.clock =
      options.clock == "real" ? platform::ClockMode::Real : platform::ClockMode::Virtual;
  if (!options.logDir.empty()) machineOptions.driveC = options.logDir;

  host::SystemOptions systemOptions;
  systemOptions.machine = machineOptions;
  host::System system(systemOptions);
  platform::Machine& machine = system.machine();
  int exitCode = 0;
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
    exitCode = 2;
  }
  if (options.json) {
    std::cout << info.dump(2) << "\n";
  } else {
    for (const auto& error : errors) std::cerr << "rvq8sim: " << error.get<std::string>() << "\n";
    PrintText(info);
  }
  system.ShutDown();
  return exitCode;
}
