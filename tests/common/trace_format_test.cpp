// What the trace log writes: the documented example lines byte for byte, the time and tag
// columns, the lines of each trace operation, the cut of composed lines, the tags and the
// time stamp.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/common/trace_test_support.h"

namespace {

using rvq8test::HexRun;
using rvq8test::kRootLog;
using rvq8test::kRootServiceKey;
using rvq8test::kSlotLog;
using rvq8test::TestReader;
using rvq8test::TestRootDevice;
using rvq8test::TraceTest;
namespace root = rvq8pcsc_root;
namespace slot = rvq8pcsc_slot;

// Makes trace calls in both driver copies and compares what reaches their log files with the
// expected text. A line consists of a time column, a tag column and the text; the tests read it
// back as raw bytes, as whole lines, or as texts without the two columns. Both columns depend on
// the lines written before, so the order of calls inside a test is part of what it checks. The tag
// and uptime tests call the computing functions directly and need no log.
const std::string kBlankTime(12, ' ');
// Eight hex digits and a space, or the dashes for no device padded to the same width.
const std::string kBlankTag(9, ' ');
// Both columns blank, 12 + 9 characters: the line repeats the time and the tag of the one before.
const std::string kBlankPrefix(21, ' ');

class TraceFormatTest : public TraceTest {};

// The bulk-out line of bus device 0 one millisecond after a line about no device, then a
// 40-byte answer in the same millisecond; the load lines come first.
TEST_F(TraceFormatTest, BulkExchangeOfBusDeviceZeroMatchesTheExampleBytes) {
  // Covers both masks used below, 0x1000 for the command and 0x2000 for the answer.
  SetVerbose(kRootServiceKey, 0x3000);
  root::dbg_LoadDriver();
  // Moves the clock from 1234566 to 1234567, so the next line shows its time again.
  AdvanceMs(1);
  // Tag 0 still gets printed here, because the load lines left the no-device tag as the last one.
  TestRootDevice bus(0, true);
  const UCHAR command[10] = {0x62, 0, 0, 0, 0, 0, 0x03, 0, 0, 0};
  root::dbg_Dump(0x1000, &bus.device, "Bulk <<", command, sizeof command);
  UCHAR answer[40];
  for (UCHAR i = 0; i < sizeof answer; ++i) answer[i] = i;
  root::dbg_Dump(0x2000, &bus.device, "Bulk >>", answer, sizeof answer);

  // Compared as raw bytes, so that the CR LF ends and the space after the last hex byte of a dump
  // are checked too.
  EXPECT_EQ(LogBytes(kRootLog),
            "0001234566   ---     Loading Rvq8Root build WZE/090512-0938\r\n" +
                kBlankPrefix + "Verbose level = 00003000\r\n" +
                "0001234567  00000000 Bulk <<     62 00 00 00 00 00 03 00 00 00 \r\n" +
                kBlankPrefix + "Bulk >>     " + HexRun(0, 32) + "\r\n" +
                kBlankPrefix + std::string(12, ' ') + HexRun(32, 8) + "\r\n");
}

TEST_F(TraceFormatTest, StatusLineWithNoDeviceMatchesTheExample) {
  // Setting the mask directly skips the load, so the log holds no banner ahead of the tested line.
  root::VerboseMask = 1;
  // A null text drops the text line and leaves only the status, in hex and then in unsigned
  // decimal.
  root::dbg_Status(1, nullptr, nullptr, 0xC0000120);
  EXPECT_EQ(LogLines(kRootLog),
            std::vector<std::string>{"0001234566   ---     Status = C0000120 3221225760"});
}

TEST_F(TraceFormatTest, ReaderTagHeadsTheReadersLines) {
  slot::VerboseMask = 1;
  // Packs to 0x01 << 24 | 0x00AB << 8 | 0x02, which is 0100AB02.
  TestReader reader(1, 0x00AB, 2);
  slot::dbg_Text(1, &reader.extension, "CCID status : no card");
  EXPECT_EQ(LogLines(kSlotLog),
            std::vector<std::string>{"0001234566  0100AB02 CCID status : no card"});
}

// The time column is blank when the millisecond equals the last line's, the tag column when
// the tag does; both memories start at 0, so a first line with tag 0 has a blank tag.
TEST_F(TraceFormatTest, TimeAndTagColumnsShowOnlyChanges) {
  struct Step {
    LONGLONG advanceMs;
    ULONG tag;
    std::string prefix;
  };
  // Each row builds on the memories left by the rows before, so rows can't be reordered on their
  // own. The fourth row shows a new time with a blank tag, the fifth the reverse; the last shows
  // tag 0 in full because ABCDEF01 came before it.
  const std::vector<Step> steps = {
      {0, 0, "0001234566  " + kBlankTag},
      {0, 0, kBlankPrefix},
      {0, 5, kBlankTime + "00000005 "},
      {1, 5, "0001234567  " + kBlankTag},
      {0, 0xFFFFFFFF, kBlankTime + " ---     "},
      {0, 0xFFFFFFFF, kBlankPrefix},
      {1, 0xABCDEF01, "0001234568  ABCDEF01 "},
      {0, 0, kBlankTime + "00000000 "},
  };
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The advances add up: the two rows with 1 take the clock from 1234566 to 1234568.
    AdvanceMs(steps[i].advanceMs);
    std::string text = "line " + std::to_string(i);
    // Takes a ready-made tag, so the rows can use tag values without building a reader record for
    // each.
    slot::dbg_WriteLine(steps[i].tag, text.c_str());
    expected.push_back(steps[i].prefix + text);
  }
  EXPECT_EQ(LogLines(kSlotLog), expected);
}

