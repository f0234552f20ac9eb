// The WMI library (see wmilib.h): WmiSystemControl, WmiCompleteRequest and the management
// side that sends WMI requests as the WMI service does.
#include "platform/wmilib/wmilib.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/kernel/io_internal.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/pnp.h"

namespace {

// Compares the 16 raw bytes; GUID has no padding, so equal bytes mean equal GUIDs.
bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// These two minors return data from a callback, so WmiCompleteRequest writes a WNODE answer for
// them alone; other requests end with a status and no bytes.
bool IsQuery(UCHAR minor) {
  return minor == IRP_MN_QUERY_ALL_DATA || minor == IRP_MN_QUERY_SINGLE_INSTANCE;
}

// Status and byte count go in before IoCompleteRequest, because the IRP may be gone once it
// returns. For the same reason the result comes from the parameter and not from the IRP, and
// callers must not touch the request after this.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The answer to IRP_MN_REGINFO, laid out in the request's buffer.
NTSTATUS AnswerRegInfo(PWMILIB_CONTEXT context, PDEVICE_OBJECT device, PIRP irp,
                       PIO_STACK_LOCATION stack) {
  ULONG flags = 0;
  UNICODE_STRING instanceName{};
  PUNICODE_STRING registryPath = nullptr;
  UNICODE_STRING mofName{};
  PDEVICE_OBJECT pdo = nullptr;
  // A context without this callback still registers its blocks, with zero flags, no PDO and an
  // empty MOF name. If the callback fails, its status ends the request before the buffer is looked
  // at.
  if (context->QueryWmiRegInfo != nullptr) {
    NTSTATUS status =
        context->QueryWmiRegInfo(device, &flags, &instanceName, &registryPath, &mofName, &pdo);
    if (!NT_SUCCESS(status)) return CompleteWith(irp, status);
  }
  const ULONG count = context->GuidCount;
  // offsetof rather than sizeof, since WMIREGINFO already counts one WMIREGGUID. With 8-byte
  // pointers and 2-byte WCHAR the fixed part is 148 bytes and an entry 24, so 3 blocks need 148 +
  // 72 = 220.
  const std::size_t needed =
      offsetof(WMIREGINFO, WmiRegGuid) + static_cast<std::size_t>(count) * sizeof(WMIREGGUID);
  auto* info = static_cast<WMIREGINFO*>(stack->Parameters.WMI.Buffer);
  const ULONG room = stack->Parameters.WMI.BufferSize;
  if (info == nullptr || room < sizeof(ULONG)) return CompleteWith(irp, STATUS_INVALID_PARAMETER);
  // Four bytes are enough to report the size: only BufferSize is written, and QueryRegistration
  // reads it to size its second attempt.
  if (room < needed) {
    info->BufferSize = static_cast<ULONG>(needed);
    return CompleteWith(irp, STATUS_BUFFER_TOO_SMALL, sizeof(ULONG));
  }
  // Besides clearing padding, this supplies the NUL after the MOF name, as the copy below stops at
  // 63 of the 64 units.
  std::memset(info, 0, needed);
  info->BufferSize = static_cast<ULONG>(needed);
  info->RegistrationFlags = flags;
  info->Pdo = pdo;
  // Length counts bytes, hence the division. A null Buffer gives zero units, whatever Length says.
  const std::size_t units = std::min<std::size_t>(mofName.Buffer == nullptr ? 0 : mofName.Length / sizeof(WCHAR),
                                                  WMIREG_MOF_NAME_UNITS - 1);
  if (units != 0) std::memcpy(info->MofResourceName, mofName.Buffer, units * sizeof(WCHAR));
  info->GuidCount = count;
  for (ULONG i = 0; i < count; ++i) {
    const WMIGUIDREGINFO& entry = context->GuidList[i];
    info->WmiRegGuid[i].Guid = *entry.Guid;
    // Flags from QueryWmiRegInfo apply to the whole driver, so they are merged into every block's
    // own flags; WMIREG_FLAG_INSTANCE_PDO returned there shows up in each entry.
    info->WmiRegGuid[i].Flags = entry.Flags | flags;
    info->WmiRegGuid[i].InstanceCount = entry.InstanceCount;
  }
  return CompleteWith(irp, STATUS_SUCCESS, needed);
}

// Bytes in front of the table: 52 with 8-byte pointers. sizeof would also count the first table
// entry and the tail padding.
constexpr ULONG kAllDataFixed = offsetof(WNODE_ALL_DATA, OffsetInstanceDataAndLength);

// Rounds up to a multiple of 8: 68 becomes 72, and 72 stays 72.
ULONGLONG AlignUp8(ULONGLONG value) { return (value + 7) & ~ULONGLONG{7}; }

// IRP_MN_QUERY_ALL_DATA: the table of offsets and lengths holds, until WmiCompleteRequest
// lays the answer out, the instance length array the callback fills; the data follows it.
NTSTATUS QueryAllData(PWMILIB_CONTEXT context, PDEVICE_OBJECT device, PIRP irp, ULONG index,
                      PUCHAR buffer, ULONG size) {
  // This minimum also covers a WNODE_TOO_SMALL, so the short answer below can be written without
  // another size check.
  if (buffer == nullptr || size < kAllDataFixed) return CompleteWith(irp, STATUS_INVALID_PARAMETER);
  if (context->QueryWmiDataBlock == nullptr) {
    return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  const ULONG instances = context->GuidList[index].InstanceCount;
  if (instances == 0) return CompleteWith(irp, STATUS_WMI_INSTANCE_NOT_FOUND);
  auto* wnode = reinterpret_cast<WNODE_ALL_DATA*>(buffer);
  // Computed in 64 bits so that a large instance count cannot wrap past the size check. For 3
  // instances: 52 + 3 * 8 = 76, rounded up to 80.
  const ULONGLONG dataOffset =
      AlignUp8(kAllDataFixed + ULONGLONG{instances} * sizeof(OFFSETINSTANCEDATAANDLENGTH));
  if (dataOffset > size) {
    // No room for the table: the sender learns the size of the record without its data.
    auto* small = reinterpret_cast<WNODE_TOO_SMALL*>(buffer);
    small->WnodeHeader.Flags |= WNODE_FLAG_TOO_SMALL;
    // A sender may have to ask twice more: a retry with exactly this size leaves the callback 0
    // bytes of room, and only then can the callback report how much data there is.
    small->SizeNeeded = static_cast<ULONG>(std::min<ULONGLONG>(dataOffset, 0xFFFFFFFF));
    return CompleteWith(irp, STATUS_BUFFER_TOO_SMALL, sizeof(WNODE_TOO_SMALL));
  }
  // WmiCompleteRequest finds the layout through these fields, so they must be set before the
  // callback runs, and the callback must leave them alone.
  wnode->DataBlockOffset = static_cast<ULONG>(dataOffset);
  wnode->InstanceCount = instances;
  wnode->OffsetInstanceNameOffsets = 0;
  auto* lengths = reinterpret_cast<PULONG>(wnode->OffsetInstanceDataAndLength);
  // The callback fills one ULONG per instance, which takes half of the table's bytes. An entry it
  // leaves alone counts as length 0.
  std::memset(lengths, 0, instances * sizeof(OFFSETINSTANCEDATAANDLENGTH));
  return context->QueryWmiDataBlock(device, irp, index, 0, instances, lengths,
                                    size - wnode->DataBlockOffset, buffer + wnode->DataBlockOffset);
}

// The answer of a query of all data: the table of offsets and lengths from the lengths the
// callback gave; the size of the record.
ULONG_PTR LayOutAllData(PIRP irp, WNODE_ALL_DATA* wnode, ULONG size, ULONG bufferUsed) {
  // A callback that claims more than the room it was given is cut to that room, and the lengths
  // are then checked against the cut value.
  const ULONG used = std::min(bufferUsed, size - wnode->DataBlockOffset);
  const ULONG count = wnode->InstanceCount;
  const auto* lengths = reinterpret_cast<const ULONG*>(wnode->OffsetInstanceDataAndLength);
  // The new table is built aside because it shares its memory with the lengths: writing entry 0 in
  // place would overwrite lengths[0] and lengths[1] before the second was read.
  std::vector<OFFSETINSTANCEDATAANDLENGTH> table(count);
  ULONGLONG at = 0;
  // Rebuilds the offsets from the packing rule. With DataBlockOffset 72 and lengths 5 and 12, the
  // entries become {72, 5} and {80, 12}, and the callback must have reported at least 20 bytes.
  // Even an empty last instance needs the padding in front of it to be counted.
  for (ULONG i = 0; i < count; ++i) {
    at = AlignUp8(at);
    if (at + lengths[i] > used) {
      platform::BugCheck("WMI_INVALID_INSTANCE_LENGTHS", irp,
                         "the instance lengths of a query of all data reach past the data the "
                         "callback said it wrote");
    }
    table[i] = {static_cast<ULONG>(wnode->DataBlockOffset + at), lengths[i]};
    at += lengths[i];
  }
  std::copy(table.begin(), table.end(), wnode->OffsetInstanceDataAndLength);
  wnode->WnodeHeader.Flags |= WNODE_FLAG_ALL_DATA;
  return wnode->DataBlockOffset + used;
}

}  // namespace

// Sorts the request first (not WMI, another device's, ours), then validates it and calls the
// matching callback. From IrpProcessed on, each path completes the request once, through
// CompleteWith or through the callback's WmiCompleteRequest, so the driver must neither touch it
// nor pass it down afterwards.
NTSTATUS WmiSystemControl(PWMILIB_CONTEXT context, PDEVICE_OBJECT device, PIRP irp,
                          SYSCTL_IRP_DISPOSITION* disposition) {
  platform::io_detail::AtMost(PASSIVE_LEVEL, "WmiSystemControl", irp);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const UCHAR minor = stack->MinorFunction;
  if (stack->MajorFunction != IRP_MJ_SYSTEM_CONTROL || minor > IRP_MN_EXECUTE_METHOD) {
    *disposition = IrpNotWmi;
    return irp->IoStatus.Status;
  }
  // The provider is matched by device object address. Send names the registered device here even
  // when it calls a filter above it, which is why a filter ends up with IrpForward.
  if (stack->Parameters.WMI.ProviderId != reinterpret_cast<ULONG_PTR>(device)) {
    *disposition = IrpForward;
    return irp->IoStatus.Status;
  }
  *disposition = IrpProcessed;
  // Handled before the GUID lookup because a registration query names no block; QueryRegistration
  // sends a null DataPath.
  if (minor == IRP_MN_REGINFO) return AnswerRegInfo(context, device, irp, stack);

  // The GUID and its index in the driver's list.
  const auto* guid = static_cast<const GUID*>(stack->Parameters.WMI.DataPath);
  if (guid == nullptr) return CompleteWith(irp, STATUS_INVALID_PARAMETER);
  ULONG index = 0;
  while (index < context->GuidCount && !SameGuid(*context->GuidList[index].Guid, *guid)) ++index;
  // The index found is what callbacks receive as guidIndex, so the order of GuidList is part of
  // the driver's contract. If a GUID is listed twice, the first entry wins.
  if (index == context->GuidCount) return CompleteWith(irp, STATUS_WMI_GUID_NOT_FOUND);
  const ULONG instances = context->GuidList[index].InstanceCount;

  auto* buffer = static_cast<PUCHAR>(stack->Parameters.WMI.Buffer);
  const ULONG size = stack->Parameters.WMI.BufferSize;
  switch (minor) {
    case IRP_MN_QUERY_ALL_DATA:
      return QueryAllData(context, device, irp, index, buffer, size);
    case IRP_MN_QUERY_SINGLE_INSTANCE:
    case IRP_MN_CHANGE_SINGLE_INSTANCE: {
      auto* wnode = reinterpret_cast<WNODE_SINGLE_INSTANCE*>(buffer);
      // The data must start behind the fixed fields, or a callback would write over them. An
      // offset equal to the size is allowed and means zero bytes of room; because it cannot be
      // larger, the subtraction for room does not wrap.
      if (buffer == nullptr || size < sizeof(WNODE_SINGLE_INSTANCE) ||
          wnode->DataBlockOffset < sizeof(WNODE_SINGLE_INSTANCE) || wnode->DataBlockOffset > size) {
        return CompleteWith(irp, STATUS_INVALID_PARAMETER);
      }
      const ULONG instance = wnode->InstanceIndex;
      // Checked before the callbacks are looked at, so a bad index is reported as such even for a
      // block that cannot be written.
      if (instance >= instances) return CompleteWith(irp, STATUS_WMI_INSTANCE_NOT_FOUND);
      const ULONG room = size - wnode->DataBlockOffset;
      PUCHAR data = buffer + wnode->DataBlockOffset;
      if (minor == IRP_MN_CHANGE_SINGLE_INSTANCE) {
        // On a change, SizeDataBlock comes from the sender and must lie inside the buffer: a
        // record of 72 bytes with its data at 56 may claim at most 16.
        if (wnode->SizeDataBlock > room) return CompleteWith(irp, STATUS_INVALID_PARAMETER);
        if (context->SetWmiDataBlock == nullptr) return CompleteWith(irp, STATUS_WMI_READ_ONLY);
        return context->SetWmiDataBlock(device, irp, index, instance, wnode->SizeDataBlock, data);
      }
      if (context->QueryWmiDataBlock == nullptr) {
        return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
      }
      // The field serves as the one-entry length array during the callback. WmiCompleteRequest
      // then overwrites it with the bytes used, so for a single instance bufferUsed decides the
      // reported size.
      wnode->SizeDataBlock = 0;
      return context->QueryWmiDataBlock(device, irp, index, instance, 1, &wnode->SizeDataBlock,
                                        room, data);
    }
    case IRP_MN_CHANGE_SINGLE_ITEM: {
      auto* wnode = reinterpret_cast<WNODE_SINGLE_ITEM*>(buffer);
      // The order of the tests matters: the item size is compared only after the offset is known
      // not to exceed the size, which keeps the subtraction from wrapping.
      if (buffer == nullptr || size < sizeof(WNODE_SINGLE_ITEM) ||
          wnode->DataBlockOffset < sizeof(WNODE_SINGLE_ITEM) || wnode->DataBlockOffset > size ||
          wnode->SizeDataItem > size - wnode->DataBlockOffset) {
        return CompleteWith(irp, STATUS_INVALID_PARAMETER);
      }
      if (wnode->InstanceIndex >= instances) return CompleteWith(irp, STATUS_WMI_INSTANCE_NOT_FOUND);
      if (context->SetWmiDataItem == nullptr) return CompleteWith(irp, STATUS_WMI_READ_ONLY);
      return context->SetWmiDataItem(device, irp, index, wnode->InstanceIndex, wnode->ItemId,
                                     wnode->SizeDataItem, buffer + wnode->DataBlockOffset);
    }
    case IRP_MN_ENABLE_EVENTS:
    case IRP_MN_DISABLE_EVENTS:
    case IRP_MN_ENABLE_COLLECTION:
    case IRP_MN_DISABLE_COLLECTION: {
      // A driver without this callback has nothing to switch, so enabling and disabling succeed
      // without effect.
      if (context->WmiFunctionControl == nullptr) return CompleteWith(irp, STATUS_SUCCESS);
      // Splits four minors into two answers: ENABLE_EVENTS gives event control and TRUE,
      // DISABLE_COLLECTION gives data block control and FALSE.
      const bool events = minor == IRP_MN_ENABLE_EVENTS || minor == IRP_MN_DISABLE_EVENTS;
      const bool enable = minor == IRP_MN_ENABLE_EVENTS || minor == IRP_MN_ENABLE_COLLECTION;
      return context->WmiFunctionControl(device, irp, index,
                                         events ? WmiEventControl : WmiDataBlockControl,
                                         enable ? TRUE : FALSE);
    }
    case IRP_MN_EXECUTE_METHOD:
    default:
      // No method of the block is offered here.
      return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

// Relies on WmiSystemControl having validated the buffer and on DataBlockOffset being unchanged
// since, as it subtracts that offset from the size. For changes and control requests the buffer is
// left alone and Information is 0. The request is complete on return, so a callback must return
// this result and not use the IRP again.
NTSTATUS WmiCompleteRequest(PDEVICE_OBJECT, PIRP irp, NTSTATUS status, ULONG bufferUsed,
                            CCHAR) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG_PTR information = 0;
  if (IsQuery(stack->MinorFunction)) {
    auto* buffer = static_cast<PUCHAR>(stack->Parameters.WMI.Buffer);
    const ULONG size = stack->Parameters.WMI.BufferSize;
    const bool all = stack->MinorFunction == IRP_MN_QUERY_ALL_DATA;
    // If the buffer cannot hold a WNODE_TOO_SMALL, the status goes back alone with Information 0,
    // which tells the sender that no size was given.
    if (status == STATUS_BUFFER_TOO_SMALL && size >= sizeof(WNODE_TOO_SMALL)) {
      // For all data, the whole record: its fixed part and table, and the data.
      const ULONG before = all ? reinterpret_cast<WNODE_ALL_DATA*>(buffer)->DataBlockOffset : 0;
      // SizeNeeded lies on the same bytes as DataBlockOffset of a WNODE_ALL_DATA, so the offset
      // has to be read before this record is written.
      auto* small = reinterpret_cast<WNODE_TOO_SMALL*>(buffer);
      small->WnodeHeader.Flags |= WNODE_FLAG_TOO_SMALL;
      // With data at 72 and 20 bytes wanted, a query of all data reports 92, while a query of one
      // instance reports just the 20.
      small->SizeNeeded = before + bufferUsed;
      information = sizeof(WNODE_TOO_SMALL);
    } else if (NT_SUCCESS(status) && all) {
      information = LayOutAllData(irp, reinterpret_cast<WNODE_ALL_DATA*>(buffer), size, bufferUsed);
    } else if (NT_SUCCESS(status)) {
      auto* wnode = reinterpret_cast<WNODE_SINGLE_INSTANCE*>(buffer);
      // What the callback says it wrote never reaches past the buffer.
      const ULONG used = std::min(bufferUsed, size - wnode->DataBlockOffset);
      wnode->SizeDataBlock = used;
      wnode->WnodeHeader.Flags |= WNODE_FLAG_SINGLE_INSTANCE;
      information = wnode->DataBlockOffset + used;
    }
  }
  return CompleteWith(irp, status, information);
}

// ---- The management side ----------------------------------------------------------------------

namespace platform::wmi {

namespace {

// Sends one WMI request to the top of `device`'s stack with `buffer` and waits for it.
NTSTATUS Send(PDEVICE_OBJECT device, UCHAR minor, const GUID* guid, void* buffer, ULONG size,
              ULONG_PTR* information) {
  io_detail::AtMost(PASSIVE_LEVEL, "WMI request", device);
  Machine& machine = Machine::Current();
  if (!machine.pnp().WmiRegistered(device)) return STATUS_WMI_GUID_NOT_FOUND;
  // The top is looked up for each request, so filters attached since the last one are included.
  // The reference keeps that device alive until the request is back.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
  IRP* irp = machine.io().AllocateIrp(top->StackSize, false, nullptr);
  // The starting status, which the sender sees if the drivers pass the request down and nobody
  // sets another.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = 0;
  // The sender has no stack location of its own; the next one is what the top driver will see as
  // current.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_SYSTEM_CONTROL;
  next->MinorFunction = minor;
  next->Parameters.WMI.ProviderId = reinterpret_cast<ULONG_PTR>(device);
  next->Parameters.WMI.DataPath = const_cast<GUID*>(guid);
  next->Parameters.WMI.BufferSize = size;
  next->Parameters.WMI.Buffer = buffer;
  NTSTATUS status = machine.io().CallDriverAndWait(top, irp);
  // Must be read before the IRP is freed.
  if (information != nullptr) *information = irp->IoStatus.Information;
  IoFreeIrp(irp);
  ObDereferenceObject(top);
  return status;
}

// A buffer aligned for the records.
std::vector<ULONGLONG> Storage(std::size_t bytes) {
  return std::vector<ULONGLONG>((bytes + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG), 0);
}

void Header(WNODE_HEADER* header, PDEVICE_OBJECT device, const GUID& guid, ULONG size,
            ULONG flags) {
  header->BufferSize = size;
  header->ProviderId = reinterpret_cast<ULONG_PTR>(device);
  header->Guid = guid;
  header->Flags = flags;
}

}  // namespace

NTSTATUS QueryRegistration(PDEVICE_OBJECT device, Registration* registration) {
  // Large enough for any provider of this system; a larger answer is asked for again.
  ULONG size = sizeof(WMIREGINFO) + 15 * sizeof(WMIREGGUID);
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<ULONGLONG> storage = Storage(size);
    auto* info = reinterpret_cast<WMIREGINFO*>(storage.data());
    NTSTATUS status = Send(device, IRP_MN_REGINFO, nullptr, info, size, nullptr);
    // Only the first attempt may grow, and only if the provider asks for more than it was given,
    // so this cannot loop. The first buffer holds 16 blocks in 536 bytes; a driver with 20 asks
    // for 148 + 480 = 628.
    if (status == STATUS_BUFFER_TOO_SMALL && info->BufferSize > size && attempt == 0) {
      size = info->BufferSize;
      continue;
    }
    if (!NT_SUCCESS(status)) return status;
    registration->flags = info->RegistrationFlags;
    registration->pdo = info->Pdo;
    registration->mofResourceName.clear();
    for (ULONG i = 0; i < WMIREG_MOF_NAME_UNITS && info->MofResourceName[i] != 0; ++i) {
      registration->mofResourceName += info->MofResourceName[i];
    }
    // The entry count is limited to what the buffer can hold, so a larger GuidCount in the answer
    // does not lead to reads past the storage.
    const ULONG fits = static_cast<ULONG>(
        (size - offsetof(WMIREGINFO, WmiRegGuid)) / sizeof(WMIREGGUID));
    registration->guids.assign(info->WmiRegGuid,
                               info->WmiRegGuid + std::min(info->GuidCount, fits));
    return status;
  }
  return STATUS_BUFFER_TOO_SMALL;
}

NTSTATUS QueryDataBlock(PDEVICE_OBJECT device, const GUID& guid, ULONG instance, ULONG room,
                        std::vector<UCHAR>* data, ULONG* needed) {
  const ULONG offset = sizeof(WNODE_SINGLE_INSTANCE);
  const ULONG size = offset + room;
  std::vector<ULONGLONG> storage = Storage(size);
  auto* wnode = reinterpret_cast<WNODE_SINGLE_INSTANCE*>(storage.data());
  Header(&wnode->WnodeHeader, device, guid, size, WNODE_FLAG_SINGLE_INSTANCE);
  wnode->InstanceIndex = instance;
  wnode->DataBlockOffset = offset;
  ULONG_PTR information = 0;
  NTSTATUS status = Send(device, IRP_MN_QUERY_SINGLE_INSTANCE, &guid, wnode, size, &information);
  // Cleared whatever the outcome, so after a failure the caller does not find data from an earlier
  // call.
  data->clear();
  // A driver can return this status without writing a record, so the byte count and the flag must
  // both confirm it. Otherwise *needed keeps its old value. The size is for the data alone and can
  // be passed as room in the next call.
  if (status == STATUS_BUFFER_TOO_SMALL && needed != nullptr &&
      information >= sizeof(WNODE_TOO_SMALL) &&
      (wnode->WnodeHeader.Flags & WNODE_FLAG_TOO_SMALL) != 0) {
    *needed = reinterpret_cast<WNODE_TOO_SMALL*>(wnode)->SizeNeeded;
  }
  if (NT_SUCCESS(status)) {
    const ULONG length = std::min(wnode->SizeDataBlock, room);
    const auto* bytes = reinterpret_cast<const UCHAR*>(storage.data()) + offset;
    data->assign(bytes, bytes + length);
  }
  return status;
}

NTSTATUS QueryAllData(PDEVICE_OBJECT device, const GUID& guid, ULONG room,
                      std::vector<std::vector<UCHAR>>* instances, ULONG* needed) {
  // At least a full WNODE_ALL_DATA is allocated so that the header can be written even for a tiny
  // room. The request still carries the caller's room, and the provider judges that.
  std::vector<ULONGLONG> storage = Storage(std::max<std::size_t>(room, sizeof(WNODE_ALL_DATA)));
  auto* wnode = reinterpret_cast<WNODE_ALL_DATA*>(storage.data());
  Header(&wnode->WnodeHeader, device, guid, room, 0);
  ULONG_PTR information = 0;
  NTSTATUS status = Send(device, IRP_MN_QUERY_ALL_DATA, &guid, wnode, room, &information);
  instances->clear();
  if (status == STATUS_BUFFER_TOO_SMALL && needed != nullptr &&
      information >= sizeof(WNODE_TOO_SMALL) &&
      (wnode->WnodeHeader.Flags & WNODE_FLAG_TOO_SMALL) != 0) {
    *needed = reinterpret_cast<WNODE_TOO_SMALL*>(wnode)->SizeNeeded;
  }
  if (!NT_SUCCESS(status)) return status;
  const auto* bytes = reinterpret_cast<const UCHAR*>(storage.data());
  const std::size_t table = offsetof(WNODE_ALL_DATA, OffsetInstanceDataAndLength);
  // Everything read below must lie within the bytes the provider reported, and those are in turn
  // limited to the room offered.
  const std::size_t answer = std::min<std::size_t>(information, room);
  for (ULONG i = 0; i < wnode->InstanceCount; ++i) {
    const std::size_t entryAt = table + std::size_t{i} * sizeof(OFFSETINSTANCEDATAANDLENGTH);
    // Checking each entry also bounds the loop, whatever InstanceCount says. With two instances
    // the entries sit at 52 and 60, so the answer must reach byte 68. On this return, instances
    // holds those read so far.
    if (entryAt + sizeof(OFFSETINSTANCEDATAANDLENGTH) > answer) return STATUS_INVALID_PARAMETER;
    OFFSETINSTANCEDATAANDLENGTH entry;
    std::memcpy(&entry, bytes + entryAt, sizeof entry);
    // Added as size_t, which keeps two large 32-bit values from wrapping to a small sum where
    // size_t is 64 bits.
    if (std::size_t{entry.OffsetInstanceData} + entry.LengthInstanceData > answer) {
      return STATUS_INVALID_PARAMETER;  // an answer that does not hold what it lists
    }
    instances->emplace_back(bytes + entry.OffsetInstanceData,
                            bytes + entry.OffsetInstanceData + entry.LengthInstanceData);
  }
  return status;
}

NTSTATUS SetDataBlock(PDEVICE_OBJECT device, const GUID& guid, ULONG instance,
                      std::span<const UCHAR> data) {
  const ULONG offset = sizeof(WNODE_SINGLE_INSTANCE);
  const ULONG size = offset + static_cast<ULONG>(data.size());
  std::vector<ULONGLONG> storage = Storage(size);
  auto* wnode = reinterpret_cast<WNODE_SINGLE_INSTANCE*>(storage.data());
  Header(&wnode->WnodeHeader, device, guid, size, WNODE_FLAG_SINGLE_INSTANCE);
  wnode->InstanceIndex = instance;
  wnode->DataBlockOffset = offset;
  wnode->SizeDataBlock = static_cast<ULONG>(data.size());
  // An empty span may have a null pointer, which memcpy must not be given. The request is still
  // sent, with the offset equal to the size and SizeDataBlock 0, and WmiSystemControl accepts
  // that.
  if (!data.empty()) {
    std::memcpy(reinterpret_cast<UCHAR*>(storage.data()) + offset, data.data(), data.size());
  }
  return Send(device, IRP_MN_CHANGE_SINGLE_INSTANCE, &guid, wnode, size, nullptr);
}

NTSTATUS SetDataItem(PDEVICE_OBJECT device, const GUID& guid, ULONG instance, ULONG itemId,
                     std::span<const UCHAR> data) {
  // The item record has a longer fixed part than the instance record, and the library rejects an
  // offset inside it. With 8-byte pointers, a 4-byte item lies at 56 in a record of 60 bytes.
  const ULONG offset = sizeof(WNODE_SINGLE_ITEM);
  const ULONG size = offset + static_cast<ULONG>(data.size());
  std::vector<ULONGLONG> storage = Storage(size);
  auto* wnode = reinterpret_cast<WNODE_SINGLE_ITEM*>(storage.data());
  Header(&wnode->WnodeHeader, device, guid, size, WNODE_FLAG_SINGLE_ITEM);
  wnode->InstanceIndex = instance;
  wnode->ItemId = itemId;
  wnode->DataBlockOffset = offset;
  wnode->SizeDataItem = static_cast<ULONG>(data.size());
  if (!data.empty()) {
    std::memcpy(reinterpret_cast<UCHAR*>(storage.data()) + offset, data.data(), data.size());
  }
  return Send(device, IRP_MN_CHANGE_SINGLE_ITEM, &guid, wnode, size, nullptr);
}

NTSTATUS Control(PDEVICE_OBJECT device, const GUID& guid, UCHAR minor) {
  // The four control minors are consecutive, 0x04 to 0x07, so a range test covers them. Others are
  // refused before anything is sent, since they would need a larger record than the bare header
  // used here.
  if (minor < IRP_MN_ENABLE_EVENTS || minor > IRP_MN_DISABLE_COLLECTION) {
    return STATUS_INVALID_PARAMETER;
  }
  WNODE_HEADER header{};
  Header(&header, device, guid, sizeof header, 0);
  return Send(device, minor, &guid, &header, sizeof header, nullptr);
}

}  // namespace platform::wmi
