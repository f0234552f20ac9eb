// Scenarios run in-process on a whole simulated system: results, events, expectations that
// hold and fail, and commands that cannot run.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/rvq8sim/cli.h"
#include "tools/rvq8sim/scenario.h"
#include "tools/rvq8sim/session.h"
#include "platform/kernel/registry.h"

namespace {

using namespace rvq8sim;
using nlohmann::json;

// A session with JSON output, and the events it wrote.
class SessionTest : public ::testing::Test {
 protected:
  SessionOptions Options() {
    SessionOptions options;
    options.json = true;
    options.bugCheckThrows = true;
    options.seed = 41;
    return options;
  }

  // Parses and runs `text`; the outcome of the run.
  Outcome Run(const std::string& text, SessionOptions options) {
    ParseResult parsed = ParseScenario(text);
    EXPECT_TRUE(parsed.ok()) << (parsed.errors.empty() ? "" : parsed.errors[0].Text());
    Session session(options, out_, err_);
    Outcome outcome = session.RunAll(parsed.commands);
    session.Finish(outcome);
    return outcome;
  }
  Outcome Run(const std::string& text) { return Run(text, Options()); }

  std::vector<json> Events() {
    std::vector<json> events;
    std::istringstream lines(out_.str());
    std::string line;
    while (std::getline(lines, line)) {
      json event = json::parse(line, nullptr, false);
      EXPECT_FALSE(event.is_discarded()) << "not JSON: " << line;
      events.push_back(event);
    }
    return events;
  }
  std::vector<json> EventsOf(const std::string& kind) {
    std::vector<json> selected;
    for (const json& event : Events()) {
      if (event.value("event", "") == kind) selected.push_back(event);
    }
    return selected;
  }

  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(SessionTest, ACouplerWithCardsGetsItsChildrenAndTheScenarioPasses) {
  Outcome outcome = Run(
      "plug A slots=3 pid=1234\n"
      "insert A 0 t0\n"
      "insert A 2 t1 atr=3B00\n"
      "expect children A 0\n"
      "wait 2100\n"
      "expect children A 3\n"
      "expect device A Started\n");
  EXPECT_EQ(outcome, Outcome::Ok) << out_.str();
  std::vector<json> results = EventsOf("result");
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["verb"], "plug");
  EXPECT_EQ(results[0]["pid"], "1234");
  EXPECT_EQ(results[0]["line"], 1);
  EXPECT_EQ(results[2]["atr"], "3B00");
  EXPECT_EQ(results[3]["time_ms"], 2100);
  // The bus device at once, the three children two seconds later, each with its reader driver.
  int children = 0;
  for (const json& device : EventsOf("device")) {
    EXPECT_EQ(device["coupler"], "A");
    if (device["driver"] == "rvq8pcsc_slot" && device["state"] == "Started") {
      ++children;
      EXPECT_GE(device["time_ms"].get<int>(), 2000);
    }
  }
  EXPECT_EQ(children, 3);
  std::vector<json> expectations = EventsOf("expect");
  ASSERT_EQ(expectations.size(), 3u);
  for (const json& expectation : expectations) EXPECT_TRUE(expectation["ok"].get<bool>());
  json end = EventsOf("end").at(0);
  EXPECT_TRUE(end["ok"].get<bool>());
  EXPECT_EQ(end["commands"], 7);
}

TEST_F(SessionTest, AFailedExpectationStopsTheRunAndNamesItsLine) {
  Outcome outcome = Run(
      "plug A slots=2\n"
      "wait 2100\n"
      "\n"
      "expect children A 3\n"
      "unplug A\n");
  EXPECT_EQ(outcome, Outcome::Failed);
  std::vector<json> expectations = EventsOf("expect");
  ASSERT_EQ(expectations.size(), 1u);
  EXPECT_EQ(expectations[0]["line"], 4);
  EXPECT_FALSE(expectations[0]["ok"].get<bool>());
  EXPECT_NE(expectations[0]["message"].get<std::string>().find("got 2"), std::string::npos);
  // The unplug after it did not run.
  for (const json& result : EventsOf("result")) EXPECT_NE(result["verb"], "unplug");
  EXPECT_FALSE(EventsOf("end").at(0)["ok"].get<bool>());
}

TEST_F(SessionTest, TheTextOutputNamesTheFailedLineOnTheErrorStream) {
  SessionOptions options = Options();
  options.json = false;
  options.source = "check.scn";
  EXPECT_EQ(Run("plug A\nexpect device A Removed\n", options), Outcome::Failed);
  EXPECT_NE(err_.str().find("check.scn:2: expectation failed: device A Removed, got Started"),
            std::string::npos)
      << err_.str();
  EXPECT_NE(out_.str().find("> plug A"), std::string::npos) << out_.str();
}

// Commands that parse but cannot run, with where their error points.
struct RunTimeError {
  const char* scenario;
  int line;
  int column;
  const char* message;
};

class SessionRunTimeErrors : public SessionTest, public ::testing::WithParamInterface<RunTimeError> {};

TEST_P(SessionRunTimeErrors, NameTheLineAndColumn) {
  const RunTimeError& bad = GetParam();
  EXPECT_EQ(Run(bad.scenario), Outcome::Error);
  std::vector<json> errors = EventsOf("error");
  ASSERT_EQ(errors.size(), 1u) << out_.str();
  EXPECT_EQ(errors[0]["line"], bad.line);
  EXPECT_EQ(errors[0]["column"], bad.column);
  EXPECT_NE(errors[0]["message"].get<std::string>().find(bad.message), std::string::npos)
      << errors[0]["message"];
}

void PrintTo(const RunTimeError& bad, std::ostream* out) { *out << "'" << bad.scenario << "'"; }

INSTANTIATE_TEST_SUITE_P(
    Table, SessionRunTimeErrors,
    ::testing::Values(
        RunTimeError{"insert B 0 t0\n", 1, 8, "no coupler named 'B'"},
        RunTimeError{"plug A slots=2\ninsert A 2 t0\n", 2, 10, "has slots 0 to 1"},
        RunTimeError{"plug A slots=2\nremove A 3\n", 2, 10, "has slots 0 to 1"},
        RunTimeError{"plug A\nplug A\n", 2, 6, "exists already"},
        RunTimeError{"plug A\nunplug A\nunplug A\n", 3, 8, "is not plugged"},
        RunTimeError{"plug A\nunplug A\n  disable A\n", 3, 11, "is not plugged"},
        RunTimeError{"expect children Z 1\n", 1, 17, "no coupler named 'Z'"},
        RunTimeError{"expect device Z Started\n", 1, 15, "no coupler named 'Z'"},
        RunTimeError{"transmit A.0 00A4000C\n", 1, 10, "no connection named 'A.0'"},
        RunTimeError{"plug A\n  status A.1\n", 2, 10, "no connection named 'A.1'"},
        RunTimeError{"connect B.0\n", 1, 9, "no coupler named 'B'"},
        RunTimeError{"plug A slots=2\nconnect A.3\n", 2, 9, "has slots 0 to 1"},
        RunTimeError{"plug A slots=2\nconnect A.1\n", 2, 9, "no reader on A.1 (yet)"},
        RunTimeError{"plug A slots=1\nwait 2100\nconnect A.0 direct\nconnect A.0 direct\n", 4, 9,
                     "connection 'A.0' is open"},
        RunTimeError{"plug A\nunplug A\nconnect A.0\n", 3, 9, "has no bus device"}));

TEST_F(SessionTest, ReadersAppearAndACardAnswersThroughTheWholeStack) {
  EXPECT_EQ(Run("plug A slots=2\n"
                "insert A 1 t1\n"
                "wait 3000\n"
                "expect readers \"Brindlemax RVQ8 Family [0108.1] 0\" \"Brindlemax RVQ8 Family [0108.0] 0\"\n"
                "expect reader A.1\n"
                "connect A.1 shared t1\n"
                "expect result SCARD_S_SUCCESS\n"
                "expect state A.1 specific t1 atr=3B86813120455256513854315B\n"
                "transmit A.1 00 A4 00 0C 02 2F 00\n"
                "expect answer 9000\n"
                "transmit A.1 00B0000004\n"
                "expect answer 61 0C 4F 05 9000\n"
                "connect A.0\n"
                "expect result SCARD_E_NO_SMARTCARD\n"
                "remove A 1\n"
                "wait 600\n"
                "transmit A.1 00B0000004\n"
                "expect result SCARD_W_REMOVED_CARD\n"
                "disconnect A.1\n"
                "unplug A\n"
                "expect readers 0\n"),
            Outcome::Ok)
      << out_.str();
  // Two arrivals (each with the slot it is on), then two departures at the unplug.
  std::vector<json> readers = EventsOf("reader");
  ASSERT_EQ(readers.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(readers[i]["change"], i < 2 ? "added" : "removed");
  for (std::size_t i = 0; i < 2; ++i) {
    std::string name = readers[i]["reader"];
    EXPECT_EQ(readers[i]["slot"], name == "Brindlemax RVQ8 Family [0108.1] 0" ? "A.1" : "A.0") << name;
  }
  std::vector<json> cards = EventsOf("card");
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0]["reader"], "Brindlemax RVQ8 Family [0108.1] 0");
  EXPECT_EQ(cards[0]["change"], "inserted");
  EXPECT_EQ(cards[0]["atr"], "3B86813120455256513854315B");
  EXPECT_EQ(cards[1]["change"], "removed");
  // Seen within one presence poll of the removal.
  EXPECT_LE(cards[1]["time_ms"].get<int>(), 3000 + 500 + 20);
}