// The text of every line each trace operation writes, in order.
TEST_F(TraceFormatTest, OperationsWriteTheirLines) {
  struct Case {
    const char* name;
    std::function<void()> trace;
    std::vector<std::string> texts;
  };
  const UCHAR data[64] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                          16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
                          32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47,
                          48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
  const std::string pad12(12, ' ');
  const std::u16string wide200(200, u'w');
  const std::vector<Case> cases = {
      {"text", [] { slot::dbg_Text(1, nullptr, "DispatchCreate"); }, {"DispatchCreate"}},
      {"null text", [] { slot::dbg_Text(1, nullptr, nullptr); }, {""}},
      {"two texts", [] { slot::dbg_TwoTexts(1, nullptr, "Vendor  = ", "Brindlemax"); },
       {"Vendor  = Brindlemax"}},
      {"two texts, null first", [] { slot::dbg_TwoTexts(1, nullptr, nullptr, "RVQ8"); },
       {"RVQ8"}},
      {"wide text",
       [] { slot::dbg_WideText(1, nullptr, "Device name : ", u"\\Device\\RVQ8-00"); },
       {"Device name : \\Device\\RVQ8-00"}},
      {"wide text, null text", [] { slot::dbg_WideText(1, nullptr, nullptr, u"abc"); },
       {"abc"}},
      {"wide text, 128 units at most",
       [&] { slot::dbg_WideText(1, nullptr, ">", wide200.c_str()); },
       {std::string(">").append(128, 'w')}},
      {"wide text, low byte of a non-ASCII unit",
       [] { slot::dbg_WideText(1, nullptr, "", u"A\u0141\u00E9Z"); }, {"AA\xE9Z"}},
      {"wide text, stops at a unit whose low byte is 0",
       [] { slot::dbg_WideText(1, nullptr, "", u"ab\u0100cd"); }, {"ab"}},
      {"status", [] { slot::dbg_Status(1, nullptr, "Power up error ", 0x102); },
       {"Power up error ", "Status = 00000102 258"}},
      {"status, null text, status 0", [] { slot::dbg_Status(1, nullptr, nullptr, 0); },
       {"Status = 00000000 0"}},
      {"number, 2 digits", [] { slot::dbg_Number(1, nullptr, "CCID error ", 0x1A3, 2); },
       {"CCID error A3"}},
      {"number, 1 digit", [] { slot::dbg_Number(1, nullptr, "n=", 0x1A3, 1); }, {"n=3"}},
      {"number, 8 digits", [] { slot::dbg_Number(1, nullptr, "Unit no = 0x", 0x1A3, 8); },
       {"Unit no = 0x000001A3"}},
      {"number, 0 digits gives 8", [] { slot::dbg_Number(1, nullptr, "n=", 0x1A3, 0); },
       {"n=000001A3"}},
      {"number, 9 digits gives 8", [] { slot::dbg_Number(1, nullptr, "n=", 0x1A3, 9); },
       {"n=000001A3"}},
      {"number, 32 digits gives 8", [] { slot::dbg_Number(1, nullptr, "n=", 0x1A3, 32); },
       {"n=000001A3"}},
      {"number, null text", [] { slot::dbg_Number(1, nullptr, nullptr, 0xFEDCBA98, 8); },
       {"FEDCBA98"}},
      {"file and line", [] { slot::dbg_FileLine(1, nullptr, "Alloc failed", "usb_drv", 0); },
       {"Alloc failed", "usb_drv : 0"}},
      {"file and line, null message",
       [] { slot::dbg_FileLine(1, nullptr, nullptr, "ccid", 4294967295u); },
       {"ccid : 4294967295"}},
      {"dump, length 0 and a short text",
       [&] { slot::dbg_Dump(1, nullptr, "ATR =   ", data, 0); }, {"ATR =   "}},
      {"dump, length 0 and a null text", [&] { slot::dbg_Dump(1, nullptr, nullptr, data, 0); },
       {}},
      {"dump, null data", [] { slot::dbg_Dump(1, nullptr, "Params  ", nullptr, 5); },
       {"Params  "}},
      {"dump, null data and null text",
       [] { slot::dbg_Dump(1, nullptr, nullptr, nullptr, 5); }, {}},
      {"dump, 10-character text heads the bytes",
       [&] { slot::dbg_Dump(1, nullptr, "T=0 <<    ", data, 2); }, {"T=0 <<      00 01 "}},
      {"dump, 11-character text on a line of its own",
       [&] { slot::dbg_Dump(1, nullptr, "ESC Send :x", data, 2); },
       {"ESC Send :x", pad12 + "00 01 "}},
      {"dump, 32 bytes on one line", [&] { slot::dbg_Dump(1, nullptr, "X", data, 32); },
       {std::string("X").append(11, ' ').append(HexRun(0, 32))}},
      {"dump, 33 bytes on two lines", [&] { slot::dbg_Dump(1, nullptr, "X", data, 33); },
       {std::string("X").append(11, ' ').append(HexRun(0, 32)), pad12 + "20 "}},
      {"dump, 64 bytes without text", [&] { slot::dbg_Dump(1, nullptr, nullptr, data, 64); },
       {std::string(pad12).append(HexRun(0, 32)), std::string(pad12).append(HexRun(32, 32))}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(LogPath(kSlotLog));
    slot::VerboseMask = 0xFFFFFFFF;
    c.trace();
    EXPECT_EQ(LogTexts(kSlotLog), c.texts) << c.name;
  }
}

// A composed line holds 255 characters of text: the value part stays whole and the leading
// text gives way. Lines that are not composed are written as given.
TEST_F(TraceFormatTest, ComposedLinesAreCutTo255CharactersKeepingTheValue) {
  struct Case {
    const char* name;
    std::function<void()> trace;
    std::vector<std::string> texts;
  };
  // Longer than the 255-character limit on its own, so any composed line that starts with it must
  // be cut.
  const std::string a300(300, 'a');
  const std::string b300(300, 'b');
  const std::u16string w128(128, u'w');
  const UCHAR byte = 0x5A;
  // The leading text gets what the value leaves of 255: 245 characters beside a 10-character
  // second text, 247 beside 8 digits, 127 beside 128 narrowed units. With a file name, the part "
  // : 42" counts as the value and takes 5, which leaves 250. A value that is too long by itself
  // fills the line and the leading text vanishes.
  const std::vector<Case> cases = {
      {"two texts of exactly 255",
       [&] { slot::dbg_TwoTexts(1, nullptr, a300.substr(0, 250).c_str(), "12345"); },
       {std::string(250, 'a') + "12345"}},
      {"two texts, the first cut",
       [&] { slot::dbg_TwoTexts(1, nullptr, a300.c_str(), "Brindlemax"); },
       {std::string(245, 'a') + "Brindlemax"}},
      {"two texts, the second alone too long",
       [&] { slot::dbg_TwoTexts(1, nullptr, "Vendor  = ", b300.c_str()); },
       {std::string(255, 'b')}},
      {"number keeps its digits", [&] { slot::dbg_Number(1, nullptr, a300.c_str(), 0x1A3, 8); },
       {std::string(247, 'a') + "000001A3"}},
      {"wide text keeps the narrowed text",
       [&] { slot::dbg_WideText(1, nullptr, a300.c_str(), w128.c_str()); },
       {std::string(127, 'a') + std::string(128, 'w')}},
      {"file and line keep the line number",
       [&] { slot::dbg_FileLine(1, nullptr, nullptr, a300.c_str(), 42); },
       {std::string(250, 'a') + " : 42"}},
      {"text is not composed", [&] { slot::dbg_Text(1, nullptr, a300.c_str()); }, {a300}},
      {"dump text on a line of its own is not composed",
       [&] { slot::dbg_Dump(1, nullptr, a300.c_str(), &byte, 1); },
       {a300, std::string(12, ' ') + "5A "}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(LogPath(kSlotLog));
    slot::VerboseMask = 0xFFFFFFFF;
    c.trace();
    // The uncomposed rows expect all 300 characters, so the limit must not be moved into the
    // common line writer.
    EXPECT_EQ(LogTexts(kSlotLog), c.texts) << c.name;
  }
}

TEST(TraceTagTest, ReaderTagPacksInstanceProductAndSlot) {
  struct Case {
    ULONG rootInstance;
    USHORT productId;
    UCHAR slotIndex;
    ULONG tag;
  };
  const Case cases[] = {
      {1, 0x00AB, 2, 0x0100AB02},
      {0, 0, 0, 0},
      {0x1234, 0x5678, 0x9A, 0x3456789A},  // only the low 8 bits of RootInstance survive
      {0xFF, 0xFFFF, 0xFF, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    TestReader reader(c.rootInstance, c.productId, c.slotIndex);
    EXPECT_EQ(slot::dbg_ReaderTag(&reader.extension), c.tag) << std::hex << c.tag;
  }
  // Zero-filled, so its ReaderExtension is null: the extension exists but leads to no reader
  // record.
  SMARTCARD_EXTENSION noRecord{};
  EXPECT_EQ(slot::dbg_ReaderTag(&noRecord), 0xFFFFFFFFu);
  EXPECT_EQ(slot::dbg_ReaderTag(nullptr), 0xFFFFFFFFu);
}

TEST(TraceTagTest, DeviceTagIsTheBusDevicesRootInstance) {
  TestRootDevice bus(7, true);
  EXPECT_EQ(root::dbg_DeviceTag(&bus.device), 7u);
  // The same instance number on a device that is not the bus device must still give the no-device
  // tag.
  TestRootDevice slotDevice(7, false);
  EXPECT_EQ(root::dbg_DeviceTag(&slotDevice.device), 0xFFFFFFFFu);
  // Zero-filled, so there is no device extension to read an instance from.
  DEVICE_OBJECT noExtension{};
  EXPECT_EQ(root::dbg_DeviceTag(&noExtension), 0xFFFFFFFFu);
  EXPECT_EQ(root::dbg_DeviceTag(nullptr), 0xFFFFFFFFu);
}

// Milliseconds from the tick count: tick-granular, 64-bit until the final cut to 32 bits.
TEST(TraceUptimeTest, UptimeIsTicksTimesIncrementInMilliseconds) {
  struct Case {
    const char* name;
    ULONG timeIncrement;
    std::int64_t bootUptime;  // 100 ns units
    ULONG ms;
  };
  // Uptime is cut to whole ticks first, then to milliseconds. 10010000 / 156250 gives 64 ticks, or
  // 10000000 units, hence 1000 and not 1001. The row above 32 bits has 4294967306 ticks; cut to 32
  // bits too early they would be 10 ticks and 0 ms. The last row comes to 4294967301 ms, which
  // wraps to 5.
  const Case cases[] = {
      {"1 ms ticks", 10000, 12345670000LL, 1234567},
      {"boot", 156250, 0, 0},
      {"15.625 ms ticks round down to the tick", 156250, 10010000LL, 1000},
      {"tick count above 32 bits", 1, 4294967306LL, 429496},
      {"just below the wrap", 156250, 42949672950000LL, 4294967281u},
      {"past the wrap", 10000, (4294967296LL + 5) * 10000, 5},
  };
  for (const Case& c : cases) {
    // Tick length and boot uptime are fixed when a machine is built, so each row needs its own
    // machine and the shared fixture is not used.
    platform::MachineOptions options = rvq8test::TestMachineOptions();
    options.timeIncrement = c.timeIncrement;
    options.bootUptime = c.bootUptime;
    platform::Machine machine(options);
    // Declared after the machine, so it is destroyed before the machine it refers to.
    platform::ThreadScope scope(machine, "uptime");
    EXPECT_EQ(root::dbg_UptimeMs(), c.ms) << c.name;
    EXPECT_EQ(slot::dbg_UptimeMs(), c.ms) << c.name;
  }
}

class TraceWrapTest : public TraceTest {
 protected:
  // Starts the clock at the highest 32-bit millisecond value, so that one more millisecond wraps
  // the column.
  TraceWrapTest() : TraceTest(4294967295LL) {}
};

TEST_F(TraceWrapTest, TimeColumnWrapsToZeroAndGoesOnCounting) {
  slot::VerboseMask = 1;
  slot::dbg_Text(1, nullptr, "before");
  AdvanceMs(1);
  slot::dbg_Text(1, nullptr, "wrapped");
  AdvanceMs(1);
  slot::dbg_Text(1, nullptr, "after");
  // The wrapped line must show 0000000000: zero differs from the remembered 4294967295, so it
  // counts as a change like any other. The tag stays blank after the first line because all three
  // concern no device.
  EXPECT_EQ(LogLines(kSlotLog), (std::vector<std::string>{
                                    "4294967295   ---     before",
                                    "0000000000           wrapped",
                                    "0000000001           after",
                                }));
}

}  // namespace
