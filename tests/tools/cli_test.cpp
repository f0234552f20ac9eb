// The command line in-process: options, files and scenarios that are bad give a readable
// error and a non-zero exit; the demo, run and shell subcommands do what they say.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tools/rvq8sim/cli.h"
#include "tools/rvq8sim/session.h"

namespace {

using namespace rvq8sim;
using nlohmann::json;

// Drives the simulator's command line inside the test process and judges a run by its exit code,
// its two output streams and the driver logs it leaves. A test writes its scenario or registry
// file into a directory of its own, passes the arguments to Cli, then reads out_ and err_. Cli
// empties both streams before it runs, so what a test needs from one run must be read before the
// next. CheckLayout takes a trace log apart through CrlfLines and hands back its lines with the
// tag in force. The Replay fixture builds on the same base: it runs a scenario twice with one seed
// and strategy and compares the results byte for byte.
class CliTest : public ::testing::Test {
 protected:
  CliTest() {
    // Test information exists while a test is running, which includes the construction of its
    // fixture, so the pointer can be used here.
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps copies of this binary run side by side (repeated runs under load)
    // out of each other's files.
    std::string name = "rvq8sim-cli-" + std::to_string(getpid()) + "-" +
                       info->test_suite_name() + "-" + info->name();
    // Parameterised tests have slashes in their names, such as "Table/CliBadOptions" or
    // "GiveAReadableErrorAndExitTwo/0". Left in, they would act as path separators and nest the
    // directories.
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = std::filesystem::temp_directory_path() / name;
    // Process ids come round again, so a killed run may have left a directory of this name. It
    // goes first because some tests rely on an empty start, such as the one that checks that no
    // log was written.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // This also runs after a failed ASSERT, so the files of a failing test are gone afterwards; the
  // failure messages have to carry what is needed to understand it.
  ~CliTest() override { std::filesystem::remove_all(dir_); }

  // Binary mode lets line ends and odd bytes such as \xE9 reach the parser exactly as the test
  // spells them. The stream is a temporary that closes at the end of its statement, so the file is
  // complete when the path is returned. A second call with the same name replaces the content.
  std::filesystem::path Write(const std::string& name, const std::string& text) {
    std::filesystem::path file = dir_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

  // `input` plays the part of standard input, which the shell tests use to feed their lines. The
  // return value is the exit code that RunCli gives.
  int Cli(std::vector<std::string> args, const std::string& input = "") {
    out_.str("");
    err_.str("");
    // The array holds pointers into the strings of `args`. That parameter is a copy owned by this
    // call, so the pointers stay valid until RunCli has returned. The count includes the program
    // name at index 0: {"run", "x.scn"} gives 3.
    std::vector<const char*> argv = {"rvq8sim"};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    std::istringstream in(input);
    return RunCli(static_cast<int>(argv.size()), argv.data(), in, out_, err_);
  }

  std::filesystem::path dir_;
  std::ostringstream out_;
  std::ostringstream err_;
};

// A bad command line and a part of what the error says.
struct BadOptions {
  // The arguments without the program name, which Cli puts in front.
  std::vector<std::string> args;
  const char* message;
};

// CliTest already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in that base a second time.
class CliBadOptions : public CliTest, public ::testing::WithParamInterface<BadOptions> {};

TEST_P(CliBadOptions, GiveAReadableErrorAndExitTwo) {
  EXPECT_EQ(Cli(GetParam().args), kExitBadInput);
  // The two streams are joined because the table does not say which of them carries the message.
  std::string all = out_.str() + err_.str();
  EXPECT_NE(all.find(GetParam().message), std::string::npos) << all;
}

// GoogleTest finds this by argument-dependent lookup and shows the command line of a failed case
// instead of the raw bytes of the struct. It must stay in the namespace of BadOptions to be found.
void PrintTo(const BadOptions& bad, std::ostream* out) {
  for (const std::string& arg : bad.args) *out << arg << " ";
}

// Several rows sit just outside a limit. 18446744073709551616 is 2^64, one more than 64 unsigned
// bits can hold, and "-1" must be refused rather than wrap round to a huge seed. Slot counts 0 and
// 13 are refused on either side of the valid ones. /proc/version is a plain file on Linux, so it
// cannot serve as a log directory.
INSTANTIATE_TEST_SUITE_P(
    Table, CliBadOptions,
    ::testing::Values(BadOptions{{"--clock", "fast", "demo"}, "--clock"},
                      BadOptions{{"--coupler", "13", "info"}, "--coupler"},
                      BadOptions{{"--coupler", "0", "info"}, "--coupler"},
                      BadOptions{{"--seed", "seven", "demo"}, "--seed"},
                      BadOptions{{"--seed", "-1", "demo"}, "--seed"},
                      BadOptions{{"--seed", "18446744073709551616", "demo"}, "--seed"},
                      BadOptions{{"--reg", "/nonexistent/x.reg", "demo"}, "/nonexistent/x.reg"},
                      BadOptions{{"--frobnicate", "demo"}, "--frobnicate"},
                      BadOptions{{"dance"}, "dance"},
                      BadOptions{{"run"}, "FILE"},
                      BadOptions{{"run", "/nonexistent/scenario.scn"}, "cannot read /nonexistent/scenario.scn"},
                      BadOptions{{"demo", "shell"}, "shell"},
                      BadOptions{{"--log-dir", "/proc/version", "demo"}, "--log-dir /proc/version"}));

TEST_F(CliTest, HelpExitsZero) {
  EXPECT_EQ(Cli({"--help"}), kExitOk);
  EXPECT_NE(out_.str().find("demo"), std::string::npos);
  EXPECT_NE(out_.str().find("--seed"), std::string::npos);
}

TEST_F(CliTest, TheDemoEndsOnItsOwnWithEveryExpectationHeld) {
  EXPECT_EQ(Cli({"demo"}), kExitOk) << out_.str() << err_.str();
  EXPECT_NE(out_.str().find("done:"), std::string::npos) << out_.str();
  // A successful demo must leave standard error empty, so even a harmless notice written there
  // fails this test.
  EXPECT_EQ(err_.str(), "");
}

TEST_F(CliTest, WithoutASubcommandTheDemoRuns) {
  EXPECT_EQ(Cli({"--json"}), kExitOk);
  std::istringstream lines(out_.str());
  std::string line;
  int events = 0;
  bool ended = false;
  while (std::getline(lines, line)) {
    // With these arguments a bad line gives a discarded value instead of an exception, so the
    // check below can show the line in its message.
    json event = json::parse(line, nullptr, false);
    // This has to be an ASSERT: indexing a discarded value by key, as done further down, would
    // throw.
    ASSERT_FALSE(event.is_discarded()) << "not one JSON object per line: " << line;
    ASSERT_TRUE(event.contains("event")) << line;
    EXPECT_TRUE(event.contains("time_ms")) << line;
    ++events;
    // The flag starts false, so a run that never writes an "end" event fails just as one that ends
    // with ok false.
    if (event["event"] == "end") ended = event["ok"].get<bool>();
  }
  EXPECT_GT(events, 10);
  EXPECT_TRUE(ended);
}

TEST_F(CliTest, TheDemoSleepsAndWakesWithATransmitHeldMeanwhile) {
  ASSERT_EQ(Cli({"--json", "demo"}), kExitOk) << err_.str();
  std::istringstream lines(out_.str());
  std::string line;
  std::vector<std::string> system;
  int held = 0, answeredAfterTheHold = 0;
  while (std::getline(lines, line)) {
    json event = json::parse(line);
    // Power events without a "system" member are passed over. The vector keeps the order of the
    // rest, so the comparison below also proves that sleep came before waking.
    if (event["event"] == "power" && event.contains("system")) system.push_back(event["system"]);
    // The default makes a result without a "held" member count as not held.
    if (event["event"] == "result" && event.value("held", false)) ++held;
    // Here the presence of the member counts, whatever its value. One held transmit and one late
    // answer are expected, so a transmit that was held but never answered would show up as 1
    // against 0.
    if (event["event"] == "result" && event.contains("held_ms")) ++answeredAfterTheHold;
  }
  EXPECT_EQ(system, (std::vector<std::string>{"s3", "working"}));
  EXPECT_EQ(held, 1);
  EXPECT_EQ(answeredAfterTheHold, 1);
}

TEST_F(CliTest, AScenarioFileWithBadLinesNamesEachAndRunsNothing) {
  std::filesystem::path file = Write("bad.scn", "plug A\ninsert A 0 t9\nwait 1\nfly\n");
  EXPECT_EQ(Cli({"--log-dir", (dir_ / "logs").string(), "run", file.string()}), kExitBadInput);
  EXPECT_NE(err_.str().find(file.string() + ":2:12: unknown card model 't9'"), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find(file.string() + ":4:1: unknown verb 'fly'"), std::string::npos) << err_.str();
  // Even the valid "plug A" ahead of the first error leaves no output, so the whole file is
  // checked before a command runs.
  EXPECT_EQ(out_.str(), "");
  // Nothing booted: the drivers wrote no log.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "logs" / "rvq8pcsc_root.log"));
}

TEST_F(CliTest, AFailedExpectationExitsOneAndNamesTheLine) {
  // The first expectation holds and the second does not, so the exit code and the line number 4
  // can come from the last line alone. Five children is a count the parser accepts, which makes
  // this a failure of the run and not a parse error.
  std::filesystem::path file = Write("fail.scn", "plug A slots=2\nwait 2100\nexpect children A 2\nexpect children A 5\n");
  EXPECT_EQ(Cli({"run", file.string()}), kExitFailed);
  EXPECT_NE(err_.str().find(file.string() + ":4: expectation failed: children A 5, got 2"), std::string::npos)
      << err_.str();
}

TEST_F(CliTest, ACommandThatCannotRunExitsTwoAndNamesLineAndColumn) {
  // Slot 7 is within what the language allows, so the parser lets it pass; it is wrong for a
  // coupler with two slots, which shows when the command is run. The two leading blanks count: "
  // insert A " is eleven characters, so the 7 stands at column 12.
  std::filesystem::path file = Write("err.scn", "plug A slots=2\n  insert A 7 t0\n");
  EXPECT_EQ(Cli({"run", file.string()}), kExitBadInput);
  EXPECT_NE(err_.str().find(file.string() + ":2:12: coupler 'A' has slots 0 to 1"), std::string::npos)
      << err_.str();
}

TEST_F(CliTest, ABadRegFileStopsBeforeTheScenario) {
  std::filesystem::path reg = Write("bad.reg", "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\X]\n\"a\"=dword:zz\n");
  std::filesystem::path file = Write("ok.scn", "plug A\n");
  EXPECT_EQ(Cli({"--reg", reg.string(), "run", file.string()}), kExitBadInput);
  EXPECT_NE(err_.str().find("bad.reg"), std::string::npos) << err_.str();
  // "> plug A" is how a command is echoed when it runs, so its absence shows that the scenario
  // never started.
  EXPECT_EQ(out_.str().find("> plug A"), std::string::npos) << out_.str();
}

TEST_F(CliTest, RegFileValuesAreThereBeforeTheDriversLoad) {
  std::filesystem::path reg = Write(
      "verbose.reg",
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_root]\n"
      "\"Verbose\"=dword:ffffffff\n");
  // The scenario itself looks for the trace line that reports the level. It can hold only if the
  // registry value was in place when the root driver read it.
  std::filesystem::path file = Write(
      "trace.scn", "plug A\nexpect trace root \"Verbose level = FFFFFFFF\"\n");
  std::filesystem::path logs = dir_ / "logs";
  EXPECT_EQ(Cli({"--reg", reg.string(), "--log-dir", logs.string(), "run", file.string()}), kExitOk)
      << out_.str() << err_.str();
  // The log stays in the directory given.
  std::ifstream log(logs / "rvq8pcsc_root.log");
  // The file is read after Cli has returned, so finding the unload line shows that the driver was
  // unloaded before the command line gave back control.
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("Unloading driver"), std::string::npos);
}

// The lines of a driver log as written: CRLF after each, none inside.
std::vector<std::string> CrlfLines(const std::filesystem::path& file) {
  // Binary mode keeps the CR bytes on platforms that would otherwise translate line ends; without
  // it the checks below could not see them.
  std::ifstream in(file, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> lines;
  // These are EXPECTs because the ASSERT macros return without a value and so cannot be used in a
  // function that returns one.
  EXPECT_FALSE(bytes.empty()) << file;
  EXPECT_TRUE(bytes.size() >= 2 && bytes.compare(bytes.size() - 2, 2, "\r\n") == 0)
      << file << ": the last line ends with CRLF";
  std::size_t start = 0;
  // `start` moves past each CRLF. For "ab\r\ncd\r\n", eight bytes long, the lines are "ab" and
  // "cd" and `start` goes 0, 4, 8. Ending at the size means that nothing follows the last CRLF.
  for (std::size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string line = bytes.substr(start, end - start);
    // The search splits at CRLF pairs, so a CR or LF still inside a line stood alone in the file.
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << file << ": " << line;
    lines.push_back(line);
  }
  EXPECT_EQ(start, bytes.size()) << file << ": bytes after the last CRLF";
  return lines;
}

// One line of a log with the tag in force on it (the tag column shows only changes).
struct TaggedLine {
  // Eight hexadecimal digits, or "--------" for a line that belongs to no device.
  std::string tag;
  std::string text;
  // std::find in the verbosity test relies on this: an expected line matches when both its tag and
  // its whole text are equal.
  bool operator==(const TaggedLine&) const = default;
};

// Checks each line's layout: a 12-character time column (ten decimal digits of milliseconds
// and two blanks, or blanks when the millisecond is the previous line's), a 9-character tag
// column (eight upper-case hexadecimal digits and a blank, " ---     " for no device, or
// blanks when the tag is the previous line's), then the text. A time shown is later than the
// last one shown, a tag shown differs from the one in force (both start at 0). *tagged gets
// the lines with their tags.
void CheckLayout(const std::filesystem::path& file, std::vector<TaggedLine>* tagged) {
  long long lastTime = 0;
  std::string tag = "00000000";
  for (const std::string& line : CrlfLines(file)) {
    SCOPED_TRACE(file.filename().string() + ": '" + line + "'");
    // The two columns take 12 + 9 = 21 characters, so a valid line has at least one character of
    // text. The substr and index calls below depend on this length. A failed ASSERT leaves this
    // function but not the caller, which then goes on with the lines collected so far.
    ASSERT_GT(line.size(), 21u);
    const std::string time = line.substr(0, 12);
    const std::string column = line.substr(12, 9);
    if (time != std::string(12, ' ')) {
      ASSERT_EQ(time.substr(10), "  ");
      // Position 10 as the first non-digit means that the ten characters before it are all digits,
      // so stoll cannot fail. Ten digits can exceed 32 bits, hence long long.
      ASSERT_EQ(time.find_first_not_of("0123456789"), 10u);
      long long ms = std::stoll(time.substr(0, 10));
      // Strictly greater, because a line of the same millisecond must show blanks instead of the
      // time.
      EXPECT_GT(ms, lastTime);
      lastTime = ms;
    }
    if (column != std::string(9, ' ')) {
      // The column " ---     " is stored as "--------", so both kinds of tag are eight characters
      // long and can be compared alike. "00010802 " becomes "00010802".
      std::string shown = column == " ---     " ? "--------" : column.substr(0, 8);
      if (column != " ---     ") {
        ASSERT_EQ(column[8], ' ');
        // The first character that is not an upper-case hexadecimal digit must be the blank at
        // index 8, so lower-case digits are refused too.
        ASSERT_EQ(column.find_first_not_of("0123456789ABCDEF"), 8u);
      }
      EXPECT_NE(shown, tag) << "a tag shown where it did not change";
      tag = shown;
    }
    // The tag in force is stored even when the column was blank, so callers can look for a line
    // without knowing what came before it.
    tagged->push_back({tag, line.substr(21)});
  }
}

// The demo with both drivers' "Verbose" at FFFFFFFF and the logs kept: both logs keep the trace
// layout on every line, each holds the lines that such a demo writes, and the PIN of the
// demo's VERIFY (1234, sent as 31 32 33 34) shows in neither log nor in the output.
TEST_F(CliTest, TheDemoAtFullVerbosityLeavesWellFormedLogsWithoutThePin) {
  // Each driver reads its own service key, so the value is given twice; the slot log's expected
  // lines need it as much as the root log's.
  std::filesystem::path reg = Write(
      "verbose.reg",
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_root]\n"
      "\"Verbose\"=dword:ffffffff\n\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_slot]\n"
      "\"Verbose\"=dword:ffffffff\n");
  std::filesystem::path logs = dir_ / "logs";
  ASSERT_EQ(Cli({"--reg", reg.string(), "--log-dir", logs.string(), "demo"}), kExitOk)
      << out_.str() << err_.str();
  // The demo sends its VERIFY, shown masked.
  EXPECT_NE(out_.str().find("> transmit A.0 00 20 00 01 04 ** ** ** **"), std::string::npos)
      << out_.str();

  // A dump writes a blank after every byte, the last one included. The trailing blanks here matter
  // because the expected lines are compared whole.
  const std::string atrT0 = "3B 16 96 52 56 51 38 54 30 ";
  const std::string atrT1 = "3B 86 81 31 20 45 52 56 51 38 54 31 5B ";
  struct Log {
    const char* file;
    const char* banner;
    // Lines that must be there, each with the tag in force on it.
    std::vector<TaggedLine> expected;
    // The start of the VERIFY's bulk-out dump, and the masked rest it must hold.
    const char* verifyDump;
  };
  // The order of the expected lines is not checked, only that each is present under its tag. The
  // byte after 6F or 80 matches the number of bytes after the ten-byte head: 09 before the nine
  // bytes of atrT0, 07 before "00 A4 00 0C 02 2F 00", and 09 for the VERIFY with its five header
  // bytes and four PIN bytes.
  const std::vector<Log> cases = {
      {"rvq8pcsc_root.log", "Loading Rvq8Root build WZE/090512-0938",
       {{"--------", "Verbose level = FFFFFFFF"},
        {"--------", "Adding new device"},
        // Bus device 0: slot 0's power-on and the T=0 card's answer.
        {"00000000", "Bulk <<     62 00 00 00 00 00 00 00 00 00 "},
        {"00000000", "Bulk >>     80 09 00 00 00 00 00 00 00 00 " + atrT0}},
       "Bulk <<     6F 09 "},
      {"rvq8pcsc_slot.log", "Loading Rvq8Slot build WZE/090515-0921",
       {{"--------", "Verbose level = FFFFFFFF"},
        {"--------", "Adding new device"},
        {"00010800", "Product = RVQ8 Family [0108.0]"},
        // Each reader's ATR dump under its own tag (product 0108, slot 0 and slot 2).
        {"00010800", "ATR =       " + atrT0},
        {"00010800", "Protocol T=0"},
        {"00010802", "ATR =       " + atrT1},
        {"00010802", "Protocol T=1"},
        {"00010800", "Bulk <<     6F 07 00 00 00 00 02 00 00 00 00 A4 00 0C 02 2F 00 "},
        {"00010800", "T=0 <<      00 20 00 01 04 ** ** ** ** "},
        {"--------", "SurpriseRemoval"},
        {"--------", "RemoveDevice"}},
       "Bulk <<     6F 09 "},
  };
  for (const Log& log : cases) {
    SCOPED_TRACE(log.file);
    std::vector<TaggedLine> lines;
    CheckLayout(logs / log.file, &lines);
    // front() and back() need at least one line, and a failed ASSERT inside CheckLayout does not
    // stop this test.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().text, log.banner);
    EXPECT_EQ(lines.back().text, "Unloading driver");
    for (const TaggedLine& line : log.expected) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
          << "[" << line.tag << "] " << line.text;
    }
    int verifies = 0;
    for (const TaggedLine& line : lines) {
      EXPECT_EQ(line.text.find("31 32 33 34"), std::string::npos) << "the PIN: " << line.text;
      // rfind with position 0 matches at the start of the text and nowhere else, so it works as a
      // prefix test.
      if (line.text.rfind(log.verifyDump, 0) == 0) {
        ++verifies;
        // The VERIFY is nine bytes long. In the bulk dump the first three are shown and the other
        // six masked, while the slot driver's "T=0 <<" line shows five and masks four.
        EXPECT_NE(line.text.find("00 20 00 ** ** ** ** ** ** "), std::string::npos) << line.text;
      }
    }
    EXPECT_EQ(verifies, 1) << "the VERIFY's bulk-out dump";
  }
  // The PIN is looked for as a spaced dump and as packed digits, since the outputs could spell
  // bytes either way.
  for (const char* pin : {"31 32 33 34", "31323334"}) {
    EXPECT_EQ(out_.str().find(pin), std::string::npos) << "the PIN in the output";
    EXPECT_EQ(err_.str().find(pin), std::string::npos) << "the PIN in the errors";
  }
}

