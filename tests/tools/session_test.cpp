// Scenarios run in-process on a whole simulated system: results, events, expectations that
// hold and fail, and commands that cannot run.
#include <gtest/gtest.h>
#include <unistd.h>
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
  // Events() can parse only JSON output, so a test that turns `json` off has to search out_ and
  // err_ itself. The seed is fixed because the fault rule test compares it by value: 41 for the
  // first random rule, 42 for the second.
  SessionOptions Options() {
    SessionOptions options;
    options.json = true;
    options.bugCheckThrows = true;
    options.seed = 41;
    return options;
  }

  // Parses and runs `text`; the outcome of the run.
  Outcome Run(const std::string& text, SessionOptions options) {
    // The scenario has to parse even where a test wants the run to go wrong. EXPECT is used since
    // gtest's ASSERT macros work only in functions returning void, so a failed parse is reported
    // and the commands parsed so far still run.
    ParseResult parsed = ParseScenario(text);
    EXPECT_TRUE(parsed.ok()) << (parsed.errors.empty() ? "" : parsed.errors[0].Text());
    Session session(options, out_, err_);
    Outcome outcome = session.RunAll(parsed.commands);
    // Finish gets the outcome of the run, and the session is destroyed on return. The tests
    // therefore look at the output of a run that is over, and one that needs the live system has
    // to build its own Session.
    session.Finish(outcome);
    return outcome;
  }
  Outcome Run(const std::string& text) { return Run(text, Options()); }

  // Each call parses all of out_ again, one JSON value per line, in the order written. out_ keeps
  // growing over several runs in one test, so a test that runs twice clears it in between or sees
  // the events of both runs.
  std::vector<json> Events() {
    std::vector<json> events;
    std::istringstream lines(out_.str());
    std::string line;
    while (std::getline(lines, line)) {
      // The false turns exceptions off: a line that is not JSON comes back as a discarded value,
      // and the check below can then show the offending line instead of ending the test with a
      // parse exception.
      json event = json::parse(line, nullptr, false);
      EXPECT_FALSE(event.is_discarded()) << "not JSON: " << line;
      events.push_back(event);
    }
    return events;
  }
  std::vector<json> EventsOf(const std::string& kind) {
    std::vector<json> selected;
    for (const json& event : Events()) {
      // The empty default covers an object without an "event" key: it matches no kind asked for
      // and is passed over, where a plain lookup through at() would throw.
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
  // The plug, the two inserts and the wait each give a "result" event; the three expects give
  // "expect" events instead. Together they make the 7 commands that the "end" event counts below.
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["verb"], "plug");
  EXPECT_EQ(results[0]["pid"], "1234");
  EXPECT_EQ(results[0]["line"], 1);
  EXPECT_EQ(results[2]["atr"], "3B00");
  // The simulated clock starts at 0 and the plug and inserts take none of it, so the wait of 2100
  // ends at exactly 2100.
  EXPECT_EQ(results[3]["time_ms"], 2100);
  // The bus device at once, the three children two seconds later, each with its reader driver.
  int children = 0;
  for (const json& device : EventsOf("device")) {
    EXPECT_EQ(device["coupler"], "A");
    // One device can appear in several events as its state changes, and the coupler's own device
    // is among them. Counting just the slot driver's Started events gives one per child, so 3 for
    // slots=3.
    if (device["driver"] == "rvq8pcsc_slot" && device["state"] == "Started") {
      ++children;
      EXPECT_GE(device["time_ms"].get<int>(), 2000);
    }
  }
  EXPECT_EQ(children, 3);
  std::vector<json> expectations = EventsOf("expect");
  ASSERT_EQ(expectations.size(), 3u);
  for (const json& expectation : expectations) EXPECT_TRUE(expectation["ok"].get<bool>());
  // at(0) throws when there is no "end" event, which gtest reports as a failure of this test;
  // indexing an empty vector would be undefined. The event is copied, as the vector it comes from
  // is a temporary.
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
  // The wait of 2100 is long enough for both children of the two slots to be there, so the count
  // found is 2 and not 0.
  EXPECT_NE(expectations[0]["message"].get<std::string>().find("got 2"), std::string::npos);
  // The unplug after it did not run.
  for (const json& result : EventsOf("result")) EXPECT_NE(result["verb"], "unplug");
  EXPECT_FALSE(EventsOf("end").at(0)["ok"].get<bool>());
}

