// The command line in-process: options, files and scenarios that are bad give a readable
// error and a non-zero exit; the demo, run and shell subcommands do what they say.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/rvq8sim/cli.h"

namespace {

using namespace rvq8sim;
using nlohmann::json;

class CliTest : public ::testing::Test {
 protected:
  CliTest() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("rvq8sim-cli-") + info->test_suite_name() + "-" + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~CliTest() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path Write(const std::string& name, const std::string& text) {
    std::filesystem::path file = dir_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

  int Cli(std::vector<std::string> args, const std::string& input = "") {
    out_.str("");
    err_.str("");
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
  std::vector<std::string> args;
  const char* message;
};

class CliBadOptions : public CliTest, public ::testing::WithParamInterface<BadOptions> {};

TEST_P(CliBadOptions, GiveAReadableErrorAndExitTwo) {
  EXPECT_EQ(Cli(GetParam().args), kExitBadInput);
  std::string all = out_.str() + err_.str();
  EXPECT_NE(all.find(GetParam().message), std::string::npos) << all;
}

void PrintTo(const BadOptions& bad, std::ostream* out) {
  for (const std::string& arg : bad.args) *out << arg << " ";
}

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
  EXPECT_EQ(err_.str(), "");
}

TEST_F(CliTest, WithoutASubcommandTheDemoRuns) {
  EXPECT_EQ(Cli({"--json"}), kExitOk);
  std::istringstream lines(out_.str());
  std::string line;
  int events = 0;
  bool ended = false;
  while (std::getline(lines, line)) {
    json event = json::parse(line, nullptr, false);
    ASSERT_FALSE(event.is_discarded()) << "not one JSON object per line: " << line;
    ASSERT_TRUE(event.contains("event")) << line;
    EXPECT_TRUE(event.contains("time_ms")) << line;
    ++events;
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
    if (event["event"] == "power" && event.contains("system")) system.push_back(event["system"]);
    if (event["event"] == "result" && event.value("held", false)) ++held;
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
  EXPECT_EQ(out_.str(), "");
  // Nothing booted: the drivers wrote no log.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "logs" / "rvq8pcsc_root.log"));
}

TEST_F(CliTest, AFailedExpectationExitsOneAndNamesTheLine) {
  std::filesystem::path file = Write("fail.scn", "plug A slots=2\nwait 2100\nexpect children A 2\nexpect children A 5\n");
  EXPECT_EQ(Cli({"run", file.string()}), kExitFailed);
  EXPECT_NE(err_.str().find(file.string() + ":4: expectation failed: children A 5, got 2"), std::string::npos)
      << err_.str();
}

TEST_F(CliTest, ACommandThatCannotRunExitsTwoAndNamesLineAndColumn) {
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
  EXPECT_EQ(out_.str().find("> plug A"), std::string::npos) << out_.str();
}

TEST_F(CliTest, RegFileValuesAreThereBeforeTheDriversLoad) {
  std::filesystem::path reg = Write(
      "verbose.reg",
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_root]\n"
      "\"Verbose\"=dword:ffffffff\n");
  std::filesystem::path file = Write(
      "trace.scn", "plug A\nexpect trace root \"Verbose level = FFFFFFFF\"\n");
  std::filesystem::path logs = dir_ / "logs";
  EXPECT_EQ(Cli({"--reg", reg.string(), "--log-dir", logs.string(), "run", file.string()}), kExitOk)
      << out_.str() << err_.str();
  // The log stays in the directory given.
  std::ifstream log(logs / "rvq8pcsc_root.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("Unloading driver"), std::string::npos);
}

TEST_F(CliTest, NamesFromARegFileRenameTheReaders) {
  std::filesystem::path reg = Write(
      "names.reg",
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_slot\\Names]\n"
      "\"Base\"=\"Acme\"\n"
      "\"0108.1\"=\"Left\"\n");
  std::filesystem::path file = Write(
      "names.scn",
      "plug A slots=2\nwait 2100\n"
      "expect readers \"Acme RVQ8 Family [0108.0] 0\" \"Acme RVQ8 Family Left 0\"\n");
  EXPECT_EQ(Cli({"--reg", reg.string(), "run", file.string()}), kExitOk) << out_.str() << err_.str();
}

TEST_F(CliTest, OptionsMayFollowTheSubcommand) {
  std::filesystem::path file = Write("ok.scn", "plug A\n");
  EXPECT_EQ(Cli({"run", file.string(), "--json", "--clock", "virtual"}), kExitOk) << err_.str();
  EXPECT_EQ(out_.str().rfind("{", 0), 0u) << out_.str();
}

TEST_F(CliTest, CouplerOptionPlugsNamedCouplersBeforeTheScenario) {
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
  EXPECT_EQ(Cli({"--json", "shell"}, "plug A slots=1\nexpect children A 1\nwait 2100\nexpect children A 1\n"),
            kExitFailed);
  EXPECT_EQ(Cli({"shell"}, "plug A slots=1\nwait 2100\nexpect children A 1\n"), kExitOk) << err_.str();
}

TEST_F(CliTest, InfoStillShowsTheMachine) {
  EXPECT_EQ(Cli({"--clock", "virtual", "--coupler", "3", "--json", "info"}), kExitOk);
  json info = json::parse(out_.str());
  EXPECT_EQ(info["machine"]["clock"], "virtual");
  EXPECT_EQ(info["devices"].size(), 4u);
}

}  // namespace
