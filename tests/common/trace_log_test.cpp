// When the trace log writes: the verbosity mask, the load, add-device and unload lines, the
// registry reader, the IRQL rule, the log file's failures and sharing, concurrent writers,
// and the two drivers' separate copies.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/kernel/ex.h"
#include "platform/kernel/faults.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/zw.h"
#include "tests/common/trace_test_support.h"

namespace {

using platform::FaultSite;
using rvq8test::kRootLog;
using rvq8test::kRootServiceKey;
using rvq8test::kSlotLog;
using rvq8test::kSlotServiceKey;
using rvq8test::TestReader;
using rvq8test::TestRootDevice;
using rvq8test::TraceTest;
namespace root = rvq8pcsc_root;
namespace slot = rvq8pcsc_slot;

// Checks when a line reaches the log at all and what state is left when it does not. Verbosity
// comes from the registry through the load and re-read calls, or is set directly in VerboseMask,
// and each trace call is tested against it before anything else happens. Faults are injected into
// the pool, registry and file services to follow the failure paths. Loading also restarts the time
// and tag memories, which the looping tests rely on for full columns in each round. The two driver
// copies share no state, so many tests run both and compare.
const std::string kBlankPrefix(21, ' ');

// A shown time column: 10 digits and 2 spaces.
std::string TimeColumn(std::int64_t ms) {
  // Zero-padded to the width of the log's column, so 1234566 gives 0001234566 and two spaces.
  char text[32];
  std::snprintf(text, sizeof text, "%010lld  ", static_cast<long long>(ms));
  return text;
}

class TraceLogTest : public TraceTest {};

// Every trace operation of both copies, with the mask 0xFFFFFFFF and the given contexts.
void TraceEverything(PSMARTCARD_EXTENSION reader, PDEVICE_OBJECT device) {
  const UCHAR data[3] = {1, 2, 3};
  // A call mask with all bits set passes for any non-zero VerboseMask, so these calls stay silent
  // only when the verbosity is 0.
  slot::dbg_Text(0xFFFFFFFF, reader, "text");
  slot::dbg_TwoTexts(0xFFFFFFFF, reader, "two ", "texts");
  slot::dbg_WideText(0xFFFFFFFF, reader, "wide ", u"text");
  slot::dbg_Status(0xFFFFFFFF, reader, "status", 0);
  slot::dbg_Number(0xFFFFFFFF, reader, "number", 1, 2);
  slot::dbg_Dump(0xFFFFFFFF, reader, "dump", data, sizeof data);
  slot::dbg_FileLine(0xFFFFFFFF, reader, "file", "line", 1);
  root::dbg_Text(0xFFFFFFFF, device, "text");
  root::dbg_WideText(0xFFFFFFFF, device, "wide ", u"text");
  root::dbg_Status(0xFFFFFFFF, device, "status", 0);
  root::dbg_Number(0xFFFFFFFF, device, "number", 1, 2);
  root::dbg_Dump(0xFFFFFFFF, device, "dump", data, sizeof data);
  root::dbg_FileLine(0xFFFFFFFF, device, "file", "line", 1);
}

TEST_F(TraceLogTest, MaskZeroWritesNothingNotEvenTheBannerOrUnloading) {
  // The round without a value must come first: the second stores zeros that remain in the
  // registry. Neither round removes a log, because none may appear.
  for (ULONG registered : {0u, 1u}) {
    SCOPED_TRACE(registered ? "Verbose = 0 in the registry" : "no Verbose value");
    if (registered) {
      SetVerbose(kRootServiceKey, 0);
      SetVerbose(kSlotServiceKey, 0);
    }
    root::dbg_LoadDriver();
    slot::dbg_LoadDriver();
    TestReader reader(1, 2, 3);
    TestRootDevice bus(4, true);
    TraceEverything(&reader.extension, &bus.device);
    root::dbg_UnloadDriver();
    slot::dbg_UnloadDriver();
    EXPECT_FALSE(LogExists(kRootLog));
    EXPECT_FALSE(LogExists(kSlotLog));
  }
}

// With the mask test failing, a trace call must not even compute the tag: the context here
// points nowhere.
TEST_F(TraceLogTest, ClearMaskBitTouchesNeitherContextNorFile) {
  // The calls below use 0xFFEF, the low 16 bits without 0x10, so the two masks share no bit.
  slot::VerboseMask = 0x10;
  root::VerboseMask = 0x10;
  // Non-null on purpose: a null context would be answered with the no-device tag, while reading
  // through address 8 would crash the test.
  auto* nowhereReader = reinterpret_cast<PSMARTCARD_EXTENSION>(std::uintptr_t{8});
  auto* nowhereDevice = reinterpret_cast<PDEVICE_OBJECT>(std::uintptr_t{8});
  const UCHAR data[1] = {0};
  slot::dbg_Text(0xFFEF, nowhereReader, "x");
  slot::dbg_TwoTexts(0xFFEF, nowhereReader, "x", "y");
  slot::dbg_WideText(0xFFEF, nowhereReader, "x", u"y");
  slot::dbg_Status(0xFFEF, nowhereReader, "x", 1);
  slot::dbg_Number(0xFFEF, nowhereReader, "x", 1, 8);
  slot::dbg_Dump(0xFFEF, nowhereReader, "x", data, 1);
  slot::dbg_FileLine(0xFFEF, nowhereReader, "x", "y", 1);
  root::dbg_Text(0xFFEF, nowhereDevice, "x");
  root::dbg_Dump(0xFFEF, nowhereDevice, "x", data, 1);
  EXPECT_FALSE(LogExists(kSlotLog));
  EXPECT_FALSE(LogExists(kRootLog));
}

TEST_F(TraceLogTest, LineIsWrittenWhenTheMaskSharesAnyBitWithVerboseMask) {
  struct Case {
    ULONG verbose;
    ULONG mask;
    bool written;
  };
  // One common bit is enough: 0x10 & 0x30 leaves 0x10 and the line is written, while 0x10 & 0x20
  // leaves nothing. The wide values show that bits above the low 16 take part as well.
  const Case cases[] = {
      {0x10, 0x20, false},        {0x10, 0x30, true},       {0x2, 0x00010002, true},
      {0x00010000, 0x00010002, true}, {0x1, 0xFFFFFFFF, true}, {0xFFFFFFFE, 0x1, false},
  };
  for (const Case& c : cases) {
    // The file's existence is the evidence, so the log of the row before has to go first.
    std::filesystem::remove(LogPath(kSlotLog));
    slot::VerboseMask = c.verbose;
    slot::dbg_Text(c.mask, nullptr, "line");
    EXPECT_EQ(LogExists(kSlotLog), c.written) << std::hex << c.verbose << " & " << c.mask;
  }
}

TEST_F(TraceLogTest, LoadWritesTheSlotBannerAndVerboseLevel) {
  SetVerbose(kSlotServiceKey, 0x00010002);
  slot::dbg_LoadDriver();
  EXPECT_EQ(slot::VerboseMask, 0x00010002u);
  // The verbose line has a blank prefix because it follows the banner in the same millisecond and
  // also concerns no device.
  EXPECT_EQ(LogLines(kSlotLog), (std::vector<std::string>{
                                    "0001234566   ---     Loading Rvq8Slot build WZE/090515-0921",
                                    kBlankPrefix + "Verbose level = 00010002",
                                }));
  // Loading one driver must leave the other driver's log uncreated.
  EXPECT_FALSE(LogExists(kRootLog));
}

// A changed "Verbose" takes effect at the next add-device, not before.
TEST_F(TraceLogTest, AddDeviceRereadsVerbose) {
  SetVerbose(kSlotServiceKey, 0x00010000);
  // The registry already holds the bit, but VerboseMask has not been read again, so this line is
  // dropped.
  slot::dbg_Text(0x00010000, nullptr, "before the re-read");
  slot::dbg_ReloadVerbose();
  slot::dbg_Text(0x00010000, nullptr, "Adding new device");
  // With the whole key gone the next read stores 0, which turns tracing off instead of keeping the
  // old mask.
  ASSERT_EQ(machine().registry().DeleteKeyTree(std::string_view(kSlotServiceKey)),
            STATUS_SUCCESS);
  slot::dbg_ReloadVerbose();
  EXPECT_EQ(slot::VerboseMask, 0u);
  slot::dbg_Text(0x00010000, nullptr, "after the value went");
  EXPECT_EQ(LogTexts(kSlotLog), std::vector<std::string>{"Adding new device"});
}

TEST_F(TraceLogTest, UnloadWritesUnloadingDriverWhenTheMaskIsSet) {
  // A single arbitrary bit is enough to get the unload line written.
  root::VerboseMask = 0x20;
  root::dbg_UnloadDriver();
  EXPECT_EQ(LogLines(kRootLog),
            std::vector<std::string>{"0001234566   ---     Unloading driver"});
}

// ---- Registry reader ----------------------------------------------------------------------

constexpr char kTestKey[] = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8test";
// The same path as the narrow string above, for the calls that take UTF-16. The two must stay
// equal, or the cleanup and the reads would work on different keys.
constexpr char16_t kTestKey16[] =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8test";

class ReadRegistryDwordTest : public TraceTest {
 protected:
  // Returns void because the ASSERT macros leave the function with a plain return.
  void SetValue(ULONG type, const std::vector<UCHAR>& data) {
    ASSERT_EQ(machine().registry().SetValue(kTestKey16, u"Value", type, data), STATUS_SUCCESS);
  }
  // Reads the value through both copies; both must agree.
  ULONG Read() {
    // A non-zero start value, so that an output left untouched can't pass for a stored 0.
    ULONG rootValue = 0xDEADBEEF;
    ULONG slotValue = 0xDEADBEEF;
    root::ReadRegistryDword(kTestKey16, u"Value", &rootValue);
    slot::ReadRegistryDword(kTestKey16, u"Value", &slotValue);
    EXPECT_EQ(rootValue, slotValue);
    return slotValue;
  }
};

// Lays the value out in little-endian order, so 0x12345678 becomes 78 56 34 12, and fills anything
// past 4 bytes with 0xEE. The filler would show in the result if the reader took bytes from the
// wrong place.
std::vector<UCHAR> DwordBytes(ULONG value, std::size_t size = 4) {
  std::vector<UCHAR> bytes(size, 0xEE);
  for (std::size_t i = 0; i < 4 && i < size; ++i) bytes[i] = static_cast<UCHAR>(value >> (8 * i));
  return bytes;
}

TEST_F(ReadRegistryDwordTest, StoresOnlyAReadableDwordElseZero) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    ULONG expected;
  };
  // Type and size both count: 4 bytes of REG_BINARY and 2 bytes of REG_DWORD each give 0.
  // Oversized data is accepted as long as the whole query stays within 4096 bytes, so 4000 bytes
  // yield their first 4 and 5000 yield 0.
  const std::vector<Case> cases = {
      {"missing key", [] {}, 0},
      {"missing value", [&] { ASSERT_EQ(machine().registry().CreateKey(kTestKey), 0); }, 0},
      {"REG_DWORD", [&] { SetValue(REG_DWORD, DwordBytes(0x12345678)); }, 0x12345678},
      {"REG_SZ", [&] { ASSERT_EQ(machine().registry().SetString(kTestKey, "Value", "1"), 0); },
       0},
      {"REG_BINARY of 4 bytes", [&] { SetValue(REG_BINARY, DwordBytes(0x12345678)); }, 0},
      {"REG_DWORD without data", [&] { SetValue(REG_DWORD, {}); }, 0},
      {"REG_DWORD of 2 bytes", [&] { SetValue(REG_DWORD, {0x34, 0x12}); }, 0},
      {"REG_DWORD of 4000 bytes: its first 4",
       [&] { SetValue(REG_DWORD, DwordBytes(0xAABBCCDD, 4000)); }, 0xAABBCCDD},
      {"REG_DWORD of 5000 bytes: more than 4096 to query",
       [&] { SetValue(REG_DWORD, DwordBytes(0xAABBCCDD, 5000)); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves each row without the key until its own setUp runs. The result is ignored, since in
    // the first round there may be nothing to delete.
    machine().registry().DeleteKeyTree(std::string_view(kTestKey));
    c.setUp();
    // Counted after setUp, so that only handles left open by the reads can change the number.
    std::size_t handles = machine().handles().OpenCount();
    EXPECT_EQ(Read(), c.expected);
    // The query buffer must be returned on each path, including those that reject the value.
    EXPECT_EQ(machine().pool().Outstanding().blocks, 0u);
    EXPECT_EQ(machine().handles().OpenCount(), handles);
  }
}

TEST_F(ReadRegistryDwordTest, FailuresLeaveZeroAndNoLeak) {
  // A readable value is in place, so a result of 0 can only come from the injected failure.
  SetValue(REG_DWORD, DwordBytes(0x12345678));
  struct Case {
    const char* name;
    std::function<void()> inject;
    std::function<void(PULONG)> read;
  };
  auto readRoot = [](PULONG v) { root::ReadRegistryDword(kTestKey16, u"Value", v); };
  auto readSlot = [](PULONG v) { slot::ReadRegistryDword(kTestKey16, u"Value", v); };
  auto& faults = machine().faults();
  // The rows rest on the reader's order of registry calls: open the key, ask for the size, fetch
  // the data. A call added between them shifts the numbers. The pool rows select the allocation by
  // its tag, which differs between the drivers: none for the root, GCL2 for the slot.
  const std::vector<Case> cases = {
      {"root: untagged paged pool fails",
       [&] { faults.FailNth(FaultSite::Pool, 1, POOL_TAG_NONE); }, readRoot},
      {"slot: paged pool tagged GCL2 fails",
       [&] { faults.FailNth(FaultSite::Pool, 1, MakePoolTag('G', 'C', 'L', '2')); }, readSlot},
      {"key open fails", [&] { faults.FailNth(FaultSite::Registry, 1); }, readSlot},
      {"size query fails", [&] { faults.FailNth(FaultSite::Registry, 2); }, readSlot},
      {"data query fails", [&] { faults.FailNth(FaultSite::Registry, 3); }, readSlot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the fault armed by the row before, so that each row meets only its own.
    faults.Clear();
    c.inject();
    std::size_t handles = machine().handles().OpenCount();
    auto failures = [&] {
      return faults.failures(FaultSite::Pool) + faults.failures(FaultSite::Registry);
    };
    std::uint64_t failuresBefore = failures();
    ULONG value = 0xDEADBEEF;
    c.read(&value);
    EXPECT_EQ(value, 0u);
    // Exactly one failure shows that the armed fault was hit and that the reader did not run into
    // another on its way out.
    EXPECT_EQ(failures() - failuresBefore, 1u);
    EXPECT_EQ(machine().pool().Outstanding().blocks, 0u);
    EXPECT_EQ(machine().handles().OpenCount(), handles);
  }
}

TEST_F(ReadRegistryDwordTest, NullArgumentDoesNothing) {
  SetValue(REG_DWORD, DwordBytes(0x12345678));
  ULONG value = 0xDEADBEEF;
  slot::ReadRegistryDword(nullptr, u"Value", &value);
  // Unlike a failed read, a null name leaves the output as it was instead of storing 0.
  EXPECT_EQ(value, 0xDEADBEEFu);
  slot::ReadRegistryDword(kTestKey16, nullptr, &value);
  EXPECT_EQ(value, 0xDEADBEEFu);
  // Without an output there is nothing to compare; these two calls pass by returning.
  slot::ReadRegistryDword(kTestKey16, u"Value", nullptr);
  root::ReadRegistryDword(kTestKey16, u"Value", nullptr);
}

// ---- The log file -------------------------------------------------------------------------

// File services need PASSIVE_LEVEL: above it the line is dropped, and the memories stay.
TEST_F(TraceLogTest, LinesAreDroppedAbovePassiveLevel) {
  for (KIRQL irql : {APC_LEVEL, DISPATCH_LEVEL}) {
    SCOPED_TRACE(static_cast<int>(irql));
    std::filesystem::remove(LogPath(kSlotLog));
    // Restarts the time and tag memories, so each round begins with full columns. It also reads
    // the absent Verbose value as 0, which is why the mask is set after it and no banner appears.
    slot::dbg_LoadDriver();
    slot::VerboseMask = 0xFFFFFFFF;
    slot::dbg_WriteLine(1, "at passive level");
    KIRQL old;
    KeRaiseIrql(irql, &old);
    // Packs to tag 2, the same tag as the last line of the round, so a wrongly updated memory
    // would show there.
    TestReader reader(0, 0, 2);
    // Both ways in are tried: the call that checks the mask and computes the tag, and the line
    // writer beneath it.
    slot::dbg_Text(1, &reader.extension, "raised");
    slot::dbg_WriteLine(2, "raised");
    KeLowerIrql(old);
    slot::dbg_WriteLine(2, "back at passive level");
    // Tag 00000002 must be visible on the second line. Had a raised call stored its tag, that
    // column would be blank.
    EXPECT_EQ(LogLines(kSlotLog), (std::vector<std::string>{
                                      "0001234566  00000001 at passive level",
                                      std::string(12, ' ') + "00000002 back at passive level",
                                  }));
  }
}

// A line that cannot be opened is lost silently, and the memories stay as they were: the
// next line shows the tag again.
TEST_F(TraceLogTest, LineThatCannotBeOpenedIsLostSilently) {
  struct Case {
    const char* name;
    std::function<HANDLE()> block;  // returns a handle to close afterwards, or null
  };
  const std::vector<Case> cases = {
      {"held open elsewhere",
       [] {
         UNICODE_STRING path;
         RtlInitUnicodeString(&path, u"\\??\\C:\\rvq8pcsc_slot.log");
         OBJECT_ATTRIBUTES attributes;
         InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                                    nullptr, nullptr);
         IO_STATUS_BLOCK ioStatus;
         HANDLE file = nullptr;
         // The holder shares everything, so the conflict comes from the log's own open, which does
         // not share the file with a reader. FILE_OPEN needs an existing file, which is why the
         // round writes a line first.
         EXPECT_EQ(ZwCreateFile(&file, GENERIC_READ, &attributes, &ioStatus, nullptr,
                                FILE_ATTRIBUTE_NORMAL,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
                   STATUS_SUCCESS);
         return file;
       }},
      {"open fails", [this]() -> HANDLE {
         // The count starts at this call, so the next file operation fails, which is the open for
         // the lost line.
         machine().faults().FailNth(FaultSite::File, 1);
         return nullptr;
       }},
  };
  std::int64_t now = rvq8test::kBootMs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(LogPath(kSlotLog));
    slot::dbg_LoadDriver();
    slot::VerboseMask = 0xFFFFFFFF;
    slot::dbg_WriteLine(5, "first");
    HANDLE holder = c.block();
    // Gives the lost line a new time as well as a new tag, so that both memories are put to the
    // test.
    AdvanceMs(1);
    slot::dbg_WriteLine(6, "lost");
    // Must come before the third line, which would otherwise be lost in the same way.
    if (holder != nullptr) ZwClose(holder);
    slot::dbg_WriteLine(6, "third");
    // The third line repeats the time and tag of the lost one, yet shows both in full.
    EXPECT_EQ(LogLines(kSlotLog), (std::vector<std::string>{
                                      TimeColumn(now) + "00000005 first",
                                      TimeColumn(now + 1) + "00000006 third",
                                  }));
    AdvanceMs(1);
    // Keeps the expected time in step with the two 1 ms advances made in each round.
    now += 2;
  }
}

// A failed write is ignored; the line's other writes are still made.
TEST_F(TraceLogTest, FailedWriteLeavesTheRestOfTheLine) {
  slot::VerboseMask = 0xFFFFFFFF;
  machine().faults().FailNth(FaultSite::File, 3);  // the open, the prefix, then the text
  slot::dbg_WriteLine(1, "text lost");
  slot::dbg_WriteLine(1, "next");
  // The line end still follows the prefix, so the next line starts cleanly. Its blank prefix shows
  // that the time and tag were remembered although the text was lost.
  EXPECT_EQ(LogLines(kSlotLog), (std::vector<std::string>{
                                    "0001234566  00000001 ",
                                    kBlankPrefix + "next",
                                }));
}

// What one writing thread is given: the event shared by both threads, a tag and name of its own,
// and the number of lines. It lives on the test's stack, so the test waits for the threads before
// returning.
struct Writer {
  KEVENT* start;
  ULONG tag;
  const char* name;
  int lines;
};

void WriteLines(PVOID context) {
  auto* writer = static_cast<Writer*>(context);
  // Holds the thread until both exist, so that their writing overlaps.
  KeWaitForSingleObject(writer->start, Executive, KernelMode, FALSE, nullptr);
  // With the other parts 0 the slot index alone forms the tag, so the threads write under tags 1
  // and 2 and change the shared tag memory against each other.
  TestReader reader(0, 0, static_cast<UCHAR>(writer->tag));
  for (int i = 0; i < writer->lines; ++i) {
    std::string text = std::string(writer->name) + " line " + std::to_string(i);
    slot::dbg_Text(1, &reader.extension, text.c_str());
  }
}

// The writers of one driver take turns: no line is lost to another thread of the driver, and
// none is torn.
TEST_F(TraceLogTest, TwoThreadsTracingAtOnceLoseNoLine) {
  slot::VerboseMask = 1;
  constexpr int kLines = 300;
  KEVENT start;
  // A notification event stays signalled, so a single set releases both threads, even one that
  // reaches its wait late.
  KeInitializeEvent(&start, NotificationEvent, FALSE);
  Writer writers[2] = {{&start, 1, "first", kLines}, {&start, 2, "second", kLines}};
  HANDLE threads[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(PsCreateSystemThread(&threads[i], THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   WriteLines, &writers[i]),
              STATUS_SUCCESS);
  }
  KeSetEvent(&start, 0, FALSE);
  for (HANDLE thread : threads) {
    // A null timeout waits without limit, so the log is complete when it is read below.
    ZwWaitForSingleObject(thread, FALSE, nullptr);
    ZwClose(thread);
  }

  // The threads may interleave in any order, so the texts are compared as a multiset: each of the
  // 600 lines must be there exactly once, whole.
  std::multiset<std::string> expected;
  for (const Writer& writer : writers) {
    for (int i = 0; i < kLines; ++i) {
      expected.insert(std::string(writer.name) + " line " + std::to_string(i));
    }
  }
  std::vector<std::string> texts = LogTexts(kSlotLog);
  EXPECT_EQ(std::multiset<std::string>(texts.begin(), texts.end()), expected);
}

TEST_F(TraceLogTest, LogFileIsReadableByItsOwnerOnly) {
  root::VerboseMask = 1;
  root::dbg_Text(1, nullptr, "line");
  namespace fs = std::filesystem;
  // Masking with perms::all keeps the nine access bits and ignores special ones such as
  // set-user-ID, so group and others must have no access.
  EXPECT_EQ(fs::status(LogPath(kRootLog)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(TraceLogTest, LinesAreAppendedToAnExistingLog) {
  {
    // Binary mode keeps CR LF as written. The enclosing block closes the stream, so its text is on
    // disk and the file is free before the driver opens it.
    std::ofstream existing(LogPath(kSlotLog), std::ios::binary);
    existing << "earlier\r\n";
  }
  slot::VerboseMask = 1;
  slot::dbg_Text(1, nullptr, "appended");
  // The old line has no effect on the columns: the memories belong to the driver, not to the file,
  // so the first traced line shows both.
  EXPECT_EQ(LogLines(kSlotLog), (std::vector<std::string>{
                                    "earlier",
                                    "0001234566   ---     appended",
                                }));
}

// Each copy has its own mask, file, and time and tag memories.
TEST_F(TraceLogTest, EachDriverWritesItsOwnFileWithItsOwnState) {
  // The masks have no bit in common, so a call checked against the wrong driver's mask would write
  // a line that isn't expected, or lose one that is.
  root::VerboseMask = 0x1;
  slot::VerboseMask = 0x2;
  TestReader reader(1, 0x00AB, 2);
  TestRootDevice bus(1, true);
  root::dbg_Text(0x1, &bus.device, "root line");
  slot::dbg_Text(0x1, &reader.extension, "not for the slot driver");
  slot::dbg_Text(0x2, &reader.extension, "slot line");
  root::dbg_Text(0x2, &bus.device, "not for the root driver");
  // The slot line written in between must not disturb the root's memories, so this line has a
  // blank prefix.
  root::dbg_Text(0x1, &bus.device, "root again");
  // Still the same millisecond, but now without a reader: the time stays blank and the tag changes
  // to the dashes.
  slot::dbg_Text(0x2, nullptr, "slot again");

  EXPECT_EQ(LogLines(kRootLog), (std::vector<std::string>{
                                    "0001234566  00000001 root line",
                                    kBlankPrefix + "root again",
                                }));
  EXPECT_EQ(LogLines(kSlotLog), (std::vector<std::string>{
                                    "0001234566  0100AB02 slot line",
                                    std::string(12, ' ') + " ---     slot again",
                                }));
}

}  // namespace
