/*
 * Keeps a registry in memory as a tree of keys with their values, and turns the persistent part of
 * it into .reg text for saving. A parent owns its subkeys through shared nodes found by upper-case
 * name, while a handle can keep a key alive after it has left the tree; work through such a handle
 * then ends in STATUS_KEY_DELETED. The Zw* side works on nodes it has opened and the host side
 * names keys by full path, but both split names with the same routine and share one mutex. Methods
 * ending in Locked expect that mutex to be held already; it is not recursive, so code holding it
 * must not call a method that takes it. A save builds the text under the mutex and writes the file
 * after releasing it.
 */
#include "platform/kernel/registry.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "platform/kernel/reg_import.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/zw.h"

namespace platform {

// One key. A node does no locking of its own: once the tree is in use, its fields are read and
// changed under the registry's mutex. Deleting marks the node instead of destroying it, so code
// that kept a reference across an unlocked stretch must look at `deleted` again.
class Registry::Node {
 public:
  struct Value {
    std::u16string name;  // as first set
    ULONG type = REG_NONE;
    std::vector<UCHAR> data;
  };

  Node(std::u16string nodeName, bool isVolatileKey, Node* parentNode)
      : name(std::move(nodeName)),
        isVolatile(isVolatileKey),
        depth(parentNode ? parentNode->depth + 1 : 0),
        parent(parentNode) {}

  // Compares upper-case forms one value after another, so "Start" and "START" are the same value;
  // the empty name finds the default value. The pointer leads into `values` and holds only until
  // that vector changes, so use it under the same lock.
  Value* FindValue(std::u16string_view valueName) {
    std::u16string key = UpcaseName(valueName);
    for (Value& value : values) {
      if (UpcaseName(value.name) == key) return &value;
    }
    return nullptr;
  }