TEST_F(CliTest, NamesFromARegFileRenameTheReaders) {
  std::filesystem::path reg = Write(
      "names.reg",
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_slot\\Names]\n"
      "\"Base\"=\"Acme\"\n"
      "\"0108.1\"=\"Left\"\n");
  // "Base" replaces the first word of both readers' names. "0108.1" names slot 1 of product 0108,
  // so that reader gets "Left" where slot 0 keeps its "[0108.0]".
  std::filesystem::path file = Write(
      "names.scn",
      "plug A slots=2\nwait 2100\n"
      "expect readers \"Acme RVQ8 Family [0108.0] 0\" \"Acme RVQ8 Family Left 0\"\n");
  EXPECT_EQ(Cli({"--reg", reg.string(), "run", file.string()}), kExitOk) << out_.str() << err_.str();
}

TEST_F(CliTest, OptionsMayFollowTheSubcommand) {
  std::filesystem::path file = Write("ok.scn", "plug A\n");
  EXPECT_EQ(Cli({"run", file.string(), "--json", "--clock", "virtual"}), kExitOk) << err_.str();
  // Output that begins with a brace shows that --json was taken as an option although it stands
  // after the scenario's file name.
  EXPECT_EQ(out_.str().rfind("{", 0), 0u) << out_.str();
}

