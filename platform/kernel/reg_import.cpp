/*
 * Applies registry file text to a Registry, creating, setting and deleting keys and values as the
 * lines are read. LineReader fixes the encoding in Start and then yields decoded lines;
 * Importer::Run checks the header and sends each later line to Section or Value. Section sets the
 * key that following values go to, and Value may pull more lines from the same reader for
 * continued hex data. Most errors skip one line or section and the import goes on, so changes made
 * before an error stay in place. Counts and messages are gathered in RegImportResult.
 */
#include "platform/kernel/reg_import.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/kernel/registry.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/zw.h"

namespace platform {

namespace {

struct Line {
  std::size_t number;  // 1-based
  std::u16string text; // without its line ending
  std::string error;   // set when the line could not be decoded
};

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Drops a carriage return only at the end, which is where CR LF files leave one after the split at
// the line feed. The result points into the caller's text and must not outlive it.
std::u16string_view Trim(std::u16string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == u'\r')) text.remove_suffix(1);
  return text;
}

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && UpcaseName(text.substr(0, prefix.size())) ==
                                             UpcaseName(prefix);
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Up to `maxDigits` hexadecimal digits making up all of `text`.
std::optional<unsigned long> ParseHex(std::u16string_view text, std::size_t maxDigits) {
  // The length limit also rules out overflow: 8 digits fill at most 32 bits. "1F" gives 1 * 16 +
  // 15 = 31, while a sign, a space or an "0x" prefix is refused.
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  unsigned long value = 0;
  for (char16_t c : text) {
    int digit = HexDigit(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned long>(digit);
  }
  return value;
}

// A short, printable excerpt of outside text for an error message.
std::string Excerpt(std::u16string_view text) {
  constexpr std::size_t kMax = 24;
  std::string out = Utf16ToUtf8(text.substr(0, kMax));
  if (text.size() > kMax) out += "...";
  return out;
}

// Words the statuses for the messages of Section and Value; others fall through to their
// hexadecimal code.
std::string DescribeStatus(NTSTATUS status) {
  switch (status) {
    case STATUS_OBJECT_NAME_INVALID:
      return "invalid key name (an empty part, a part longer than 255 characters, or more "
             "than 512 levels)";
    case STATUS_INVALID_PARAMETER: return "invalid value name";
    case STATUS_CHILD_MUST_BE_VOLATILE: return "its parent key is volatile";
    case STATUS_INSUFFICIENT_RESOURCES: return "value data too large";
    case STATUS_OBJECT_NAME_NOT_FOUND: return "not found";
    case STATUS_CANNOT_DELETE: return "this key cannot be deleted";
    default: break;
  }
  char text[32];
  std::snprintf(text, sizeof text, "status 0x%08X", static_cast<unsigned>(status));
  return text;
}

// Hands out the file's lines one at a time, decoded; encoding problems are kept per line.
class LineReader {
 public:
  // Recognises the encoding from the byte order mark; false and `fatal` when unsupported.
  bool Start(std::string_view bytes, std::string* fatal) {
    // Plain char may be signed, in which case 0xFE would compare as a negative number without this
    // cast.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) {
      *fatal = "UTF-16 big-endian files are not supported; save the file as UTF-16LE or UTF-8";
      return false;
    }
    if (bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
      utf16_ = true;
      bytes.remove_prefix(2);
    } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
      bytes.remove_prefix(3);
    }
    // Without a byte order mark the text is read as UTF-8.
    rest_ = bytes;
    return true;
  }

  // The end is noticed only when no further line feed is found, so text ending in a line feed
  // yields one last empty line, and empty input yields a single empty line. The caller's Line is
  // reused, hence the clearing.
  bool Next(Line* line) {
    if (done_) return false;
    line->number = ++number_;
    line->text.clear();
    line->error.clear();
    if (utf16_) {
      NextUtf16(line);
    } else {
      NextUtf8(line);
    }
    if (line->error.empty() && line->text.size() > kMaxRegLineChars) TooLong(line);
    return true;
  }

 private:
  static void TooLong(Line* line) {
    line->text.clear();
    line->error = "line longer than " + std::to_string(kMaxRegLineChars) + " characters";
  }

  void NextUtf8(Line* line) {
    std::size_t end = rest_.find('\n');
    // When no line feed is left, end is npos and substr takes the whole remainder.
    std::string_view raw = rest_.substr(0, end);
    if (end == std::string_view::npos) {
      done_ = true;
      rest_ = {};
    } else {
      rest_.remove_prefix(end + 1);
    }
    // One UTF-16 unit needs at most 3 bytes of UTF-8, so valid text above this size must exceed
    // the character limit and need not be decoded.
    if (raw.size() > 3 * kMaxRegLineChars) {
      TooLong(line);
    } else if (!Utf8ToUtf16(raw, &line->text)) {
      line->text.clear();
      line->error = "not valid UTF-8 text";
    }
  }

  void NextUtf16(Line* line) {
    std::size_t i = 0;
    // Steps over whole two-byte units, leaving an odd last byte for the check after the loop. The
    // text may grow to one unit past the limit, which is what lets Next see that the line is too
    // long.
    for (; i + 1 < rest_.size(); i += 2) {
      // Low byte first: the bytes 41 00 make 0x0041, the letter A.
      auto unit = static_cast<char16_t>(static_cast<unsigned char>(rest_[i]) |
                                        (static_cast<unsigned char>(rest_[i + 1]) << 8));
      if (unit == u'\n') {
        rest_.remove_prefix(i + 2);
        return;
      }
      // Past the bound the line is only measured, not kept.
      if (line->text.size() <= kMaxRegLineChars) line->text.push_back(unit);
    }
    if (i < rest_.size()) line->error = "the file ends in the middle of a UTF-16 character";
    done_ = true;
    rest_ = {};
  }

  std::string_view rest_;
  bool utf16_ = false;
  bool done_ = false;
  std::size_t number_ = 0;
};