TEST_F(SessionTest, TheTextOutputNamesTheFailedLineOnTheErrorStream) {
  SessionOptions options = Options();
  options.json = false;
  options.source = "check.scn";
  // Removed cannot hold, because the bus device is Started as soon as the plug returns, without a
  // wait. In text mode the failure goes to the error stream as source, line and message, while the
  // echo of each command stays on the normal output.
  EXPECT_EQ(Run("plug A\nexpect device A Removed\n", options), Outcome::Failed);
  EXPECT_NE(err_.str().find("check.scn:2: expectation failed: device A Removed, got Started"),
            std::string::npos)
      << err_.str();
  EXPECT_NE(out_.str().find("> plug A"), std::string::npos) << out_.str();
}

// Commands that parse but cannot run, with where their error points.
struct RunTimeError {
  // Has to parse, since Run() also fails the test on a parse error; the error under test must
  // arise when a command is run.
  const char* scenario;
  int line;
  // Counted from 1 and including leading spaces. In "  disable A" the two spaces and "disable "
  // take columns 1 to 10, so the name A is at 11.
  int column;
  // A part of the message is enough, as it is looked for with find().
  const char* message;
};

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test base beside the one SessionTest already has.
class SessionRunTimeErrors : public SessionTest, public ::testing::WithParamInterface<RunTimeError> {};

TEST_P(SessionRunTimeErrors, NameTheLineAndColumn) {
  const RunTimeError& bad = GetParam();
  // Error is for a command that cannot run and differs from Failed, which is for an expectation
  // that does not hold. An expect can give either: naming an unknown coupler is an Error.
  EXPECT_EQ(Run(bad.scenario), Outcome::Error);
  std::vector<json> errors = EventsOf("error");
  ASSERT_EQ(errors.size(), 1u) << out_.str();
  EXPECT_EQ(errors[0]["line"], bad.line);
  EXPECT_EQ(errors[0]["column"], bad.column);
  EXPECT_NE(errors[0]["message"].get<std::string>().find(bad.message), std::string::npos)
      << errors[0]["message"];
}

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RunTimeError. Without it a failing case would be shown as the raw bytes of the struct, which are
// mostly pointers.
void PrintTo(const RunTimeError& bad, std::ostream* out) { *out << "'" << bad.scenario << "'"; }

// Each error here points at the argument that is wrong, not at the verb: "insert A " takes 9
// columns, so the bad slot is at 10. A slot given as A.3 is one argument, so its error points at
// the A. Connecting right after the plug finds no reader yet, which is why the row about an open
// connection waits 2100 first.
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
  // Slot 1 has the card and slot 0 stays empty, so both results of a connect are seen. The read
  // asks for 4 bytes and gets 4 plus the status word 9000. Connection A.1 outlives its card: the
  // transmit after the removal reports the removed card, and the connection can still be closed
  // before the unplug.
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
  // The order in which the two readers arrive is left open here; the slot expected is worked out
  // from the name each event carries.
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
  // The process id keeps test processes that run at the same time out of each other's logs, and
  // clearing the directory first removes what an earlier process with the same id may have left.
  // It is not created here, so the log checks below rely on the run doing that.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("rvq8sim-session-pin-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  SessionOptions options = Options();
  options.logDir = dir;
  options.json = false;
  // PIN 4711 goes out as its ASCII digits, 34 37 31 31. For B the scenario builds the T=1 block
  // itself: 00 00 09 is the prologue, with 09 for the 5 header bytes and 4 PIN bytes, and 2F is
  // the XOR of all bytes before it. The answer is built alike: 02 XOR 90 XOR 00 gives the final
  // 92.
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
                // A coupler that takes T=1 blocks: the VERIFY inside an I-block.
                "plug B slots=1 level=tpdu pid=0109\n"
                "insert B 0 t1 pin=4711\n"
                "wait 3000\n"
                "connect B.0 t1\n"
                "transmit B.0 000009 0020000104 34373131 2F\n"
                "expect answer 000002 9000 92\n"
                "expect trace root \"Bulk <<\"\n"
                "expect trace slot \"T=0 <<\"\n",
                options),
            Outcome::Ok)
      << out_.str() << err_.str();
  // Both spellings are looked for, since a dump may or may not put spaces between its bytes.
  for (const char* pin : {"34 37 31 31", "34373131"}) {
    EXPECT_EQ(out_.str().find(pin), std::string::npos) << out_.str();
    for (const char* log : {"rvq8pcsc_root.log", "rvq8pcsc_slot.log"}) {
      std::ifstream file(dir / log, std::ios::binary);
      std::stringstream text;
      text << file.rdbuf();
      // A log that is missing or empty would pass the search for the PIN without proving anything,
      // so each has to hold some text first.
      EXPECT_FALSE(text.str().empty()) << log;
      EXPECT_EQ(text.str().find(pin), std::string::npos) << log;
    }
  }
  // The transmit is still echoed, with its bytes masked. For the plain command the 5 header bytes
  // stay readable and the 4 PIN bytes are hidden. For the block just the 3 prologue bytes stay,
  // and the 9 bytes of the command and its checksum are all hidden.
  EXPECT_NE(out_.str().find("transmit A.0 00 20 00 01 04 ** ** ** **"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("transmit B.0 00 00 09 ** ** ** ** ** ** ** ** ** **"), std::string::npos)
      << out_.str();
  std::filesystem::remove_all(dir);
}