TEST_F(CliTest, CouplerOptionPlugsNamedCouplersBeforeTheScenario) {
  // The file has no plug command. Its names follow the order of the options: the first --coupler
  // becomes C0 with three slots, the second C1 with one.
  std::filesystem::path file = Write("c.scn", "wait 2100\nexpect children C0 3\nexpect children C1 1\n");
  EXPECT_EQ(Cli({"--coupler", "3", "--coupler", "1", "run", file.string()}), kExitOk)
      << out_.str() << err_.str();
}

TEST_F(CliTest, TheShellGoesOnAfterErrorsAndReportsThemInItsExit) {
  EXPECT_EQ(Cli({"shell"}, "plug A slots=1\nplug\nhelp\nwait 2100\nexpect children A 1\nquit\nplug B\n"),
            kExitBadInput);
  EXPECT_NE(err_.str().find("line 2:5: missing coupler name"), std::string::npos) << err_.str();
  EXPECT_NE(out_.str().find("ok: children A 1"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("verbs:"), std::string::npos);
  // Nothing after quit ran.
  EXPECT_EQ(out_.str().find("plug B"), std::string::npos);
}

TEST_F(CliTest, TheShellExitsOneWhenOnlyAnExpectationFailed) {
  // The first expectation comes before the wait, when the child is not there yet; the same check
  // holds afterwards, but the exit code stays at failed. The second run leaves out the early check
  // and exits with success.
  EXPECT_EQ(Cli({"--json", "shell"}, "plug A slots=1\nexpect children A 1\nwait 2100\nexpect children A 1\n"),
            kExitFailed);
  EXPECT_EQ(Cli({"shell"}, "plug A slots=1\nwait 2100\nexpect children A 1\n"), kExitOk) << err_.str();
}

// Reader names are UTF-16 in the registry and UTF-8 in every output: the reader list, the
// events, a quoted reader name and the coupler's slot name all agree, as text or as JSON.
TEST_F(CliTest, ReaderNamesInAnyLanguageComeOutAsUtf8) {
  // In a C++ literal a \x escape takes in all the hexadecimal digits that follow it. The blanks
  // after \xAB and \xAC end the escapes, so keep that in mind when changing the text.
  const std::string name = "Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC RVQ8 Family [0108.0] 0";
  std::filesystem::path file = Write(
      "names.scn", "name Base \"Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC\"\nplug A slots=1\nwait 2100\n"
                   "readers\nexpect readers \"" + name + "\"\nconnect A.0 direct\n"
                   "expect result SCARD_S_SUCCESS\nstatus A.0\n");
  for (bool asJson : {false, true}) {
    std::vector<std::string> args = {"run", file.string()};
    if (asJson) args.insert(args.begin(), "--json");
    ASSERT_EQ(Cli(args), kExitOk) << asJson << out_.str() << err_.str();
    EXPECT_NE(out_.str().find(name), std::string::npos) << out_.str();
    if (!asJson) continue;
    std::istringstream lines(out_.str());
    int readerEvents = 0;
    for (std::string line; std::getline(lines, line);) {
      json event = json::parse(line);  // every line is one JSON object, in UTF-8
      if (event["event"] == "reader" && line.find(name) != std::string::npos) ++readerEvents;
    }
    EXPECT_GE(readerEvents, 1) << out_.str();
  }
}

TEST_F(CliTest, ANamesValueOutsideAsciiReachesTheRecordAndTheMachineView) {
  std::filesystem::path reg = Write(
      "names.reg",
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_slot\\Names]\n"
      "\"0108\"=\"Caf\xC3\xA9\"\n");
  ASSERT_EQ(Cli({"--reg", reg.string(), "--coupler", "1", "--json", "info"}), kExitOk)
      << out_.str() << err_.str();
  // Parsing and dumping again gives the compact form without blanks, so the search below does not
  // depend on how the command lays out its JSON.
  const std::string dump = json::parse(out_.str()).dump();
  int found = 0;
  for (std::size_t at = dump.find("\"data\":\"Caf\xC3\xA9\""); at != std::string::npos;
       at = dump.find("\"data\":\"Caf\xC3\xA9\"", at + 1)) {
    ++found;
  }
  EXPECT_EQ(found, 2) << "the Names value and the record's ProductName: " << dump;
}