class Importer {
 public:
  Importer(Registry& registry, RegImportResult& result) : registry_(registry), result_(result) {}

  void Run(LineReader& reader) {
    bool headerSeen = false;
    Line line;
    while (!stopped_ && reader.Next(&line)) {
      // Error puts this number in its messages, so it has to be set before the line is examined.
      line_ = line.number;
      if (!line.error.empty()) {
        Error(line.error);
        continue;
      }
      std::u16string_view text = Trim(line.text);
      // Blank and comment lines are skipped before the header test, so they may stand above the
      // header.
      if (text.empty() || text.front() == u';') continue;
      if (!headerSeen) {
        // Upcasing makes the match ignore case, but the whole trimmed line has to match; a comment
        // after the header text makes it fail.
        if (UpcaseName(text) != u"WINDOWS REGISTRY EDITOR VERSION 5.00" &&
            UpcaseName(text) != u"REGEDIT4") {
          Error("not a registry file: the first line must be "
                "\"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"");
          // Ends the import before the registry has been touched, since sections and values are
          // handled only after the header.
          return;
        }
        headerSeen = true;
        continue;
      }
      if (text.front() == u'[') {
        Section(text);
      } else if (text.front() == u'"' || text.front() == u'@') {
        Value(text, reader);
      } else {
        Error("expected a [key] section or a \"name\"=value line, found '" + Excerpt(text) +
              "'");
      }
    }
    if (!headerSeen && !stopped_) {
      line_ = 1;
      Error("empty file: no \"Windows Registry Editor Version 5.00\" line");
    }
  }

 private:
  void Error(const std::string& message) {
    if (stopped_) return;
    // Keeps the last slot for the closing message. With a limit of 3, two errors are stored as
    // they are and the third is replaced by the notice that the import stopped.
    if (result_.errors.size() + 1 >= kMaxRegErrors) {
      result_.errors.push_back("line " + std::to_string(line_) +
                               ": too many errors, import stopped");
      // Run tests this before it reads another line, and Error ignores further messages.
      stopped_ = true;
      return;
    }
    result_.errors.push_back("line " + std::to_string(line_) + ": " + message);
  }

  void Section(std::u16string_view text) {
    // Cleared before any check, so each early return below leaves the section unusable. Its values
    // are then skipped instead of landing in the previous key.
    section_.clear();
    sectionUsable_ = false;
    sectionSeen_ = true;
    // Searches from the right because a key name may itself contain ']': a header ending in
    // "\A]B]" names the key A]B.
    std::size_t close = text.rfind(u']');
    if (close == std::u16string_view::npos) {
      Error("section header without ']'");
      return;
    }
    std::u16string_view rest = Trim(text.substr(close + 1));
    if (!rest.empty() && rest.front() != u';') {
      Error("unexpected text after ']': '" + Excerpt(rest) + "'");
      return;
    }
    // The text starts with '[', so the name begins at 1 and has close - 1 characters: in "[ab]"
    // close is 3 and the name is "ab".
    std::u16string_view name = text.substr(1, close - 1);
    bool remove = !name.empty() && name.front() == u'-';
    if (remove) name.remove_prefix(1);
    // With no backslash, find gives npos and the whole name is the hive.
    std::u16string_view hive = name.substr(0, name.find(u'\\'));
    if (UpcaseName(hive) != u"HKEY_LOCAL_MACHINE") {
      if (StartsWithNoCase(hive, u"HKEY_") || StartsWithNoCase(hive, u"HK")) {
        Error("hive " + Excerpt(hive) + " is not supported; only HKEY_LOCAL_MACHINE is");
      } else {
        Error("unknown root key '" + Excerpt(hive) + "'; expected HKEY_LOCAL_MACHINE");
      }
      return;
    }
    std::u16string path = u"\\REGISTRY\\MACHINE";
    // What follows the hive is empty or starts with a backslash, so it can be appended directly:
    // HKEY_LOCAL_MACHINE\Software becomes \REGISTRY\MACHINE\Software.
    path += name.substr(hive.size());
    if (remove) {
      NTSTATUS status = registry_.DeleteKeyTree(std::u16string_view(path));
      if (NT_SUCCESS(status)) {
        result_.keysDeleted++;
      } else if (status != STATUS_OBJECT_NAME_NOT_FOUND) {  // already gone is fine
        Error("cannot delete key " + Excerpt(name) + ": " + DescribeStatus(status));
      }
      // sectionUsable_ stays false, so values listed under a deletion header are skipped and do
      // not recreate the key.
      return;
    }
    NTSTATUS status = registry_.CreateKey(std::u16string_view(path));
    if (!NT_SUCCESS(status)) {
      Error("cannot create key " + Utf16ToUtf8(name) + ": " + DescribeStatus(status));
      return;
    }
    result_.keysWritten++;
    // Set only after CreateKey succeeded, as Value writes to this path without checking the key
    // again.
    section_ = std::move(path);
    sectionUsable_ = true;
  }

  // Reads a quoted text with the escapes \\ and \" from the start of `text`; advances it.
  bool Quoted(std::u16string_view* text, std::u16string* out) {
    out->clear();
    // Starts at 1 because callers have already seen the opening quote. On success the text is
    // moved past the closing quote; on failure it is unchanged and the error has been recorded.
    for (std::size_t i = 1; i < text->size(); ++i) {
      char16_t c = (*text)[i];
      if (c == u'"') {
        text->remove_prefix(i + 1);
        return true;
      }
      if (c == u'\\') {
        // A backslash as the last character escapes nothing, so it is reported as a missing
        // closing quote.
        if (i + 1 == text->size()) break;
        char16_t next = (*text)[++i];
        if (next != u'\\' && next != u'"') {
          Error(std::string("unknown escape '\\") + Utf16ToUtf8(std::u16string(1, next)) +
                "' in a quoted text; only \\\\ and \\\" are allowed");
          return false;
        }
        c = next;
      }
      out->push_back(c);
    }
    Error("quoted text without its closing '\"'");
    return false;
  }

  bool OnlyCommentLeft(std::u16string_view rest) {
    rest = Trim(rest);
    if (rest.empty() || rest.front() == u';') return true;
    Error("unexpected text after the value: '" + Excerpt(rest) + "'");
    return false;
  }

  void Value(std::u16string_view text, LineReader& reader) {
    std::u16string name;
    if (text.front() == u'@') {
      // The name stays empty, which stands for the key's default value.
      text.remove_prefix(1);
    } else if (!Quoted(&text, &name)) {
      return;
    }
    if (name.size() > kMaxValueNameChars) {
      Error("value name longer than " + std::to_string(kMaxValueNameChars) + " characters");
      return;
    }
    text = Trim(text);
    if (text.empty() || text.front() != u'=') {
      Error("expected '=' after the value name");
      return;
    }
    text = Trim(text.substr(1));
    std::u16string joined;
    if (StartsWithNoCase(text, u"hex")) {
      // Hex data may go on over the next lines, each ending in a backslash.
      joined = text;
      Line next;
      while (!joined.empty() && joined.back() == u'\\' && reader.Next(&next)) {
        joined.pop_back();
        if (!next.error.empty()) {
          // Points the message at the unreadable continuation line; other errors in the value keep
          // the number of its first line.
          line_ = next.number;
          Error(next.error);
          return;
        }
        joined += Trim(next.text);
        // Next limits each line by itself, so the joined length needs its own check to stay
        // bounded.
        if (joined.size() > kMaxRegLineChars) {
          Error("continued hex value longer than " + std::to_string(kMaxRegLineChars) +
                " characters");
          return;
        }
      }
      // From here on the text refers to joined, which therefore has to live until the function
      // returns.
      text = joined;
    }
    // Tested only after the continuation lines have been consumed. Returning earlier would leave
    // them for Run, which would report each as an unexpected line.
    if (!sectionUsable_) {
      // A value before any section is an error; one in a refused or deleted section was
      // already reported with its section.
      if (!sectionSeen_) Error("value outside any [key] section");
      return;
    }
    ULONG type = REG_NONE;
    std::vector<UCHAR> data;
    if (!text.empty() && text.front() == u'"') {
      std::u16string value;
      if (!Quoted(&text, &value) || !OnlyCommentLeft(text)) return;
      type = REG_SZ;
      for (char16_t c : value) {
        // Stores each character low byte first, followed by a two-byte terminator: "AB" becomes 41
        // 00 42 00 00 00.
        data.push_back(static_cast<UCHAR>(c));
        data.push_back(static_cast<UCHAR>(c >> 8));
      }
      data.insert(data.end(), {0, 0});
    } else if (text == u"-") {
      NTSTATUS status = registry_.DeleteValue(section_, name);
      if (NT_SUCCESS(status)) {
        result_.valuesDeleted++;
      } else if (status != STATUS_OBJECT_NAME_NOT_FOUND) {
        // Deleting a value that does not exist is not an error, just as with keys.
        Error("cannot delete value: " + DescribeStatus(status));
      }
      return;
    } else if (StartsWithNoCase(text, u"dword:")) {
      // ParseHex must match all that is left, so a comment after the number is refused here,
      // unlike after a quoted text.
      std::optional<unsigned long> value = ParseHex(Trim(text.substr(6)), 8);
      if (!value) {
        Error("dword: wants 1 to 8 hexadecimal digits, found '" + Excerpt(text.substr(6)) +
              "'");
        return;
      }
      type = REG_DWORD;
      // Writes the number in little-endian order whatever the host: dword:1f gives 1F 00 00 00.
      for (int shift = 0; shift < 32; shift += 8) {
        data.push_back(static_cast<UCHAR>(*value >> shift));
      }
    } else if (StartsWithNoCase(text, u"hex")) {
      if (!Hex(text.substr(3), &type, &data)) return;
    } else {
      Error("unsupported value data '" + Excerpt(text) +
            "'; expected \"text\", dword:, hex:, hex(type): or -");
      return;
    }
    NTSTATUS status = registry_.SetValue(std::u16string_view(section_), name, type, data);
    if (!NT_SUCCESS(status)) {
      Error("cannot set value \"" + Excerpt(name) + "\": " + DescribeStatus(status));
      return;
    }
    result_.valuesWritten++;
  }

  // "hex:" bytes (REG_BINARY) or "hex(type):" bytes, after the word "hex".
  bool Hex(std::u16string_view text, ULONG* type, std::vector<UCHAR>* data) {
    *type = REG_BINARY;
    if (!text.empty() && text.front() == u'(') {
      std::size_t close = text.find(u')');
      // Empty parentheses fail as well, because ParseHex refuses empty text. "hex(2):" yields type
      // 2; the number is passed on without a check that it is a known type.
      std::optional<unsigned long> value =
          close == std::u16string_view::npos ? std::nullopt : ParseHex(text.substr(1, close - 1), 8);
      if (!value) {
        Error("hex(type): wants the type as 1 to 8 hexadecimal digits");
        return false;
      }
      *type = static_cast<ULONG>(*value);
      text.remove_prefix(close + 1);
    }
    if (text.empty() || text.front() != u':') {
      Error("expected ':' after hex or hex(type)");
      return false;
    }
    text = Trim(text.substr(1));
    // Nothing after the colon gives empty data, and one trailing comma is accepted because the
    // loop then finds no text. An empty item in between, as in "01,,02", is an error.
    while (!text.empty()) {
      std::size_t comma = text.find(u',');
      std::u16string_view token = Trim(text.substr(0, comma));
      std::optional<unsigned long> byte = ParseHex(token, 2);
      if (!byte) {
        Error("hex data wants bytes of 2 hexadecimal digits separated by commas, found '" +
              Excerpt(token) + "'");
        return false;
      }
      data->push_back(static_cast<UCHAR>(*byte));
      // The last byte has no comma after it; going on would compute npos + 1, which wraps to 0 and
      // would read the same text again.
      if (comma == std::u16string_view::npos) break;
      text = Trim(text.substr(comma + 1));
    }
    return true;
  }

  Registry& registry_;
  RegImportResult& result_;
  std::size_t line_ = 0;
  std::u16string section_;     // full path of the current section's key
  bool sectionUsable_ = false; // the current section's key exists
  bool sectionSeen_ = false;
  bool stopped_ = false;
};

}  // namespace