TEST_F(SessionTest, NamesValuesRenameReadersAndCouplersOfOneGroupTakeUnitsZeroAndOne) {
  // Base replaces the first part of the reader name, 0108 the part for that product id, and 0108.1
  // the bracketed part of its slot 1. What is not named keeps its default, as the 0109 reader
  // shows. The last number is the unit of the coupler: both readers of A have 0, and the reader of
  // B has 1.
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
  // A's two readers arrive during the first wait, before B is plugged, so the third event has to
  // be B's.
  EXPECT_EQ(readers[2]["reader"], "Acme RVQ8 Family [0109.0] 1");
  EXPECT_EQ(readers[2]["slot"], "B.0");
  // Expects write no "result" event, so the last one belongs to the connect. It shows B.0 resolved
  // to the full reader name.
  EXPECT_EQ(EventsOf("result").back()["reader"], "Acme RVQ8 Family [0109.0] 1");
}

TEST_F(SessionTest, ExpectResultNeedsAVerbThatGaveOne) {
  // With no verb before it there is nothing to compare, and that counts as an expectation that
  // does not hold: the outcome is Failed, not Error.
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
  // Index 2 follows the plug and the wait. The expects after the disable do not shift the later
  // entries, since they write no results.
  EXPECT_EQ(results[2]["verb"], "disable");
  EXPECT_EQ(results[2]["status"], "STATUS_SUCCESS");
}

// A coupler disabled and enabled comes back with a reader on every slot, each reachable by its
// coupler slot and serving that slot's card.
TEST_F(SessionTest, ACouplerDisabledAndEnabledHasAReaderOnEverySlotAgain) {
  // The enable follows the disable with no wait between, so the new children start from a coupler
  // that has only just gone. The card inserted before the disable is still in slot 2 afterwards.
  // G.3 is connected as exclusive because a direct connection succeeds without a card and would
  // not show the slot to be empty.
  EXPECT_EQ(Run("plug G slots=4\n"
                "insert G 2 t1\n"
                "wait 2500\n"
                "disable G\n"
                "enable G\n"
                "wait 3000\n"
                "expect readers 4\n"
                "connect G.2 exclusive\n"
                "expect state G.2 specific t1\n"
                "connect G.3 exclusive\n"
                "expect result SCARD_E_NO_SMARTCARD\n"),
            Outcome::Ok)
      << out_.str() << err_.str();
}