TEST_F(SessionTest, APinIsShownNeitherInTheOutputNorInEitherLog) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "rvq8sim-session-pin";
  std::filesystem::remove_all(dir);
  SessionOptions options = Options();
  options.logDir = dir;
  options.json = false;
  EXPECT_EQ(Run("verbose both 0xFFFFFFFF\n"
                "plug A slots=2\n"
                "insert A 0 t0 pin=4711\n"
                "insert A 1 t1 pin=4711\n"
                "wait 3000\n"
                "connect A.0\n"
                "transmit A.0 0020000104 34373131\n"
                "expect sw 9000\n"
                "connect A.1\n"
                "transmit A.1 0020000104 34373131\n"
                "expect sw 9000\n"
                "expect trace root \"Bulk <<\"\n"
                "expect trace slot \"T=0 <<\"\n",
                options),
            Outcome::Ok)
      << out_.str() << err_.str();
  for (const char* pin : {"34 37 31 31", "34373131"}) {
    EXPECT_EQ(out_.str().find(pin), std::string::npos) << out_.str();
    for (const char* log : {"rvq8pcsc_root.log", "rvq8pcsc_slot.log"}) {
      std::ifstream file(dir / log, std::ios::binary);
      std::stringstream text;
      text << file.rdbuf();
      EXPECT_FALSE(text.str().empty()) << log;
      EXPECT_EQ(text.str().find(pin), std::string::npos) << log;
    }
  }
  EXPECT_NE(out_.str().find("transmit A.0 00 20 00 01 04 ** ** ** **"), std::string::npos) << out_.str();
  std::filesystem::remove_all(dir);
}

