/*
 * Feeds registry file text to the importer as raw bytes and checks both the result it returns and
 * what ends up in the registry. Well-formed input is tried in several encodings and value forms,
 * then malformed lines, file-level faults, deletions and randomly damaged bytes. The tests read
 * values back through the registry's own path-based calls, so the importer is not judged by its
 * counters alone. Tests that loop over cases share one machine, so they delete or overwrite the
 * keys involved where a leftover value could hide a failure.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/kernel/reg_import.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/zw.h"
#include "tests/support/machine_fixture.h"

namespace {

// The importer maps HKEY_LOCAL_MACHINE in a file to \REGISTRY\MACHINE, so this path and kNames
// name the same keys as the two sections of kSettings.
const std::string kRoot = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_root";
const std::string kNames =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_slot\\Names";

// What an administrator writes: the trace mask of the root driver and reader names.
const std::string kSettings =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; RVQ8 settings\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_root]\r\n"
    "\"Verbose\"=dword:0001ffff\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_slot\\Names]\r\n"
    "\"Base\"=\"Brindlemax\"\r\n"
    "\"1234\"=\"Desk\"\r\n"
    "\"1234.0\"=\"Left \\\"A\\\" C:\\\\x\"\r\n"
    "@=\"caf\xC3\xA9\"\r\n";

std::string Repeat(const std::string& part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

// Writes each UTF-16 unit low byte first, after the FF FE mark: 'R' (0x0052) becomes 52 00. A
// character outside the basic plane is already two units in the string and needs no special
// handling.
std::string Utf16LeWithBom(const std::string& utf8) {
  std::u16string wide;
  EXPECT_TRUE(platform::Utf8ToUtf16(utf8, &wide));
  std::string bytes = "\xFF\xFE";
  for (char16_t c : wide) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

class RegImportTest : public rvq8test::MachineTest {
 protected:
  platform::Registry& registry() { return machine().registry(); }
  platform::RegImportResult Import(const std::string& bytes) {
    return platform::ImportRegText(registry(), bytes);
  }
};

TEST_F(RegImportTest, VerboseAndNamesArriveInEveryAcceptedEncoding) {
  struct Case {
    const char* encoding;
    std::string bytes;
  };
  std::string lf = kSettings;
  // Erases one carriage return per pass until none is left, which gives the same text with bare
  // line feeds.
  for (std::size_t at; (at = lf.find('\r')) != std::string::npos;) lf.erase(at, 1);
  const Case cases[] = {
      {"UTF-8, CR LF", kSettings},
      {"UTF-8, LF", lf},
      {"UTF-8 with BOM", "\xEF\xBB\xBF" + kSettings},
      {"UTF-16LE with BOM", Utf16LeWithBom(kSettings)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    // Without these deletions the values from the previous encoding would still be there and could
    // satisfy the checks below. The status is ignored because the keys need not exist on the first
    // pass.
    registry().DeleteKeyTree(kRoot);
    registry().DeleteKeyTree(kNames);
    platform::RegImportResult result = Import(c.bytes);
    // The streamed text is evaluated only when the check fails, so errors.front() is not reached
    // for a successful result.
    EXPECT_TRUE(result.ok()) << result.errors.front();
    // One key for each of the two sections, and five values: Verbose, Base, 1234, 1234.0 and the @
    // line.
    EXPECT_EQ(result.keysWritten, 2u);
    EXPECT_EQ(result.valuesWritten, 5u);
    EXPECT_EQ(registry().GetDword(kRoot, "Verbose"), 0x1FFFFu);
    EXPECT_EQ(registry().GetString(kNames, "Base"), "Brindlemax");
    EXPECT_EQ(registry().GetString(kNames, "1234"), "Desk");
    EXPECT_EQ(registry().GetString(kNames, "1234.0"), "Left \"A\" C:\\x");
    EXPECT_EQ(registry().GetString(kNames, ""), "caf\xC3\xA9");
  }
}

TEST_F(RegImportTest, EachValueFormGivesItsTypeAndBytes) {
  struct Case {
    std::string line;
    ULONG type;
    std::vector<UCHAR> data;
  };
  // The expected bytes are those stored in the registry. A dword is padded on the left and kept
  // low byte first, so ABCD becomes CD AB 00 00. Quoted text becomes UTF-16 with a terminator, so
  // "A" takes four bytes. Hex data is stored as given, with no terminator added, and a backslash
  // at the end of a line joins the next one whether lines end in CR LF or LF.
  const Case cases[] = {
      {"\"v\"=dword:0", REG_DWORD, {0, 0, 0, 0}},
      {"\"v\"=DWORD:ABCD", REG_DWORD, {0xCD, 0xAB, 0, 0}},
      {"\"v\" = dword:ffffffff", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"\"v\"=\"\"", REG_SZ, {0, 0}},
      {"\"v\"=\"A\" ; trailing comment", REG_SZ, {'A', 0, 0, 0}},
      {"\"v\"=hex:01,ff", REG_BINARY, {0x01, 0xFF}},
      {"\"v\"=hex:", REG_BINARY, {}},
      {"\"v\"=hex(7):41,00,00,00,00,00", REG_MULTI_SZ, {0x41, 0, 0, 0, 0, 0}},
      {"\"v\"=hex:01,02,\\\r\n  03,\\\n  04", REG_BINARY, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The key is not deleted between cases: each import replaces the type and data of the same
    // value "v".
    platform::RegImportResult result = Import(
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\x]\n" + c.line + "\n");
    ASSERT_TRUE(result.ok()) << result.errors.front();
    auto value = registry().GetValue(
        "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\x", "v");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, c.type);
    EXPECT_EQ(value->data, c.data);
  }
}

TEST_F(RegImportTest, MalformedLinesAreReportedByNumberAndTheRestIsStillImported) {
  struct Case {
    std::string line;
    std::string error;
  };
  // Several cases sit just past a limit: nine digits for a dword, a key name of 256 characters,
  // and a value name one character too long. The second field is only a part of the expected
  // message.
  const Case cases[] = {
      {"\"Verbose\"=dword:xyz", "dword: wants 1 to 8 hexadecimal digits"},
      {"\"Verbose\"=dword:123456789", "dword: wants 1 to 8 hexadecimal digits"},
      {"\"Verbose\"=dword:", "dword: wants 1 to 8 hexadecimal digits"},
      {"\"Name\"=\"unterminated", "without its closing"},
      {"\"Name", "without its closing"},
      {"\"Na\\qme\"=\"x\"", "unknown escape '\\q'"},
      {"\"Name\"=hex:1g", "hex data wants bytes"},
      {"\"Name\"=hex:0102", "hex data wants bytes"},
      {"\"Name\"=hex(zz):01", "hex(type)"},
      {"\"Name\"", "expected '=' after the value name"},
      {"\"Name\"=qword:1", "unsupported value data 'qword:1'"},
      {"\"Name\"=\"x\" y", "unexpected text after the value"},
      {"Verbose=dword:1", "expected a [key] section or a \"name\"=value line"},
      {"[HKEY_CURRENT_USER\\Software\\Brindlemax]", "HKEY_CURRENT_USER is not supported"},
      {"[Elsewhere\\x]", "unknown root key 'Elsewhere'"},
      {"[HKEY_LOCAL_MACHINE\\SYSTEM\\x", "section header without ']'"},
      {"[HKEY_LOCAL_MACHINE\\SYSTEM\\" + std::string(256, 'k') + "]", "invalid key name"},
      {"[HKEY_LOCAL_MACHINE\\SYSTEM\\\\x]", "invalid key name"},
      {"[HKEY_LOCAL_MACHINE" + Repeat("\\k", platform::kMaxKeyDepth) + "]", "invalid key name"},
      {"\"" + std::string(platform::kMaxValueNameChars + 1, 'n') + "\"=dword:1",
       "value name longer than 16383 characters"},
      {"\"Name\"=\"" + std::string(platform::kMaxRegLineChars, 'a') + "\"", "line longer than"},
      {"\"Name\"=\"\xC3\x28\"", "not valid UTF-8"},
  };
  for (const Case& c : cases) {
    // Some lines are thousands of characters long, so the trace shows just their start.
    SCOPED_TRACE(c.line.substr(0, 60));
    registry().DeleteKeyTree(kRoot);
    platform::RegImportResult result =
        Import("Windows Registry Editor Version 5.00\n"
               "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_root]\n" +
               c.line +
               "\n"
               "\"After\"=dword:1\n");
    // Exactly one error, even when the section header is refused: the "After" line that follows
    // such a header is dropped without a report of its own.
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].rfind("line 3: ", 0), 0u) << result.errors[0];
    EXPECT_NE(result.errors[0].find(c.error), std::string::npos) << result.errors[0];
    // A refused section takes its values with it; otherwise the next line stands.
    bool sectionRefused = c.line[0] == '[';
    EXPECT_EQ(registry().GetDword(kRoot, "After").has_value(), !sectionRefused);
  }
}

TEST_F(RegImportTest, FileLevelProblemsAreReported) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"no header", "[HKEY_LOCAL_MACHINE\\SYSTEM\\x]\n\"v\"=dword:1\n",
       "line 1: not a registry file"},
      {"header after a comment", "; note\n\nREGEDIT5\n", "line 3: not a registry file"},
      {"empty file", "", "line 1: empty file"},
      {"value before any section", "REGEDIT4\n\"v\"=dword:1\n", "line 2: value outside any [key]"},
      {"UTF-16 big-endian", "\xFE\xFF\0R", "line 1: UTF-16 big-endian files are not supported"},
      {"half a UTF-16 character", Utf16LeWithBom("REGEDIT4\n") + "x",
       "line 2: the file ends in the middle of a UTF-16 character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::RegImportResult result = Import(c.bytes);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].rfind(c.error, 0), 0u) << result.errors[0];
    EXPECT_EQ(result.valuesWritten, 0u);
  }
  // The first case names this key below a missing file header; nothing of it may have been
  // created.
  EXPECT_FALSE(registry().Inspect("\\REGISTRY\\MACHINE\\SYSTEM\\x").has_value());
}

TEST_F(RegImportTest, ManyBadLinesStopTheImportAtTheErrorLimit) {
  std::string text = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SYSTEM\\x]\n";
  for (int i = 0; i < 500; ++i) text += "junk\n";
  platform::RegImportResult result = Import(text);
  // The limit includes the closing "too many errors" entry, so the list holds exactly
  // kMaxRegErrors entries and not one more.
  ASSERT_EQ(result.errors.size(), platform::kMaxRegErrors);
  EXPECT_NE(result.errors.back().find("too many errors"), std::string::npos);
}

TEST_F(RegImportTest, MinusDeletesKeysWithTheirSubkeysAndValues) {
  // Writing the value also creates the missing keys on its path, which gives Devices a subkey to
  // be deleted with it.
  registry().SetDword(kRoot + "\\Devices\\Device000", "SlotIndex", 0);
  registry().SetDword(kRoot, "Verbose", 1);
  registry().SetDword(kRoot, "Keep", 1);
  platform::RegImportResult result =
      Import("Windows Registry Editor Version 5.00\n"
             "[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_root\\Devices]\n"
             "[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_root\\Never]\n"
             "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_root]\n"
             "\"Verbose\"=-\n"
             "\"Absent\"=-\n");
  EXPECT_TRUE(result.ok()) << result.errors.front();
  // Devices counts once although Device000 goes with it. Deleting the absent key Never, or the
  // value Absent below, is neither an error nor counted.
  EXPECT_EQ(result.keysDeleted, 1u);
  EXPECT_EQ(result.valuesDeleted, 1u);
  EXPECT_FALSE(registry().Inspect(kRoot + "\\Devices").has_value());
  EXPECT_FALSE(registry().GetDword(kRoot, "Verbose").has_value());
  EXPECT_EQ(registry().GetDword(kRoot, "Keep"), 1u);
}

TEST_F(RegImportTest, ImportIntoAVolatileKeyIsRefused) {
  // Keys made by an import are persistent, and a persistent key cannot be created below a volatile
  // one.
  registry().CreateKey(kRoot + "\\Devices", true);
  platform::RegImportResult result =
      Import("REGEDIT4\n"
             "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_root\\Devices\\x]\n");
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_NE(result.errors[0].find("line 2: cannot create key"), std::string::npos);
  EXPECT_NE(result.errors[0].find("volatile"), std::string::npos);
}

// Damaged files must be refused line by line, never crash or run past a buffer.
TEST_F(RegImportTest, DamagedFilesNeverCrash) {
  // The starting text holds most of the syntax the importer knows, including a continued hex line
  // and both kinds of deletion, so small edits can reach many parsing paths.
  const std::string valid = kSettings + "\"Blob\"=hex(7):41,00,\\\n  00,00\n" +
                            "[-HKEY_LOCAL_MACHINE\\SYSTEM\\x]\n\"v\"=-\n";
  const std::string utf16 = Utf16LeWithBom(valid);
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    // The generator's sequence for a seed is fixed by the C++ standard, and plain modulo is used
    // in place of a distribution, whose results may differ between libraries. The seed in the
    // trace is thus enough to repeat a failing input.
    std::mt19937_64 random(seed);
    std::string bytes = seed % 3 == 0 ? utf16 : valid;
    const int edits = 1 + static_cast<int>(random() % 8);
    // The test for empty input guards the modulo by bytes.size() against a division by zero.
    for (int i = 0; i < edits && !bytes.empty(); ++i) {
      std::size_t at = random() % bytes.size();
      switch (random() % 3) {
        case 0: bytes[at] = static_cast<char>(random()); break;
        // Removes 1 to 16 bytes; erase stops at the end of the string when fewer remain.
        case 1: bytes.erase(at, 1 + random() % 16); break;
        // Inserts a character that has a meaning in the syntax. The literal has 13 characters, and
        // index 13 picks its terminating NUL, so the index stays inside the array.
        default: bytes.insert(at, 1, "\\\"[]=@;:-\r\n\0\xFF"[random() % 14]); break;
      }
    }
    platform::RegImportResult result = Import(bytes);
    EXPECT_LE(result.errors.size(), platform::kMaxRegErrors);
  }
}

}  // namespace
