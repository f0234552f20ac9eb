/*
 * Turns scenario text into typed commands, one per line, and gathers errors with their line and
 * column. ParseScenario cuts the text into lines; ParseLine sends each one through Tokenize, wraps
 * the words in a LineParser and lets ParseAction pick the parser for the verb. Inside, a problem
 * is thrown as a Failure, and ParseLine catches it and hands it back as a ScenarioError. Lines
 * share no state, so whether a coupler is plugged in or a connection is open is not checked here.
 * The table in Codes serves both directions of result code translation, from name to number and
 * back.
 */
#include "tools/rvq8sim/scenario.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "platform/kernel/faults.h"
#include "platform/kernel/rtl.h"

namespace rvq8sim {

// Builds "source:line:column: message", for example "a.txt:3:7: missing slot". With an empty
// source the prefix and its colon are dropped, which leaves "3:7: missing slot".
std::string ScenarioError::Text(std::string_view source) const {
  std::string text;
  if (!source.empty()) text = std::string(source) + ":";
  text += std::to_string(position.line) + ":" + std::to_string(position.column) + ": " + message;
  return text;
}

namespace {

struct Token {
  // For a quoted text this holds the content without its quotes and with the escapes resolved, so
  // it can be empty. An unquoted word has at least one character.
  std::string text;
  // For a quoted text this is the column of the opening quote.
  Position position;
  // Keeps a quoted text apart from a word with the same letters. Parsers that match keywords test
  // it, so that "reset" in quotes is not taken for the keyword reset.
  bool quoted = false;
};

// Thrown inside the parser only; ParseLine turns it into a ScenarioError.
struct Failure {
  Position position;
  std::string message;
};

// Goes through unsigned char because std::tolower is undefined for negative values other than EOF,
// which a plain char above 0x7F may become.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Moves a position right within the same line. The offset counts bytes, which equals columns
// inside an unquoted word because Tokenize admits only printable ASCII there.
Position At(Position p, std::size_t offset) {
  return {p.line, p.column + static_cast<int>(offset)};
}

// The column of each byte of a line (its character's, counted from 1; one past the end for
// the line's end). The text is UTF-8: a byte that belongs to no character is an error at its
// column, comments included.
std::vector<int> CharacterColumns(std::string_view line, int lineNumber) {
  // The one extra entry lets callers ask for the column of index line.size(), just past the last
  // byte.
  std::vector<int> columns(line.size() + 1);
  int column = 1;
  std::size_t i = 0;
  while (i < line.size()) {
    // DecodeUtf8 moves i forward, so the first byte of the character has to be remembered for the
    // error text and for the fill loop below.
    std::size_t start = i;
    if (platform::text_detail::DecodeUtf8(line, &i) == platform::text_detail::kNotUtf8) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(line[start]));
      throw Failure{{lineNumber, column}, std::string("byte ") + hex + " is not UTF-8 text"};
    }
    // All bytes of one character get the same column. A two-byte character at column 3 writes 3
    // twice, and the next character gets 4.
    for (std::size_t k = start; k < i; ++k) columns[k] = column;
    ++column;
  }
  columns[line.size()] = column;
  return columns;
}

// Splits a line into words and quoted texts. A '#' at the start of a word begins a comment.
// Only printable ASCII and tabs stand outside quotes; inside quotes any character from 0x20
// up, with \" and \\ as the only escapes.
std::vector<Token> Tokenize(std::string_view line, int lineNumber) {
  if (line.size() > kMaxLineChars) {
    throw Failure{{lineNumber, static_cast<int>(kMaxLineChars) + 1},
                  "line longer than " + std::to_string(kMaxLineChars) + " characters"};
  }
  // This runs over the whole line before any splitting, so the loops below can assume well-formed
  // UTF-8 and look up a column for every index.
  const std::vector<int> columns = CharacterColumns(line, lineNumber);
  std::vector<Token> tokens;
  std::size_t i = 0;
  auto column = [&](std::size_t index) { return Position{lineNumber, columns[index]}; };
  while (i < line.size()) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    // A carriage return counts as blank only as the last byte, which accepts lines that end in CR
    // LF. Elsewhere outside quotes it is reported as a character that is not allowed.
    if (c == ' ' || c == '\t' || (c == '\r' && i + 1 == line.size())) {
      ++i;
      continue;
    }
    // Reached only where a new word could start. A '#' further inside a word is consumed by the
    // word loop, so a#b stays one word, and inside quotes '#' is plain text.
    if (c == '#') break;
    if (c == '"') {
      Token token{"", column(i), true};
      ++i;
      bool closed = false;
      while (i < line.size()) {
        unsigned char d = static_cast<unsigned char>(line[i]);
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\') {
          // Appends the escaped character alone and steps over both bytes. The check of i + 1
          // makes a backslash at the very end of the line an error instead of a read past it.
          if (i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
            token.text += line[i + 1];
            i += 2;
            continue;
          }
          throw Failure{column(i), "only \\\" and \\\\ may follow a backslash in a quoted text"};
        }
        // Bytes from 0x80 up pass, since CharacterColumns has already checked that they form
        // characters.
        if (d < 0x20 || d == 0x7F) throw Failure{column(i), "control character in a quoted text"};
        token.text += static_cast<char>(d);
        ++i;
      }
      // The error points at the opening quote, because the end of the line says little about where
      // the text began.
      if (!closed) throw Failure{token.position, "quoted text without its closing quote"};
      // Counts characters and not bytes: in UTF-8 each character has exactly one byte that is not
      // of the form 10xxxxxx. A text of one ASCII letter and one three-byte character is 4 bytes
      // long but counts as 2.
      auto characters = std::count_if(token.text.begin(), token.text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;  // not a continuation byte
      });
      if (static_cast<std::size_t>(characters) > kMaxTextChars) {
        throw Failure{token.position,
                      "quoted text longer than " + std::to_string(kMaxTextChars) + " characters"};
      }
      // Keeps a quoted text from running into the next word, as in "a"b. A '#' directly after the
      // closing quote is refused too, so a comment there needs a space before it.
      if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
        throw Failure{column(i), "a space must follow a quoted text"};
      }
      tokens.push_back(std::move(token));
      continue;
    }
    Token token{"", column(i), false};
    while (i < line.size()) {
      unsigned char d = static_cast<unsigned char>(line[i]);
      if (d == ' ' || d == '\t' || (d == '\r' && i + 1 == line.size())) break;
      // Without this check a forgotten space before an opening quote would quietly become part of
      // the word.
      if (d == '"') throw Failure{column(i), "a quote inside a word"};
      if (d < 0x20 || d >= 0x7F) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", d);
        throw Failure{column(i), std::string("character ") + hex + " is not allowed here"};
      }
      token.text += static_cast<char>(d);
      ++i;
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// Reads decimal, or hexadecimal after 0x, and returns nothing unless the whole text is a number
// that fits 64 bits. A sign or blank makes it fail, because from_chars accepts neither for an
// unsigned type. A leading zero does not mean octal: 010 is 10.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text) {
  int base = 10;
  // The prefix counts only when something follows it. A bare "0x" is read as decimal, stops at the
  // x and is refused below.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Tests both the error code, which covers overflow and a missing digit, and the end pointer,
  // which catches trailing characters as in 12ab.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Returns -1 for a character that is no digit, so callers must test for a negative value before
