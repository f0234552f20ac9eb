// Test support for the trace log: a machine whose clock ticks every millisecond, both drivers'
// copies of the module loaded fresh, the log files read back from the drive directory, and
// reader and bus-device contexts with a chosen tag.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/kernel/ke.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/registry.h"
#include "root/busenum.h"
#include "root/trace.h"
#include "slot/ccid.h"
#include "slot/trace.h"
#include "tests/support/machine_fixture.h"

namespace rvq8test {

inline constexpr char kRootServiceKey[] =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_root";
inline constexpr char kSlotServiceKey[] =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_slot";
inline constexpr char kRootLog[] = "rvq8pcsc_root.log";
inline constexpr char kSlotLog[] = "rvq8pcsc_slot.log";

// Uptime at which TraceTest machines boot.
inline constexpr std::int64_t kBootMs = 1234566;

// A machine with 1 ms clock ticks that booted `uptimeMs` milliseconds ago.
inline platform::MachineOptions TraceMachineOptions(std::int64_t uptimeMs) {
  platform::MachineOptions options = TestMachineOptions();
  options.timeIncrement = 10000;
  options.bootUptime = uptimeMs * 10000;
  return options;
}

// Each test starts with both copies loaded without a "Verbose" value: masks 0, memories 0,
// no log file.
class TraceTest : public MachineTest {
 protected:
  explicit TraceTest(std::int64_t uptimeMs = kBootMs)
      : MachineTest(TraceMachineOptions(uptimeMs)) {}

  void SetUp() override {
    rvq8pcsc_root::dbg_LoadDriver();
    rvq8pcsc_slot::dbg_LoadDriver();
  }
  void TearDown() override {
    rvq8pcsc_root::VerboseMask = 0;
    rvq8pcsc_slot::VerboseMask = 0;
  }

  void AdvanceMs(LONGLONG ms) {
    LARGE_INTEGER interval;
    interval.QuadPart = -10000 * ms;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }

  void SetVerbose(const char* serviceKey, ULONG value) {
    ASSERT_EQ(machine().registry().SetDword(serviceKey, "Verbose", value), STATUS_SUCCESS);
  }

  std::filesystem::path LogPath(const char* file) { return machine().driveC() / file; }
  bool LogExists(const char* file) { return std::filesystem::exists(LogPath(file)); }

  std::string LogBytes(const char* file) {
    std::ifstream in(LogPath(file), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The log's lines without their endings; every ending must be CR LF, and a CR or LF
  // anywhere else fails the test. No file: no lines.
  std::vector<std::string> LogLines(const char* file) {
    std::string bytes = LogBytes(file);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
      std::size_t end = bytes.find_first_of("\r\n", start);
      if (end == std::string::npos || bytes.compare(end, 2, "\r\n") != 0) {
        ADD_FAILURE() << file << ": a line does not end in CR LF at byte " << start;
        break;
      }
      lines.push_back(bytes.substr(start, end - start));
      start = end + 2;
    }
    return lines;
  }

  // The text of each line: what follows the 21-character prefix.
  std::vector<std::string> LogTexts(const char* file) {
    std::vector<std::string> texts;
    for (const std::string& line : LogLines(file)) {
      EXPECT_GE(line.size(), 21u) << line;
      texts.push_back(line.size() >= 21 ? line.substr(21) : line);
    }
    return texts;
  }
};

// A reader whose tag is RootInstance << 24 | UsbProductId << 8 | SlotIndex.
struct TestReader {
  TestReader(ULONG rootInstance, USHORT productId, UCHAR slotIndex) {
    record.RootInstance = rootInstance;
    record.UsbProductId = productId;
    record.SlotIndex = slotIndex;
    extension.ReaderExtension = &record;
  }
  READER_EXTENSION record{};
  SMARTCARD_EXTENSION extension{};
};

// A device object with a root device context.
struct TestRootDevice {
  TestRootDevice(ULONG rootInstance, bool isBusDevice) {
    context.Header.Self = &device;
    context.Header.IsBusDevice = isBusDevice ? TRUE : FALSE;
    context.RootInstance = rootInstance;
    device.DeviceExtension = &context;
  }
  rvq8pcsc_root::RootFdoContext context{};
  DEVICE_OBJECT device{};
};

// `count` bytes counting up from `first`, each as 2 hex digits and a space.
inline std::string HexRun(unsigned first, unsigned count) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned i = first; i < first + count; ++i) {
    text += digits[(i >> 4) & 0xF];
    text += digits[i & 0xF];
    text += ' ';
  }
  return text;
}

}  // namespace rvq8test
