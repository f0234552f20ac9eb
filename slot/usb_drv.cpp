// Driver entry, the reader device (AddDevice with its binding to the root, open and close),
// the reader's naming and unit numbers, and the registry routines they use.
//
// Threads. DriverEntry, AddDevice and Unload run in the system's Plug and Play thread, one at
// a time; so does the surprise removal that gives a unit number back. DevicesAdded and the unit
// tables are therefore changed without a lock. Open and close run in the callers' threads;
// OpenCounter changes only by interlocked operations.
//
// Decisions of this driver:
// - A reader takes the record of its own child, never one by count: the root writes a set of
//   records at every start of a bus device, and a reader that is added again (a disable and
//   enable, a reload of this driver) or a child that gets no reader would put a count out of
//   step with the records, binding readers to other slots' cards. The child's slot is its
//   address on its bus (the capabilities address, read through the device property); its bus
//   device is the one whose stack stands on the child's parent. AddDevice takes, among the
//   records whose "SlotIndex" is that slot, the newest ("SlotInstance", which only grows)
//   whose "DeviceBusIndex" names a bus device that it can open and whose physical device is
//   the child's parent; it tries them newest first and stops at the first that is its own.
//   When none is, the addition fails: with the status of an open that failed, else
//   STATUS_OBJECT_NAME_NOT_FOUND. A read of the records that fails (no memory, a registry
//   failure) fails the addition with that status: an older record of the same bus index may
//   belong to a coupler of an earlier load of the root. The four other values keep "missing
//   reads as 0".
// - AddDevice answers STATUS_SUCCESS once the device is attached and its interface registered:
//   the physical device's name only feeds a trace, and a name that cannot be read is traced
//   empty rather than failing an addition that has already attached the device.
// - The driver's 8-bit texts are UTF-8: a name value (UTF-16 in the registry) is converted,
//   not narrowed, and the texts written back into the root's record are converted back.
//   Every cut keeps whole characters. A name piece holds at most 63 bytes.
// - A reader's names are cut where they are formed, to what SMCLIB holds: the vendor name to
//   32 bytes, the reader type name (family, blank, slot name) to 31 bytes and its terminator.
//   The slot name tells the readers of one coupler apart, so the family gives way first: the
//   slot name keeps at most what leaves the family its first character, the family what the
//   slot name leaves. The traces and the record's "ProductName" and "SlotName" then carry
//   the names the reader got, so that the record names the reader that is listed.
// - An open of a reader that has been surprise-removed or removed is refused with
//   STATUS_DELETE_PENDING: its polling thread would run on a record that the removal frees.
//   An open while a stop or removal is pending, or while the device is stopped, is admitted
//   but leaves polling to the device's return (usb_pnp.cpp): its root may be holding requests.
#include <cstring>

#include "platform/kernel/io_interface.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/zw.h"
#include "slot/ccid.h"
#include "slot/trace.h"
#include "slot/usb_drv.h"

namespace rvq8pcsc_slot {

const GUID SmartCardReaderInterfaceClass = {
    0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};

ULONG DevicesAdded = 0;
ULONG UnitsInUse[UnitGroups] = {};
ULONG UnitOfRoot[UnitRoots] = {};

namespace {

constexpr ULONG VerboseFailures = 0x00000001;
constexpr ULONG VerboseIdentity = 0x00010002;
constexpr ULONG VerboseDeviceLife = 0x00010000;

constexpr WCHAR RootDevicesKey[] =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_root\\Devices\\Device";
constexpr WCHAR NamesKey[] =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_slot\\Names";
constexpr char SlotBuildTag[] = "WZE/090515-0921";

// Units of the buffer that receives the physical device's name: 128 bytes.
constexpr ULONG PhysicalNameUnits = 128 / sizeof(WCHAR);
// Characters a name piece holds, without its terminator.
constexpr ULONG NamePieceMax = 63;
// Characters a name value is read with (the registry read's capacity).
constexpr ULONG NameReadUnits = 64;
// The most bytes of value information a registry read takes.
constexpr ULONG RegistryReadMax = 4096;
// The reader type name: family, blank, slot name.
constexpr ULONG ReaderTypeMax = 2 * NamePieceMax + 1;
// The one data rate every reader offers, shared by all readers.
ULONG SupportedDataRate = 9600;

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// "\Device\RVQ8-XX": the first X is 0x30 + index / 10 (taken modulo 256), the second
// 0x30 + index mod 10, as the root names its bus devices.
void BuildRootDeviceName(ULONG busIndex, WCHAR (&name)[16]) {
  static const WCHAR Template[] = u"\\Device\\RVQ8-XX";
  static_assert(sizeof Template == sizeof name);
  std::memcpy(name, Template, sizeof Template);
  name[13] = static_cast<WCHAR>((0x30 + busIndex / 10) & 0xFF);
  name[14] = static_cast<WCHAR>(0x30 + busIndex % 10);
}

// The path of the root's record Devices\DeviceNNN, NNN = number modulo 1000.
void BuildRecordPath(ULONG recordNumber, WCHAR (&path)[sizeof RootDevicesKey / sizeof(WCHAR) + 3]) {
  constexpr ULONG Units = sizeof RootDevicesKey / sizeof(WCHAR) - 1;
  std::memcpy(path, RootDevicesKey, Units * sizeof(WCHAR));
  ULONG number = recordNumber % 1000;
  path[Units] = static_cast<WCHAR>(u'0' + number / 100);
  path[Units + 1] = static_cast<WCHAR>(u'0' + number / 10 % 10);
  path[Units + 2] = static_cast<WCHAR>(u'0' + number % 10);
  path[Units + 3] = 0;
}

bool OpenKey(PCWSTR path, ACCESS_MASK access, HANDLE* key) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                             nullptr, nullptr);
  *key = nullptr;
  return NT_SUCCESS(ZwOpenKey(key, access, &attributes));
}