TEST_F(SessionTest, NamesValuesRenameReadersAndCouplersOfOneGroupTakeUnitsZeroAndOne) {
  EXPECT_EQ(Run("name Base \"Acme\"\n"
                "name 0108 \"Desk\"\n"
                "name 0108.1 \"Left\"\n"
                "plug A slots=2\n"
                "wait 2100\n"
                "plug B slots=1 pid=0109\n"
                "wait 2100\n"
                "expect readers 3\n"
                "expect reader \"Acme Desk [0108.0] 0\"\n"
                "expect reader \"Acme Desk Left 0\"\n"
                "expect reader \"Acme RVQ8 Family [0109.0] 1\"\n"
                "expect reader A.1\n"
                "expect reader B.0\n"
                "connect B.0 direct\n"
                "expect result SCARD_S_SUCCESS\n"),
            Outcome::Ok)
      << out_.str();
  std::vector<json> readers = EventsOf("reader");
  ASSERT_EQ(readers.size(), 3u);
  EXPECT_EQ(readers[2]["reader"], "Acme RVQ8 Family [0109.0] 1");
  EXPECT_EQ(readers[2]["slot"], "B.0");
  EXPECT_EQ(EventsOf("result").back()["reader"], "Acme RVQ8 Family [0109.0] 1");
}

TEST_F(SessionTest, ExpectResultNeedsAVerbThatGaveOne) {
  EXPECT_EQ(Run("expect result STATUS_SUCCESS\n"), Outcome::Failed);
  EXPECT_NE(EventsOf("expect").at(0)["message"].get<std::string>().find("no verb gave a result"),
            std::string::npos);
}

TEST_F(SessionTest, DisableAndEnableReportTheirResultAndTheDeviceStates) {
  EXPECT_EQ(Run("plug A slots=1\n"
                "wait 2100\n"
                "disable A\n"
                "expect result STATUS_SUCCESS\n"
                "expect device A Removed\n"
                "expect children A 0\n"
                "enable A\n"
                "expect device A Started\n"
                "wait 2100\n"
                "expect children A 1\n"),
            Outcome::Ok)
      << out_.str();
  std::vector<json> results = EventsOf("result");
  ASSERT_GE(results.size(), 4u);
  EXPECT_EQ(results[2]["verb"], "disable");
  EXPECT_EQ(results[2]["status"], "STATUS_SUCCESS");
}