// using the result.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A leading underscore is accepted as well as a letter. A dot is not allowed anywhere, and Reader
// and Handle rely on that when they split COUPLER.SLOT at the dot.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameChars) return false;
  if (!std::isalpha(static_cast<unsigned char>(name[0])) && name[0] != '_') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

// Maps names to codes for ResultCodeByName and is searched the other way by ResultCodeName. The
// keys must be in upper case, since lookups convert the name first. Zero appears under both
// prefixes; within one prefix the values are distinct, and a second name for the same value would
// make the reverse lookup return the alphabetically first one.
const std::map<std::string, std::uint32_t, std::less<>>& Codes() {
  static const std::map<std::string, std::uint32_t, std::less<>> codes = {
      {"STATUS_SUCCESS", 0x00000000},
      {"STATUS_TIMEOUT", 0x00000102},
      {"STATUS_PENDING", 0x00000103},
      {"STATUS_BUFFER_OVERFLOW", 0x80000005},
      {"STATUS_DEVICE_BUSY", 0x80000011},
      {"STATUS_UNSUCCESSFUL", 0xC0000001},
      {"STATUS_NOT_IMPLEMENTED", 0xC0000002},
      {"STATUS_INVALID_PARAMETER", 0xC000000D},
      {"STATUS_NO_SUCH_DEVICE", 0xC000000E},
      {"STATUS_INVALID_DEVICE_REQUEST", 0xC0000010},
      {"STATUS_ACCESS_DENIED", 0xC0000022},
      {"STATUS_BUFFER_TOO_SMALL", 0xC0000023},
      {"STATUS_OBJECT_NAME_NOT_FOUND", 0xC0000034},
      {"STATUS_SHARING_VIOLATION", 0xC0000043},
      {"STATUS_DELETE_PENDING", 0xC0000056},
      {"STATUS_INSUFFICIENT_RESOURCES", 0xC000009A},
      {"STATUS_DEVICE_DATA_ERROR", 0xC000009C},
      {"STATUS_DEVICE_NOT_CONNECTED", 0xC000009D},
      {"STATUS_DEVICE_NOT_READY", 0xC00000A3},
      {"STATUS_IO_TIMEOUT", 0xC00000B5},
      {"STATUS_NOT_SUPPORTED", 0xC00000BB},
      {"STATUS_CANCELLED", 0xC0000120},
      {"STATUS_NO_MEDIA", 0xC0000178},
      {"STATUS_INVALID_DEVICE_STATE", 0xC0000184},
      {"STATUS_IO_DEVICE_ERROR", 0xC0000185},
      {"STATUS_WMI_GUID_NOT_FOUND", 0xC0000295},
      {"STATUS_WMI_INSTANCE_NOT_FOUND", 0xC0000296},
      {"STATUS_WMI_ITEMID_NOT_FOUND", 0xC0000297},
      {"STATUS_DEVICE_REMOVED", 0xC00002B6},
      {"STATUS_WMI_READ_ONLY", 0xC00002C6},
      {"STATUS_WMI_SET_FAILURE", 0xC00002C7},
      {"SCARD_S_SUCCESS", 0x00000000},
      {"SCARD_F_INTERNAL_ERROR", 0x80100001},
      {"SCARD_E_CANCELLED", 0x80100002},
      {"SCARD_E_INVALID_HANDLE", 0x80100003},
      {"SCARD_E_INVALID_PARAMETER", 0x80100004},
      {"SCARD_E_INVALID_TARGET", 0x80100005},
      {"SCARD_E_NO_MEMORY", 0x80100006},
      {"SCARD_F_WAITED_TOO_LONG", 0x80100007},
      {"SCARD_E_INSUFFICIENT_BUFFER", 0x80100008},
      {"SCARD_E_UNKNOWN_READER", 0x80100009},
      {"SCARD_E_TIMEOUT", 0x8010000A},
      {"SCARD_E_SHARING_VIOLATION", 0x8010000B},
      {"SCARD_E_NO_SMARTCARD", 0x8010000C},
      {"SCARD_E_UNKNOWN_CARD", 0x8010000D},
      {"SCARD_E_CANT_DISPOSE", 0x8010000E},
      {"SCARD_E_PROTO_MISMATCH", 0x8010000F},
      {"SCARD_E_NOT_READY", 0x80100010},
      {"SCARD_E_INVALID_VALUE", 0x80100011},
      {"SCARD_E_SYSTEM_CANCELLED", 0x80100012},
      {"SCARD_F_COMM_ERROR", 0x80100013},
      {"SCARD_F_UNKNOWN_ERROR", 0x80100014},
      {"SCARD_E_INVALID_ATR", 0x80100015},
      {"SCARD_E_NOT_TRANSACTED", 0x80100016},
      {"SCARD_E_READER_UNAVAILABLE", 0x80100017},
      {"SCARD_E_PCI_TOO_SMALL", 0x80100019},
      {"SCARD_E_READER_UNSUPPORTED", 0x8010001A},
      {"SCARD_E_DUPLICATE_READER", 0x8010001B},
      {"SCARD_E_CARD_UNSUPPORTED", 0x8010001C},
      {"SCARD_E_NO_SERVICE", 0x8010001D},
      {"SCARD_E_SERVICE_STOPPED", 0x8010001E},
      {"SCARD_E_UNEXPECTED", 0x8010001F},
      {"SCARD_E_NO_READERS_AVAILABLE", 0x8010002E},
      {"SCARD_W_UNSUPPORTED_CARD", 0x80100065},
      {"SCARD_W_UNRESPONSIVE_CARD", 0x80100066},
      {"SCARD_W_UNPOWERED_CARD", 0x80100067},
      {"SCARD_W_RESET_CARD", 0x80100068},
      {"SCARD_W_REMOVED_CARD", 0x80100069},
  };
  return codes;
}

// The words of one line and the parsing of their values.
class LineParser {
 public:
  // Takes its own list of tokens and leaves it unchanged from then on, so references returned by
  // Next and Peek stay valid as long as the parser lives. lineLength is used only to place errors
  // about missing words.
  LineParser(std::vector<Token> tokens, int lineNumber, std::size_t lineLength)
      : tokens_(std::move(tokens)), lineNumber_(lineNumber), lineLength_(lineLength) {}

  bool AtEnd() const { return next_ >= tokens_.size(); }
  // Where a missing word would stand: one past the end of the line.
  Position EndPosition() const {
    return {lineNumber_, static_cast<int>(lineLength_) + 1};
  }
  // Does not consume the word. Call it only when AtEnd is false: at() would otherwise throw
  // std::out_of_range, which ParseLine does not catch.
  const Token& Peek() const { return tokens_.at(next_); }