// Each byte sign-extended to 16 bits, for the value names (plain ASCII); at most
// `capacity` - 1 characters, then the terminator.
void Widen(PCSTR text, PWSTR wide, ULONG capacity) {
  ULONG i = 0;
  for (; i + 1 < capacity && text[i] != 0; ++i) {
    wide[i] = static_cast<WCHAR>(static_cast<SHORT>(static_cast<signed char>(text[i])));
  }
  wide[i] = 0;
}

// Appends `text` to `out` (holding `*length` characters of `capacity` - 1 at most).
void Append(PCHAR out, ULONG* length, ULONG capacity, PCSTR text) {
  for (ULONG i = 0; text[i] != 0 && *length + 1 < capacity; ++i) out[(*length)++] = text[i];
  out[*length] = 0;
}

// The bytes of the UTF-8 `text` that fit in `room` bytes without splitting a character.
ULONG FitUtf8(PCSTR text, ULONG room) {
  ULONG length = static_cast<ULONG>(std::strlen(text));
  if (length <= room) return length;
  while (room > 0 && (static_cast<UCHAR>(text[room]) & 0xC0) == 0x80) --room;
  return room;
}

void CutUtf8(PCHAR text, ULONG room) { text[FitUtf8(text, room)] = 0; }

// Cuts the family and the slot name so that "family slot" fits the reader type's 31 bytes,
// the family giving way first (see the decisions above). The family is never empty.
void FitReaderType(PCHAR family, PCHAR slotName) {
  constexpr ULONG Room = MAXIMUM_ATTR_STRING_LENGTH - 1;
  ULONG first = 1;
  while ((static_cast<UCHAR>(family[first]) & 0xC0) == 0x80) ++first;
  CutUtf8(slotName, Room - 1 - first);
  CutUtf8(family, Room - 1 - static_cast<ULONG>(std::strlen(slotName)));
}

// "PPPP" or "PPPP.S": the product identifier as four upper-case hexadecimal digits, and the
// low four bits of the slot index as one.
void FormValueName(USHORT productId, const UCHAR* slotIndex, CHAR (&name)[8]) {
  static const char Digits[] = "0123456789ABCDEF";
  for (int i = 0; i < 4; ++i) name[i] = Digits[(productId >> (12 - 4 * i)) & 0xF];
  name[4] = 0;
  if (slotIndex != nullptr) {
    name[4] = '.';
    name[5] = Digits[*slotIndex & 0xF];
    name[6] = 0;
  }
}

// Copies `text` into an SMCLIB attribute string, at most `keep` characters, and the terminator
// behind them when `withTerminator`.
void SetAttribute(SMARTCARD_ATTR_STRING* attribute, PCSTR text, ULONG keep, bool withTerminator) {
  ULONG length = static_cast<ULONG>(std::strlen(text));
  if (length > keep) length = keep;
  std::memset(attribute->Buffer, 0, sizeof attribute->Buffer);
  std::memcpy(attribute->Buffer, text, length);
  if (withTerminator) attribute->Buffer[length] = 0;
  attribute->Length = length;
}

}  // namespace