RegImportResult ImportRegText(Registry& registry, std::string_view bytes) {
  RegImportResult result;
  // Checked here too, since callers may pass bytes that did not come through ImportRegFile.
  if (bytes.size() > kMaxRegFileBytes) {
    result.errors.push_back("file larger than " + std::to_string(kMaxRegFileBytes) + " bytes");
    return result;
  }
  LineReader reader;
  std::string fatal;
  if (!reader.Start(bytes, &fatal)) {
    // Start fails only on the byte order mark at the very beginning, hence the fixed line number.
    result.errors.push_back("line 1: " + fatal);
    return result;
  }
  Importer(registry, result).Run(reader);
  return result;
}

RegImportResult ImportRegFile(Registry& registry, const std::filesystem::path& file) {
  RegImportResult result;
  std::error_code code;
  // The error_code overload turns a missing or unreadable file into an entry in the result instead
  // of an exception.
  auto size = std::filesystem::file_size(file, code);
  if (code) {
    result.errors.push_back("cannot read " + file.string() + ": " + code.message());
    return result;
  }
  // Checked before reading, so an oversized file is not loaded into memory.
  if (size > kMaxRegFileBytes) {
    result.errors.push_back(file.string() + " is larger than " +
                            std::to_string(kMaxRegFileBytes) + " bytes");
    return result;
  }
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened leaves the stream failed and the bytes empty. Without this
  // test it would be reported as an empty registry file.
  if (!in.good() && !in.eof()) {
    result.errors.push_back("cannot read " + file.string());
    return result;
  }
  return ImportRegText(registry, bytes);
}

}  // namespace platform