  // Consumes one word and moves on. The text in what describes the expected word and appears only
  // in the error for a line that ends too early.
  const Token& Next(const std::string& what) {
    if (AtEnd()) throw Failure{EndPosition(), "missing " + what};
    return tokens_[next_++];
  }
  // Rejects leftover words. A parser that does not read to the end of the line has to call this,
  // or extra words would be ignored without an error.
  void End() {
    if (!AtEnd()) throw Failure{Peek().position, "unexpected '" + Peek().text + "'"};
  }

  Word Name(const std::string& what) {
    const Token& token = Next(what);
    if (token.quoted || !ValidName(token.text)) {
      throw Failure{token.position, "bad " + what + " '" + token.text +
                                        "' (a letter, then letters, digits, '_' or '-'; at most " +
                                        std::to_string(kMaxNameChars) + ")"};
    }
    return {token.text, token.position};
  }

  // For a number that fills a whole word; NumberText does the work.
  std::uint64_t Number(const Token& token, const std::string& what, std::uint64_t low,
                       std::uint64_t high) {
    return NumberText(token.text, token.position, what, low, high);
  }
  // Needs no token, so it also reads numbers that are part of a word, such as the slot in A.3 or
  // the value in slots=4, with the position of that part. Both bounds are inclusive.
  static std::uint64_t NumberText(std::string_view text, Position position, const std::string& what,
                                  std::uint64_t low, std::uint64_t high) {
    auto value = ParseUnsigned(text);
    if (!value) throw Failure{position, "bad " + what + " '" + std::string(text) + "'"};
    if (*value < low || *value > high) {
      throw Failure{position, what + " " + std::string(text) + " out of range (" +
                                  std::to_string(low) + " to " + std::to_string(high) + ")"};
    }
    return *value;
  }

  // Always reads hexadecimal, with or without 0x, unlike NumberText: here 10 means 16. One to four
  // digits are required, so the value fits 16 bits.
  static std::uint16_t HexId(std::string_view text, Position position, const std::string& what) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    if (text.empty() || text.size() > 4 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return HexDigit(c) >= 0; })) {
      throw Failure{position, "bad " + what + " '" + std::string(text) +
                                  "' (one to four hexadecimal digits)"};
    }
    // The digits were checked above, so stoul can neither throw nor exceed 0xFFFF here.
    return static_cast<std::uint16_t>(std::stoul(std::string(text), nullptr, 16));
  }

  // Hex bytes from one word.
  static void AppendHex(std::string_view text, Position position, Bytes& out,
                        std::size_t limit, const std::string& what) {
    // The position moves along with the removed prefix, so that the error columns computed below
    // still point at the offending digit.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      text.remove_prefix(2);
      position = At(position, 2);
    }
    // Checked for each word by itself, so a byte cannot be split across two words: "0 0A4" fails
    // although it has four digits in total.
    if (text.size() % 2 != 0) {
      throw Failure{position, what + ": odd number of hexadecimal digits in '" + std::string(text) + "'"};
    }
    for (std::size_t i = 0; i < text.size(); i += 2) {
      int high = HexDigit(text[i]);
      int low = HexDigit(text[i + 1]);
      if (high < 0 || low < 0) {
        // Points at the first bad digit of the pair. For 1G the high digit is fine, so the error
        // goes to offset i + 1, the G.
        throw Failure{At(position, high < 0 ? i : i + 1),
                      what + ": '" + std::string(1, text[high < 0 ? i : i + 1]) +
                          "' is not a hexadecimal digit"};
      }
      // The limit applies to everything already in out, not just to this word. RestHex depends on
      // that to bound the sum of all words on the line.
      if (out.size() >= limit) {
        throw Failure{At(position, i), what + " longer than " + std::to_string(limit) + " bytes"};
      }
      // For example A4 gives 10 * 16 + 4 = 164.
      out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
  }
  // Hex bytes from the rest of the line (words are joined: "00 A4 000C" is 00A4000C).
  Bytes RestHex(const std::string& what, bool required, std::size_t limit) {
    Bytes bytes;
    if (AtEnd() && required) throw Failure{EndPosition(), "missing " + what};
    while (!AtEnd()) {
      const Token& token = Next(what);
      if (token.quoted) throw Failure{token.position, what + ": hexadecimal bytes, not a quoted text"};
      AppendHex(token.text, token.position, bytes, limit, what);
    }
    if (required && bytes.empty()) throw Failure{EndPosition(), "missing " + what};
    return bytes;
  }

  // "key=value": the key, the value and the value's position; false for a plain word.
  static bool SplitOption(const Token& token, std::string& key, std::string& value,
                          Position& valuePosition) {
    // A quoted text is treated as a plain word even if it contains '='.
    if (token.quoted) return false;
    // Splits at the first '=', so the value may contain further ones. With slots=4 at column 8,
    // the '=' is at offset 5 and the value's position is column 8 + 6 = 14.
    auto equal = token.text.find('=');
    if (equal == std::string::npos) return false;
    // The key is folded to lower case, which also makes the callers' checks for repeated options
    // ignore case. The value keeps its case.
    key = Lower(token.text.substr(0, equal));
    value = token.text.substr(equal + 1);
    valuePosition = At(token.position, equal + 1);
    if (value.empty()) throw Failure{valuePosition, "missing value after '" + key + "='"};
    return true;
  }

  // Accepts two forms. A quoted text is a full reader name: byName is set and coupler and slot are
  // left alone. Otherwise A.3 gives coupler A and slot 3. The word as written is kept in both
  // cases, and ParseConnect uses it as the default connection name.
  ReaderRef Reader() {
    const Token& token = Next("reader (COUPLER.SLOT or a quoted reader name)");
    ReaderRef ref;
    ref.word = {token.text, token.position};
    if (token.quoted) {
      if (token.text.empty()) throw Failure{token.position, "empty reader name"};
      ref.byName = true;
      return ref;
    }
    // A second dot, as in A.B.0, leaves a dot in the coupler part, which ValidName then refuses.
    auto dot = token.text.rfind('.');
    if (dot == std::string::npos || !ValidName(token.text.substr(0, dot))) {
      throw Failure{token.position, "bad reader '" + token.text +
                                        "' (COUPLER.SLOT such as A.0, or a quoted reader name)"};
    }
    ref.coupler = token.text.substr(0, dot);
    // Slots run from 0 to 11, matching the limit of 12 slots in ParsePlug. Whether this coupler
    // has that many slots is not known here.
    ref.slot = static_cast<int>(NumberText(token.text.substr(dot + 1), At(token.position, dot + 1),
                                           "slot", 0, 11));
    return ref;
  }

  // Accepts what ParseConnect can store as a handle: COUPLER.SLOT, a quoted reader name, or a
  // plain name given with 'as'. Only the form is checked, not whether such a connection exists.
  Word Handle() {
    const Token& token = Next("connection (COUPLER.SLOT, or the name given with 'as')");
    if (token.quoted) {
      if (token.text.empty()) throw Failure{token.position, "empty reader name"};
      return {token.text, token.position};
    }
    auto dot = token.text.rfind('.');
    std::string base = dot == std::string::npos ? token.text : token.text.substr(0, dot);
    if (!ValidName(base)) throw Failure{token.position, "bad connection '" + token.text + "'"};
    if (dot != std::string::npos) {
      // Called for its range check alone. The returned text stays as written, so A.1 and A.0x1
      // remain different texts.
      NumberText(token.text.substr(dot + 1), At(token.position, dot + 1), "slot", 0, 11);
    }
    return {token.text, token.position};
  }

  std::string Quoted(const std::string& what) {
    const Token& token = Next(what);
    if (!token.quoted) throw Failure{token.position, what + " must be in double quotes"};
    return token.text;
  }

  // With bothAllowed false the word both is an error; ParseExpect uses that for trace lines, which
  // are looked for in one driver.
  Driver DriverWord(bool bothAllowed) {
    const Token& token = Next(bothAllowed ? "driver (root, slot or both)" : "driver (root or slot)");
    std::string word = Lower(token.text);
    if (!token.quoted && word == "root") return Driver::Root;
    if (!token.quoted && word == "slot") return Driver::Slot;
    if (!token.quoted && bothAllowed && word == "both") return Driver::Both;
    throw Failure{token.position, "bad driver '" + token.text + "' (root" +
                                      (bothAllowed ? ", slot or both)" : " or slot)")};
  }

  int lineNumber() const { return lineNumber_; }

 private:
  std::vector<Token> tokens_;
  // Index of the next unread word. Only Next advances it, and it equals the number of tokens once
  // the line is used up.
  std::size_t next_ = 0;
  int lineNumber_;
  std::size_t lineLength_;
};