// ---- Registry routines ----------------------------------------------------------------------

// The value's characters into `out` (capacity in characters); an empty text for a missing
// value, a value of another type or any failure. A value whose information needs more than
// 4096 bytes fails the read and so reads as empty.
void RegReadString(PCWSTR keyPath, PCWSTR valueName, PWSTR out, ULONG capacity) {
  if (capacity == 0) return;
  out[0] = 0;
  HANDLE key = nullptr;
  if (!OpenKey(keyPath, KEY_READ, &key)) return;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, valueName);
  ULONG size = 0;
  NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, nullptr, 0, &size);
  if (status != STATUS_OBJECT_NAME_NOT_FOUND && size != 0) {
    if (size > RegistryReadMax) size = RegistryReadMax;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(
        ExAllocatePoolWithTag(PagedPool, size, SlotPoolTag));
    if (info != nullptr) {
      ULONG returned = 0;
      status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, size, &returned);
      if (NT_SUCCESS(status) && info->Type == REG_SZ) {
        std::memset(out, 0, capacity * sizeof(WCHAR));
        ULONG held = info->DataLength / sizeof(WCHAR);
        ULONG room = static_cast<ULONG>((size - offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data)) /
                                        sizeof(WCHAR));
        ULONG units = held < capacity ? held : capacity;
        if (units > room) units = room;
        std::memcpy(out, info->Data, units * sizeof(WCHAR));
      }
      ExFreePoolWithTag(info, SlotPoolTag);
    }
  }
  ZwClose(key);
}

void RegWriteString(PCWSTR keyPath, PCWSTR valueName, PCSTR text) {
  constexpr ULONG MaxUnits = 256;
  WCHAR wide[MaxUnits + 1];
  // The text is UTF-8: at most 256 units of whole characters.
  ULONG bytes = 0;
  RtlUTF8ToUnicodeN(wide, MaxUnits * sizeof(WCHAR), &bytes, text,
                    static_cast<ULONG>(std::strlen(text)));
  ULONG units = bytes / sizeof(WCHAR);
  wide[units] = 0;
  HANDLE key = nullptr;
  if (!OpenKey(keyPath, KEY_ALL_ACCESS, &key)) return;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, valueName);
  ZwSetValueKey(key, &name, 0, REG_SZ, wide, (units + 1) * sizeof(WCHAR));
  ZwClose(key);
}

void RegWriteDword(PCWSTR keyPath, PCWSTR valueName, ULONG value) {
  HANDLE key = nullptr;
  if (!OpenKey(keyPath, KEY_ALL_ACCESS, &key)) return;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, valueName);
  ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof value);
  ZwClose(key);
}

// One value of the Names key as UTF-8 text, the whole characters that fit in 63 bytes; empty
// when missing.
void ReadNameValue(PCSTR valueName, CHAR (&out)[NamePieceMax + 1]) {
  WCHAR wideName[16];
  Widen(valueName, wideName, 16);
  WCHAR value[NameReadUnits];
  RegReadString(NamesKey, wideName, value, NameReadUnits);
  ULONG units = 0;
  while (units < NameReadUnits && value[units] != 0) ++units;
  ULONG bytes = 0;
  RtlUnicodeToUTF8N(out, NamePieceMax, &bytes, value, units * sizeof(WCHAR));
  out[bytes] = 0;
}

// ---- Naming and unit numbers ----------------------------------------------------------------

ULONG AllocateUnit(USHORT productId, UCHAR slotIndex, ULONG rootInstance) {
  if (rootInstance >= UnitRoots) return 0xFFFFFFFF;
  if (slotIndex != 0) return UnitOfRoot[rootInstance];
  ULONG group = (productId & 0xFF) >> 4;
  for (ULONG bit = 0; bit < 32; ++bit) {
    if ((UnitsInUse[group] & (1u << bit)) == 0) {
      UnitsInUse[group] |= 1u << bit;
      UnitOfRoot[rootInstance] = bit;
      return bit;
    }
  }
  ULONG own = DevicesAdded - 1;
  UnitOfRoot[rootInstance] = own;
  return own;
}

void ReleaseUnit(USHORT productId, UCHAR slotIndex, ULONG unitNumber) {
  if (slotIndex != 0 || unitNumber >= 32) return;
  UnitsInUse[(productId & 0xFF) >> 4] &= ~(1u << unitNumber);
}

