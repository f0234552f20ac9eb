// Import of registry files in the .reg text format that administrators write and registry
// editors export: "Windows Registry Editor Version 5.00" (or "REGEDIT4") on the first line,
// then [HKEY_LOCAL_MACHINE\...] sections with "name"="text", "name"=dword:0000abcd,
// "name"=hex:.. / hex(N):.. and @ (the default value) lines; [-key] and "name"=- delete.
//
// The file is outside input. Its size and line lengths are bounded; every malformed line is
// reported with its number and skipped, and the other lines still take effect. Only the
// HKEY_LOCAL_MACHINE hive exists here (as \REGISTRY\MACHINE); sections of other hives are
// refused. Accepted encodings: UTF-8 with or without a byte order mark, UTF-16LE with one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Registry;

constexpr std::size_t kMaxRegFileBytes = 64u << 20;
// Longest line, in characters, after joining the continued lines of a hex value.
constexpr std::size_t kMaxRegLineChars = 4u << 20;
// Past this many errors the import gives up.
constexpr std::size_t kMaxRegErrors = 100;

struct RegImportResult {
  std::size_t keysWritten = 0;     // sections whose key was created or found
  std::size_t valuesWritten = 0;
  std::size_t keysDeleted = 0;
  std::size_t valuesDeleted = 0;
  std::vector<std::string> errors;  // "line N: what is wrong"
  bool ok() const { return errors.empty(); }
};

// `bytes`: the file's content as read.
RegImportResult ImportRegText(Registry& registry, std::string_view bytes);
RegImportResult ImportRegFile(Registry& registry, const std::filesystem::path& file);

}  // namespace platform