  std::u16string name;     // as created
  bool isVolatile;
  std::size_t depth;       // levels below \REGISTRY
  bool fixed = false;      // \REGISTRY and \REGISTRY\MACHINE, which nothing deletes
  bool deleted = false;    // taken out of the tree; handles still hold it
  // A plain pointer, because the parent already owns this node through `subkeys`; a counted link
  // back would form a cycle that never gets freed.
  Node* parent;            // null for \REGISTRY and once deleted
  std::map<std::u16string, NodeRef> subkeys;  // by upper-case name
  std::vector<Value> values;                  // in the order first set
};

namespace {

using NodeRef = Registry::NodeRef;

bool IsValidComponent(std::u16string_view component) {
  if (component.empty() || component.size() > kMaxKeyNameChars) return false;
  // A name is one line of text, so that the tree can always be saved as .reg text.
  for (char16_t c : component) {
    if (c == 0 || c == u'\r' || c == u'\n') return false;
  }
  return true;
}

// Unlike a key name, a value name may be empty (the default value) and may contain backslashes,
// which QuoteRegText escapes on export.
bool IsValidValueName(std::u16string_view name) {
  if (name.size() > kMaxValueNameChars) return false;
  for (char16_t c : name) {
    if (c == 0 || c == u'\r' || c == u'\n') return false;
  }
  return true;
}

// Splits a key name into its components. A full name ("\REGISTRY\...") loses its leading
// "\REGISTRY"; a name relative to an open key has no leading backslash and may be empty
// (the key itself).
NTSTATUS SplitKeyName(std::u16string_view name, bool relative,
                      std::vector<std::u16string>* components) {
  components->clear();
  if (relative) {
    if (!name.empty() && name.front() == u'\\') return STATUS_OBJECT_NAME_INVALID;
    if (name.empty()) return STATUS_SUCCESS;
  } else {
    if (name.empty() || name.front() != u'\\') return STATUS_OBJECT_NAME_INVALID;
    name.remove_prefix(1);
  }
  // Each pass takes the text up to the next backslash. A doubled or trailing backslash yields an
  // empty component and fails: "A\" gives "A", then "". The size test runs before the append, so
  // it admits kMaxKeyDepth + 1 components, which for a full name leaves kMaxKeyDepth once
  // "REGISTRY" is dropped.
  for (;;) {
    std::size_t end = name.find(u'\\');
    std::u16string_view component = name.substr(0, end);
    if (!IsValidComponent(component) || components->size() > kMaxKeyDepth) {
      return STATUS_OBJECT_NAME_INVALID;
    }
    components->emplace_back(component);
    if (end == std::u16string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  if (!relative) {
    // Everything else of the object namespace lies outside the registry.
    if (UpcaseName(components->front()) != u"REGISTRY") return STATUS_OBJECT_PATH_NOT_FOUND;
    // The caller starts at the root node, which stands for this component. "\REGISTRY" alone
    // therefore gives an empty list, meaning the root itself.
    components->erase(components->begin());
  }
  return STATUS_SUCCESS;
}

// Marks a whole subtree as deleted. Handles may outlive the parents of their keys, so each parent
// pointer is cleared before it can dangle. The caller unlinks `node` from its own parent's map and
// holds a reference to it meanwhile, since clearing a map can drop the last reference to the nodes
// in it.
void MarkDeleted(Registry::Node& node) {
  node.deleted = true;
  node.parent = nullptr;
  for (auto& [key, child] : node.subkeys) MarkDeleted(*child);
  node.subkeys.clear();
}

// Drops the volatile keys below `node`.
void DropVolatile(Registry::Node& node) {
  for (auto it = node.subkeys.begin(); it != node.subkeys.end();) {
    if (it->second->isVolatile) {
      // The whole subtree goes without a look at its flags: creation refuses a persistent key
      // below a volatile one, so nothing persistent is lost. Marking comes before the erase, which
      // may free the node.
      MarkDeleted(*it->second);
      it = node.subkeys.erase(it);
    } else {
      DropVolatile(*it->second);
      ++it;
    }
  }
}

// ---- .reg text of the persistent part ------------------------------------------------------

std::string QuoteRegText(std::u16string_view text) {
  std::string out = "\"";
  for (char c : Utf16ToUtf8(text)) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A REG_SZ whose data is text, one terminator and nothing else, on one line.
bool IsPlainString(const std::vector<UCHAR>& data, std::u16string* text) {
  // The terminator alone is two bytes, so shorter data or an odd length cannot be plain text and
  // is left to the hex form, which keeps every byte.
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  std::size_t units = data.size() / 2;
  text->resize(units - 1);
  for (std::size_t i = 0; i < units; ++i) {
    char16_t c = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    // Only the last unit may be zero, and it must be. The bytes 00 00 are thus the empty string,
    // while a zero earlier on or a missing terminator makes the caller write hex. `text` is
    // meaningful only when the result is true.
    if (i + 1 == units) return c == 0;
    if (c == 0 || c == u'\r' || c == u'\n') return false;
    (*text)[i] = c;
  }
  return false;
}

// Picks the readable form only where it gives back exactly the same bytes; other data becomes hex
// with its type number. A REG_DWORD of two bytes, for instance, is written as hex(4): and not as
// dword:. `nameColumns` is the width already used on the line by the name and the equals sign.
std::string FormatValueData(const Registry::Node::Value& value, std::size_t nameColumns) {
  std::u16string text;
  if (value.type == REG_SZ && IsPlainString(value.data, &text)) return QuoteRegText(text);
  if (value.type == REG_DWORD && value.data.size() == 4) {
    // The data is little-endian: bytes 01 02 00 00 give dword:00000201. The top byte is widened
    // before the shift, since 0x80 or more shifted by 24 would not fit a signed int.
    ULONG dword = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                  (static_cast<ULONG>(value.data[3]) << 24);
    char buffer[20];
    std::snprintf(buffer, sizeof buffer, "dword:%08x", dword);
    return buffer;
  }
  char prefix[24];
  if (value.type == REG_BINARY) {
    std::snprintf(prefix, sizeof prefix, "hex:");
  } else {
    std::snprintf(prefix, sizeof prefix, "hex(%x):", value.type);
  }
  std::string out = prefix;
  std::size_t column = nameColumns + out.size();
  for (std::size_t i = 0; i < value.data.size(); ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02x", value.data[i]);
    out += byte;
    column += 2;
    // A comma, and with it a line break, is written only when another byte follows, so the text
    // never ends in a dangling continuation.
    if (i + 1 < value.data.size()) {
      out.push_back(',');
      ++column;
      // For the default value, "@=hex:" takes 6 columns and each byte 3 more, so the first line
      // breaks after 24 bytes (6 + 72 = 78). Continued lines start at column 2 and break after 25
      // bytes (2 + 75 = 77).
      if (column > 75) {
        out += "\\\n  ";
        column = 2;
      }
    }
  }
  return out;
}

void ExportSection(const Registry::Node& node, const std::string& path, std::string* out) {
  *out += "\n[" + path + "]\n";
  for (const Registry::Node::Value& value : node.values) {
    // The default value is a bare @; a value really named "@" comes out in quotes, so the two stay
    // distinct.
    std::string name = value.name.empty() ? "@" : QuoteRegText(value.name);
    *out += name + "=" + FormatValueData(value, name.size() + 1) + "\n";
  }
}

void ExportTree(const Registry::Node& node, const std::string& path, std::string* out) {
  bool hasPersistentChild = false;
  // Volatile children do not count. A key without values whose children are all volatile still
  // gets a section of its own, as no other section would bring it back.
  for (const auto& [key, child] : node.subkeys) hasPersistentChild |= !child->isVolatile;
  // Importing a key creates its parents, so only keys with values and leaves need a section.
  if (!node.values.empty() || !hasPersistentChild) ExportSection(node, path, out);
  for (const auto& [key, child] : node.subkeys) {
    if (!child->isVolatile) ExportTree(*child, path + "\\" + Utf16ToUtf8(child->name), out);
  }
}

RegistryValue HostValue(const Registry::Node::Value& value) {
  return RegistryValue{Utf16ToUtf8(value.name), value.type, value.data};
}

}  // namespace

Registry::Registry(Machine& machine) {
  (void)machine;
  // MACHINE is linked in by hand because CreatePathLocked refuses to create anything directly
  // under the root. No lock is needed yet, as no other thread can know the object.
  root_ = std::make_shared<Node>(u"REGISTRY", false, nullptr);
  root_->fixed = true;
  NodeRef machineKey = std::make_shared<Node>(u"MACHINE", false, root_.get());
  machineKey->fixed = true;
  root_->subkeys.emplace(u"MACHINE", machineKey);
  // The keys every installation has, under which services keep their settings.
  NodeRef ignored;
  CreatePathLocked({u"MACHINE", u"SYSTEM", u"CurrentControlSet", u"Services"}, false, &ignored);
}

// Nodes still held elsewhere survive the tree, so they are marked deleted and lose their parent
// pointers first.
Registry::~Registry() {
  std::lock_guard<std::mutex> guard(mutex_);
  MarkDeleted(*root_);
}

// ---- For the Zw* routines -------------------------------------------------------------------

NTSTATUS Registry::OpenNode(const NodeRef& root, std::u16string_view name, bool create,
                            bool isVolatile, NodeRef* out, ULONG* disposition) {
  // Walks from `root`, or from \REGISTRY when `root` is null, and can create only the last
  // component: with A missing, creating "A\B" gives STATUS_OBJECT_NAME_NOT_FOUND. If the key
  // exists it is opened as it is, and `isVolatile` is ignored. `out` and `disposition` are set
  // only on success.
  std::vector<std::u16string> components;
  NTSTATUS status = SplitKeyName(name, root != nullptr, &components);
  if (!NT_SUCCESS(status)) return status;
  std::lock_guard<std::mutex> guard(mutex_);
  NodeRef node = root ? root : root_;
  if (node->deleted) return STATUS_KEY_DELETED;
  for (std::size_t i = 0; i < components.size(); ++i) {
    auto it = node->subkeys.find(UpcaseName(components[i]));
    if (it != node->subkeys.end()) {
      node = it->second;
      continue;
    }
    if (!create || i + 1 != components.size()) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (node == root_) return STATUS_ACCESS_DENIED;  // only the hives live under \REGISTRY
    // The new key would lie one level deeper, so the deepest key allowed has depth kMaxKeyDepth.
    if (node->depth >= kMaxKeyDepth) return STATUS_OBJECT_NAME_INVALID;
    // A persistent key here would vanish with its volatile parent at the next reboot.
    if (node->isVolatile && !isVolatile) return STATUS_CHILD_MUST_BE_VOLATILE;
    auto child = std::make_shared<Node>(components[i], isVolatile, node.get());
    node->subkeys.emplace(UpcaseName(components[i]), child);
    *out = std::move(child);
    if (disposition != nullptr) *disposition = REG_CREATED_NEW_KEY;
    return STATUS_SUCCESS;
  }
  *out = std::move(node);
  if (disposition != nullptr) *disposition = REG_OPENED_EXISTING_KEY;
  return STATUS_SUCCESS;
}

NTSTATUS Registry::QueryValue(const NodeRef& node, std::u16string_view name,
                              std::u16string* storedName, ULONG* type,
                              std::vector<UCHAR>* data) {
  // Name, type and data are copied under one lock, so they belong together even if another thread
  // sets the value right afterwards.
  std::lock_guard<std::mutex> guard(mutex_);
  if (node->deleted) return STATUS_KEY_DELETED;
  Node::Value* value = node->FindValue(name);
  if (value == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  *storedName = value->name;
  *type = value->type;
  *data = value->data;
  return STATUS_SUCCESS;
}

NTSTATUS Registry::SubkeyName(const NodeRef& node, ULONG index, std::u16string* name) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (node->deleted) return STATUS_KEY_DELETED;
  if (index >= node->subkeys.size()) return STATUS_NO_MORE_ENTRIES;
  // The index follows the order of upper-case names, not of creation: b, A and c are listed as A,
  // b, c. Creating or deleting a key between two calls shifts the indexes after it, so a caller
  // that deletes while counting upwards skips keys.
  auto it = node->subkeys.begin();
  std::advance(it, index);
  *name = it->second->name;
  return STATUS_SUCCESS;
}

NTSTATUS Registry::SetValue(const NodeRef& node, std::u16string_view name, ULONG type,
                            std::span<const UCHAR> data) {
  if (!IsValidValueName(name)) return STATUS_INVALID_PARAMETER;
  if (data.size() > kMaxValueDataBytes) return STATUS_INSUFFICIENT_RESOURCES;
  std::lock_guard<std::mutex> guard(mutex_);
  if (node->deleted) return STATUS_KEY_DELETED;
  Node::Value* value = node->FindValue(name);
  // Only a new value takes the given spelling and goes to the end. An existing one keeps its first
  // name and its place and gets the new type and data.
  if (value == nullptr) {
    node->values.push_back(Node::Value{std::u16string(name), type, {}});
    value = &node->values.back();
  }
  value->type = type;
  value->data.assign(data.begin(), data.end());
  return STATUS_SUCCESS;
}

NTSTATUS Registry::DeleteNode(const NodeRef& node) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (node->deleted) return STATUS_KEY_DELETED;
  // `fixed` also protects the next line: \REGISTRY has no parent to erase it from. Subkeys must be
  // deleted first here, unlike in DeleteKeyTree.
  if (node->fixed || !node->subkeys.empty()) return STATUS_CANNOT_DELETE;
  // The parent pointer is needed for this, so it comes before MarkDeleted, which clears it. The
  // caller's reference keeps the node alive once the map has let go of it.
  node->parent->subkeys.erase(UpcaseName(node->name));
  MarkDeleted(*node);
  return STATUS_SUCCESS;
}

// ---- For the host -----------------------------------------------------------------------------

NTSTATUS Registry::SplitHostPath(std::u16string_view path,
                                 std::vector<std::u16string>* components) const {
  return SplitKeyName(path, false, components);
}

// Needs the mutex held. An empty list gives the root, and a missing component gives null. Deleted
// nodes need no check, because they are no longer in any map.
Registry::NodeRef Registry::FindLocked(const std::vector<std::u16string>& components) const {
  NodeRef node = root_;
  for (const std::u16string& component : components) {
    auto it = node->subkeys.find(UpcaseName(component));
    if (it == node->subkeys.end()) return nullptr;
    node = it->second;
  }
  return node;
}

// Needs the mutex held and creates missing parents too, unlike OpenNode. New keys all get the same
// `isVolatile`, so the volatile test can fail only at the first missing component, before anything
// has been created. Existing keys keep their own setting.
NTSTATUS Registry::CreatePathLocked(const std::vector<std::u16string>& components,
                                    bool isVolatile, NodeRef* out) {
  NodeRef node = root_;
  for (const std::u16string& component : components) {
    std::u16string key = UpcaseName(component);
    auto it = node->subkeys.find(key);
    if (it != node->subkeys.end()) {
      node = it->second;
      continue;
    }
    if (node == root_) return STATUS_ACCESS_DENIED;
    if (node->depth >= kMaxKeyDepth) return STATUS_OBJECT_NAME_INVALID;
    if (node->isVolatile && !isVolatile) return STATUS_CHILD_MUST_BE_VOLATILE;
    auto child = std::make_shared<Node>(component, isVolatile, node.get());
    node->subkeys.emplace(key, child);
    node = std::move(child);
  }
  *out = std::move(node);
  return STATUS_SUCCESS;
}

NTSTATUS Registry::CreateKey(std::string_view path, bool isVolatile) {
  std::u16string wide;
  if (!Utf8ToUtf16(path, &wide)) return STATUS_OBJECT_NAME_INVALID;
  return CreateKey(std::u16string_view(wide), isVolatile);
}

NTSTATUS Registry::CreateKey(std::u16string_view path, bool isVolatile) {
  std::vector<std::u16string> components;
  NTSTATUS status = SplitHostPath(path, &components);
  if (!NT_SUCCESS(status)) return status;
  std::lock_guard<std::mutex> guard(mutex_);
  NodeRef node;
  return CreatePathLocked(components, isVolatile, &node);
}

NTSTATUS Registry::SetValue(std::u16string_view path, std::u16string_view name, ULONG type,
                            std::span<const UCHAR> data) {
  std::vector<std::u16string> components;
  NTSTATUS status = SplitHostPath(path, &components);
  if (!NT_SUCCESS(status)) return status;
  if (components.empty()) return STATUS_ACCESS_DENIED;  // \REGISTRY itself holds no values
  NodeRef node;
  {
    // The lock ends with this block because the SetValue called below takes the mutex itself. If
    // the key is deleted in between, that call sees the mark and returns STATUS_KEY_DELETED.
    // Missing keys are created as persistent ones, so a new key below a volatile one is refused.
    std::lock_guard<std::mutex> guard(mutex_);
    status = CreatePathLocked(components, false, &node);
  }
  if (!NT_SUCCESS(status)) return status;
  return SetValue(node, name, type, data);
}

NTSTATUS Registry::SetDword(std::string_view path, std::string_view name, ULONG value) {
  std::u16string widePath;
  std::u16string wideName;
  if (!Utf8ToUtf16(path, &widePath)) return STATUS_OBJECT_NAME_INVALID;
  if (!Utf8ToUtf16(name, &wideName)) return STATUS_INVALID_PARAMETER;
  // Stored little-endian whatever the machine's own byte order: 0x00000201 becomes 01 02 00 00,
  // the form GetDword and the export read back.
  const UCHAR data[4] = {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8),
                         static_cast<UCHAR>(value >> 16), static_cast<UCHAR>(value >> 24)};
  return SetValue(std::u16string_view(widePath), wideName, REG_DWORD, data);
}

NTSTATUS Registry::SetString(std::string_view path, std::string_view name,
                             std::string_view value) {
  std::u16string widePath;
  std::u16string wideName;
  std::u16string text;
  if (!Utf8ToUtf16(path, &widePath)) return STATUS_OBJECT_NAME_INVALID;
  if (!Utf8ToUtf16(name, &wideName) || !Utf8ToUtf16(value, &text)) {
    return STATUS_INVALID_PARAMETER;
  }
  // UTF-16LE with a terminator that counts as data: "Hi" is stored as 48 00 69 00 00 00. Without
  // the terminator the export would fall back to hex.
  std::vector<UCHAR> data;
  data.reserve((text.size() + 1) * 2);
  for (char16_t c : text) {
    data.push_back(static_cast<UCHAR>(c));
    data.push_back(static_cast<UCHAR>(c >> 8));
  }
  data.insert(data.end(), {0, 0});
  return SetValue(std::u16string_view(widePath), wideName, REG_SZ, data);
}

NTSTATUS Registry::DeleteValue(std::u16string_view path, std::u16string_view name) {
  std::vector<std::u16string> components;
  NTSTATUS status = SplitHostPath(path, &components);
  if (!NT_SUCCESS(status)) return status;
  std::lock_guard<std::mutex> guard(mutex_);
  NodeRef node = FindLocked(components);
  if (node == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  Node::Value* value = node->FindValue(name);
  if (value == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Turns the pointer from FindValue into an index, as erase wants an iterator. The values after
  // it move up and keep their order.
  node->values.erase(node->values.begin() + (value - node->values.data()));
  return STATUS_SUCCESS;
}

NTSTATUS Registry::DeleteKeyTree(std::string_view path) {
  std::u16string wide;
  if (!Utf8ToUtf16(path, &wide)) return STATUS_OBJECT_NAME_INVALID;
  return DeleteKeyTree(std::u16string_view(wide));
}

NTSTATUS Registry::DeleteKeyTree(std::u16string_view path) {
  std::vector<std::u16string> components;
  NTSTATUS status = SplitHostPath(path, &components);
  if (!NT_SUCCESS(status)) return status;
  std::lock_guard<std::mutex> guard(mutex_);
  NodeRef node = FindLocked(components);
  if (node == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (node->fixed) return STATUS_CANNOT_DELETE;
  // The local reference keeps the node alive after this erase. Handles open anywhere in the
  // subtree remain valid objects but get STATUS_KEY_DELETED from then on.
  node->parent->subkeys.erase(UpcaseName(node->name));
  MarkDeleted(*node);
  return STATUS_SUCCESS;
}

std::optional<RegistryValue> Registry::GetValue(std::string_view path,
                                                std::string_view name) const {
  std::u16string widePath;
  std::u16string wideName;
  std::vector<std::u16string> components;
  // Bad UTF-8, a malformed path, a missing key and a missing value all end in the same empty
  // result; a caller cannot tell them apart.
  if (!Utf8ToUtf16(path, &widePath) || !Utf8ToUtf16(name, &wideName) ||
      !NT_SUCCESS(SplitHostPath(widePath, &components))) {
    return std::nullopt;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  NodeRef node = FindLocked(components);
  Node::Value* value = node ? node->FindValue(wideName) : nullptr;
  if (value == nullptr) return std::nullopt;
  return HostValue(*value);
}

std::optional<ULONG> Registry::GetDword(std::string_view path, std::string_view name) const {
  std::optional<RegistryValue> value = GetValue(path, name);
  if (!value || value->type != REG_DWORD || value->data.size() != 4) return std::nullopt;
  const std::vector<UCHAR>& d = value->data;
  return d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<ULONG>(d[3]) << 24);
}

std::optional<std::string> Registry::GetString(std::string_view path,
                                               std::string_view name) const {
  std::optional<RegistryValue> value = GetValue(path, name);
  // Only REG_SZ counts; other string types give no result.
  if (!value || value->type != REG_SZ) return std::nullopt;
  std::u16string text;
  // Stops at the first zero unit or where the data ends, so a missing terminator is fine and an
  // odd last byte is ignored: 48 00 69 reads as "H".
  for (std::size_t i = 0; i + 1 < value->data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(value->data[i] | (value->data[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return Utf16ToUtf8(text);
}

std::optional<RegistryKeyInfo> Registry::Inspect(std::string_view path) const {
  std::u16string wide;
  std::vector<std::u16string> components;
  if (!Utf8ToUtf16(path, &wide) || !NT_SUCCESS(SplitHostPath(wide, &components))) {
    return std::nullopt;
  }
  // The result is a copy made under one lock. It includes volatile subkeys and lists subkeys by
  // upper-case name, values in the order first set.
  std::lock_guard<std::mutex> guard(mutex_);
  NodeRef node = FindLocked(components);
  if (node == nullptr) return std::nullopt;
  RegistryKeyInfo info;
  info.name = Utf16ToUtf8(node->name);
  info.isVolatile = node->isVolatile;
  for (const auto& [key, child] : node->subkeys) info.subkeys.push_back(Utf16ToUtf8(child->name));
  for (const Node::Value& value : node->values) info.values.push_back(HostValue(value));
  return info;
}

// Leaves the persistent keys in place in memory and reads no file. Handles to dropped keys find
// them marked deleted.
void Registry::Reboot() {
  std::lock_guard<std::mutex> guard(mutex_);
  DropVolatile(*root_);
}

std::string Registry::ExportPersistent() const {
  std::string out = "Windows Registry Editor Version 5.00\n";
  std::lock_guard<std::mutex> guard(mutex_);
  // MACHINE is there from the constructor on and is fixed, so the lookup cannot miss. It gets a
  // section only when it has values, since it never has to be created by an import.
  const Node& machineKey = *root_->subkeys.at(u"MACHINE");
  if (!machineKey.values.empty()) ExportSection(machineKey, "HKEY_LOCAL_MACHINE", &out);
  for (const auto& [key, child] : machineKey.subkeys) {
    if (!child->isVolatile) {
      ExportTree(*child, "HKEY_LOCAL_MACHINE\\" + Utf16ToUtf8(child->name), &out);
    }
  }
  return out;
}

bool Registry::Save(const std::filesystem::path& file, std::string* error) const {
  std::string text = ExportPersistent();
  // Written beside the target and renamed over it, so that a failed save leaves the old file.
  std::filesystem::path temporary = file;
  temporary += ".tmp";
  {
    // Binary mode keeps the line ends as they were built, on every platform.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closed before the test because buffered data may fail to reach the disk only now. A failed
    // open or write leaves the stream in error as well, so the one test covers all three.
    out.close();
    if (!out) {
      if (error != nullptr) *error = "cannot write " + temporary.string();
      return false;
    }
  }
  std::error_code code;
  std::filesystem::rename(temporary, file, code);
  if (code) {
    if (error != nullptr) *error = "cannot replace " + file.string() + ": " + code.message();
    // `code` is reused here, so the message has to be built before this call.
    std::filesystem::remove(temporary, code);
    return false;
  }
  return true;
}

// Clears nothing first: the file is applied on top of the keys already there. Errors in the result
// do not mean that nothing was changed, as the lines that were well formed still take effect.
RegImportResult Registry::Load(const std::filesystem::path& file) {
  return ImportRegFile(*this, file);
}

}  // namespace platform