void ReaderIdentity(PSMARTCARD_EXTENSION extension) {
  ReaderContext* reader = extension->ReaderExtension;

  CHAR vendor[NamePieceMax + 1];
  ReadNameValue("Base", vendor);
  if (vendor[0] == 0) std::strcpy(vendor, "Brindlemax");
  CutUtf8(vendor, MAXIMUM_ATTR_STRING_LENGTH);
  dbg_TwoTexts(VerboseIdentity, extension, "Vendor  = ", vendor);
  SetAttribute(&extension->VendorAttr.VendorName, vendor, MAXIMUM_ATTR_STRING_LENGTH, false);

  CHAR productName[8];
  FormValueName(reader->UsbProductId, nullptr, productName);
  CHAR family[NamePieceMax + 1];
  ReadNameValue(productName, family);
  if (family[0] == 0) std::strcpy(family, "RVQ8 Family");

  CHAR slotValueName[8];
  FormValueName(reader->UsbProductId, &reader->SlotIndex, slotValueName);
  CHAR slotName[NamePieceMax + 1];
  ReadNameValue(slotValueName, slotName);
  if (slotName[0] == 0) {
    ULONG length = 0;
    Append(slotName, &length, sizeof slotName, "[");
    Append(slotName, &length, sizeof slotName, slotValueName);
    Append(slotName, &length, sizeof slotName, "]");
  }

  FitReaderType(family, slotName);
  CHAR readerType[ReaderTypeMax + 1];
  ULONG length = 0;
  Append(readerType, &length, sizeof readerType, family);
  Append(readerType, &length, sizeof readerType, " ");
  Append(readerType, &length, sizeof readerType, slotName);
  dbg_TwoTexts(VerboseIdentity, extension, "Product = ", readerType);
  SetAttribute(&extension->VendorAttr.IfdType, readerType, MAXIMUM_ATTR_STRING_LENGTH - 1, true);

  ULONG unit = AllocateUnit(reader->UsbProductId, reader->SlotIndex, reader->RootInstance);
  extension->VendorAttr.UnitNo = unit;
  dbg_Number(VerboseIdentity, extension, "Unit no = 0x", unit, 8);

  WCHAR record[sizeof RootDevicesKey / sizeof(WCHAR) + 3];
  BuildRecordPath(reader->RecordNumber, record);
  RegWriteString(record, u"ProductName", family);
  RegWriteString(record, u"SlotName", slotName);
  RegWriteDword(record, u"UnitNumber", unit);
  RegWriteDword(record, u"Started", 1);
  RegWriteString(record, u"DriverVersionSlot", SlotBuildTag);

  SCARD_READER_CAPABILITIES& capabilities = extension->ReaderCapabilities;
  capabilities.ReaderType = SCARD_READER_TYPE_USB;
  capabilities.MechProperties = 0;
  capabilities.CLKFrequency.Default = 4000;
  capabilities.CLKFrequency.Max = 4000;
  capabilities.DataRate.Default = 9600;
  capabilities.DataRate.Max = 9600;
  capabilities.DataRatesSupported.List = &SupportedDataRate;
  capabilities.DataRatesSupported.Entries = 1;
  capabilities.MaxIFSD = 253;
  capabilities.PowerMgmtSupport = 0;
  extension->CardCapabilities.Protocol.Supported =
      SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1 | SCARD_PROTOCOL_RAW;
}

// ---- Binding to the root --------------------------------------------------------------------

