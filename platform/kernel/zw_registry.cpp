// The Zw* registry routines: argument checks, access rights, key handles and the size
// protocol of value queries, over the machine's Registry.
#include <cstddef>
#include <cstring>

#include "platform/kernel/faults.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/zw.h"
#include "platform/kernel/zw_support.h"

namespace platform {
namespace {

// An open key: the node and the access granted when it was opened.
class KeyObject final : public HandleObject {
 public:
  // The node reference is taken by value and moved in. Both fields are const, so the access
  // decided at open time stays with the handle object for its whole life.
  KeyObject(Registry::NodeRef keyNode, ACCESS_MASK grantedAccess)
      : node(std::move(keyNode)), access(grantedAccess) {}
  const char* Kind() const override { return "key"; }

  const Registry::NodeRef node;
  const ACCESS_MASK access;
};

// Replaces generic rights by the key rights they stand for, because KeyArgument compares specific
// bits only and a generic bit left in place would match nothing. GENERIC_READ | DELETE
// (0x80010000) becomes 0x00030019. Other bits pass through as asked, and a request for no rights
// gives a handle with none.
ACCESS_MASK MapKeyAccess(ACCESS_MASK access) {
  ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL |
                                  MAXIMUM_ALLOWED);
  if (access & GENERIC_READ) mapped |= KEY_READ;
  if (access & GENERIC_WRITE) mapped |= KEY_WRITE;
  if (access & GENERIC_EXECUTE) mapped |= KEY_EXECUTE;
  // MAXIMUM_ALLOWED counts as full access here. KEY_ALL_ACCESS contains DELETE, so such a handle
  // also passes the check in ZwDeleteKey.
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) mapped |= KEY_ALL_ACCESS;
  return mapped;
}

// Common body of ZwCreateKey and ZwOpenKey, which differ in `create`. The outputs are written only
// after the node has been opened, so a failed call leaves the caller's handle and disposition
// untouched.
NTSTATUS OpenOrCreate(PHANDLE keyHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                      bool create, ULONG createOptions, PULONG disposition) {
  if (keyHandle == nullptr || !ValidObjectAttributes(attributes)) {
    return STATUS_INVALID_PARAMETER;
  }
  // Volatile is the one option understood; any other bit is refused rather than ignored.
  if ((createOptions & ~REG_OPTION_VOLATILE) != 0) return STATUS_INVALID_PARAMETER;
  std::u16string_view name;
  NTSTATUS status = StringArgument(attributes->ObjectName, &name);
  if (!NT_SUCCESS(status)) return status;
  // Stays null when no root directory is given, and OpenNode then gets a null parent. Otherwise
  // the shared pointer keeps the parent's key object alive until the call returns.
  std::shared_ptr<KeyObject> root;
  if (attributes->RootDirectory != nullptr) {
    status = ReferenceHandle(attributes->RootDirectory, &root);
    if (!NT_SUCCESS(status)) return status;
  }
  Machine& machine = Machine::Current();
  // Injected failures come after the argument checks, so they never hide a parameter error, and
  // before OpenNode, so a failed create leaves no key behind.
  if (machine.faults().ShouldFail(FaultSite::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  Registry::NodeRef node;
  ULONG result = 0;
  status = machine.registry().OpenNode(root ? root->node : nullptr, name, create,
                                       (createOptions & REG_OPTION_VOLATILE) != 0, &node, &result);
  if (!NT_SUCCESS(status)) return status;
  *keyHandle = machine.handles().Insert(std::make_shared<KeyObject>(node, MapKeyAccess(access)));
  if (disposition != nullptr) *disposition = result;
  return STATUS_SUCCESS;
}

// Key handle with the access `needed`.
NTSTATUS KeyArgument(HANDLE keyHandle, ACCESS_MASK needed, std::shared_ptr<KeyObject>* key) {
  // Every bit of `needed` must have been granted. A handle opened with GENERIC_READ holds
  // 0x00020019; asked for KEY_SET_VALUE (0x0002) the intersection is 0 and the answer is
  // STATUS_ACCESS_DENIED.
  NTSTATUS status = ReferenceHandle(keyHandle, key);
  if (!NT_SUCCESS(status)) return status;
  return ((*key)->access & needed) == needed ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

// Copies bytes instead of storing through a ULONG pointer, so the caller's buffer needs no
// particular alignment. The offset is in bytes, and the caller must already have checked that the
// field fits.
void Put(UCHAR* buffer, std::size_t offset, ULONG value) {
  std::memcpy(buffer + offset, &value, sizeof value);
}

}  // namespace
}  // namespace platform

using platform::FaultSite;
using platform::KeyObject;
using platform::Put;

NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                     ULONG titleIndex, PUNICODE_STRING className, ULONG createOptions,
                     PULONG disposition) {
  platform::RequirePassiveLevel("ZwCreateKey");
  // Title indexes and class names are accepted and not kept: nothing reads them back.
  (void)titleIndex;
  (void)className;
  return platform::OpenOrCreate(keyHandle, access, attributes, true, createOptions,
                                disposition);
}

NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes) {
  platform::RequirePassiveLevel("ZwOpenKey");
  return platform::OpenOrCreate(keyHandle, access, attributes, false, 0, nullptr);
}

NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                         KEY_VALUE_INFORMATION_CLASS infoClass, PVOID information,
                         ULONG length, PULONG resultLength) {
  platform::RequirePassiveLevel("ZwQueryValueKey");
  std::shared_ptr<KeyObject> key;
  NTSTATUS status = platform::KeyArgument(keyHandle, KEY_QUERY_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  std::u16string_view name;
  status = platform::StringArgument(valueName, &name);
  if (!NT_SUCCESS(status)) return status;
  // A null buffer is accepted with length 0, which lets a caller ask for the size alone.
  if (resultLength == nullptr || (information == nullptr && length != 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  // The fixed part of each record: everything before its variable-length tail.
  std::size_t fixed;
  // offsetof rather than sizeof, which would count the one-element tail array as well: for partial
  // information the fixed part is 12 bytes. An unsupported class is refused here, so the `default`
  // branches of the later switches mean partial information.
  switch (infoClass) {
    case KeyValueBasicInformation: fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name); break;
    case KeyValueFullInformation: fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name); break;
    case KeyValuePartialInformation:
      fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
      break;
    default: return STATUS_INVALID_PARAMETER;
  }
  platform::Machine& machine = platform::Machine::Current();
  if (machine.faults().ShouldFail(FaultSite::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  std::u16string storedName;
  ULONG type = 0;
  std::vector<UCHAR> data;
  // Name, type and data are copied into locals, and both the sizes and the record are built from
  // these copies. The value may change between a size query and the next call, so callers must be
  // ready for a new size.
  status = machine.registry().QueryValue(key->node, name, &storedName, &type, &data);
  if (!NT_SUCCESS(status)) return status;

  const auto nameBytes = static_cast<ULONG>(storedName.size() * sizeof(WCHAR));
  const auto dataBytes = static_cast<ULONG>(data.size());
  std::size_t dataOffset = 0;  // of the data within the record, when it carries data
  std::size_t total = 0;
  switch (infoClass) {
    case KeyValueBasicInformation: total = fixed + nameBytes; break;
    // With a fixed part of 20 bytes and a 6-byte name, the name ends at 26 and the data starts at
    // 28; 4 bytes of data make a total of 32.
    case KeyValueFullInformation:
      // The data starts on a ULONG boundary after the name.
      dataOffset = (fixed + nameBytes + sizeof(ULONG) - 1) & ~(sizeof(ULONG) - 1);
      total = dataOffset + dataBytes;
      break;
    default:
      dataOffset = fixed;
      total = fixed + dataBytes;
      break;
  }
  *resultLength = static_cast<ULONG>(total);
  // The full size is already reported by now. The fixed part is never empty, so a null buffer of
  // length 0 always leaves here, before anything is written through it.
  if (length < fixed) return STATUS_BUFFER_TOO_SMALL;

  auto* out = static_cast<UCHAR*>(information);
  Put(out, 0, 0);  // TitleIndex
  Put(out, 4, type);
  // The first two fields lie at the same offsets in all three records; from offset 8 on the
  // layouts differ.
  switch (infoClass) {
    case KeyValueBasicInformation: Put(out, 8, nameBytes); break;
    case KeyValueFullInformation:
      Put(out, 8, static_cast<ULONG>(dataOffset));
      Put(out, 12, dataBytes);
      Put(out, 16, nameBytes);
      break;
    default: Put(out, 8, dataBytes); break;
  }
  // The tail is never copied in part. For partial information with 4 data bytes (total 16), a
  // length of 12 to 15 gets the header only.
  if (length < total) return STATUS_BUFFER_OVERFLOW;
  if (infoClass != KeyValuePartialInformation && nameBytes != 0) {
    std::memcpy(out + fixed, storedName.data(), nameBytes);
  }
  // Empty data is skipped because the vector's pointer may then be null, which memcpy does not
  // allow even for zero bytes.
  if (infoClass != KeyValueBasicInformation && dataBytes != 0) {
    std::memcpy(out + dataOffset, data.data(), dataBytes);
  }
  return STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex,
                       ULONG type, PVOID data, ULONG dataSize) {
  platform::RequirePassiveLevel("ZwSetValueKey");
  (void)titleIndex;
  std::shared_ptr<KeyObject> key;
  NTSTATUS status = platform::KeyArgument(keyHandle, KEY_SET_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  std::u16string_view name;
  status = platform::StringArgument(valueName, &name);
  if (!NT_SUCCESS(status)) return status;
  if (data == nullptr && dataSize != 0) return STATUS_INVALID_PARAMETER;
  // With size 0 the span stays empty and `data` is not read, even when it is not null.
  std::span<const UCHAR> bytes;
  if (dataSize != 0) bytes = std::span<const UCHAR>(static_cast<const UCHAR*>(data), dataSize);
  return platform::Machine::Current().registry().SetValue(key->node, name, type, bytes);
}

// Needs the DELETE right, which KEY_WRITE does not include. The handle itself stays open, so the
// caller still has to close it with ZwClose.
NTSTATUS ZwDeleteKey(HANDLE keyHandle) {
  platform::RequirePassiveLevel("ZwDeleteKey");
  std::shared_ptr<KeyObject> key;
  NTSTATUS status = platform::KeyArgument(keyHandle, DELETE, &key);
  if (!NT_SUCCESS(status)) return status;
  return platform::Machine::Current().registry().DeleteNode(key->node);
}

// No position is kept between calls. Indexes shift when subkeys come or go: with A, B and C, once
// A is gone index 1 names C, so a loop that deletes as it goes should keep asking for index 0.
NTSTATUS ZwEnumerateKey(HANDLE keyHandle, ULONG index, KEY_INFORMATION_CLASS infoClass,
                        PVOID information, ULONG length, PULONG resultLength) {
  platform::RequirePassiveLevel("ZwEnumerateKey");
  std::shared_ptr<KeyObject> key;
  NTSTATUS status = platform::KeyArgument(keyHandle, KEY_ENUMERATE_SUB_KEYS, &key);
  if (!NT_SUCCESS(status)) return status;
  if (infoClass != KeyBasicInformation || resultLength == nullptr ||
      (information == nullptr && length != 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  platform::Machine& machine = platform::Machine::Current();
  if (machine.faults().ShouldFail(FaultSite::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  std::u16string name;
  status = machine.registry().SubkeyName(key->node, index, &name);
  if (!NT_SUCCESS(status)) return status;
  constexpr std::size_t fixed = offsetof(KEY_BASIC_INFORMATION, Name);
  const auto nameBytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
  *resultLength = static_cast<ULONG>(fixed + nameBytes);
  if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<UCHAR*>(information);
  // Clears the write time and title index, for which there is nothing to report; the name length
  // is filled in next.
  std::memset(out, 0, fixed);
  Put(out, offsetof(KEY_BASIC_INFORMATION, NameLength), nameBytes);
  if (length < fixed + nameBytes) return STATUS_BUFFER_OVERFLOW;
  // Needs no test for an empty name, since a string's data pointer is never null.
  std::memcpy(out + fixed, name.data(), nameBytes);
  return STATUS_SUCCESS;
}
