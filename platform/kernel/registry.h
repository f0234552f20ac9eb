// The registry: a tree of keys under \REGISTRY\MACHINE, each with typed values, reached by
// drivers through Zw* key handles and by the host through paths.
//
// Names of keys and values compare without regard to case and keep the case they were
// created with. A key is persistent or volatile; volatile keys vanish at Reboot(), and only
// volatile keys may live under a volatile key. Save() writes the persistent keys as a .reg
// text file that Load() (the .reg importer) reads back.
//
// Locking: one mutex, `mutex_`, guards the whole tree: every node's name, flags, subkeys and
// values. It is a leaf: nothing else is locked or called while it is held.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/nt_types.h"

namespace platform {

class Machine;
struct RegImportResult;

// Longest key-name component and value name, in characters.
constexpr std::size_t kMaxKeyNameChars = 255;
constexpr std::size_t kMaxValueNameChars = 16383;
// Deepest key, in levels below \REGISTRY.
constexpr std::size_t kMaxKeyDepth = 512;
// Largest value data the registry keeps.
constexpr std::size_t kMaxValueDataBytes = 1 << 20;

// A value as the host sees it.
struct RegistryValue {
  std::string name;  // UTF-8; empty for the key's default value
  ULONG type = 0;
  std::vector<UCHAR> data;
};

// A key as the host sees it.
struct RegistryKeyInfo {
  std::string name;                  // the last component, as created
  bool isVolatile = false;
  std::vector<std::string> subkeys;  // sorted without regard to case
  std::vector<RegistryValue> values; // in the order they were first set
};

class Registry {
 public:
  // A key of the tree. Handles hold nodes; a deleted node stays alive, marked deleted, for
  // as long as a handle holds it.
  class Node;
  using NodeRef = std::shared_ptr<Node>;

  explicit Registry(Machine& machine);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // ---- For the Zw* routines ----

  // Opens the key `name`, relative to `root` when it is not null (then `name` has no leading
  // backslash), else a full path "\REGISTRY\...". With `create`, a missing last component is
  // created (volatile when asked) and `*disposition` says whether it was; missing earlier
  // components are STATUS_OBJECT_NAME_NOT_FOUND.
  NTSTATUS OpenNode(const NodeRef& root, std::u16string_view name, bool create,
                    bool isVolatile, NodeRef* out, ULONG* disposition);
  // Copies a value out: STATUS_KEY_DELETED, STATUS_OBJECT_NAME_NOT_FOUND or success. `name`
  // gets the value's name as set.
  NTSTATUS QueryValue(const NodeRef& node, std::u16string_view name, std::u16string* storedName,
                      ULONG* type, std::vector<UCHAR>* data);
  NTSTATUS SetValue(const NodeRef& node, std::u16string_view name, ULONG type,
                    std::span<const UCHAR> data);
  // Deletes a key without subkeys: STATUS_CANNOT_DELETE when it has some (or is a root).
  NTSTATUS DeleteNode(const NodeRef& node);
  // The name (as created) of the `index`-th subkey in the order of their upper-case names:
  // STATUS_KEY_DELETED, STATUS_NO_MORE_ENTRIES past the last one, or success.
  NTSTATUS SubkeyName(const NodeRef& node, ULONG index, std::u16string* name);

  // ---- For the host, the CLI and tests ----
  //
  // Paths are full key paths such as "\REGISTRY\MACHINE\SYSTEM\CurrentControlSet\Services\x",
  // UTF-8 or UTF-16. Writes create the missing keys of the path as persistent keys.

  NTSTATUS CreateKey(std::string_view path, bool isVolatile = false);
  NTSTATUS CreateKey(std::u16string_view path, bool isVolatile = false);
  NTSTATUS SetValue(std::u16string_view path, std::u16string_view name, ULONG type,
                    std::span<const UCHAR> data);
  NTSTATUS SetDword(std::string_view path, std::string_view name, ULONG value);
  // A REG_SZ: the text in UTF-16 with its terminator.
  NTSTATUS SetString(std::string_view path, std::string_view name, std::string_view value);
  NTSTATUS DeleteValue(std::u16string_view path, std::u16string_view name);
  // Deletes a key with everything below it.
  NTSTATUS DeleteKeyTree(std::u16string_view path);
  NTSTATUS DeleteKeyTree(std::string_view path);

  std::optional<RegistryValue> GetValue(std::string_view path, std::string_view name) const;
  // Only a REG_DWORD of 4 bytes.
  std::optional<ULONG> GetDword(std::string_view path, std::string_view name) const;
  // Only a REG_SZ; the text up to its terminator.
  std::optional<std::string> GetString(std::string_view path, std::string_view name) const;
  std::optional<RegistryKeyInfo> Inspect(std::string_view path) const;

  // The next boot: every volatile key goes; open handles to them answer STATUS_KEY_DELETED.
  void Reboot();
  // The persistent keys and values as .reg text ("Windows Registry Editor Version 5.00").
  std::string ExportPersistent() const;
  // Writes ExportPersistent() to `file` (replacing it whole); false and `error` on failure.
  bool Save(const std::filesystem::path& file, std::string* error) const;
  // Merges a .reg file into the tree.
  RegImportResult Load(const std::filesystem::path& file);

 private:
  // Resolves a host path to its components below \REGISTRY.
  NTSTATUS SplitHostPath(std::u16string_view path, std::vector<std::u16string>* components) const;
  NodeRef FindLocked(const std::vector<std::u16string>& components) const;
  NTSTATUS CreatePathLocked(const std::vector<std::u16string>& components, bool isVolatile,
                            NodeRef* out);

  mutable std::mutex mutex_;  // guards the tree below root_ (see the file comment)
  NodeRef root_;              // \REGISTRY
};

}  // namespace platform
