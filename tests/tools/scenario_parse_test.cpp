// The scenario language's parser: what each verb reads, and every error with its line and
// column.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tools/rvq8sim/scenario.h"

namespace {

using namespace rvq8sim;

// Copies, so that a test may keep what a temporary command held.
template <class T>
T ActionOf(const Command& command) {
  // get_if gives null when the command holds another kind of action. The failure is then recorded
  // and a default T returned, so the calling test goes on to its own checks instead of reading
  // through a null pointer.
  const T* action = std::get_if<T>(&command.action);
  EXPECT_NE(action, nullptr) << command.text;
  return action == nullptr ? T{} : *action;
}

template <class T>
T ExpectOf(const Command& command) {
  // An expectation is nested: the command's action is an Expect, and its `what` holds the kind
  // asked for. The local copy must outlive `what`, which points into it; the return copies the
  // value out before it goes away.
  Expect expect = ActionOf<Expect>(command);
  const T* what = std::get_if<T>(&expect.what);
  EXPECT_NE(what, nullptr) << command.text;
  return what == nullptr ? T{} : *what;
}

Command ParseOk(const std::string& line) {
  ScenarioError error;
  // The 7 is an arbitrary line number. It comes back in the command's position, which
  // PlugReadsItsOptions checks.
  std::optional<Command> command = ParseLine(line, 7, &error);
  EXPECT_TRUE(command.has_value()) << line << ": " << error.Text();
  return command.value_or(Command{});
}

TEST(ScenarioParse, BlankAndCommentLinesGiveNothingAndNoError) {
  for (const char* line : {"", "   ", "\t", "# plug A", "   # insert A 0 t0", "\r"}) {
    ScenarioError error;
    // ParseLine returns nothing both for a blank line and for a bad one, so a caller tells them
    // apart by the error. The -1 shows that a blank line leaves it untouched. "\r" is what an
    // empty line with CRLF leaves after splitting at the LF.
    error.position.line = -1;
    EXPECT_FALSE(ParseLine(line, 3, &error).has_value()) << line;
    EXPECT_EQ(error.position.line, -1) << line;
  }
}

TEST(ScenarioParse, PlugReadsItsOptions) {
  // The line covers numbers with and without the 0x prefix, and a trailing comment. The command's
  // text must end before the blanks that lead up to the "#".
  Command command = ParseOk("plug Desk slots=12 vid=1234 pid=0x00AB wakeup=yes level=tpdu latency=3  # two");
  EXPECT_EQ(command.verb, "plug");
  EXPECT_EQ(command.position.line, 7);
  EXPECT_EQ(command.text, "plug Desk slots=12 vid=1234 pid=0x00AB wakeup=yes level=tpdu latency=3");
  Plug plug = ActionOf<Plug>(command);
  EXPECT_EQ(plug.name.text, "Desk");
  // Columns count from 1, and "plug " takes five characters.
  EXPECT_EQ(plug.name.position.column, 6);
  EXPECT_EQ(plug.config.slots, 12);
  EXPECT_EQ(plug.config.vendorId, 0x1234);
  EXPECT_EQ(plug.config.productId, 0x00AB);
  EXPECT_TRUE(plug.config.remoteWakeup);
  EXPECT_EQ(plug.config.level, sim::ExchangeLevel::Tpdu);
  // The 3 of the option is stored multiplied by 10,000.
  EXPECT_EQ(plug.config.latency, 30'000);
}

TEST(ScenarioParse, PlugDefaultsAreTheCouplersOwn) {
  // The capitals show that verbs are read without regard to case. The defaults are compared with a
  // fresh CouplerConfig and not with literals, so changing a default there does not break this
  // test.
  Plug plug = ActionOf<Plug>(ParseOk("PLUG A"));
  sim::CouplerConfig defaults;
  EXPECT_EQ(plug.config.slots, defaults.slots);
  EXPECT_EQ(plug.config.productId, defaults.productId);
  EXPECT_FALSE(plug.config.remoteWakeup);
}

TEST(ScenarioParse, InsertReadsModelAtrAndPin) {
  Insert insert = ActionOf<Insert>(ParseOk("insert A 11 T1 atr=3B00 pin=4321"));
  EXPECT_EQ(insert.coupler.text, "A");
  // Slots count from 0 and 11 is the highest one accepted; the error table has 12 as out of range.
  EXPECT_EQ(insert.slot, 11);
  EXPECT_EQ(insert.model, CardModel::T1);
  ASSERT_TRUE(insert.atr.has_value());
  EXPECT_EQ(*insert.atr, (Bytes{0x3B, 0x00}));
  EXPECT_EQ(insert.pin, "4321");
  EXPECT_EQ(ActionOf<Insert>(ParseOk("insert A 0 badatr")).model, CardModel::BadAtr);
}

TEST(ScenarioParse, WaitTakesMillisecondsOrSeconds) {
  EXPECT_EQ(ActionOf<Wait>(ParseOk("wait 500")).ms, 500);
  EXPECT_EQ(ActionOf<Wait>(ParseOk("wait 500ms")).ms, 500);
  EXPECT_EQ(ActionOf<Wait>(ParseOk("wait 2s")).ms, 2000);
  // A number without a unit is in milliseconds. 3600s gives 3,600,000, which is exactly the limit
  // and still accepted; the error table refuses 3601s.
  EXPECT_EQ(ActionOf<Wait>(ParseOk("wait 3600s")).ms, kMaxWaitMs);
}

TEST(ScenarioParse, ReaderVerbsReadReaderHandleAndBytes) {
  Connect connect = ActionOf<Connect>(ParseOk("connect A.2 exclusive t1,raw as card"));
  EXPECT_EQ(connect.reader.coupler, "A");
  EXPECT_EQ(connect.reader.slot, 2);
  EXPECT_FALSE(connect.reader.byName);
  EXPECT_EQ(connect.share, ShareMode::Exclusive);
  // The protocols are bits: T=1 is 2 and raw is 0x10000, which together make 0x10002.
  EXPECT_EQ(connect.protocols, 0x10002u);
  EXPECT_EQ(connect.handle.text, "card");

  Connect byName = ActionOf<Connect>(ParseOk("connect \"Brindlemax RVQ8 Family [0108.0] 0\""));
  EXPECT_TRUE(byName.reader.byName);
  EXPECT_EQ(byName.reader.word.text, "Brindlemax RVQ8 Family [0108.0] 0");
  // Without "as", the handle takes the reader word itself as its name, so later commands can use
  // that word.
  EXPECT_EQ(byName.handle.text, "Brindlemax RVQ8 Family [0108.0] 0");
  // With no protocol named, T=0 (1) and T=1 (2) are both asked for.
  EXPECT_EQ(byName.protocols, 3u);

  // The hexadecimal groups may be split at any byte boundary and are joined: "00 A4 000C 02 3F00"
  // gives seven bytes.
  Transmit transmit = ActionOf<Transmit>(ParseOk("transmit card 00 A4 000C 02 3F00"));
  EXPECT_EQ(transmit.handle.text, "card");
  EXPECT_EQ(transmit.apdu, (Bytes{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}));

  Control control = ActionOf<Control>(ParseOk("control A.0 0x312000"));
  EXPECT_EQ(control.code, 0x312000u);
  // The input bytes of a control are optional, unlike the APDU of a transmit.
  EXPECT_TRUE(control.input.empty());

  EXPECT_EQ(ActionOf<Disconnect>(ParseOk("disconnect A.0 unpower")).disposition, Disposition::Unpower);
  EXPECT_EQ(ActionOf<Disconnect>(ParseOk("disconnect A.0")).disposition, Disposition::Leave);
}

TEST(ScenarioParse, ExpectationsReadWhatTheyCheck) {
  // A result can be given by its name or as a number; both end up as the same kind of code.
  EXPECT_EQ(ExpectOf<ExpectResult>(ParseOk("expect result SCARD_E_TIMEOUT")).code,
            0x8010000Au);
  EXPECT_EQ(ExpectOf<ExpectResult>(ParseOk("expect result 0xC0000120")).code,
            0xC0000120u);
  ExpectAnswer sw = ExpectOf<ExpectAnswer>(ParseOk("expect sw 6A82"));
  EXPECT_TRUE(sw.statusWordOnly);
  EXPECT_EQ(sw.bytes, (Bytes{0x6A, 0x82}));
  ExpectReaders readers = ExpectOf<ExpectReaders>(ParseOk("expect readers \"a b\" \"c\""));
  EXPECT_EQ(readers.names, (std::vector<std::string>{"a b", "c"}));
  // One line may mix state words, a protocol and an ATR. They are sorted into separate fields, so
  // "t1" shows up as protocol 2 and not among the states.
  ExpectState state = ExpectOf<ExpectState>(ParseOk("expect state A.0 specific t1 atr=3B00"));
  EXPECT_EQ(state.states, (std::vector<std::string>{"specific"}));
  EXPECT_EQ(state.atr, (Bytes{0x3B, 0x00}));
  EXPECT_EQ(state.protocol, 2u);
  ExpectTrace trace = ExpectOf<ExpectTrace>(ParseOk("expect no-trace slot \"say \\\"hi\\\" \\\\\""));
  EXPECT_FALSE(trace.present);
  EXPECT_EQ(trace.driver, Driver::Slot);
  EXPECT_EQ(trace.text, "say \"hi\" \\");
}

TEST(ScenarioParse, PowerVerbsReadTheSleepState) {
  // Without a state, sleep means S3. Sleep states are read in either case.
  EXPECT_EQ(ActionOf<Sleep>(ParseOk("sleep")).state, 3);
  EXPECT_EQ(ActionOf<Sleep>(ParseOk("SLEEP S4")).state, 4);
  EXPECT_EQ(ActionOf<Sleep>(ParseOk("sleep s1  # light")).state, 1);
  Command wake = ParseOk("Wake");
  EXPECT_EQ(wake.verb, "wake");
  // The type of the action is checked directly here, as a wake has no operands to compare.
  EXPECT_TRUE(std::holds_alternative<Wake>(wake.action));
  // The state is kept in lower case however it was typed, so later code can compare it directly.
  EXPECT_EQ(ExpectOf<ExpectPower>(ParseOk("expect power Sleeping")).state, "sleeping");
  EXPECT_EQ(ExpectOf<ExpectPower>(ParseOk("expect POWER s4")).state, "s4");
  EXPECT_EQ(ExpectOf<ExpectPower>(ParseOk("expect power working")).state, "working");
}

TEST(ScenarioParse, WmiReadsTheReaderAndWhatToDo) {
  Wmi query = ActionOf<Wmi>(ParseOk("wmi A.1"));
  EXPECT_EQ(query.action, WmiAction::Query);
  EXPECT_EQ(query.reader.coupler, "A");
  EXPECT_EQ(query.reader.slot, 1);
  // The room defaults to 1024. Both 0 and 4096 are accepted, and 4096 is the limit; the error
  // table refuses 4097.
  EXPECT_EQ(query.room, 1024u);
  EXPECT_EQ(ActionOf<Wmi>(ParseOk("wmi A.0 ROOM=0")).room, 0u);
  EXPECT_EQ(ActionOf<Wmi>(ParseOk("wmi A.0 room=4096")).room, kMaxWmiRoom);

  Wmi item = ActionOf<Wmi>(ParseOk("wmi \"Acme Desk 0\" SET 5 0x2A"));
  EXPECT_EQ(item.action, WmiAction::SetItem);
  EXPECT_TRUE(item.reader.byName);
  EXPECT_EQ(item.reader.word.text, "Acme Desk 0");
  // Item numbers and values may be decimal or hexadecimal, so 0x2A gives 42. The largest value is
  // 4294967295, which fills 32 bits.
  EXPECT_EQ(item.item, 5u);
  EXPECT_EQ(item.value, 42u);
  EXPECT_EQ(ActionOf<Wmi>(ParseOk("wmi A.0 set 0 4294967295")).value, 0xFFFFFFFFu);

  Wmi block = ActionOf<Wmi>(ParseOk("wmi A.0 setblock 0300 0000 0x2A"));
  EXPECT_EQ(block.action, WmiAction::SetBlock);
  // The groups are joined in the order written, and a 0x prefix on a group is dropped: "0300 0000
  // 0x2A" gives five bytes.
  EXPECT_EQ(block.block, (Bytes{0x03, 0x00, 0x00, 0x00, 0x2A}));

  ExpectWmi expect = ExpectOf<ExpectWmi>(ParseOk("expect wmi B.3 VALUE 7"));
  EXPECT_EQ(expect.reader.coupler, "B");
  EXPECT_EQ(expect.reader.slot, 3);
  EXPECT_EQ(expect.value, 7u);
}

// Each bad line and where its error points.
struct BadLine {
  const char* line;
  // Counted from 1 in characters, not bytes. For a missing word it points just past the end of the
  // line: 5 for "plug".
  int column;
  const char* message;  // a part of the message
};

// Makes GoogleTest show the bad line itself when a case fails.
void PrintTo(const BadLine& bad, std::ostream* out) { *out << "'" << bad.line << "'"; }

class ScenarioParseErrors : public ::testing::TestWithParam<BadLine> {};

TEST_P(ScenarioParseErrors, NameTheLineAndColumn) {
  const BadLine& bad = GetParam();
  ScenarioError error;
  // The table holds only single lines, so the fixed line number 12 lets the checks tell the line
  // from the column.
  EXPECT_FALSE(ParseLine(bad.line, 12, &error).has_value()) << bad.line;
  EXPECT_EQ(error.position.line, 12) << bad.line;
  EXPECT_EQ(error.position.column, bad.column) << bad.line << ": " << error.message;
  EXPECT_NE(error.message.find(bad.message), std::string::npos) << bad.line << ": " << error.message;
  // Text puts the file name, line and column in front of the message. For "jump A" the start must
  // be "s.scn:12:1: ".
  EXPECT_EQ(error.Text("s.scn").rfind("s.scn:12:" + std::to_string(bad.column) + ": ", 0), 0u)
      << error.Text("s.scn");
}

// A wrong option value is marked where the value starts: in "plug A slots=13" that is column 14,
// after "plug A " and "slots=". An unknown option is marked at its own start, column 8. A bad
// hexadecimal digit is marked at the digit, so "atr=3BXY" after "insert A 0 t0 " gives 21. A
// multi-byte character counts as one column, which puts the \xFF after "Zo\xC3\xAB " at 10. The
// bytes ED A0 80 would encode a surrogate, which UTF-8 does not allow.
INSTANTIATE_TEST_SUITE_P(
    Table, ScenarioParseErrors,
    ::testing::Values(
        BadLine{"jump A", 1, "unknown verb 'jump'"},
        BadLine{"   frobnicate", 4, "unknown verb"},
        BadLine{"\"plug\" A", 1, "starts with a verb"},
        BadLine{"plug", 5, "missing coupler name"},
        BadLine{"plug 9A", 6, "bad coupler name '9A'"},
        BadLine{"plug A slots=13", 14, "slot count 13 out of range"},
        BadLine{"plug A slots=0", 14, "out of range"},
        BadLine{"plug A slots=four", 14, "bad slot count"},
        BadLine{"plug A slots=", 14, "missing value"},
        BadLine{"plug A colour=red", 8, "unknown option 'colour'"},
        BadLine{"plug A slots=2 slots=3", 16, "given twice"},
        BadLine{"plug A pid=12345", 12, "one to four hexadecimal digits"},
        BadLine{"plug A wakeup=maybe", 15, "yes or no"},
        BadLine{"plug A 4", 8, "expected an option"},
        BadLine{"insert A", 9, "missing slot"},
        BadLine{"insert A 12 t0", 10, "out of range"},
        BadLine{"insert A 0 t2", 12, "unknown card model 't2'"},
        BadLine{"insert A 0 t0 atr=3B0", 19, "odd number"},
        BadLine{"insert A 0 t0 atr=3BXY", 21, "'X' is not a hexadecimal digit"},
        BadLine{"insert A 0 mute atr=3B00", 17, "no ATR"},
        BadLine{"insert A 0 t0 pin=12ab", 19, "bad PIN"},
        BadLine{"wait", 5, "missing duration"},
        BadLine{"wait soon", 6, "bad duration"},
        BadLine{"wait 3601s", 6, "longer than one hour"},
        BadLine{"wait 10 20", 9, "unexpected '20'"},
        BadLine{"readers now", 9, "unexpected 'now'"},
        BadLine{"connect A", 9, "bad reader 'A'"},
        BadLine{"connect A.x", 11, "bad slot"},
        BadLine{"connect A.0 t3", 13, "bad protocol 't3'"},
        BadLine{"connect A.0 t0,t4", 16, "bad protocol 't4'"},
        BadLine{"connect A.0 shared exclusive", 20, "share mode given twice"},
        BadLine{"connect \"\"", 9, "empty reader name"},
        BadLine{"transmit A.0", 13, "missing APDU"},
        BadLine{"transmit A.0 00A4", 18, "at least 4 bytes"},
        BadLine{"transmit A.0 00A4 zz", 19, "not a hexadecimal digit"},
        BadLine{"control A.0 ioctl", 13, "bad control code"},
        BadLine{"escape A.0", 11, "missing escape bytes"},
        BadLine{"disconnect A.0 drop", 16, "bad disposition 'drop'"},
        BadLine{"rebalance", 10, "missing coupler name"},
        BadLine{"verbose kernel 1", 9, "bad driver 'kernel'"},
        BadLine{"verbose root 0x100000000", 14, "out of range"},
        BadLine{"name 0108 Desk", 11, "double quotes"},
        BadLine{"fault disk", 7, "unknown fault site 'disk'"},
        BadLine{"fault usb tag=explode", 15, "unknown USB fault 'explode'"},
        BadLine{"fault pool nth=1 random=0.5", 18, "not both"},
        BadLine{"fault pool random=1.5", 19, "bad probability"},
        BadLine{"fault clear now", 13, "unexpected 'now'"},
        BadLine{"say hello", 5, "double quotes"},
        BadLine{"say \"hello", 5, "without its closing quote"},
        BadLine{"say \"a\\nb\"", 7, "only \\\" and \\\\"},
        BadLine{"say \"a\"b", 8, "a space must follow"},
        BadLine{"plug A\x01", 7, "character 0x01"},
        BadLine{"plug Ä", 6, "character 0xC3"},
        // The text is UTF-8, comments included; columns count characters.
        BadLine{"say \"caf\xE9\"", 9, "byte 0xE9 is not UTF-8"},
        BadLine{"say \"Zo\xC3\xAB \xFF\"", 10, "byte 0xFF is not UTF-8"},
        BadLine{"say \"\xC3\"", 6, "byte 0xC3 is not UTF-8"},
        BadLine{"say \"\xED\xA0\x80\"", 6, "byte 0xED is not UTF-8"},
        BadLine{"wait 1 # caf\xE9", 13, "byte 0xE9 is not UTF-8"},
        BadLine{"say \"\xC3\xA9\"x", 8, "a space must follow"},
        BadLine{"plug A\"B\"", 7, "a quote inside a word"},
        BadLine{"expect", 7, "missing what to expect"},
        BadLine{"expect wonders", 8, "unknown expectation 'wonders'"},
        BadLine{"expect result STATUS_FINE", 15, "unknown result code"},
        BadLine{"expect sw 90", 11, "4 hexadecimal digits"},
        BadLine{"expect readers", 15, "missing reader count"},
        BadLine{"expect readers 2 \"x\"", 18, "unexpected 'x'"},
        BadLine{"expect state A.0", 17, "missing state words"},
        BadLine{"expect state A.0 hot", 18, "bad state word 'hot'"},
        BadLine{"expect state A.0 t0 t1", 21, "protocol given twice"},
        BadLine{"expect state A.0 present specific", 26, "state given twice"},
        BadLine{"expect trace usb \"x\"", 14, "bad driver 'usb'"},
        BadLine{"expect trace root x", 19, "double quotes"},
        BadLine{"expect trace root \"\"", 21, "empty trace text"},
        BadLine{"expect children A 13", 19, "out of range"},
        BadLine{"expect device A Running", 17, "unknown device state 'Running'"},
        BadLine{"sleep s5", 7, "bad sleep state 's5'"},
        BadLine{"sleep s0", 7, "bad sleep state 's0'"},
        BadLine{"sleep \"s3\"", 7, "bad sleep state 's3'"},
        BadLine{"sleep s3 now", 10, "unexpected 'now'"},
        BadLine{"wake up", 6, "unexpected 'up'"},
        BadLine{"wmi", 4, "missing reader"},
        BadLine{"wmi A", 5, "bad reader 'A'"},
        BadLine{"wmi A.0 room=4097", 14, "room 4097 out of range"},
        BadLine{"wmi A.0 room=big", 14, "bad room"},
        BadLine{"wmi A.0 size=4", 9, "unknown option 'size'"},
        BadLine{"wmi A.0 get", 9, "expected room=N, set or setblock"},
        BadLine{"wmi A.0 room=8 set 5 1", 16, "unexpected 'set'"},
        BadLine{"wmi A.0 set", 12, "missing data item number"},
        BadLine{"wmi A.0 set five 1", 13, "bad data item 'five'"},
        BadLine{"wmi A.0 set 5", 14, "missing value"},
        BadLine{"wmi A.0 set 5 0x100000000", 15, "out of range"},
        BadLine{"wmi A.0 set 5 1 2", 17, "unexpected '2'"},
        BadLine{"wmi A.0 setblock", 17, "missing block bytes"},
        BadLine{"wmi A.0 setblock 0G", 19, "'G' is not a hexadecimal digit"},
        BadLine{"wmi A.0 setblock \"03\"", 18, "not a quoted text"},
        BadLine{"expect power", 13, "missing power state"},
        BadLine{"expect power asleep", 14, "bad power state 'asleep'"},
        BadLine{"expect power s3 s4", 17, "unexpected 's4'"},
        BadLine{"expect wmi A.0", 15, "missing 'value'"},
        BadLine{"expect wmi A.0 size 3", 16, "expected 'value'"},
        BadLine{"expect wmi A.0 value -1", 22, "bad value '-1'"},
        BadLine{"expect wmi A.0 value 1 2", 24, "unexpected '2'"},
        BadLine{"expect wmi 7 value 1", 12, "bad reader '7'"}));

TEST(ScenarioParse, ALineOverTheLimitIsRefused) {
  // With the verb and the quotes the line is six characters over the limit. The error must point
  // at the first character beyond it, not at the end of the line.
  std::string line = "say \"" + std::string(kMaxLineChars, 'x') + "\"";
  ScenarioError error;
  EXPECT_FALSE(ParseLine(line, 1, &error).has_value());
  EXPECT_EQ(error.position.column, static_cast<int>(kMaxLineChars) + 1);
  EXPECT_NE(error.message.find("longer than"), std::string::npos);
}

TEST(ScenarioParse, AQuotedTextOverItsLimitIsRefused) {
  ScenarioError error;
  EXPECT_FALSE(ParseLine("say \"" + std::string(kMaxTextChars + 1, 'x') + "\"", 1, &error));
  // The error points at the opening quote, not at the character that went over. The next check
  // shows that a text of exactly the limit is accepted, and so that the line limit leaves room for
  // it.
  EXPECT_EQ(error.position.column, 5);
  EXPECT_TRUE(ParseLine("say \"" + std::string(kMaxTextChars, 'x') + "\"", 1, &error));
  // The limit counts characters, not bytes.
  std::string wide;
  // Each character added takes two bytes, so this text is twice the limit in bytes and exactly at
  // it in characters. One more character has to be refused.
  for (std::size_t i = 0; i < kMaxTextChars; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(ParseLine("say \"" + wide + "\"", 1, &error));
  EXPECT_FALSE(ParseLine("say \"" + wide + "\xC3\xA9\"", 1, &error));
}

TEST(ScenarioParse, QuotedTextsKeepTheirUtf8Characters) {
  Name name = ActionOf<Name>(ParseOk("name Base \"Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC\""));
  EXPECT_EQ(name.text, "Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC");
  ParseResult parsed = ParseScenario("say \"\xF0\x9F\x98\x80\"\nsay \"ok\" \"x\"\n");
  ASSERT_EQ(parsed.errors.size(), 1u);
  EXPECT_EQ(parsed.errors[0].position.line, 2);
}

TEST(ScenarioParse, TransmitDataOverTheLimitIsRefusedAtTheFirstByteTooMany) {
  // Two digits make a byte, so the digits fill the limit exactly and the last "00" is one byte
  // more. "transmit A.0 " takes thirteen characters; the digits start at column 14, and the first
  // one too many stands 2 * kMaxCommandBytes further on.
  std::string line = "transmit A.0 " + std::string(2 * kMaxCommandBytes, 'A') + "00";
  ScenarioError error;
  EXPECT_FALSE(ParseLine(line, 1, &error).has_value());
  EXPECT_EQ(error.position.column, 14 + static_cast<int>(2 * kMaxCommandBytes));
  EXPECT_TRUE(ParseLine("transmit A.0 " + std::string(2 * kMaxCommandBytes, 'A'), 1, &error));
}

TEST(ScenarioParse, AScenarioReportsEveryBadLineWithItsNumberAndRunsNone) {
  ParseResult result = ParseScenario(
      "\xEF\xBB\xBFplug A\r\n"
      "\n"
      "# a comment\n"
      "insert A 0 t7\n"
      "wait 10\n"
      "jump\n");
  ASSERT_EQ(result.errors.size(), 2u);
  EXPECT_EQ(result.errors[0].position.line, 4);
  EXPECT_EQ(result.errors[0].position.column, 12);
  EXPECT_EQ(result.errors[1].position.line, 6);
  EXPECT_EQ(result.errors[1].position.column, 1);
  // The plug and the wait are kept although other lines failed, so a caller must ask ok() before
  // it runs the commands.
  EXPECT_EQ(result.commands.size(), 2u);
  EXPECT_FALSE(result.ok());
}

TEST(ScenarioParse, TooManyErrorsStopTheParse) {
  std::string text;
  // The 200 bad lines have to outnumber kMaxErrors for the limit to be reached.
  for (int i = 0; i < 200; ++i) text += "jump\n";
  ParseResult result = ParseScenario(text);
  // The extra entry is the closing message that the parse was stopped; it comes last, after
  // kMaxErrors ordinary errors.
  EXPECT_EQ(result.errors.size(), kMaxErrors + 1);
  EXPECT_NE(result.errors.back().message.find("too many errors"), std::string::npos);
}

TEST(ScenarioParse, AScenarioOverTheSizeLimitIsRefusedWhole) {
  // One byte over the limit. The refusal gives a single error for the whole text and no commands.
  ParseResult result = ParseScenario(std::string(kMaxScenarioBytes + 1, '#'));
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_TRUE(result.commands.empty());
}

TEST(ScenarioParse, ResultCodesHaveTheirNames) {
  // The flag chooses the family of names, since 0 means success in both: SCARD_S_SUCCESS when
  // true, STATUS_SUCCESS when false.
  EXPECT_EQ(ResultCodeName(0, true), "SCARD_S_SUCCESS");
  EXPECT_EQ(ResultCodeName(0, false), "STATUS_SUCCESS");
  EXPECT_EQ(ResultCodeName(0x80100069, true), "SCARD_W_REMOVED_CARD");
  // A code without a known name is written as a hexadecimal number, so a result can always be
  // shown.
  EXPECT_EQ(ResultCodeName(0x12345678, false), "0x12345678");
  // Names are looked up without regard to case. An unknown name gives an empty optional, not 0,
  // which would read as success.
  EXPECT_EQ(ResultCodeByName("status_cancelled"), 0xC0000120u);
  EXPECT_FALSE(ResultCodeByName("STATUS_FINE").has_value());
}

}  // namespace