// Returns milliseconds. A plain number and the suffix ms count as they are, the suffix s
// multiplies by 1000: 500, 500ms and 2s give 500, 500 and 2000.
std::int64_t Duration(const Token& token) {
  std::string text = Lower(token.text);
  std::int64_t scale = 1;
  // The ms suffix must be tested first, because 500ms also ends in s and would otherwise leave
  // 500m.
  if (text.size() > 2 && text.ends_with("ms")) {
    text.resize(text.size() - 2);
  } else if (text.size() > 1 && text.ends_with("s")) {
    text.resize(text.size() - 1);
    scale = 1000;
  }
  auto value = ParseUnsigned(text);
  // ParseUnsigned would accept hexadecimal, so the 0x form is refused here. The test sees the text
  // after its suffix is cut off.
  if (!value || token.quoted || text.starts_with("0x")) {
    throw Failure{token.position, "bad duration '" + token.text + "' (milliseconds: 500, 500ms or 2s)"};
  }
  // Compares against the limit divided by the scale, before multiplying, so the product below
  // cannot overflow or pass the limit.
  if (*value > static_cast<std::uint64_t>(kMaxWaitMs / scale)) {
    throw Failure{token.position, "duration " + token.text + " longer than one hour"};
  }
  return static_cast<std::int64_t>(*value) * scale;
}

// Turns a comma-separated list into a bit mask: t0 is 1, t1 is 2, raw is 0x10000, and any is t0
// and t1 together without raw. For example t0,raw gives 0x10001, and naming a protocol twice
// changes nothing.
std::uint32_t ProtocolWords(const Token& token) {
  std::uint32_t mask = 0;
  std::string text = Lower(token.text);
  std::size_t start = 0;
  // The test uses <= so that the empty piece after a trailing comma is still looked at and
  // refused. For "t0," the second round starts at 3, equal to the size, and finds an empty word.
  // Without a trailing comma, start ends up one past the size and the loop stops.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string word = text.substr(start, comma - start);
    if (word == "t0") {
      mask |= 1;
    } else if (word == "t1") {
      mask |= 2;
    } else if (word == "raw") {
      mask |= 0x10000;
    } else if (word == "any") {
      mask |= 3;
    } else {
      throw Failure{At(token.position, start),
                    "bad protocol '" + word + "' (t0, t1, raw or any, joined by commas)"};
    }
    start = comma + 1;
  }
  return mask;
}

// Keys are in lower case, since ParseFault looks up the lowered word. The sites are also listed by
// hand in the two messages in ParseFault, which have to follow a change here.
const std::map<std::string, int, std::less<>>& FaultSites() {
  static const std::map<std::string, int, std::less<>> sites = {
      {"pool", static_cast<int>(platform::FaultSite::Pool)},
      {"irp", static_cast<int>(platform::FaultSite::Irp)},
      {"registry", static_cast<int>(platform::FaultSite::Registry)},
      {"file", static_cast<int>(platform::FaultSite::File)},
      {"workitem", static_cast<int>(platform::FaultSite::WorkItem)},
      {"thread", static_cast<int>(platform::FaultSite::Thread)},
      {"usb", static_cast<int>(platform::FaultSite::UsbTransfer)},
  };
  return sites;
}

// Names accepted after tag= when the fault site is usb. Keys are in lower case for the lookup, and
// ParseFault builds its error message from this map, so a new entry shows up there by itself.
const std::map<std::string, std::uint32_t, std::less<>>& UsbFaultTags() {
  static const std::map<std::string, std::uint32_t, std::less<>> tags = {
      {"disconnect", sim::fault::kDisconnect}, {"stall-out", sim::fault::kStallOut},
      {"parity", sim::fault::kParityError},    {"vanish", sim::fault::kCardVanishes},
      {"no-answer", sim::fault::kNoAnswer},    {"short", sim::fault::kShortAnswer},
      {"empty", sim::fault::kEmptyAnswer},     {"long", sim::fault::kLongAnswer},
      {"malformed", sim::fault::kMalformed},   {"wrong-seq", sim::fault::kWrongSequence},
      {"stall-in", sim::fault::kStallIn},
  };
  return tags;
}