// A byte that is no UTF-8 text is a parse error with its line and column, never a crash of the
// JSON output.
TEST_F(CliTest, AByteOfNoUtf8CharacterIsAParseErrorWithLineAndColumn) {
  // `say "caf` is eight characters long, so the bad byte is at column 9.
  std::filesystem::path file = Write("bad.scn", "plug A\nsay \"caf\xE9\"\n");
  EXPECT_EQ(Cli({"run", file.string()}), kExitBadInput);
  EXPECT_NE(err_.str().find(file.string() + ":2:9: byte 0xE9 is not UTF-8 text"), std::string::npos)
      << err_.str();
  EXPECT_EQ(Cli({"--json", "run", file.string()}), kExitBadInput);
  // In JSON mode the error goes to standard output. The parse accepts exactly one JSON value, so
  // nothing else may be printed with it.
  json error = json::parse(out_.str());
  EXPECT_EQ(error["event"], "error");
  EXPECT_EQ(error["line"], 2);
  EXPECT_EQ(error["column"], 9);
  EXPECT_EQ(Cli({"--json", "shell"}, "say \"caf\xE9\"\nsay \"ok\"\n"), kExitBadInput);
  EXPECT_NE(out_.str().find("\"column\":9"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("\"ok\""), std::string::npos) << "the shell goes on: " << out_.str();
}

TEST(JsonText, BytesOfNoCharacterBecomeReplacementCharacters) {
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. The "!" after the bad byte
  // survives, and the second check shows that valid text passes through unchanged.
  EXPECT_EQ(JsonText(json{{"text", "caf\xE9!"}}), "{\"text\":\"caf\xEF\xBF\xBD!\"}");
  EXPECT_EQ(JsonText(json{{"text", "Zo\xC3\xAB"}}), "{\"text\":\"Zo\xC3\xAB\"}");
}

TEST_F(CliTest, InfoStillShowsTheMachine) {
  EXPECT_EQ(Cli({"--clock", "virtual", "--coupler", "3", "--json", "info"}), kExitOk);
  json info = json::parse(out_.str());
  EXPECT_EQ(info["machine"]["clock"], "virtual");
  EXPECT_EQ(info["devices"].size(), 4u);
}

}  // namespace