namespace {

constexpr WCHAR RootDevicesParent[] =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_root\\Devices";
// Units of an instance path this driver compares.
constexpr ULONG InstancePathUnits = 256;
// Bus devices that a binding remembers as not the child's own (it does not open them again).
constexpr ULONG ForeignBusesKept = 8;
using RecordPath = WCHAR[sizeof RootDevicesKey / sizeof(WCHAR) + 3];

// One record that names the child's slot.
struct RecordChoice {
  bool Found;
  ULONG Order;      // "SlotInstance" (the key's number when it has none)
  ULONG Number;     // NNN of the key name
  ULONG BusIndex;   // "DeviceBusIndex"
};

// The NNN of a key name "DeviceNNN"; false for another name.
bool RecordKeyNumber(const WCHAR* name, ULONG bytes, ULONG* number) {
  static const WCHAR Prefix[] = u"Device";
  constexpr ULONG PrefixUnits = sizeof Prefix / sizeof(WCHAR) - 1;
  if (bytes != (PrefixUnits + 3) * sizeof(WCHAR)) return false;
  for (ULONG i = 0; i < PrefixUnits; ++i) {
    WCHAR c = name[i];
    if (c != Prefix[i] && c != Prefix[i] - u'a' + u'A' && c != Prefix[i] + u'a' - u'A') {
      return false;
    }
  }
  *number = 0;
  for (ULONG i = PrefixUnits; i < PrefixUnits + 3; ++i) {
    if (name[i] < u'0' || name[i] > u'9') return false;
    *number = *number * 10 + static_cast<ULONG>(name[i] - u'0');
  }
  return true;
}

bool Skipped(ULONG busIndex, const ULONG* skip, ULONG skipCount) {
  for (ULONG i = 0; i < skipCount; ++i) {
    if (skip[i] == busIndex) return true;
  }
  return false;
}

// A REG_DWORD value of an open key, without pool: STATUS_OBJECT_NAME_NOT_FOUND when missing
// or of another type, else the query's status.
NTSTATUS QueryDword(HANDLE key, PCWSTR valueName, ULONG* value) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, valueName);
  union {
    KEY_VALUE_PARTIAL_INFORMATION info;
    UCHAR bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
  } data;
  ULONG returned = 0;
  NTSTATUS status =
      ZwQueryValueKey(key, &name, KeyValuePartialInformation, &data, sizeof data, &returned);
  if (status == STATUS_BUFFER_OVERFLOW) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (!NT_SUCCESS(status)) return status;
  if (data.info.Type != REG_DWORD || data.info.DataLength != sizeof(ULONG)) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  std::memcpy(value, data.info.Data, sizeof(ULONG));
  return STATUS_SUCCESS;
}

// Considers the record `number` (its key open as `record`) for slot `slot`: a candidate when
// it names the slot and a bus index not skipped, and is newer than `best` and older than
// `bound`. A read that fails for another reason than a missing value is returned.
NTSTATUS ConsiderRecord(HANDLE record, ULONG number, ULONG slot, ULONGLONG bound,
                        const ULONG* skip, ULONG skipCount, RecordChoice* best) {
  ULONG value = 0;
  NTSTATUS status = QueryDword(record, u"SlotIndex", &value);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND || (NT_SUCCESS(status) && value != slot)) {
    return STATUS_SUCCESS;
  }
  if (!NT_SUCCESS(status)) return status;
  ULONG order = number;
  status = QueryDword(record, u"SlotInstance", &order);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
    order = number;
  } else if (!NT_SUCCESS(status)) {
    return status;
  }
  if (order >= bound || (best->Found && order <= best->Order)) return STATUS_SUCCESS;
  ULONG busIndex = 0;
  status = QueryDword(record, u"DeviceBusIndex", &busIndex);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) return status;
  if (Skipped(busIndex, skip, skipCount)) return STATUS_SUCCESS;
  *best = RecordChoice{true, order, number, busIndex};
  return STATUS_SUCCESS;
}

// Opens the subkey `name` (`bytes` long) of the open key `parent` for reading.
NTSTATUS OpenSubkey(HANDLE parent, const WCHAR* name, ULONG bytes, HANDLE* key) {
  UNICODE_STRING subkey;
  subkey.Buffer = const_cast<PWSTR>(name);
  subkey.Length = static_cast<USHORT>(bytes);
  subkey.MaximumLength = static_cast<USHORT>(bytes);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &subkey, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                             parent, nullptr);
  *key = nullptr;
  return ZwOpenKey(key, KEY_READ, &attributes);
}

// The newest record older than `bound` that names slot `slot` and a bus index not skipped.
NTSTATUS FindNewestRecord(ULONG slot, ULONGLONG bound, const ULONG* skip, ULONG skipCount,
                          RecordChoice* best) {
  *best = RecordChoice{false, 0, 0, 0};
  HANDLE devices = nullptr;
  if (!OpenKey(RootDevicesParent, KEY_READ, &devices)) return STATUS_SUCCESS;
  union {
    KEY_BASIC_INFORMATION info;
    UCHAR bytes[sizeof(KEY_BASIC_INFORMATION) + 16 * sizeof(WCHAR)];
  } key;
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG index = 0;; ++index) {
    ULONG returned = 0;
    status = ZwEnumerateKey(devices, index, KeyBasicInformation, &key, sizeof key, &returned);
    if (status == STATUS_BUFFER_OVERFLOW) continue;  // not a name the root writes
    if (status == STATUS_NO_MORE_ENTRIES) {
      status = STATUS_SUCCESS;
      break;
    }
    if (!NT_SUCCESS(status)) break;
    ULONG number = 0;
    if (!RecordKeyNumber(key.info.Name, key.info.NameLength, &number)) continue;
    HANDLE record = nullptr;
    status = OpenSubkey(devices, key.info.Name, key.info.NameLength, &record);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) continue;  // gone since it was listed
    if (!NT_SUCCESS(status)) break;
    status = ConsiderRecord(record, number, slot, bound, skip, skipCount, best);
    ZwClose(record);
    if (!NT_SUCCESS(status)) break;
  }
  ZwClose(devices);
  return status;
}