TEST_F(SessionTest, TraceExpectationsReadTheDriversLogs) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("rvq8sim-session-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  SessionOptions options = Options();
  options.logDir = dir;
  EXPECT_EQ(Run("verbose root 0xFFFFFFFF\n"
                "plug A\n"
                "expect trace root \"Loading Rvq8Root build WZE/090512-0938\"\n"
                "expect trace root \"Adding new device\"\n"
                "expect no-trace root \"Unloading driver\"\n"
                "expect no-trace slot \"Loading\"\n",
                options),
            Outcome::Ok)
      << out_.str();
  // The log stays in the directory given, with the driver's unload at the end.
  EXPECT_TRUE(std::filesystem::exists(dir / "rvq8pcsc_root.log"));
  out_.str("");
  EXPECT_EQ(Run("expect trace root \"Unloading driver\"\n"
                "expect no-trace root \"Loading\"\n",
                options),
            Outcome::Failed);
  std::vector<json> expectations = EventsOf("expect");
  ASSERT_EQ(expectations.size(), 2u);
  EXPECT_TRUE(expectations[0]["ok"].get<bool>());
  EXPECT_EQ(expectations[1]["line"], 2);
  EXPECT_FALSE(expectations[1]["ok"].get<bool>());
  std::filesystem::remove_all(dir);
}

TEST_F(SessionTest, RandomFaultRulesTakeTheRunsSeedThenTheNext) {
  EXPECT_EQ(Run("fault registry tag=ABCD random=0.5\n"
                "fault usb tag=no-answer random=0.25\n"
                "fault pool nth=3\n"
                "fault clear\n"),
            Outcome::Ok);
  std::vector<json> results = EventsOf("result");
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["seed"], 41);
  EXPECT_EQ(results[0]["tag"], "0x44434241");
  EXPECT_EQ(results[1]["seed"], 42);
  EXPECT_EQ(results[1]["site"], "usbtransfer");
  EXPECT_EQ(results[2]["nth"], 3);
  EXPECT_FALSE(results[2].contains("seed"));
}

TEST_F(SessionTest, NamesAndVerboseGoToTheDriversServiceKeys) {
  ParseResult parsed = ParseScenario("name 0108 \"Desk\"\nverbose slot 0x10002\n");
  ASSERT_TRUE(parsed.ok());
  Session session(Options(), out_, err_);
  EXPECT_EQ(session.RunAll(parsed.commands), Outcome::Ok);
  auto& registry = session.system().machine().registry();
  const std::string services = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";
  EXPECT_EQ(registry.GetString(services + "rvq8pcsc_slot\\Names", "0108"), "Desk");
  EXPECT_EQ(registry.GetDword(services + "rvq8pcsc_slot", "Verbose"), 0x10002u);
  EXPECT_FALSE(registry.GetDword(services + "rvq8pcsc_root", "Verbose").has_value());
  session.Finish(Outcome::Ok);
}

}  // namespace

namespace {

// Every ready scenario of scenarios/ (CI runs them through the command line as well).
class ReadyScenario : public ::testing::TestWithParam<std::string> {};

std::vector<std::string> ReadyScenarios() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(RVQ8_SCENARIO_DIR)) {
    if (entry.path().extension() == ".scn") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_P(ReadyScenario, PassesWithEveryExpectationHeld) {
  std::ifstream file(std::filesystem::path(RVQ8_SCENARIO_DIR) / GetParam(), std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  rvq8sim::ParseResult parsed = rvq8sim::ParseScenario(text.str());
  ASSERT_TRUE(parsed.ok()) << parsed.errors[0].Text(GetParam());
  ASSERT_FALSE(parsed.commands.empty());
  std::ostringstream out, err;
  rvq8sim::SessionOptions options;
  options.bugCheckThrows = true;
  options.source = GetParam();
  rvq8sim::Session session(options, out, err);
  rvq8sim::Outcome outcome = session.RunAll(parsed.commands);
  session.Finish(outcome);
  EXPECT_EQ(outcome, rvq8sim::Outcome::Ok) << out.str() << err.str();
}

TEST(ReadyScenarios, ThereAreSome) { EXPECT_GE(ReadyScenarios().size(), 3u); }

TEST(DemoScenario, ParsesAndPasses) {
  rvq8sim::ParseResult parsed = rvq8sim::ParseScenario(rvq8sim::DemoScenario());
  ASSERT_TRUE(parsed.ok()) << parsed.errors[0].Text("demo");
  std::ostringstream out, err;
  rvq8sim::SessionOptions options;
  options.bugCheckThrows = true;
  rvq8sim::Session session(options, out, err);
  rvq8sim::Outcome outcome = session.RunAll(parsed.commands);
  session.Finish(outcome);
  EXPECT_EQ(outcome, rvq8sim::Outcome::Ok) << out.str() << err.str();
}

INSTANTIATE_TEST_SUITE_P(Files, ReadyScenario, ::testing::ValuesIn(ReadyScenarios()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param.substr(0, info.param.find('.'));
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