Plug ParsePlug(LineParser& p) {
  Plug plug;
  plug.name = p.Name("coupler name");
  std::set<std::string> seen;
  while (!p.AtEnd()) {
    const Token& token = p.Next("option");
    std::string key, value;
    Position at;
    if (!LineParser::SplitOption(token, key, value, at)) {
      throw Failure{token.position, "expected an option such as slots=4, not '" + token.text + "'"};
    }
    // Refuses a repeated option instead of letting the last one win.
    if (!seen.insert(key).second) throw Failure{token.position, "option '" + key + "' given twice"};
    if (key == "slots") {
      plug.config.slots = static_cast<int>(LineParser::NumberText(value, at, "slot count", 1, 12));
    } else if (key == "vid") {
      plug.config.vendorId = LineParser::HexId(value, at, "vendor id");
    } else if (key == "pid") {
      plug.config.productId = LineParser::HexId(value, at, "product id");
    } else if (key == "bcd") {
      plug.config.bcdDevice = LineParser::HexId(value, at, "device release");
    } else if (key == "wakeup") {
      std::string v = Lower(value);
      if (v != "yes" && v != "no") throw Failure{at, "bad wakeup '" + value + "' (yes or no)"};
      plug.config.remoteWakeup = v == "yes";
    } else if (key == "level") {
      std::string v = Lower(value);
      if (v != "apdu" && v != "tpdu") throw Failure{at, "bad level '" + value + "' (apdu or tpdu)"};
      plug.config.level = v == "apdu" ? sim::ExchangeLevel::Apdu : sim::ExchangeLevel::Tpdu;
    } else if (key == "latency") {
      auto ms = LineParser::NumberText(value, at, "latency", 0, kMaxLatencyMs);
      // Converts milliseconds to units of 100 ns: 5 ms becomes 50,000. The cast to 64 bits comes
      // before the multiplication.
      plug.config.latency = static_cast<std::int64_t>(ms) * 10'000;
    } else {
      throw Failure{token.position,
                    "unknown option '" + key + "' (slots, vid, pid, bcd, wakeup, level, latency)"};
    }
  }
  return plug;
}

// The coupler, slot and card model are positional and come first; atr= and pin= follow in any
// order. The model has to be known before the options, because a mute card refuses atr=.
Insert ParseInsert(LineParser& p) {
  Insert insert;
  insert.coupler = p.Name("coupler name");
  const Token& slot = p.Next("slot");
  insert.slot = static_cast<int>(p.Number(slot, "slot", 0, 11));
  // Kept with the number because the check above covers only the general range, not the slot count
  // of this particular coupler.
  insert.slotPosition = slot.position;
  const Token& model = p.Next("card model (t0, t1, mute or badatr)");
  std::string m = Lower(model.text);
  // Clearing the word sends a quoted model into the error branch below, whatever it says.
  if (model.quoted) m.clear();
  if (m == "t0") {
    insert.model = CardModel::T0;
  } else if (m == "t1") {
    insert.model = CardModel::T1;
  } else if (m == "mute") {
    insert.model = CardModel::Mute;
  } else if (m == "badatr") {
    insert.model = CardModel::BadAtr;
  } else {
    throw Failure{model.position, "unknown card model '" + model.text + "' (t0, t1, mute or badatr)"};
  }
  std::set<std::string> seen;
  while (!p.AtEnd()) {
    const Token& token = p.Next("option");
    std::string key, value;
    Position at;
    if (!LineParser::SplitOption(token, key, value, at)) {
      throw Failure{token.position, "expected atr=HEX or pin=DIGITS, not '" + token.text + "'"};
    }
    if (!seen.insert(key).second) throw Failure{token.position, "option '" + key + "' given twice"};
    if (key == "atr") {
      if (insert.model == CardModel::Mute) throw Failure{token.position, "a mute card has no ATR"};
      Bytes atr;
      // Checks the digits and the length only. The bytes are not examined as an ATR, so even a
      // malformed one can be given for a card.
      LineParser::AppendHex(value, at, atr, kMaxAtrBytes, "ATR");
      insert.atr = atr;
    } else if (key == "pin") {
      // SplitOption has already refused an empty value, so passing this test means one to eight
      // digits.
      if (value.size() > 8 || !std::all_of(value.begin(), value.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
          })) {
        throw Failure{at, "bad PIN (one to eight digits)"};
      }
      insert.pin = value;
    } else {
      throw Failure{token.position, "unknown option '" + key + "' (atr, pin)"};
    }
  }
  return insert;
}

// The words after the reader are recognised by what they are, not by their place, so "exclusive t1
// as X" and "as X t1 exclusive" mean the same. Share mode and protocols may each be given once.
Connect ParseConnect(LineParser& p) {
  Connect connect;
  connect.reader = p.Reader();
  // The default connection name is the reader as written, for example A.0. A later 'as' replaces
  // it.
  connect.handle = connect.reader.word;
  bool shareSeen = false, protocolSeen = false;
  while (!p.AtEnd()) {
    const Token& token = p.Next("option");
    std::string word = Lower(token.text);
    if (token.quoted) throw Failure{token.position, "unexpected quoted text"};
    if (word == "shared" || word == "exclusive" || word == "direct") {
      if (shareSeen) throw Failure{token.position, "share mode given twice"};
      shareSeen = true;
      connect.share = word == "shared"      ? ShareMode::Shared
                      : word == "exclusive" ? ShareMode::Exclusive
                                            : ShareMode::Direct;
    } else if (word == "as") {
      connect.handle = p.Name("connection name after 'as'");
    } else {
      // Every word that is neither a share mode nor 'as' is taken for a protocol list, so a
      // misspelt share mode is reported as a bad protocol. A second such word is refused.
      if (protocolSeen) throw Failure{token.position, "unexpected '" + token.text + "'"};
      protocolSeen = true;
      connect.protocols = ProtocolWords(token);
    }
  }
  // A direct connection needs no protocol, so the mask is cleared unless the line named one. This
  // has to wait until the loop is done, because direct may come before or after the protocol word.
  if (connect.share == ShareMode::Direct && !protocolSeen) connect.protocols = 0;
  return connect;
}

// wmi READER [room=N] | wmi READER set ITEM VALUE | wmi READER setblock HEX
Wmi ParseWmi(LineParser& p) {
  Wmi wmi;
  wmi.reader = p.Reader();
  // With a reader alone, action and room keep the defaults of Wmi.
  if (p.AtEnd()) return wmi;
  const Token& token = p.Next("option");
  std::string key, value;
  Position at;
  if (LineParser::SplitOption(token, key, value, at)) {
    if (key != "room") throw Failure{token.position, "unknown option '" + key + "' (room)"};
    wmi.room = static_cast<std::uint32_t>(LineParser::NumberText(value, at, "room", 0, kMaxWmiRoom));
    p.End();
    return wmi;
  }
  // A quoted text becomes an empty word, which matches neither set nor setblock and ends in the
  // error at the bottom.
  std::string w = token.quoted ? "" : Lower(token.text);
  if (w == "set") {
    wmi.action = WmiAction::SetItem;
    const Token& item = p.Next("data item number");
    wmi.item = static_cast<std::uint32_t>(p.Number(item, "data item", 0, 0xFFFFFFFF));
    const Token& number = p.Next("value (a 32-bit number)");
    wmi.value = static_cast<std::uint32_t>(p.Number(number, "value", 0, 0xFFFFFFFF));
    p.End();
    return wmi;
  }
  if (w == "setblock") {
    wmi.action = WmiAction::SetBlock;
    wmi.block = p.RestHex("block bytes", true, kMaxWmiRoom);
    return wmi;
  }
  throw Failure{token.position, "expected room=N, set or setblock, not '" + token.text + "'"};
}