// Opens the bus device of `busIndex`. `*own` says whether the stack it stands on is that of
// the child's parent (instance path `parent`); only then are the file object and the device
// kept for the caller.
NTSTATUS OpenBusDevice(ULONG busIndex, PCWSTR parent, bool* own, PFILE_OBJECT* file,
                       PDEVICE_OBJECT* device) {
  *own = false;
  WCHAR rootName[16];
  BuildRootDeviceName(busIndex, rootName);
  UNICODE_STRING rootDeviceName;
  RtlInitUnicodeString(&rootDeviceName, rootName);
  NTSTATUS status = IoGetDeviceObjectPointer(&rootDeviceName, FILE_ALL_ACCESS, file, device);
  if (!NT_SUCCESS(status)) return status;
  PDEVICE_OBJECT base = IoGetDeviceAttachmentBaseRef(*device);
  WCHAR path[InstancePathUnits] = {};
  ULONG needed = 0;
  DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
  status = IoGetDevicePropertyData(base, &DEVPKEY_Device_InstanceId, 0, 0, sizeof path, path,
                                   &needed, &type);
  ObDereferenceObject(base);
  if (NT_SUCCESS(status) && type == DEVPROP_TYPE_STRING) {
    path[InstancePathUnits - 1] = 0;
    ULONG i = 0;
    while (path[i] != 0 && path[i] == parent[i]) ++i;
    *own = path[i] == parent[i];
  }
  if (!*own) {
    ObDereferenceObject(*file);
    *file = nullptr;
    *device = nullptr;
  }
  return status;
}

}  // namespace

NTSTATUS BindToRoot(PDEVICE_OBJECT physicalDevice, RootBinding* binding) {
  *binding = RootBinding{};
  ULONG slot = 0;
  ULONG length = 0;
  NTSTATUS status = IoGetDeviceProperty(physicalDevice, DevicePropertyAddress, sizeof slot,
                                        &slot, &length);
  if (!NT_SUCCESS(status)) return status;
  WCHAR parent[InstancePathUnits] = {};
  DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
  status = IoGetDevicePropertyData(physicalDevice, &DEVPKEY_Device_Parent, 0, 0, sizeof parent,
                                   parent, &length, &type);
  if (!NT_SUCCESS(status)) return status;
  parent[InstancePathUnits - 1] = 0;

  ULONG foreign[ForeignBusesKept];
  ULONG foreignCount = 0;
  NTSTATUS openFailure = STATUS_SUCCESS;
  ULONGLONG bound = 1ull << 32;
  for (;;) {
    RecordChoice choice;
    status = FindNewestRecord(slot, bound, foreign, foreignCount, &choice);
    if (!NT_SUCCESS(status)) return status;
    if (!choice.Found) return NT_SUCCESS(openFailure) ? STATUS_OBJECT_NAME_NOT_FOUND : openFailure;
    bool own = false;
    status = OpenBusDevice(choice.BusIndex, parent, &own, &binding->RootFile,
                           &binding->RootDevice);
    if (own) {
      RecordPath path;
      BuildRecordPath(choice.Number, path);
      binding->RecordNumber = choice.Number;
      binding->BusIndex = choice.BusIndex;
      binding->SlotIndex = slot;
      ReadRegistryDword(path, u"RootInstance", &binding->RootInstance);
      ReadRegistryDword(path, u"SlotCount", &binding->SlotCount);
      ReadRegistryDword(path, u"UsbVendorId", &binding->VendorId);
      ReadRegistryDword(path, u"UsbProductId", &binding->ProductId);
      return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_NOT_FOUND &&
        NT_SUCCESS(openFailure)) {
      openFailure = status;
    }
    if (foreignCount < ForeignBusesKept) foreign[foreignCount++] = choice.BusIndex;
    bound = choice.Order;
  }
}

