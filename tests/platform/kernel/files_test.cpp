/*
 * Runs the kernel file routines (create, query, set position, write, close) against a machine
 * whose C: drive is a directory on the host, and checks both the returned NTSTATUS and the bytes
 * that end up on disk. The fixture's helpers wrap those routines with the arguments the trace log
 * uses, while two others reach the same files without a handle, to prepare or inspect content.
 * Handles carry the state between calls: a current position that writes advance, and share access
 * that is held until ZwClose. Tests therefore close what they open before opening the same file
 * again, unless the refusal is what they check. The last suite raises the IRQL and expects a bug
 * check instead of a status.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/kernel/faults.h"
#include "platform/kernel/files.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/zw.h"
#include "tests/platform/kernel/zw_names.h"
#include "tests/support/machine_fixture.h"

namespace {

using namespace std::string_literals;
using rvq8test::NtName;

// The host side of this path is driveC() / "rvq8pcsc_root.log", which Content() reads by default,
// so the two names must stay in step.
const std::u16string kLog = u"\\??\\C:\\rvq8pcsc_root.log";

// Helpers return the raw NTSTATUS instead of asserting, so the same call can serve a test that
// expects success and one that expects a refusal.
class FilesTest : public rvq8test::MachineTest {
 protected:
  // The default options ask for synchronous I/O, which requires SYNCHRONIZE in the access mask.
  // GENERIC_WRITE and GENERIC_READ include it; a mask such as FILE_WRITE_DATA alone does not, and
  // is refused unless options is passed as 0.
  NTSTATUS Create(const std::u16string& path, ACCESS_MASK access, ULONG share,
                  ULONG disposition, HANDLE* file, IO_STATUS_BLOCK* status = nullptr,
                  ULONG options = FILE_SYNCHRONOUS_IO_NONALERT) {
    NtName name(path);
    IO_STATUS_BLOCK local{};
    return ZwCreateFile(file, access, name.attributes(), status ? status : &local, nullptr,
                        FILE_ATTRIBUTE_NORMAL, share, disposition, options, nullptr, 0);
  }
  // Opens as the trace log does: write access, no sharing, opened or created.
  NTSTATUS OpenLog(HANDLE* file, const std::u16string& path = kLog) {
    return Create(path, GENERIC_WRITE, 0, FILE_OPEN_IF, file);
  }
  // A null offset means the handle's current position, which exists only for synchronous handles.
  // The length is data.size(), so no terminating null reaches the file.
  NTSTATUS Write(HANDLE file, const std::string& data, LARGE_INTEGER* offset = nullptr,
                 IO_STATUS_BLOCK* status = nullptr) {
    IO_STATUS_BLOCK local{};
    return ZwWriteFile(file, nullptr, nullptr, nullptr, status ? status : &local,
                       const_cast<char*>(data.data()), static_cast<ULONG>(data.size()), offset,
                       nullptr);
  }
  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. If the
  // query fails, the zeroed structure makes the result 0.
  LONGLONG EndOfFile(HANDLE file) {
    FILE_STANDARD_INFORMATION info{};
    IO_STATUS_BLOCK status{};
    EXPECT_EQ(ZwQueryInformationFile(file, &status, &info, sizeof info, FileStandardInformation),
              STATUS_SUCCESS);
    return info.EndOfFile.QuadPart;
  }
  // Moves only this handle's position; the file's size and content stay as they are until a write
  // follows.
  NTSTATUS Seek(HANDLE file, LONGLONG position) {
    FILE_POSITION_INFORMATION info;
    info.CurrentByteOffset.QuadPart = position;
    IO_STATUS_BLOCK status{};
    return ZwSetInformationFile(file, &status, &info, sizeof info, FilePositionInformation);
  }
  // Yields nullopt for a missing file and an empty string for an empty one, a difference the
  // disposition table relies on. Tests call it while a handle that shares nothing is still open,
  // so the read must not be subject to the share check.
  std::optional<std::string> Content(const std::string& name = "rvq8pcsc_root.log") {
    return machine().files().ReadFile("\\??\\C:\\" + name);
  }
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // caller's next open.
  void HostWrite(const std::string& name, const std::string& content) {
    std::ofstream(machine().driveC() / name, std::ios::binary) << content;
  }
};

// Each case pairs a disposition with a file that is present or absent, then checks the status,
// what the status block says was done, and the content left behind. "old" surviving means opened,
// "" means created or emptied, nullopt means nothing was created.
TEST_F(FilesTest, DispositionsOpenCreateOrReplaceAsAsked) {
  struct Case {
    const char* what;
    bool exists;
    ULONG disposition;
    NTSTATUS status;
    ULONG_PTR information;
    std::optional<std::string> content;
  };
  const Case cases[] = {
      {"open missing", false, FILE_OPEN, STATUS_OBJECT_NAME_NOT_FOUND, 0, std::nullopt},
      {"open existing", true, FILE_OPEN, STATUS_SUCCESS, FILE_OPENED, "old"},
      {"create missing", false, FILE_CREATE, STATUS_SUCCESS, FILE_CREATED, ""},
      {"create existing", true, FILE_CREATE, STATUS_OBJECT_NAME_COLLISION, 0, "old"},
      {"open-if missing", false, FILE_OPEN_IF, STATUS_SUCCESS, FILE_CREATED, ""},
      {"open-if existing", true, FILE_OPEN_IF, STATUS_SUCCESS, FILE_OPENED, "old"},
      {"overwrite missing", false, FILE_OVERWRITE, STATUS_OBJECT_NAME_NOT_FOUND, 0, std::nullopt},
      {"overwrite existing", true, FILE_OVERWRITE, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
      {"overwrite-if missing", false, FILE_OVERWRITE_IF, STATUS_SUCCESS, FILE_CREATED, ""},
      {"overwrite-if existing", true, FILE_OVERWRITE_IF, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
      {"supersede existing", true, FILE_SUPERSEDE, STATUS_SUCCESS, FILE_SUPERSEDED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Does nothing if the file is absent. Without it, a file created by one case would make the
    // next "missing" case start with an existing file.
    std::filesystem::remove(machine().driveC() / "data.bin");
    if (c.exists) HostWrite("data.bin", "old");
    HANDLE file = nullptr;
    IO_STATUS_BLOCK status{};
    EXPECT_EQ(Create(u"\\??\\C:\\data.bin", GENERIC_WRITE, 0, c.disposition, &file, &status),
              c.status);
    // The status block must be filled in on failure too, with Information 0.
    EXPECT_EQ(status.Status, c.status);
    EXPECT_EQ(status.Information, c.information);
    EXPECT_EQ(Content("data.bin"), c.content);
    // Only a successful open yields a handle to close. It was opened with share 0, so leaving it
    // open would hold exclusive access beyond its case.
    if (NT_SUCCESS(c.status)) ZwClose(file);
  }
}

// Repeats the log's sequence for each line: open, seek to the end, write the text, write CR LF,
// close.
TEST_F(FilesTest, LogLinesAppendAtTheEndOfFile) {
  for (const std::string line : {"first", "second"}) {
    HANDLE file;
    ASSERT_EQ(OpenLog(&file), STATUS_SUCCESS);
    // A newly opened handle starts at position 0 even when the file has content. Without this
    // seek, "second" would be written over "first".
    ASSERT_EQ(Seek(file, EndOfFile(file)), STATUS_SUCCESS);
    IO_STATUS_BLOCK status{};
    ASSERT_EQ(Write(file, line, nullptr, &status), STATUS_SUCCESS);
    EXPECT_EQ(status.Information, line.size());
    // No offset is given, so the line ending lands directly after the text, where the previous
    // write left the position.
    ASSERT_EQ(Write(file, "\r\n"), STATUS_SUCCESS);
    ZwClose(file);
  }
  EXPECT_EQ(Content(), "first\r\nsecond\r\n");

  HANDLE file;
  ASSERT_EQ(OpenLog(&file), STATUS_SUCCESS);
  FILE_STANDARD_INFORMATION info{};
  IO_STATUS_BLOCK status{};
  ASSERT_EQ(ZwQueryInformationFile(file, &status, &info, sizeof info, FileStandardInformation),
            STATUS_SUCCESS);
  EXPECT_EQ(status.Information, sizeof info);
  // 5 + 2 bytes for "first" and its ending, plus 6 + 2 for "second".
  EXPECT_EQ(info.EndOfFile.QuadPart, 15);
  EXPECT_GE(info.AllocationSize.QuadPart, info.EndOfFile.QuadPart);
  EXPECT_EQ(info.NumberOfLinks, 1u);
  EXPECT_FALSE(info.Directory);
  ZwClose(file);
}

// The content evolves as hello, hEYlo, hEYLo, hEYL!, hEYL!?. A write at an explicit offset also
// moves the current position: "EY" at 1 leaves it at 3, which is where "L" goes.
TEST_F(FilesTest, WritesGoToTheOffsetOrTheCurrentPositionWhichAdvances) {
  HANDLE file;
  ASSERT_EQ(OpenLog(&file), STATUS_SUCCESS);
  ASSERT_EQ(Write(file, "hello"), STATUS_SUCCESS);
  LARGE_INTEGER offset;
  offset.QuadPart = 1;
  ASSERT_EQ(Write(file, "EY", &offset), STATUS_SUCCESS);
  ASSERT_EQ(Write(file, "L"), STATUS_SUCCESS);  // after the last write: at 3
  // High part -1 with this low part is a marker for "append", not a real offset, so it is accepted
  // although the 64-bit value is negative. The "!" write below does not pass it and still uses the
  // current position, 4.
  offset.u.HighPart = -1;
  offset.u.LowPart = FILE_WRITE_TO_END_OF_FILE;
  ASSERT_EQ(Write(file, "!"), STATUS_SUCCESS);
  ASSERT_EQ(Write(file, "?", &offset), STATUS_SUCCESS);
  EXPECT_EQ(Content(), "hEYL!?");
  FILE_POSITION_INFORMATION position{};
  IO_STATUS_BLOCK status{};
  ASSERT_EQ(ZwQueryInformationFile(file, &status, &position, sizeof position,
                                   FilePositionInformation),
            STATUS_SUCCESS);
  // The append put "?" at byte 5, and the position follows to 6.
  EXPECT_EQ(position.CurrentByteOffset.QuadPart, 6);
  ZwClose(file);
}

// The check works in both directions: the new open's access must be allowed by the share mode of
// earlier opens, and their access must be allowed by the new open's share mode. For example, a
// reader sharing only reads is refused after a writer, even though that writer shares both reads
// and writes.
TEST_F(FilesTest, ShareAccessIsCheckedAmongAllOpensOfTheFile) {
  struct Case {
    const char* what;
    ACCESS_MASK firstAccess;
    ULONG firstShare;
    ACCESS_MASK secondAccess;
    ULONG secondShare;
    NTSTATUS status;
  };
  const ULONG readWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
  // Neither right reads, writes or deletes data, so such an open takes no part in the share check
  // and can coexist with a writer that shares nothing. SYNCHRONIZE is there because Create asks
  // for synchronous I/O by default.
  const ACCESS_MASK attributesOnly = SYNCHRONIZE | FILE_READ_ATTRIBUTES;
  const Case cases[] = {
      {"two writers sharing nothing", GENERIC_WRITE, 0, GENERIC_WRITE, 0,
       STATUS_SHARING_VIOLATION},
      {"two readers sharing reads", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ,
       STATUS_SUCCESS},
      {"two writers sharing writes", GENERIC_WRITE, readWrite, GENERIC_WRITE, readWrite,
       STATUS_SUCCESS},
      {"writer after a reader that shares only reads", GENERIC_READ, FILE_SHARE_READ,
       GENERIC_WRITE, readWrite, STATUS_SHARING_VIOLATION},
      {"reader that does not share the writer's writes", GENERIC_WRITE, readWrite, GENERIC_READ,
       FILE_SHARE_READ, STATUS_SHARING_VIOLATION},
      {"deleter that the first does not allow", GENERIC_READ, FILE_SHARE_READ, DELETE | SYNCHRONIZE,
       readWrite | FILE_SHARE_DELETE, STATUS_SHARING_VIOLATION},
      {"attributes only, then a writer", attributesOnly, 0, GENERIC_WRITE, 0, STATUS_SUCCESS},
      {"writer, then attributes only", GENERIC_WRITE, 0, attributesOnly, 0, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE first;
    // Stays null when the second open is refused, which is how the code below knows whether there
    // is a handle to close.
    HANDLE second = nullptr;
    ASSERT_EQ(Create(kLog, c.firstAccess, c.firstShare, FILE_OPEN_IF, &first), STATUS_SUCCESS);
    // The same file under another spelling of its name.
    EXPECT_EQ(Create(u"\\DosDevices\\c:\\RVQ8PCSC_ROOT.LOG", c.secondAccess, c.secondShare,
                     FILE_OPEN, &second),
              c.status);
    if (second != nullptr) ZwClose(second);
    ZwClose(first);
    // Closing gives the share access back.
    ASSERT_EQ(Create(kLog, c.secondAccess, c.secondShare, FILE_OPEN, &second), STATUS_SUCCESS);
    ZwClose(second);
    // A count left above zero would mean that a refused or closed open still holds share access.
    EXPECT_EQ(machine().files().SharedOpens(), 0u);
  }
}

// FILE_OVERWRITE_IF empties an existing file, so the share check has to come before the
// truncation. The second open is generous in what it shares; it is refused because the first
// shares nothing.
TEST_F(FilesTest, AnOpenRefusedForSharingLeavesTheFileAsItWas) {
  HANDLE writer;
  HANDLE other;
  ASSERT_EQ(OpenLog(&writer), STATUS_SUCCESS);
  ASSERT_EQ(Write(writer, "keep"), STATUS_SUCCESS);
  EXPECT_EQ(Create(kLog, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OVERWRITE_IF,
                   &other),
            STATUS_SHARING_VIOLATION);
  EXPECT_EQ(Content(), "keep");
  ZwClose(writer);
}

// The paths try to reach a probe file next to the drive directory by dot components, doubled or
// forward slashes, symbolic links and other prefixes. OpenLog creates missing files, so a path
// that got through would leave the probe behind.
TEST_F(FilesTest, PathsMustStayInsideTheDrive) {
  // The drive directory's own name is part of the probe's name, which ties it to this machine's
  // directory.
  const auto outside = machine().driveC().parent_path() /
                       ("probe-" + machine().driveC().filename().string());
  std::filesystem::create_directory(machine().driveC() / "sub");
  std::filesystem::create_directory_symlink(machine().driveC().parent_path(),
                                            machine().driveC() / "up");
  // The link's target does not exist. An open that followed the link would create it.
  std::filesystem::create_symlink(outside, machine().driveC() / "link.log");
  const std::u16string probe(outside.filename().u16string());

  struct Case {
    std::u16string path;
    NTSTATUS status;
  };
  // The s suffix on the name with an embedded null keeps the characters after it; a plain literal
  // would be cut to the valid name "x". The name of 256 characters is one longer than the usual
  // limit of 255. The last entry shows that the case of the prefix and drive letter does not
  // matter.
  const Case cases[] = {
      {u"\\??\\C:\\..\\" + probe, STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\C:\\sub\\..\\..\\" + probe, STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\C:\\.\\" + probe, STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\C:\\sub\\\\" + probe, STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\C:\\sub\\", STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\C:\\", STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\C:" + probe, STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\C:\\sub/../../" + probe, STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\C:\\x:stream", STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\C:\\x\0y"s, STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\C:\\up\\" + probe, STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\C:\\link.log", STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\C:\\" + std::u16string(256, u'n'), STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\D:\\" + probe, STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\Device\\HarddiskVolume1\\" + probe, STATUS_OBJECT_PATH_NOT_FOUND},
      {u"C:\\" + probe, STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\??\\C:\\missing\\" + probe, STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\??\\C:\\sub", STATUS_FILE_IS_A_DIRECTORY},
      {u"\\??\\C:\\sub\\inside.log", STATUS_SUCCESS},
      {u"\\DOSDEVICES\\c:\\Inside.log", STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(platform::Utf16ToUtf8(c.path)));
    HANDLE file = nullptr;
    EXPECT_EQ(OpenLog(&file, c.path), c.status);
    if (file != nullptr) ZwClose(file);
  }
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::exists(machine().driveC() / "sub" / "inside.log"));
}

TEST_F(FilesTest, NewFilesAreForTheOwnerOnly) {
  // Clears the process's file mode mask, which could otherwise strip group and other bits and hide
  // a mode that is too wide. It is restored before the first ASSERT, since a failed ASSERT leaves
  // the function at once.
  const mode_t previous = ::umask(0);
  HANDLE file;
  NTSTATUS status = OpenLog(&file);
  ::umask(previous);
  ASSERT_EQ(status, STATUS_SUCCESS);
  ZwClose(file);
  struct stat st;
  ASSERT_EQ(::stat((machine().driveC() / "rvq8pcsc_root.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Sets up three handles that differ in one respect each: a normal writer, one without write
// access, and one without synchronous I/O. The calls then run against them in table order.
TEST_F(FilesTest, BadArgumentsAreRefused) {
  HANDLE file;
  ASSERT_EQ(OpenLog(&file), STATUS_SUCCESS);
  HANDLE reader;
  ASSERT_EQ(Create(u"\\??\\C:\\other.log", GENERIC_READ, 0, FILE_OPEN_IF, &reader),
            STATUS_SUCCESS);
  HANDLE asynchronous;
  // Options 0 makes the handle asynchronous, so it has no current position and SYNCHRONIZE is not
  // needed.
  ASSERT_EQ(Create(u"\\??\\C:\\async.log", FILE_WRITE_DATA, 0, FILE_OPEN_IF, &asynchronous,
                   nullptr, 0),
            STATUS_SUCCESS);
  FILE_STANDARD_INFORMATION standard;
  FILE_POSITION_INFORMATION position;
  // Also used by the short-length case, which expects a length mismatch, so the length has to be
  // checked before the value.
  position.CurrentByteOffset.QuadPart = -1;
  IO_STATUS_BLOCK status{};
  HANDLE unused;
  LARGE_INTEGER negative;
  // Not -1 or -2, which as write offsets mean end of file and current position.
  negative.QuadPart = -5;
  const std::pair<const char*, std::function<NTSTATUS()>> cases[] = {
      {"short standard information",
       [&] {
         return ZwQueryInformationFile(file, &status, &standard, sizeof standard - 1,
                                       FileStandardInformation);
       },
      },
      {"short position",
       [&] {
         return ZwSetInformationFile(file, &status, &position, sizeof position - 1,
                                     FilePositionInformation);
       }},
      {"negative position",
       [&] {
         return ZwSetInformationFile(file, &status, &position, sizeof position,
                                     FilePositionInformation);
       }},
      {"negative offset", [&] { return Write(file, "x", &negative); }},
      {"write without write access", [&] { return Write(reader, "x"); }},
      {"asynchronous write without an offset", [&] { return Write(asynchronous, "x"); }},
      {"synchronous without SYNCHRONIZE",
       [&] {
         return Create(u"\\??\\C:\\x.log", FILE_WRITE_DATA, 0, FILE_OPEN_IF, &unused);
       }},
      {"unknown share bit",
       [&] { return Create(u"\\??\\C:\\x.log", GENERIC_WRITE, 8, FILE_OPEN_IF, &unused); }},
      {"unknown disposition", [&] { return Create(u"\\??\\C:\\x.log", GENERIC_WRITE, 0, 6, &unused); }},
  };
  // Matched to the cases by index, so a case that is added or moved needs the same change here.
  // The static_assert catches only a difference in count.
  const NTSTATUS expected[] = {STATUS_INFO_LENGTH_MISMATCH, STATUS_INFO_LENGTH_MISMATCH,
                               STATUS_INVALID_PARAMETER,    STATUS_INVALID_PARAMETER,
                               STATUS_ACCESS_DENIED,        STATUS_INVALID_PARAMETER,
                               STATUS_INVALID_PARAMETER,    STATUS_INVALID_PARAMETER,
                               STATUS_INVALID_PARAMETER};
  static_assert(std::size(cases) == std::size(expected));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].second(), expected[i]) << cases[i].first;
  }
  // Three of the refused calls name x.log with FILE_OPEN_IF or an unknown disposition; the
  // arguments must be rejected before a file is created.
  EXPECT_FALSE(std::filesystem::exists(machine().driveC() / "x.log"));
  LARGE_INTEGER zero{};
  // The same handle that was refused above works once an explicit offset is given.
  EXPECT_EQ(Write(asynchronous, "ok", &zero), STATUS_SUCCESS);
  for (HANDLE h : {file, reader, asynchronous}) ZwClose(h);
}

// A closed handle and a made-up value are invalid, while a registry key is a live handle of
// another type and gets its own status. The key is opened after the file is closed, so the table
// counts on the key not receiving the old handle's value.
TEST_F(FilesTest, HandlesThatAreNotOpenFilesAreRefused) {
  HANDLE file;
  ASSERT_EQ(OpenLog(&file), STATUS_SUCCESS);
  ZwClose(file);
  NtName keyName(u"\\REGISTRY\\MACHINE\\SYSTEM");
  HANDLE key;
  ASSERT_EQ(ZwOpenKey(&key, KEY_READ, keyName.attributes()), STATUS_SUCCESS);
  const std::pair<HANDLE, NTSTATUS> handles[] = {{file, STATUS_INVALID_HANDLE},
                                                 {reinterpret_cast<HANDLE>(0x1234), STATUS_INVALID_HANDLE},
                                                 {key, STATUS_OBJECT_TYPE_MISMATCH}};
  for (const auto& [handle, expected] : handles) {
    FILE_STANDARD_INFORMATION info;
    FILE_POSITION_INFORMATION position{};
    IO_STATUS_BLOCK status{};
    EXPECT_EQ(ZwQueryInformationFile(handle, &status, &info, sizeof info, FileStandardInformation),
              expected);
    EXPECT_EQ(ZwSetInformationFile(handle, &status, &position, sizeof position,
                                   FilePositionInformation),
              expected);
    EXPECT_EQ(Write(handle, "x"), expected);
  }
  ZwClose(key);
}

// Each armed fault hits the next file operation and is then spent, so the calls that follow it
// succeed.
TEST_F(FilesTest, FaultSiteFailsACreateAndAWrite) {
  HANDLE file;
  machine().faults().FailNth(platform::FaultSite::File, 1);
  IO_STATUS_BLOCK status{};
  EXPECT_EQ(Create(kLog, GENERIC_WRITE, 0, FILE_OPEN_IF, &file, &status),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(status.Status, STATUS_INSUFFICIENT_RESOURCES);
  // The failed create must not leave an empty file behind.
  EXPECT_FALSE(Content().has_value());

  ASSERT_EQ(OpenLog(&file), STATUS_SUCCESS);
  machine().faults().FailNth(platform::FaultSite::File, 1);
  EXPECT_EQ(Write(file, "lost", nullptr, &status), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(status.Information, 0u);
  // Finding "kept" alone at the start shows that the failed write neither stored bytes nor
  // advanced the position.
  ASSERT_EQ(Write(file, "kept"), STATUS_SUCCESS);
  EXPECT_EQ(Content(), "kept");
  ZwClose(file);
}

using FileCall = std::function<void(HANDLE file)>;

// The parameter is a routine's name and a call to it; the name labels the test and the call
// receives an open log handle.
class FilesAboveIrql : public FilesTest,
                       public testing::WithParamInterface<std::pair<const char*, FileCall>> {};

// The log is opened before the IRQL is raised, because opening it at DISPATCH_LEVEL would itself
// be a bug check.
TEST_P(FilesAboveIrql, IsABugCheck) {
  HANDLE file;
  ASSERT_EQ(OpenLog(&file), STATUS_SUCCESS);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(rvq8test::BugCheckCodeOf([&] { GetParam().second(file); }), "IRQL_NOT_LESS_OR_EQUAL");
}

INSTANTIATE_TEST_SUITE_P(
    EachRoutine, FilesAboveIrql,
    testing::Values(
        std::pair<const char*, FileCall>{"ZwCreateFile",
                                         [](HANDLE) {
                                           // Ignores the handle it is given. The log is already
                                           // open without sharing, so this call would return a
                                           // sharing violation if the IRQL were not checked first.
                                           NtName n(kLog);
                                           HANDLE h;
                                           IO_STATUS_BLOCK s;
                                           ZwCreateFile(&h, GENERIC_WRITE, n.attributes(), &s,
                                                        nullptr, 0, 0, FILE_OPEN_IF,
                                                        FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
                                         }},
        std::pair<const char*, FileCall>{"ZwQueryInformationFile",
                                         [](HANDLE file) {
                                           FILE_STANDARD_INFORMATION info;
                                           IO_STATUS_BLOCK s;
                                           ZwQueryInformationFile(file, &s, &info, sizeof info,
                                                                  FileStandardInformation);
                                         }},
        std::pair<const char*, FileCall>{"ZwSetInformationFile",
                                         [](HANDLE file) {
                                           FILE_POSITION_INFORMATION info{};
                                           IO_STATUS_BLOCK s;
                                           ZwSetInformationFile(file, &s, &info, sizeof info,
                                                                FilePositionInformation);
                                         }},
        std::pair<const char*, FileCall>{"ZwWriteFile",
                                         [](HANDLE file) {
                                           char byte = 'x';
                                           IO_STATUS_BLOCK s;
                                           ZwWriteFile(file, nullptr, nullptr, nullptr, &s, &byte,
                                                       1, nullptr, nullptr);
                                         }}),
    [](const testing::TestParamInfo<std::pair<const char*, FileCall>>& info) {
      // gtest allows only letters, digits and underscores in these names, which the routine names
      // satisfy.
      return std::string(info.param.first);
    });

}  // namespace