// Reads either "clear" alone or a site followed by options. nth= and random= exclude each other;
// with neither of them, the kind of the fault stays at its default.
Fault ParseFault(LineParser& p) {
  Fault fault;
  const Token& site = p.Next("fault site (pool, irp, registry, file, workitem, thread, usb) or clear");
  std::string s = Lower(site.text);
  if (s == "clear" && !site.quoted) {
    fault.kind = FaultKind::Clear;
    p.End();
    return fault;
  }
  auto found = FaultSites().find(s);
  if (site.quoted || found == FaultSites().end()) {
    throw Failure{site.position, "unknown fault site '" + site.text +
                                     "' (pool, irp, registry, file, workitem, thread, usb, clear)"};
  }
  fault.site = found->second;
  bool when = false;
  std::set<std::string> seen;
  while (!p.AtEnd()) {
    const Token& token = p.Next("option");
    std::string key, value;
    Position at;
    if (!LineParser::SplitOption(token, key, value, at)) {
      throw Failure{token.position, "expected tag=, nth= or random=, not '" + token.text + "'"};
    }
    if (!seen.insert(key).second) throw Failure{token.position, "option '" + key + "' given twice"};
    if (key == "tag") {
      // The meaning of tag= depends on the site: for usb it is one of the names in UsbFaultTags,
      // for the other sites up to four characters.
      if (found->second == static_cast<int>(platform::FaultSite::UsbTransfer)) {
        auto tag = UsbFaultTags().find(Lower(value));
        if (tag == UsbFaultTags().end()) {
          std::string names;
          for (const auto& [name, code] : UsbFaultTags()) names += (names.empty() ? "" : ", ") + name;
          throw Failure{at, "unknown USB fault '" + value + "' (" + names + ")"};
        }
        fault.tag = tag->second;
      } else {
        if (value.size() > 4) throw Failure{at, "a pool tag has at most four characters"};
        std::uint32_t tag = 0;
        for (std::size_t i = 0; i < value.size(); ++i) {
          // Packs the first character into the lowest byte, the way a kernel pool tag is laid out
          // on a little-endian machine: ABCD becomes 0x44434241. A shorter tag leaves the upper
          // bytes zero, so AB is 0x4241. The case of the letters is kept.
          tag |= static_cast<std::uint32_t>(static_cast<unsigned char>(value[i])) << (8 * i);
        }
        fault.tag = tag;
      }
    } else if (key == "nth") {
      // The seen set catches only a repeat of the same key, so this flag is needed to refuse nth=
      // together with random=.
      if (when) throw Failure{token.position, "give nth= or random=, not both"};
      when = true;
      fault.kind = FaultKind::Nth;
      fault.nth = LineParser::NumberText(value, at, "nth", 1, 1'000'000);
    } else if (key == "random") {
      if (when) throw Failure{token.position, "give nth= or random=, not both"};
      when = true;
      fault.kind = FaultKind::Random;
      char* end = nullptr;
      // strtod sets errno on a range error but does not reset it, so an older value would
      // otherwise make a good number look bad.
      errno = 0;
      double probability = std::strtod(value.c_str(), &end);
      // The end pointer must reach the end of the value, which refuses trailing characters as in
      // 0.5x. The finite test also removes nan, which would slip through the two comparisons after
      // it because both are false for it.
      if (end != value.c_str() + value.size() || errno != 0 || !std::isfinite(probability) ||
          probability <= 0 || probability > 1) {
        throw Failure{at, "bad probability '" + value + "' (above 0, at most 1)"};
      }
      fault.probability = probability;
    } else {
      throw Failure{token.position, "unknown option '" + key + "' (tag, nth, random)"};
    }
  }
  return fault;
}