// ---- Entry ----------------------------------------------------------------------------------

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  UNREFERENCED_PARAMETER(registryPath);
  dbg_LoadDriver();
  DevicesAdded = 0;
  WmiDefaultValue = WmiDefaultValueAtLoad;
  std::memset(UnitsInUse, 0, sizeof UnitsInUse);
  std::memset(UnitOfRoot, 0, sizeof UnitOfRoot);
  ccid_InitializeDriver();
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->DriverUnload = Unload;
  driver->DriverExtension->AddDevice = AddDevice;
  return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT driver) {
  UNREFERENCED_PARAMETER(driver);
  dbg_UnloadDriver();
}

// ---- AddDevice ------------------------------------------------------------------------------

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice) {
  dbg_ReloadVerbose();
  dbg_Text(VerboseDeviceLife, nullptr, "Adding new device");

  // Taken before anything can fail: a failed addition still uses up its number.
  ULONG deviceNumber = DevicesAdded++;

  // The root's record of this child and the root's named device.
  RootBinding binding;
  NTSTATUS status = BindToRoot(physicalDevice, &binding);
  if (!NT_SUCCESS(status)) return status;
  PFILE_OBJECT rootFile = binding.RootFile;
  PDEVICE_OBJECT rootDevice = binding.RootDevice;

  PDEVICE_OBJECT device = nullptr;
  status = IoCreateDevice(driver, sizeof(SlotDeviceContext), nullptr, FILE_DEVICE_SMARTCARD,
                          FILE_DEVICE_SECURE_OPEN, TRUE, &device);
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(rootFile);
    return status;
  }
  device->Flags |= DO_BUFFERED_IO;
  SlotDeviceContext* context = SlotContextOf(device);
  PSMARTCARD_EXTENSION extension = &context->SmartcardExtension;

  auto* reader = static_cast<ReaderContext*>(
      ExAllocatePoolWithTag(NonPagedPool, ReaderContextAllocation, SlotPoolTag));
  if (reader == nullptr) {
    dbg_FileLine(VerboseFailures, nullptr, "Alloc failed", "usb_drv", 240);
    ObDereferenceObject(rootFile);
    IoDeleteDevice(device);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::memset(reader, 0, ReaderContextAllocation);
  ccid_InitializeReader(reader);
  extension->ReaderExtension = reader;

  extension->Version = SMCLIB_VERSION;
  extension->SmartcardRequest.BufferSize = SmartcardRequestBufferSize;
  status = SmartcardInitialize(extension);
  if (!NT_SUCCESS(status)) {
    SmartcardExit(extension);
    extension->ReaderExtension = nullptr;
    ExFreePoolWithTag(reader, SlotPoolTag);
    ObDereferenceObject(rootFile);
    IoDeleteDevice(device);
    return status;
  }

  // The power-up's work item (usb_pwr), set aside now: the return to D0 needs it above
  // passive level, where an allocation that fails would leave the reader in low power with
  // its requests held. Without it the reader is not added.
  reader->PowerWorkItem = IoAllocateWorkItem(device);
  if (reader->PowerWorkItem == nullptr) {
    // Line 241: the place after the reader record's 240.
    dbg_FileLine(VerboseFailures, nullptr, "Alloc failed", "usb_drv", 241);
    SmartcardExit(extension);
    extension->ReaderExtension = nullptr;
    ExFreePoolWithTag(reader, SlotPoolTag);
    ObDereferenceObject(rootFile);
    IoDeleteDevice(device);
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  extension->ReaderFunction[RDF_CARD_POWER] = SCR_ReaderPower;
  extension->ReaderFunction[RDF_TRANSMIT] = SCR_Transmit;
  extension->ReaderFunction[RDF_CARD_TRACKING] = SCR_CardTracking;
  extension->ReaderFunction[RDF_SET_PROTOCOL] = SCR_SetProtocol;
  extension->ReaderFunction[RDF_IOCTL_VENDOR] = SCR_VendorIoctl;
  extension->OsData->DeviceObject = device;
  reader->RootDevice = rootDevice;
  reader->RootFileObject = rootFile;
  reader->RootInstance = binding.RootInstance;
  reader->SlotIndex = static_cast<UCHAR>(binding.SlotIndex);
  reader->SlotCount = static_cast<UCHAR>(binding.SlotCount);
  reader->UsbVendorId = static_cast<USHORT>(binding.VendorId);
  reader->UsbProductId = static_cast<USHORT>(binding.ProductId);
  reader->DeviceNumber = deviceNumber;
  reader->RecordNumber = binding.RecordNumber;

  ReaderIdentity(extension);
  extension->ReaderCapabilities.Channel = 1;

  context->Signature = SlotDeviceSignature;
  context->DeviceObject = device;
  context->PhysicalDeviceObject = physicalDevice;
  context->DeviceState = NotStarted;
  context->PreviousDeviceState = NotStarted;
  context->QueueState = HoldRequests;
  InitializeListHead(&context->NewRequestsQueue);
  KeInitializeSpinLock(&context->StateLock);
  KeInitializeSpinLock(&context->QueueLock);
  KeInitializeSpinLock(&context->IOCountLock);
  KeInitializeEvent(&context->RemoveEvent, SynchronizationEvent, FALSE);
  KeInitializeEvent(&context->StopEvent, SynchronizationEvent, TRUE);
  context->OutstandingIO = 1;
  context->OpenCounter = SlotOpenCounterStart;
  context->PollingEnabled = 1;
  context->SystemPowerState = PowerSystemWorking;
  context->DevicePowerState = PowerDeviceD0;
  if ((physicalDevice->Flags & DO_POWER_PAGABLE) != 0) device->Flags |= DO_POWER_PAGABLE;
  POWER_STATE power;
  power.DeviceState = PowerDeviceD0;
  PoSetPowerState(device, DevicePowerState, power);

  context->LowerDeviceObject = IoAttachDeviceToDeviceStack(device, physicalDevice);
  if (context->LowerDeviceObject == nullptr) {
    ReleaseReaderResources(device);
    IoDeleteDevice(device);
    return STATUS_NO_SUCH_DEVICE;
  }

  status = IoRegisterDeviceInterface(physicalDevice, &SmartCardReaderInterfaceClass, nullptr,
                                     &context->InterfaceName);
  if (!NT_SUCCESS(status)) {
    IoDetachDevice(context->LowerDeviceObject);
    ReleaseReaderResources(device);
    IoDeleteDevice(device);
    return status;
  }

  // The name only feeds the trace: one that cannot be read is traced empty.
  WCHAR physicalName[PhysicalNameUnits] = {};
  ULONG resultLength = 0;
  if (!NT_SUCCESS(IoGetDeviceProperty(physicalDevice, DevicePropertyPhysicalDeviceObjectName,
                                      sizeof physicalName, physicalName, &resultLength))) {
    physicalName[0] = 0;
  }
  physicalName[PhysicalNameUnits - 1] = 0;
  dbg_WideText(VerboseDeviceLife, nullptr, "Device name : ", physicalName);

  std::memset(context->SlotChangeWord, 0, sizeof context->SlotChangeWord);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

// ---- Open and close -------------------------------------------------------------------------

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
  SlotDeviceContext* context = SlotContextOf(device);
  dbg_Text(VerboseDeviceLife, nullptr, "DispatchCreate");
  IncrementIoCount(context);
  NTSTATUS status;
  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  ULONG state = context->DeviceState;
  KeReleaseSpinLock(&context->StateLock, irql);
  if (state == SurpriseRemoved || state == Removed) {
    // Counted before the state was read: a removal that set the state after the read waits
    // for this open (and its polling thread) before it frees the reader.
    status = STATUS_DELETE_PENDING;
  } else if (InterlockedCompareExchange(&context->OpenCounter, 1, 0) < 0) {
    status = STATUS_UNSUCCESSFUL;
  } else if (state == StopPending || state == RemovePending || state == Stopped) {
    // Polling starts when the device is back; meanwhile this open's requests are held and
    // served then, as for an open that started polling, never answered empty.
    ReaderContext* reader = context->SmartcardExtension.ReaderExtension;
    __atomic_store_n(&reader->QueueWhenHeld, UCHAR{1}, __ATOMIC_RELEASE);
    InterlockedExchange(&reader->PollAfterRestart, 1);
    status = STATUS_SUCCESS;
  } else {
    status = ccid_StartPolling(device);
  }
  CompleteRequest(irp, status);
  DecrementIoCount(context);
  return status;
}

NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp) {
  SlotDeviceContext* context = SlotContextOf(device);
  dbg_Text(VerboseDeviceLife, nullptr, "DispatchClose");
  InterlockedDecrement(&context->OpenCounter);
  return CompleteRequest(irp, STATUS_SUCCESS);
}

}  // namespace rvq8pcsc_slot
