// The scenario language of rvq8sim: plain lines, one verb per line, parsed into commands that
// a Session (session.h) runs on a simulated system.
//
//   # a comment; blank lines are ignored
//   plug A slots=4 pid=0108 wakeup=yes
//   insert A 0 t1
//   wait 2500
//   connect A.0 shared t0,t1
//   transmit A.0 00A4000C023F00
//   expect sw 9000
//
// The text is outside input: its size and line lengths are bounded, and every error carries
// the line and the column (both from 1) of the word at fault. The README documents each verb.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sim/coupler.h"

namespace rvq8sim {

using Bytes = std::vector<std::uint8_t>;

// Bounds of the text.
constexpr std::size_t kMaxScenarioBytes = 1u << 20;
constexpr std::size_t kMaxLineChars = 4096;
// Bounds of the values.
constexpr std::size_t kMaxCommandBytes = 1024;  // transmit, control and escape data
constexpr std::size_t kMaxAtrBytes = 33;
constexpr std::size_t kMaxNameChars = 32;        // coupler names and handles
constexpr std::size_t kMaxTextChars = 255;       // quoted texts
constexpr std::int64_t kMaxWaitMs = 3'600'000;   // one hour
constexpr std::int64_t kMaxLatencyMs = 60'000;
constexpr std::uint32_t kMaxWmiRoom = 4096;       // the room a WMI query may offer

struct Position {
  int line = 0;
  int column = 0;
};

struct ScenarioError {
  Position position;
  std::string message;
  // "LINE:COLUMN: message", with "SOURCE:" in front when a source name is given.
  std::string Text(std::string_view source = {}) const;
};

// A word of the line as written (a name, a handle) and where it stands.
struct Word {
  std::string text;
  Position position;
};

// A reader: a coupler's slot ("A.0") or a reader name in quotes.
struct ReaderRef {
  Word word;                   // as written (the name without its quotes)
  bool byName = false;         // a quoted reader name
  std::string coupler;         // for "A.0"
  int slot = -1;
};

enum class CardModel { T0, T1, Mute, BadAtr };

// ---- Verbs ----------------------------------------------------------------------------------

struct Plug {
  Word name;
  sim::CouplerConfig config;
};
struct Unplug {
  Word coupler;
};
struct Insert {
  Word coupler;
  int slot = 0;
  Position slotPosition;
  CardModel model = CardModel::T0;
  std::optional<Bytes> atr;  // replaces the model's own answer to reset
  std::string pin = "1234";
};
struct Remove {
  Word coupler;
  int slot = 0;
  Position slotPosition;
};
struct Wait {
  std::int64_t ms = 0;
};
struct ListReaders {};
struct ListDevices {};
enum class ShareMode { Shared, Exclusive, Direct };
struct Connect {
  ReaderRef reader;
  Word handle;  // the name later verbs use; the reader as written unless "as NAME" is given
  ShareMode share = ShareMode::Shared;
  std::uint32_t protocols = 3;  // SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1
};
struct Transmit {
  Word handle;
  Bytes apdu;
};
struct Control {
  Word handle;
  std::uint32_t code = 0;
  Bytes input;
};
struct Escape {
  Word handle;
  Bytes input;
};
struct Status {
  Word handle;
};
enum class Disposition { Leave, Reset, Unpower, Eject };
struct Disconnect {
  Word handle;
  Disposition disposition = Disposition::Leave;
};
enum class PnpAction { Rebalance, Disable, Enable };
struct PnpVerb {
  PnpAction action = PnpAction::Rebalance;
  Word coupler;
};
enum class Driver { Root, Slot, Both };
struct Verbose {
  Driver driver = Driver::Both;
  std::uint32_t mask = 0;
};
// A value of the reader driver's "Names" key.
struct Name {
  std::string value;
  std::string text;
};
enum class FaultKind { Nth, Random, Clear };
struct Fault {
  FaultKind kind = FaultKind::Nth;
  int site = 0;             // platform::FaultSite
  std::uint32_t tag = 0;
  std::uint64_t nth = 1;
  double probability = 0;
};
struct Say {
  std::string text;
};
// The power manager's system transitions: sleep in S1 to S4 (S4 is hibernation), and wake.
struct Sleep {
  int state = 3;  // the N of SN
};
struct Wake {};
// A management tool's WMI calls on a reader's data block: read it (offering `room` bytes), set
// one item to a 32-bit value, or set the whole block.
enum class WmiAction { Query, SetItem, SetBlock };
struct Wmi {
  ReaderRef reader;
  WmiAction action = WmiAction::Query;
  std::uint32_t room = 1024;
  std::uint32_t item = 0;
  std::uint32_t value = 0;
  Bytes block;
};

// ---- Expectations ---------------------------------------------------------------------------

// The result code of the verb run last.
struct ExpectResult {
  std::uint32_t code = 0;
  std::string name;  // as written
};
// The answer of the last transmit, control or escape (or the block of the last WMI read): all
// of it, or its last two bytes.
struct ExpectAnswer {
  Bytes bytes;
  bool statusWordOnly = false;
};
// The reader list: how many, or exactly these names (in any order).
struct ExpectReaders {
  std::optional<int> count;
  std::vector<std::string> names;
};
// One reader is listed, or is not.
struct ExpectReader {
  ReaderRef reader;
  bool present = true;
};
// The status of a connection now: its state, protocol and ATR (those given).
struct ExpectState {
  Word handle;
  std::vector<std::string> states;      // none or one of: absent present swallowed powered
                                        // negotiable specific
  std::optional<std::uint32_t> protocol;
  std::optional<Bytes> atr;
};
// A line of a driver's trace log holds the text, or no line does.
struct ExpectTrace {
  Driver driver = Driver::Root;
  std::string text;
  bool present = true;
};
// The coupler's bus device reports this many children.
struct ExpectChildren {
  Word coupler;
  int count = 0;
};
// The coupler's USB device node is in this state ("Started", "Removed", ...).
struct ExpectDevice {
  Word coupler;
  std::string state;
};
// The system's power state: "working", "sleeping" (any sleep state) or "s1" to "s4".
struct ExpectPower {
  std::string state;
};
// The settable value (data item 5) of a reader's WMI data block, read now.
struct ExpectWmi {
  ReaderRef reader;
  std::uint32_t value = 0;
};
using Expectation = std::variant<ExpectResult, ExpectAnswer, ExpectReaders, ExpectReader,
                                 ExpectState, ExpectTrace, ExpectChildren, ExpectDevice,
                                 ExpectPower, ExpectWmi>;
struct Expect {
  Expectation what;
};

using Action = std::variant<Plug, Unplug, Insert, Remove, Wait, ListReaders, ListDevices,
                            Connect, Transmit, Control, Escape, Status, Disconnect, PnpVerb,
                            Verbose, Name, Fault, Say, Sleep, Wake, Wmi, Expect>;

struct Command {
  Position position;  // of the verb
  std::string verb;   // as written, lower case
  std::string text;   // the line without its comment, trimmed
  Action action;
};

struct ParseResult {
  std::vector<Command> commands;
  std::vector<ScenarioError> errors;  // every line in error, in order (at most kMaxErrors)
  bool ok() const { return errors.empty(); }
};
constexpr std::size_t kMaxErrors = 50;

// One line (no line break in it). Nothing (no error, no command) for a blank or comment line.
std::optional<Command> ParseLine(std::string_view line, int lineNumber, ScenarioError* error);
// A whole text: every line; an error per bad line.
ParseResult ParseScenario(std::string_view text);

// The verbs, for help texts.
const std::vector<std::string>& VerbNames();
// Hex text of bytes, "3B 8E ..." when `spaced`, else "3B8E...".
std::string Hex(const Bytes& bytes, bool spaced = false);
// Known result codes (STATUS_*, SCARD_*) by name and by value.
std::optional<std::uint32_t> ResultCodeByName(std::string_view name);
std::string ResultCodeName(std::uint32_t code, bool scard);

}  // namespace rvq8sim