namespace {

// ---- Replay: one seed and strategy, one run ----------------------------------------------

std::string ReadBytes(const std::filesystem::path& file) {
  // A file that does not exist gives an empty string and no error, so two runs that both lack a
  // log compare as equal. ExpectReplays has its expectLogs flag for that reason.
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a run leaves: its exit status, standard output and error, and both trace logs.
struct RunPrint {
  // Holds a value that is no result of a run until RunOnce sets it.
  int code = -1;
  std::string out, err, rootLog, slotLog;
};

class Replay : public CliTest {
 protected:
  RunPrint RunOnce(const std::filesystem::path& scenario, const std::string& seed,
                   const std::string& strategy, bool json, int run) {
    // Each run gets its own log directory. One test may call ExpectReplays twice with the same run
    // numbers, so an old directory is removed first. The two paths differ, which means that a log
    // path printed by the run would break the comparison.
    const std::filesystem::path logs = dir_ / ("logs" + std::to_string(run));
    std::filesystem::remove_all(logs);
    std::vector<std::string> args = {"--seed", seed, "--strategy", strategy,
                                     "--log-dir", logs.string()};
    if (json) args.push_back("--json");
    args.insert(args.end(), {"run", scenario.string()});
    RunPrint print;
    print.code = Cli(args);
    // The streams are copied now because the next call of Cli empties them.
    print.out = out_.str();
    print.err = err_.str();
    print.rootLog = ReadBytes(logs / "rvq8pcsc_root.log");
    print.slotLog = ReadBytes(logs / "rvq8pcsc_slot.log");
    return print;
  }

  // Runs the scenario twice and compares everything byte for byte.
  void ExpectReplays(const std::filesystem::path& scenario, const std::string& seed,
                     const std::string& strategy, bool json, bool expectLogs = false) {
    SCOPED_TRACE(scenario.filename().string() + " --seed " + seed + " --strategy " + strategy +
                 (json ? " --json" : ""));
    const RunPrint first = RunOnce(scenario, seed, strategy, json, 1);
    const RunPrint second = RunOnce(scenario, seed, strategy, json, 2);
    // The codes have to agree but need not be zero: a scenario with random faults may fail, as
    // long as it fails the same way twice.
    EXPECT_EQ(first.code, second.code);
    EXPECT_EQ(first.out, second.out);
    EXPECT_EQ(first.err, second.err);
    if (expectLogs) {
      EXPECT_FALSE(first.rootLog.empty()) << "the bus driver left no trace log";
    }
    EXPECT_EQ(first.rootLog, second.rootLog);
    EXPECT_EQ(first.slotLog, second.slotLog);
  }
};

std::vector<std::string> ScenarioFiles() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(RVQ8_SCENARIO_DIR)) {
    if (entry.path().extension() == ".scn") names.push_back(entry.path().filename().string());
  }
  // The order of a directory listing is unspecified; sorting keeps the order of the tests stable
  // from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

class ReplayScenario : public Replay, public ::testing::WithParamInterface<std::string> {};

TEST_P(ReplayScenario, TwoRunsWithOneSeedGiveTheSameOutputAndTraceLogs) {
  const std::filesystem::path scenario = std::filesystem::path(RVQ8_SCENARIO_DIR) / GetParam();
  // Text and JSON output are checked with different seeds, so the two calls cover two schedules as
  // well as two formats.
  ExpectReplays(scenario, "11", "default", false);
  ExpectReplays(scenario, "12", "default", true);
}

INSTANTIATE_TEST_SUITE_P(Files, ReplayScenario, ::testing::ValuesIn(ScenarioFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // GoogleTest takes only letters, digits and underscores in these names.
                           // A file "two-cards.scn" would become "two_cards". Two files that end
                           // up with the same name would collide, since test names must be unique.
                           std::string name = info.param.substr(0, info.param.find('.'));
                           for (char& c : name) {
                             // The cast is needed because isalnum is undefined for negative
                             // values, which a plain char may hold.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// Random faults on the USB link and in request allocation, two couplers plugged at the same instant,
// exchanges, a sleep and a wake: every strategy replays its run from the seed.
constexpr const char* kStormScenario = R"(verbose both 0xFFFFFFFF
plug A slots=2
plug B slots=2
insert A 0 t1
insert B 1 t0
wait 3s
connect A.0
connect B.1
fault usb tag=malformed random=0.3
fault usb tag=stall-in random=0.2
fault irp random=0.05
transmit A.0 00A4000C023F00
transmit B.1 00A4000C023F00
sleep
wake
transmit A.0 00A4000C023F00
remove A 0
wait 1s
transmit B.1 00A4000C023F00
sleep s4
wake
wait 2s
readers
)";

// The seed is kept as text because it goes to the command line as it stands.
struct StormCase {
  const char* strategy;
  const char* seed;
};

class ReplayStorm : public Replay, public ::testing::WithParamInterface<StormCase> {};

TEST_P(ReplayStorm, RandomFaultsSleepAndWakeReplayFromTheSeed) {
  // The scenario turns both drivers' traces up in its first line, so the logs have content to
  // compare. The file is written once and run four times: twice with text output and twice with
  // JSON.
  const std::filesystem::path scenario = Write("storm.scn", kStormScenario);
  ExpectReplays(scenario, GetParam().seed, GetParam().strategy, false, true);
  ExpectReplays(scenario, GetParam().seed, GetParam().strategy, true, true);
}

INSTANTIATE_TEST_SUITE_P(Strategies, ReplayStorm,
                         ::testing::Values(StormCase{"default", "1"}, StormCase{"default", "2"},
                                           StormCase{"random", "3"}, StormCase{"pct:3", "4"}),
                         [](const ::testing::TestParamInfo<StormCase>& info) {
                           // "pct:3" with seed "4" becomes "pct_3_seed4"; the seed keeps the two
                           // "default" cases apart.
                           std::string name = info.param.strategy;
                           name += "_seed";
                           name += info.param.seed;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST_F(CliTest, AStrategyOtherThanTheThreeIsRefused) {
  // Near misses of the accepted form "pct:N": no number, zero, a letter, a trailing colon and a
  // number that is too large.
  for (const char* bad : {"fair", "pct", "pct:0", "pct:x", "pct:3:", "pct:65"}) {
    EXPECT_EQ(Cli({"--strategy", bad, "info"}), 2) << bad;
    EXPECT_NE(err_.str().find("--strategy"), std::string::npos) << bad << ": " << err_.str();
  }
}

// A failed run says how to replay it: its seed and its strategy.
TEST_F(CliTest, AFailedRunPrintsItsSeedAndStrategy) {
  const std::filesystem::path scenario =
      Write("fails.scn", "plug A slots=1\nwait 2100\nexpect readers 5\n");
  // A coupler with one slot cannot give five readers, so the run fails. The values looked for
  // below are the ones passed here.
  EXPECT_EQ(Cli({"--seed", "42", "--strategy", "pct:2", "run", scenario.string()}), 1);
  EXPECT_NE(out_.str().find("(seed 42, strategy pct:2)"), std::string::npos) << out_.str();
}

}  // namespace