TEST_F(SessionTest, TraceExpectationsReadTheDriversLogs) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("rvq8sim-session-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  SessionOptions options = Options();
  options.logDir = dir;
  // There is no wait after the plug, so the children that run the slot driver are not there yet
  // and its log has no loading line. The root driver is still loaded at this point, so its unload
  // line is missing too.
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
  // Clears the first run's events, so that the two expectations counted below are those of the
  // second run.
  out_.str("");
  // This run plugs nothing, so what it finds in the same directory are the lines the first run
  // left: the unload is there and the first expectation holds, and the loading line is there as
  // well, which makes the second one fail.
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
  // Each random rule uses up one seed, starting from the 41 of Options(), while the nth rule needs
  // none and reports none. The tag ABCD is read as a little-endian number: A is 0x41 and lands in
  // the lowest byte, which gives 0x44434241.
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

// A replay: under these request faults the second rebalance's restart of the bus device fails,
// which removes its stack and its children with it; the run must go on and end cleanly.
TEST_F(SessionTest, RebalancesUnderRandomRequestFaultsEndCleanlyWhenARestartFails) {
  SessionOptions options = Options();
  // The seed and the probability below belong together, and which requests fail also depends on
  // how many are made and in what order. A change to either driver's requests can move the failure
  // elsewhere; the check on results[4] then fails, and a new seed that fails the second restart
  // has to be found.
  options.seed = 3381863078;
  EXPECT_EQ(Run("plug S slots=6\n"
                "wait 2100\n"
                "fault irp random=0.1894\n"
                "rebalance S\n"
                "rebalance S\n",
                options),
            Outcome::Ok)
      << out_.str();
  std::vector<json> results = EventsOf("result");
  ASSERT_EQ(results.size(), 5u);
  // Entry 4 is the second rebalance, after plug, wait, fault and the first rebalance. A verb that
  // ends with a failing status is still a command that ran, so the outcome stays Ok.
  EXPECT_NE(results[4]["status"], "STATUS_SUCCESS") << "the replay no longer fails the restart";
  EXPECT_TRUE(EventsOf("end").at(0)["ok"].get<bool>());
}

TEST_F(SessionTest, NamesAndVerboseGoToTheDriversServiceKeys) {
  ParseResult parsed = ParseScenario("name 0108 \"Desk\"\nverbose slot 0x10002\n");
  ASSERT_TRUE(parsed.ok());
  // Run() would destroy the session before returning, and the registry has to be read while the
  // simulated system still exists. For the same reason Finish comes after the checks here.
  Session session(Options(), out_, err_);
  EXPECT_EQ(session.RunAll(parsed.commands), Outcome::Ok);
  auto& registry = session.system().machine().registry();
  const std::string services = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";
  EXPECT_EQ(registry.GetString(services + "rvq8pcsc_slot\\Names", "0108"), "Desk");
  EXPECT_EQ(registry.GetDword(services + "rvq8pcsc_slot", "Verbose"), 0x10002u);
  // "verbose slot" must leave the root driver's key alone: the value has to be absent there, not
  // zero.
  EXPECT_FALSE(registry.GetDword(services + "rvq8pcsc_root", "Verbose").has_value());
  session.Finish(Outcome::Ok);
}

// ---- Power and WMI -----------------------------------------------------------------------

// The "power" events of the system alone (not of its devices).
std::vector<json> SystemPower(const std::vector<json>& power) {
  std::vector<json> system;
  for (const json& event : power) {
    // Events of single devices carry "device_state" and "coupler" instead, so the "system" key is
    // what tells the two kinds apart.
    if (event.contains("system")) system.push_back(event);
  }
  return system;
}

TEST_F(SessionTest, SleepAndWakeReportTheSystemStateAndEachDevicesPowerInOrder) {
  // Two commands here change nothing and must write no power events: the "sleep s1" while already
  // asleep, which is refused, and the second wake, which succeeds on a working system. A sleep
  // without a state means s3.
  EXPECT_EQ(Run("plug A slots=2\n"
                "wait 2100\n"
                "sleep\n"
                "expect result STATUS_SUCCESS\n"
                "expect power s3\n"
                "sleep s1\n"
                "expect result STATUS_INVALID_DEVICE_STATE\n"
                "expect power sleeping\n"
                "wake\n"
                "expect result STATUS_SUCCESS\n"
                "expect power working\n"
                "wake\n"
                "expect result STATUS_SUCCESS\n"
                "sleep s4\n"
                "expect power s4\n"),
            Outcome::Ok)
      << out_.str();
  std::vector<json> power = EventsOf("power");
  // Per transition: the coupler's USB device and both slot devices, then the system.
  ASSERT_EQ(power.size(), 4u * 4u) << out_.str();
  // The fourth transition has no verb in the scenario. The run ends asleep in s4, and it is the
  // wake for the shutdown that brings the system back to working.
  const std::vector<std::pair<std::string, std::string>> transitions = {
      {"D3", "s3"}, {"D0", "working"}, {"D3", "s4"}, {"D0", "working"}};
  for (std::size_t t = 0; t < transitions.size(); ++t) {
    SCOPED_TRACE(t);
    for (std::size_t i = 0; i < 3; ++i) {
      // Four events per transition: for t = 2 they are entries 8 to 11, with the devices at 8, 9
      // and 10 and the system at 11.
      const json& device = power[t * 4 + i];
      EXPECT_EQ(device["device_state"], transitions[t].first) << device;
      EXPECT_EQ(device["coupler"], "A");
    }
    EXPECT_EQ(power[t * 4]["id"], "USB\\VID_2A57&PID_0108\\1") << "the coupler first, in node order";
    const json& system = power[t * 4 + 3];
    EXPECT_EQ(system["system"], transitions[t].second) << system;
    // A sleep (even t) starts from the working state and a wake (odd t) from the state slept in:
    // for t = 3 that is transitions[2], s4.
    EXPECT_EQ(system["previous"], t % 2 == 0 ? "working" : transitions[t - 1].second);
    if (t < 3) {
      EXPECT_FALSE(system.contains("by")) << "the verbs, not a device";
    }
  }
  // The end of the run wakes the system to shut it down, and says so.
  EXPECT_EQ(power.back()["by"], "to shut down");
  std::vector<json> results = EventsOf("result");
  ASSERT_EQ(results.size(), 7u);  // plug, wait, sleep, sleep, wake, wake, sleep
  EXPECT_EQ(results[2]["verb"], "sleep");
  EXPECT_EQ(results[2]["state"], "s3");
  EXPECT_EQ(results[3]["state"], "s1");
  EXPECT_EQ(results[3]["status"], "STATUS_INVALID_DEVICE_STATE");
  EXPECT_NE(results[3]["text"].get<std::string>().find("asleep in S3"), std::string::npos) << results[3];
  EXPECT_EQ(results[4]["text"], "wake: STATUS_SUCCESS");
  EXPECT_EQ(results[5]["text"], "wake: STATUS_SUCCESS (the system was working)");
  EXPECT_EQ(results[6]["state"], "s4");
}

TEST_F(SessionTest, RequestsToASleepingReaderAreHeldAndReportedWithTheirLineAfterTheWake) {
  // Each request made to the sleeping reader gives two results with the same line: one at once
  // with STATUS_PENDING, and one with its real end after the wake. The scenario goes on in
  // between, so three requests are outstanding together when the wake comes. The line numbers
  // noted here are used below and move with any line added.
  EXPECT_EQ(Run("plug A slots=1\n"
                "insert A 0 t1\n"
                "wait 3000\n"
                "connect A.0\n"
                "sleep\n"
                "escape A.0 005A\n"                 // line 6
                "expect result STATUS_PENDING\n"
                "transmit A.0 00A4000C022F00\n"     // line 8
                "status A.0\n"                      // line 9
                "readers\n"
                "expect readers 1\n"
                "wait 1000\n"
                "wake\n"                            // line 13
                "expect power working\n"),
            Outcome::Ok)
      << out_.str();
  std::vector<json> results = EventsOf("result");
  auto ofLine = [&](int line) {
    std::vector<json> found;
    for (const json& result : results) {
      if (result["line"] == line) found.push_back(result);
    }
    return found;
  };
  // Stays -1 if no wake was reported, which the check below turns into a clear failure.
  std::int64_t wokeAt = -1;
  for (const json& result : results) {
    if (result["verb"] == "wake") wokeAt = result["time_ms"].get<std::int64_t>();
  }
  ASSERT_GE(wokeAt, 0);
  for (int line : {6, 8, 9}) {
    SCOPED_TRACE(line);
    std::vector<json> reported = ofLine(line);
    ASSERT_EQ(reported.size(), 2u) << "held, then its end";
    EXPECT_TRUE(reported[0]["held"].get<bool>());
    EXPECT_EQ(reported[0]["result"], "STATUS_PENDING");
    EXPECT_LT(reported[0]["time_ms"].get<std::int64_t>(), wokeAt);
    EXPECT_FALSE(reported[1].contains("held"));
    EXPECT_GE(reported[1]["time_ms"].get<std::int64_t>(), wokeAt);
    // The wait of 1000 lies between the last of these requests and the wake, so each was held for
    // at least that long.
    EXPECT_GE(reported[1]["held_ms"].get<std::int64_t>(), 1000);
    // rfind with position 0 tests whether the text starts with this prefix. The late result names
    // its line because other commands have been reported since.
    EXPECT_EQ(reported[1]["text"].get<std::string>().rfind("line " + std::to_string(line) + ", ", 0), 0u)
        << reported[1];
  }
  // The escape reaches the coupler after the wake; the transmit is told the card of before the
  // sleep is gone (the reader reports its card again after the wake).
  EXPECT_EQ(ofLine(6)[1]["answer"], "5A");
  EXPECT_EQ(ofLine(8)[1]["result"], "SCARD_W_REMOVED_CARD");
  EXPECT_TRUE(ofLine(9)[1].contains("result"));
  // The resource manager's own list needs no reader and answers at once.
  EXPECT_FALSE(ofLine(10).at(0).contains("held"));
}

TEST_F(SessionTest, AVerbThatAsksASleepingReaderInAnExpectationFailsAndTheRunEndsAwake) {
  // A held request ends only after a wake, but an expectation has to be decided at once, so it
  // fails and says why. The scenario has no wake of its own: the last system event is the one made
  // for the shutdown.
  EXPECT_EQ(Run("plug A slots=1\n"
                "insert A 0 t1\n"
                "wait 3000\n"
                "connect A.0\n"
                "sleep s2\n"
                "expect state A.0 specific\n"),
            Outcome::Failed);
  json expectation = EventsOf("expect").at(0);
  EXPECT_FALSE(expectation["ok"].get<bool>());
  EXPECT_NE(expectation["message"].get<std::string>().find("held, the system sleeps in S2"),
            std::string::npos)
      << expectation;
  // The run stops there, and the system is woken to be shut down.
  json woken = SystemPower(EventsOf("power")).back();
  EXPECT_EQ(woken["system"], "working");
  EXPECT_EQ(woken["by"], "to shut down");
}

// A coupler's slot changes while the system sleeps, and whether they wake it.
struct SleepingChange {
  const char* change;
  // Depends on the coupler alone: A is plugged with wakeup=yes and B without. Inserting and
  // removing a card wake the system equally on A, and do nothing on B.
  bool wakes;
};

void PrintTo(const SleepingChange& change, std::ostream* out) { *out << "'" << change.change << "'"; }

class SessionWakeByCoupler : public SessionTest, public ::testing::WithParamInterface<SleepingChange> {};

TEST_P(SessionWakeByCoupler, OnlyACouplerWithRemoteWakeUpWakesTheSystemDuringAWait) {
  const SleepingChange& change = GetParam();
  EXPECT_EQ(Run(std::string("plug A slots=2 wakeup=yes\n"
                            "plug B slots=2\n"
                            "insert A 0 t1\n"
                            "insert B 0 t1\n"
                            "wait 3000\n"
                            "sleep\n") +
                change.change + "\n" +
                "wait 1000\n" +
                (change.wakes ? "expect power working\n" : "expect power s3\n")),
            Outcome::Ok)
      << out_.str();
  std::vector<json> system = SystemPower(EventsOf("power"));
  // There are two events in either case, since a system still asleep is woken at the end of the
  // run. What tells the cases apart is "by": the coupler, or the shutdown.
  ASSERT_EQ(system.size(), 2u) << out_.str();  // the sleep, then the wake
  EXPECT_EQ(system[1]["system"], "working");
  if (change.wakes) {
    EXPECT_EQ(system[1]["by"], "A");
    EXPECT_NE(system[1]["text"].get<std::string>().find("woken by coupler A (remote wake-up)"),
              std::string::npos);
    // Seen during the wait that follows the change, not at its end (the sleep itself takes
    // time: each reader's polling thread ends before the reader powers down).
    const std::int64_t asleep = system[0]["time_ms"].get<std::int64_t>();
    EXPECT_GE(system[1]["time_ms"].get<std::int64_t>(), asleep);
    // The wait lasts 1000, so a wake noticed only when it ends would miss this bound.
    EXPECT_LT(system[1]["time_ms"].get<std::int64_t>(), asleep + 500);
  } else {
    EXPECT_EQ(system[1]["by"], "to shut down");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SessionWakeByCoupler,
                         ::testing::Values(SleepingChange{"insert A 1 t0", true},
                                           SleepingChange{"remove A 0", true},
                                           SleepingChange{"insert B 1 t0", false},
                                           SleepingChange{"remove B 0", false},
                                           SleepingChange{"say \"nothing\"", false}));

// A coupler plugged into a sleeping system appears after the wake, one unplugged from it goes
// after the wake; no device node comes or goes meanwhile.
TEST_F(SessionTest, CouplersPluggedOrUnpluggedWhileAsleepComeAndGoAfterTheWake) {
  // A coupler without a device node reads as Deleted, which is what the plug during the first
  // sleep leaves until the wake. The second sleep shows the reverse: the reader of the unplugged
  // coupler is still listed until the second wake.
  EXPECT_EQ(Run("sleep\n"
                "plug A slots=1\n"
                "insert A 0 t1\n"
                "wait 3000\n"
                "expect device A Deleted\n"
                "expect readers 0\n"
                "wake\n"
                "expect device A Started\n"
                "wait 600\n"
                "connect A.0\n"
                "transmit A.0 00A4000C022F00\n"
                "expect sw 9000\n"
                "sleep\n"
                "unplug A\n"
                "wait 1000\n"
                "expect readers 1\n"
                "wake\n"
                "expect readers 0\n"),
            Outcome::Ok)
      << out_.str();
  std::vector<json> results = EventsOf("result");
  // `nth` counts from 0 and is a copy, so each call starts afresh. It goes down only on a matching
  // verb, because the right side of && is not evaluated otherwise: timeOf("sleep", 1) skips one
  // sleep and gives the time of the second.
  auto timeOf = [&](const std::string& verb, int nth) {
    for (const json& result : results) {
      if (result["verb"] == verb && nth-- == 0) return result["time_ms"].get<int>();
    }
    return -1;
  };
  const int firstWake = timeOf("wake", 0), secondSleep = timeOf("sleep", 1),
            secondWake = timeOf("wake", 1);
  std::vector<json> devices = EventsOf("device");
  ASSERT_FALSE(devices.empty());
  for (const json& device : devices) {
    const int at = device["time_ms"].get<int>();
    // Device events may fall between the first wake and the second sleep, or from the second wake
    // on; the two stretches of sleep have to be free of them.
    EXPECT_TRUE(at >= firstWake && (at < secondSleep || at >= secondWake)) << device;
  }
}

TEST_F(SessionTest, PlugAndPlaySequencesWaitForAWorkingSystem) {
  for (const char* verb : {"disable", "enable", "rebalance"}) {
    SCOPED_TRACE(verb);
    // Three sessions write to the same stream, and at(0) below would otherwise find the first
    // verb's error each time.
    out_.str("");
    EXPECT_EQ(Run(std::string("plug A slots=1\nwait 2100\nsleep\n  ") + verb + " A\n"), Outcome::Error);
    json error = EventsOf("error").at(0);
    EXPECT_EQ(error["line"], 4);
    // Here the error points at the verb, behind its two spaces, since it is the command as a whole
    // that cannot run and not its argument.
    EXPECT_EQ(error["column"], 3);
    EXPECT_NE(error["message"].get<std::string>().find("the system sleeps in S3; wake it before"),
              std::string::npos)
        << error;
  }
}

TEST_F(SessionTest, WmiReadsDecodesAndSetsAReadersBlock) {
  // The block is five little-endian 32-bit numbers, then a length and a UTF-16 string: D0070000 is
  // 2000, and 1400 is 20 bytes, for 9 letters and the terminator. That makes 20 + 2 + 20 = 42
  // bytes, so room=41 fails by one byte. Each existing reader has its own value, but a coupler
  // plugged later starts with the last one set, 11. A refused setblock, one byte short of the five
  // numbers, leaves the value at 9.
  EXPECT_EQ(Run("plug A slots=2\n"
                "wait 2100\n"
                "wmi A.0\n"                                      // 3
                "expect wmi A.0 value 3\n"
                "expect answer 03000000D00700000000000005000000030000001400"
                "560065006C0061006E0074007200690078000000\n"
                "wmi A.0 room=41\n"                              // 6
                "expect result STATUS_BUFFER_TOO_SMALL\n"
                "wmi A.0 room=42\n"
                "expect result STATUS_SUCCESS\n"
                "wmi \"Brindlemax RVQ8 Family [0108.1] 0\" set 5 7\n"  // 10
                "expect result STATUS_SUCCESS\n"
                "expect wmi A.1 value 7\n"
                "expect wmi A.0 value 3\n"
                "wmi A.0 setblock 00000000 00000000 00000000 00000000 09000000\n"
                "expect result STATUS_SUCCESS\n"
                "expect wmi A.0 value 9\n"
                "wmi A.0 setblock 00000000 00000000 00000000 00000000 090000\n"
                "expect result STATUS_BUFFER_TOO_SMALL\n"
                "expect wmi A.0 value 9\n"
                "sleep\n"                                        // 20
                "wmi A.1 set 5 11\n"
                "expect result STATUS_SUCCESS\n"
                "expect wmi A.1 value 11\n"
                "wake\n"
                "plug B slots=1\n"
                "wait 2100\n"
                "expect wmi B.0 value 11\n"),
            Outcome::Ok)
      << out_.str();
  std::vector<json> results = EventsOf("result");
  auto ofLine = [&](int line) {
    for (const json& result : results) {
      if (result["line"] == line) return result;
    }
    return json();
  };
  json read = ofLine(3);
  EXPECT_EQ(read["size"], 42);
  // The writable value is the fifth number, which is also reported on its own as "value". The 5
  // before it is part of the block and not the item number used with "set".
  EXPECT_EQ(read["values"], json::array({3, 2000, 0, 5, 3}));
  EXPECT_EQ(read["value"], 3);
  EXPECT_EQ(read["string"], "Velantrix");
  EXPECT_EQ(read["guid"], "{BBA21300-6DD3-11D2-B844-00C04FAD5171}");
  EXPECT_NE(read["text"].get<std::string>().find("3, 2000, 0, 5, value 3, \"Velantrix\""),
            std::string::npos)
      << read;
  EXPECT_EQ(ofLine(6)["needed"], 42);
  EXPECT_EQ(ofLine(10)["reader"], "Brindlemax RVQ8 Family [0108.1] 0");
  // The block answers while the system sleeps: not held.
  EXPECT_FALSE(ofLine(21).contains("held")) << ofLine(21);
}

TEST_F(SessionTest, WmiRefusesEveryItemButTheFifth) {
  std::string scenario = "plug A slots=1\nwait 2100\n";
  // 5 is left out as the one item that can be set. The numbers 0, 7 and 100 name nothing in a
  // block of five numbers and a string, and are refused with the same status as the existing
  // items.
  for (int item : {0, 1, 2, 3, 4, 6, 7, 100}) {
    scenario += "wmi A.0 set " + std::to_string(item) + " 1\nexpect result STATUS_WMI_READ_ONLY\n";
  }
  scenario += "expect wmi A.0 value 3\n";
  EXPECT_EQ(Run(scenario), Outcome::Ok) << out_.str();
}

TEST_F(SessionTest, AWrongWmiValueFailsWithTheValueFound) {
  EXPECT_EQ(Run("plug A slots=1\nwait 2100\nexpect wmi A.0 value 4\n"), Outcome::Failed);
  // Compared whole and not by a part, so the wording of the message is fixed here.
  EXPECT_EQ(EventsOf("expect").at(0)["message"], "wmi A.0 value 4, got 3");
}

// A second set for the same test, so it needs a prefix other than Table. In the last two rows the
// system sleeps: a shared connect is held, so the second one finds it still being opened, while a
// direct connect completes at once and the second one finds it open.
INSTANTIATE_TEST_SUITE_P(
    Power, SessionRunTimeErrors,
    ::testing::Values(
        RunTimeError{"wmi B.0\n", 1, 5, "no coupler named 'B'"},
        RunTimeError{"plug A slots=2\nwmi A.1\n", 2, 5, "no reader on A.1 (yet)"},
        RunTimeError{"plug A slots=2\nwmi A.2 set 5 1\n", 2, 5, "has slots 0 to 1"},
        RunTimeError{"plug A\nunplug A\nexpect wmi A.0 value 3\n", 3, 12, "has no bus device"},
        RunTimeError{"plug A slots=1\nwait 2100\nwmi \"Acme 0\"\n", 3, 5, "no reader named \"Acme 0\""},
        RunTimeError{"plug A slots=1\ninsert A 0 t1\nwait 3000\nsleep\nconnect A.0\nconnect A.0\n", 6, 9,
                     "connection 'A.0' is being opened (held while the system sleeps)"},
        RunTimeError{"plug A slots=1\nwait 2100\nsleep\nconnect A.0 direct\nconnect A.0 direct\n", 5, 9,
                     "connection 'A.0' is open"}));

}  // namespace

namespace {

// Every ready scenario of scenarios/ (CI runs them through the command line as well).
class ReadyScenario : public ::testing::TestWithParam<std::string> {};

// Gives file names without the directory, which the test puts back in front. directory_iterator
// has no defined order, so the names are sorted to keep the order of the tests the same on every
// machine.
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
  // ASSERT can be used directly here, unlike in Run(), because a test body returns void. It also
  // ensures that errors[0] is read only when the parse failed.
  ASSERT_TRUE(parsed.ok()) << parsed.errors[0].Text(GetParam());
  // A file without commands would run nothing and end as Ok, so an empty scenario is made a
  // failure.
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

// The parameterized tests are made from the files found, so with none there would be no test left
// to fail. This one then fails in their place.
TEST(ReadyScenarios, ThereAreSome) { EXPECT_GE(ReadyScenarios().size(), 3u); }

// The demo comes from a function and not from the scenario directory, so the tests above do not
// cover it.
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
                           // gtest allows only letters, digits and underscores in these names, and
                           // they have to be unique. The name is cut at its first dot and other
                           // characters become underscores, so a file "a-b.scn" gives "a_b". A
                           // second file "a_b.scn" would give the same name and clash with it.
                           std::string name = info.param.substr(0, info.param.find('.'));
                           for (char& c : name) {
                             // The cast is needed because isalnum is undefined for negative
                             // values, which a plain char can have for bytes outside ASCII.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