// The first word selects the kind of expectation, and each branch reads its own operands to the
// end of the line. The kinds are also listed in the two messages of this function, which must be
// kept in step with the branches.
Expect ParseExpect(LineParser& p) {
  const Token& kind = p.Next(
      "what to expect (result, answer, sw, readers, reader, no-reader, state, trace, no-trace, "
      "children, device, power, wmi)");
  std::string k = kind.quoted ? "" : Lower(kind.text);
  if (k == "result") {
    const Token& code = p.Next("result code (STATUS_..., SCARD_... or 0x...)");
    ExpectResult result;
    result.name = code.text;
    // A known name is tried first, in any case of letters. Otherwise only the 0x form up to 32
    // bits is accepted, so a decimal number is an error. The name keeps the text as written.
    if (auto known = ResultCodeByName(code.text)) {
      result.code = *known;
    } else if (auto value = ParseUnsigned(code.text); value && code.text.size() > 2 &&
                                                      Lower(code.text).starts_with("0x") &&
                                                      *value <= 0xFFFFFFFFu) {
      result.code = static_cast<std::uint32_t>(*value);
    } else {
      throw Failure{code.position, "unknown result code '" + code.text + "'"};
    }
    p.End();
    return {result};
  }
  if (k == "answer") {
    ExpectAnswer answer;
    // The bytes are optional here: "expect answer" with nothing after it asks for an empty answer.
    // The limit is two bytes above that of a command, the length of a status word.
    answer.bytes = p.RestHex("answer bytes", false, kMaxCommandBytes + 2);
    return {answer};
  }
  if (k == "sw") {
    ExpectAnswer answer;
    // Shares its type with "expect answer"; this flag tells that bytes holds just the two status
    // bytes. For example 9000 is stored as 0x90, 0x00.
    answer.statusWordOnly = true;
    const Token& sw = p.Next("status word (4 hexadecimal digits)");
    Bytes bytes;
    LineParser::AppendHex(sw.text, sw.position, bytes, 2, "status word");
    if (bytes.size() != 2) throw Failure{sw.position, "a status word is 4 hexadecimal digits"};
    answer.bytes = bytes;
    p.End();
    return {answer};
  }
  if (k == "readers") {
    ExpectReaders readers;
    if (p.AtEnd()) throw Failure{p.EndPosition(), "missing reader count or reader names"};
    // The first word decides the form: a plain one is a count and must stand alone, a quoted one
    // starts a list of names. Further words of the list must be quoted too, so names and a count
    // cannot be mixed.
    if (!p.Peek().quoted) {
      const Token& count = p.Next("reader count");
      readers.count = static_cast<int>(p.Number(count, "reader count", 0, 1000));
      p.End();
      return {readers};
    }
    while (!p.AtEnd()) readers.names.push_back(p.Quoted("reader name"));
    return {readers};
  }
  if (k == "reader" || k == "no-reader") {
    ExpectReader reader;
    reader.present = k == "reader";
    reader.reader = p.Reader();
    p.End();
    return {reader};
  }
  if (k == "state") {
    ExpectState state;
    state.handle = p.Handle();
    // Of these words at most one may be given. A protocol word and atr= can be added in any order,
    // and at least one word of some sort is required.
    static const std::set<std::string> words = {"absent",     "present",   "swallowed", "powered",
                                                "negotiable", "specific"};
    if (p.AtEnd()) throw Failure{p.EndPosition(), "missing state words"};
    while (!p.AtEnd()) {
      const Token& token = p.Next("state word");
      std::string w = Lower(token.text);
      std::string key, value;
      Position at;
      if (LineParser::SplitOption(token, key, value, at)) {
        if (key != "atr") throw Failure{token.position, "unknown option '" + key + "' (atr)"};
        Bytes atr;
        LineParser::AppendHex(value, at, atr, kMaxAtrBytes, "ATR");
        state.atr = atr;
      } else if (!token.quoted && words.count(w)) {
        if (!state.states.empty()) throw Failure{token.position, "state given twice"};
        state.states.push_back(w);
      } else if (!token.quoted && (w == "t0" || w == "t1" || w == "raw" || w == "undefined")) {
        if (state.protocol) throw Failure{token.position, "protocol given twice"};
        // Uses the same values as ProtocolWords: 1, 2 and 0x10000. The word undefined gives 0.
        state.protocol = w == "t0" ? 1u : w == "t1" ? 2u : w == "raw" ? 0x10000u : 0u;
      } else {
        throw Failure{token.position,
                      "bad state word '" + token.text +
                          "' (absent, present, swallowed, powered, negotiable, specific, t0, t1, "
                          "raw, undefined, atr=HEX)"};
      }
    }
    return {state};
  }
  if (k == "trace" || k == "no-trace") {
    ExpectTrace trace;
    trace.present = k == "trace";
    trace.driver = p.DriverWord(false);
    trace.text = p.Quoted("text of a trace line");
    if (trace.text.empty()) throw Failure{p.EndPosition(), "empty trace text"};
    p.End();
    return {trace};
  }
  if (k == "children") {
    ExpectChildren children;
    children.coupler = p.Name("coupler name");
    const Token& count = p.Next("child count");
    // The upper bound 12 matches the largest slot count that ParsePlug accepts.
    children.count = static_cast<int>(p.Number(count, "child count", 0, 12));
    p.End();
    return {children};
  }
  if (k == "device") {
    ExpectDevice device;
    device.coupler = p.Name("coupler name");
    const Token& state = p.Next("device state");
    static const std::vector<std::string> states = {
        "Enumerated", "Added", "Started", "StartFailed", "QueryStopped", "Stopped",
        "QueryRemoved", "SurpriseRemoved", "Removed", "Deleted"};
    // Compares without regard to case but stores the spelling of the list, so "started" ends up as
    // "Started".
    auto found = std::find_if(states.begin(), states.end(),
                              [&](const std::string& s) { return Lower(s) == Lower(state.text); });
    if (state.quoted || found == states.end()) {
      throw Failure{state.position, "unknown device state '" + state.text +
                                        "' (Started, Stopped, Removed, Deleted, ...)"};
    }
    device.state = *found;
    p.End();
    return {device};
  }
  if (k == "power") {
    const Token& state = p.Next("power state (working, sleeping, s1, s2, s3 or s4)");
    std::string w = state.quoted ? "" : Lower(state.text);
    static const std::set<std::string> states = {"working", "sleeping", "s1", "s2", "s3", "s4"};
    if (!states.count(w)) {
      throw Failure{state.position, "bad power state '" + state.text +
                                        "' (working, sleeping, s1, s2, s3 or s4)"};
    }
    p.End();
    return {ExpectPower{w}};
  }
  if (k == "wmi") {
    ExpectWmi wmi;
    wmi.reader = p.Reader();
    const Token& what = p.Next("'value'");
    if (what.quoted || Lower(what.text) != "value") {
      throw Failure{what.position, "expected 'value', not '" + what.text + "'"};
    }
    const Token& value = p.Next("value (a 32-bit number)");
    wmi.value = static_cast<std::uint32_t>(p.Number(value, "value", 0, 0xFFFFFFFF));
    p.End();
    return {wmi};
  }
  throw Failure{kind.position, "unknown expectation '" + kind.text +
                                   "' (result, answer, sw, readers, reader, no-reader, state, "
                                   "trace, no-trace, children, device, power, wmi)"};
}

// Expects the verb in lower case; verbToken supplies the original spelling and the position for
// the error. Each branch must either read the line to its end or call End. A new verb needs a
// branch here and an entry in VerbNames, since the list in the error message comes from there.
Action ParseAction(const std::string& verb, const Token& verbToken, LineParser& p) {
  if (verb == "plug") {
    return ParsePlug(p);
  }
  if (verb == "unplug") {
    Unplug unplug{p.Name("coupler name")};
    p.End();
    return unplug;
  }
  if (verb == "insert") return ParseInsert(p);
  if (verb == "remove") {
    Remove remove;
    remove.coupler = p.Name("coupler name");
    const Token& slot = p.Next("slot");
    remove.slot = static_cast<int>(p.Number(slot, "slot", 0, 11));
    remove.slotPosition = slot.position;
    p.End();
    return remove;
  }
  if (verb == "wait") {
    Wait wait{Duration(p.Next("duration"))};
    p.End();
    return wait;
  }
  if (verb == "readers") {
    p.End();
    return ListReaders{};
  }
  if (verb == "devices") {
    p.End();
    return ListDevices{};
  }
  if (verb == "connect") return ParseConnect(p);
  if (verb == "transmit") {
    Transmit transmit;
    transmit.handle = p.Handle();
    transmit.apdu = p.RestHex("APDU", true, kMaxCommandBytes);
    // A command APDU starts with the four bytes CLA, INS, P1 and P2, so anything shorter cannot be
    // one. 00A40000 is the shortest kind that passes.
    if (transmit.apdu.size() < 4) throw Failure{p.EndPosition(), "an APDU has at least 4 bytes"};
    return transmit;
  }
  if (verb == "control") {
    Control control;
    control.handle = p.Handle();
    const Token& code = p.Next("control code");
    control.code = static_cast<std::uint32_t>(p.Number(code, "control code", 0, 0xFFFFFFFF));
    // The input may be left out, which gives an empty buffer, while escape below requires at least
    // one byte.
    control.input = p.RestHex("input bytes", false, kMaxCommandBytes);
    return control;
  }
  if (verb == "escape") {
    Escape escape;
    escape.handle = p.Handle();
    escape.input = p.RestHex("escape bytes", true, kMaxCommandBytes);
    return escape;
  }
  if (verb == "status") {
    Status status{p.Handle()};
    p.End();
    return status;
  }
  if (verb == "disconnect") {
    Disconnect disconnect;
    disconnect.handle = p.Handle();
    // Without a word here the disposition keeps the default of Disconnect.
    if (!p.AtEnd()) {
      const Token& token = p.Next("disposition");
      std::string d = Lower(token.text);
      if (token.quoted) d.clear();
      if (d == "leave") {
        disconnect.disposition = Disposition::Leave;
      } else if (d == "reset") {
        disconnect.disposition = Disposition::Reset;
      } else if (d == "unpower") {
        disconnect.disposition = Disposition::Unpower;
      } else if (d == "eject") {
        disconnect.disposition = Disposition::Eject;
      } else {
        throw Failure{token.position,
                      "bad disposition '" + token.text + "' (leave, reset, unpower or eject)"};
      }
    }
    p.End();
    return disconnect;
  }
  if (verb == "rebalance" || verb == "disable" || verb == "enable") {
    PnpVerb pnp;
    pnp.action = verb == "rebalance" ? PnpAction::Rebalance
                 : verb == "disable" ? PnpAction::Disable
                                     : PnpAction::Enable;
    pnp.coupler = p.Name("coupler name");
    p.End();
    return pnp;
  }
  if (verb == "verbose") {
    Verbose verbose;
    verbose.driver = p.DriverWord(true);
    const Token& mask = p.Next("mask");
    verbose.mask = static_cast<std::uint32_t>(p.Number(mask, "mask", 0, 0xFFFFFFFF));
    p.End();
    return verbose;
  }
  if (verb == "name") {
    Name name;
    const Token& value = p.Next("value name (Base, PPPP or PPPP.S)");
    // Checks only that the word is unquoted and at most 63 characters long.
    if (value.quoted || value.text.size() > 63) {
      throw Failure{value.position, "bad value name '" + value.text + "' (Base, PPPP or PPPP.S)"};
    }
    name.value = value.text;
    name.text = p.Quoted("reader name text");
    p.End();
    return name;
  }
  if (verb == "fault") return ParseFault(p);
  if (verb == "say") {
    Say say{p.Quoted("text")};
    p.End();
    return say;
  }
  if (verb == "sleep") {
    Sleep sleep;
    // Without a state the default of Sleep applies. Otherwise the digit becomes the number: s3
    // gives 3.
    if (!p.AtEnd()) {
      const Token& state = p.Next("sleep state");
      std::string w = state.quoted ? "" : Lower(state.text);
      // The length is tested first, so the two characters are read only when they exist. This also
      // refuses a quoted text, which has become an empty word.
      if (w.size() != 2 || w[0] != 's' || w[1] < '1' || w[1] > '4') {
        throw Failure{state.position, "bad sleep state '" + state.text + "' (s1, s2, s3 or s4)"};
      }
      sleep.state = w[1] - '0';
    }
    p.End();
    return sleep;
  }
  if (verb == "wake") {
    p.End();
    return Wake{};
  }
  if (verb == "wmi") return ParseWmi(p);
  if (verb == "expect") return ParseExpect(p);
  std::string known;
  for (const std::string& name : VerbNames()) known += (known.empty() ? "" : ", ") + name;
  throw Failure{verbToken.position, "unknown verb '" + verbToken.text + "' (" + known + ")"};
}

}  // namespace

// ParseAction prints this list for an unknown verb. The order is that of the message and has no
// effect on parsing.
const std::vector<std::string>& VerbNames() {
  static const std::vector<std::string> names = {
      "plug",   "unplug",   "insert",     "remove",  "wait",      "readers", "devices",
      "connect", "transmit", "control",   "escape",  "status",    "disconnect",
      "rebalance", "disable", "enable",   "verbose", "name",      "fault",   "say",
      "sleep",  "wake",     "wmi",        "expect"};
  return names;
}

// Returns nothing both for a line without words and for a bad one; error tells them apart, as it
// is written only on failure. A caller that passes null gives up that distinction.
std::optional<Command> ParseLine(std::string_view line, int lineNumber, ScenarioError* error) {
  try {
    std::vector<Token> tokens = Tokenize(line, lineNumber);
    if (tokens.empty()) return std::nullopt;
    std::size_t length = line.size();
    while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == ' ' || line[length - 1] == '\t')) {
      --length;
    }
    // The end of a line that ends in a comment is the comment's start.
    const Token& last = tokens.back();
    std::size_t lastEnd = static_cast<std::size_t>(last.position.column - 1) + last.text.size() +
                          (last.quoted ? 2 : 0);
    std::string text(line.substr(static_cast<std::size_t>(tokens.front().position.column - 1),
                                 lastEnd - static_cast<std::size_t>(tokens.front().position.column - 1)));
    LineParser parser(tokens, lineNumber, std::min(length, lastEnd));
    const Token verbToken = parser.Next("verb");
    if (verbToken.quoted) throw Failure{verbToken.position, "a line starts with a verb, not a quoted text"};
    Command command;
    command.position = verbToken.position;
    command.verb = Lower(verbToken.text);
    command.text = text;
    command.action = ParseAction(command.verb, verbToken, parser);
    return command;
  } catch (const Failure& failure) {
    // Only Failure is caught, so other exceptions, such as running out of memory, pass through to
    // the caller.
    if (error != nullptr) *error = {failure.position, failure.message};
    return std::nullopt;
  }
}

// Goes on after a bad line so that one run reports several mistakes. Commands from the good lines
// are returned next to the errors, so a caller must look at errors before using commands. Empty
// text gives neither.
ParseResult ParseScenario(std::string_view text) {
  ParseResult result;
  if (text.size() > kMaxScenarioBytes) {
    result.errors.push_back({{1, 1}, "scenario larger than " + std::to_string(kMaxScenarioBytes) + " bytes"});
    return result;
  }
  // Skips a UTF-8 byte order mark once at the start of the text. Left in place, it would be part
  // of the first word and be refused as a character outside ASCII.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  int lineNumber = 0;
  std::size_t start = 0;
  // A newline at the very end does not start another line, because start then equals the size.
  // Without one, the last line runs to the end of the text.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++lineNumber;
    ScenarioError error;
    error.position.line = 0;
    std::optional<Command> command = ParseLine(text.substr(start, end - start), lineNumber, &error);
    if (command) {
      result.commands.push_back(std::move(*command));
    } else if (error.position.line != 0) {
      result.errors.push_back(error);
      // The closing note is added after the limit is reached, so errors can hold kMaxErrors + 1
      // entries.
      if (result.errors.size() >= kMaxErrors) {
        result.errors.push_back({{lineNumber, 1}, "too many errors; giving up"});
        break;
      }
    }
    start = end + 1;
  }
  return result;
}

// Writes two upper-case digits per byte. Bytes 0x00 and 0xA4 give "00A4", or "00 A4" when spaced,
// with no blank at either end. An empty input gives an empty string.
std::string Hex(const Bytes& bytes, bool spaced) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (spaced && i > 0) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Ignores case by converting the name to upper case, the form of the keys in Codes. Numbers are
// not handled here; ParseExpect tries those itself.
std::optional<std::uint32_t> ResultCodeByName(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto found = Codes().find(upper);
  if (found == Codes().end()) return std::nullopt;
  return found->second;
}

// Searches by value, and the prefix settles which family a shared value belongs to: 0 is
// SCARD_S_SUCCESS with scard set and STATUS_SUCCESS without. A code with no name in that family
// comes back as 0x and eight digits, a form that "expect result" can read again.
std::string ResultCodeName(std::uint32_t code, bool scard) {
  const char* prefix = scard ? "SCARD_" : "STATUS_";
  for (const auto& [name, value] : Codes()) {
    if (value == code && name.starts_with(prefix)) return name;
  }
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", code);
  return text;
}

}  // namespace rvq8sim
