// USB configuration of the bus device (see usbdesc.h).
//
// The configuration pointers (ConfigurationDescriptor, InterfaceInfo, PipeOpenFlags) are
// stored under StateLock, so that create and close, which test them from other threads, read
// them consistently. A failure leaves what was stored so far for the stop to free.
#include "root/usbdesc.h"

#include <cstddef>
#include <cstring>

#include "platform/kernel/ex.h"
#include "root/ccid.h"
#include "root/trace.h"
#include "root/usb.h"

namespace rvq8pcsc_root {

namespace {

// Takes the device from its descriptors to a selected configuration, one step calling the next.
// usb_StartConfiguration reads the device descriptor, usb_ConfigureDevice reads the configuration
// set, and usb_SelectInterfaces submits the selection; the listener is armed only when all of that
// succeeded. What later code needs stays in the RootFdoContext, while URBs and scratch buffers are
// freed before each function returns. That is possible because usb_SubmitUrbSync waits for its
// request.
constexpr char SourceFile[] = "usbdesc";
constexpr ULONG VerboseFailures = 0x00000001;

void FreeBlock(PVOID block) {
  if (block != nullptr) ExFreePoolWithTag(block, POOL_TAG_NONE);
}

// Reads descriptor `type` (index 0) into `buffer` of `length` bytes, zeroed first;
// `*returned` gets the bytes the device gave.
NTSTATUS ReadDescriptor(PDEVICE_OBJECT device, PURB urb, UCHAR type, PVOID buffer, ULONG length,
                        PULONG returned) {
  // A device that gives fewer bytes leaves zeros behind, not old pool content. A configuration
  // header cut off before its length field thus yields a total of 0 and is refused.
  std::memset(buffer, 0, length);
  std::memset(urb, 0, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
  _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
  request.Hdr.Length = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
  request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  request.DescriptorType = type;
  request.Index = 0;
  request.LanguageId = 0;
  request.TransferBuffer = buffer;
  request.TransferBufferLength = length;
  request.TransferBufferMDL = nullptr;
  request.UrbLink = nullptr;
  NTSTATUS status = usb_SubmitUrbSync(device, urb);
  if (returned != nullptr) {
    // The USB stack overwrites this field with the count it transferred, so it is read only after
    // the submission. The clamp keeps the result within the buffer.
    ULONG got = request.TransferBufferLength;
    *returned = got < length ? got : length;
  }
  return status;
}

PURB AllocateDescriptorUrb() {
  return static_cast<PURB>(ExAllocatePool(NonPagedPool, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)));
}

template <class T>
void StoreUnderStateLock(RootFdoContext* context, T* field, T value) {
  KIRQL irql;
  KeAcquireSpinLock(&context->StateLock, &irql);
  *field = value;
  KeReleaseSpinLock(&context->StateLock, irql);
}

}  // namespace

NTSTATUS usb_StartConfiguration(PDEVICE_OBJECT device) {
  RootFdoContext* context = Bus_Context(device);
  PURB urb = AllocateDescriptorUrb();
  auto* descriptor = static_cast<PUCHAR>(ExAllocatePool(NonPagedPool, sizeof(USB_DEVICE_DESCRIPTOR)));
  if (urb == nullptr || descriptor == nullptr) {
    dbg_FileLine(VerboseFailures, nullptr, "Alloc failed", SourceFile, __LINE__);
    FreeBlock(urb);
    FreeBlock(descriptor);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS status = ReadDescriptor(device, urb, USB_DEVICE_DESCRIPTOR_TYPE, descriptor,
                                   sizeof(USB_DEVICE_DESCRIPTOR), nullptr);
  if (NT_SUCCESS(status)) {
    // Descriptor fields are little-endian: bytes 34 12 at offset 8 give the vendor 0x1234.
    context->UsbVendorId = static_cast<USHORT>(descriptor[8] | (descriptor[9] << 8));
    context->UsbProductId = static_cast<USHORT>(descriptor[10] | (descriptor[11] << 8));
    status = usb_ConfigureDevice(device);
    if (NT_SUCCESS(status)) status = ccid_ArmListener(context);
  }
  FreeBlock(urb);
  FreeBlock(descriptor);
  return status;
}

NTSTATUS usb_ConfigureDevice(PDEVICE_OBJECT device) {
  RootFdoContext* context = Bus_Context(device);
  PURB urb = AllocateDescriptorUrb();
  auto* header = static_cast<PUCHAR>(ExAllocatePool(NonPagedPool, sizeof(USB_CONFIGURATION_DESCRIPTOR)));
  if (urb == nullptr || header == nullptr) {
    dbg_FileLine(VerboseFailures, nullptr, "Alloc failed", SourceFile, __LINE__);
    FreeBlock(urb);
    FreeBlock(header);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS status = ReadDescriptor(device, urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, header,
                                   sizeof(USB_CONFIGURATION_DESCRIPTOR), nullptr);
  if (!NT_SUCCESS(status)) {
    FreeBlock(header);
    FreeBlock(urb);
    return status;
  }
  // wTotalLength, little-endian: bytes 5D 00 give 93. Its 16 bits cap the allocation below at
  // 65535 bytes. Offset 22 must exist, so 23 is the smallest total accepted.
  ULONG total = header[2] | (header[3] << 8);
  FreeBlock(header);
  // The set must reach bMaxSlotIndex; nothing is read past it.
  if (total <= MaxSlotIndexOffset) {
    FreeBlock(urb);
    return STATUS_DEVICE_DATA_ERROR;
  }

  auto* set = static_cast<PUCHAR>(ExAllocatePool(NonPagedPool, total));
  if (set == nullptr) {
    dbg_FileLine(VerboseFailures, nullptr, "Alloc failed", SourceFile, __LINE__);
    FreeBlock(urb);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG returned = 0;
  status = ReadDescriptor(device, urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, set, total, &returned);
  FreeBlock(urb);
  if (!NT_SUCCESS(status)) {
    // The set is not in the context yet, so failures up to the store below must free it here.
    FreeBlock(set);
    return status;
  }
  // The set's own wTotalLength bounds every walk through it (USBD's parser too): it must be
  // the length read.
  if (returned != total || static_cast<ULONG>(set[2] | (set[3] << 8)) != total) {
    FreeBlock(set);
    return STATUS_DEVICE_DATA_ERROR;
  }

  // The index counts from 0, so a value of 0 means one slot. Its offset 22 is 9 bytes of
  // configuration descriptor, 9 of interface descriptor and 4 into the class descriptor.
  context->SlotCount = static_cast<UCHAR>(set[MaxSlotIndexOffset] + 1);
  context->WaitWakeEnabled =
      (reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(set)->bmAttributes & USB_CONFIG_REMOTE_WAKEUP) != 0
          ? 1
          : 0;
  StoreUnderStateLock<PVOID>(context, &context->ConfigurationDescriptor, set);
  return usb_SelectInterfaces(device, reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(set));
}

NTSTATUS usb_SelectInterfaces(PDEVICE_OBJECT device, PUSB_CONFIGURATION_DESCRIPTOR set) {
  RootFdoContext* context = Bus_Context(device);
  ULONG announced = set->bNumInterfaces;
  // One entry more than announced, for the terminator: 2 interfaces take 3 entries.
  auto* list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(
      ExAllocatePool(NonPagedPool, (announced + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY)));
  if (list == nullptr) {
    dbg_FileLine(VerboseFailures, nullptr, "Alloc failed", SourceFile, __LINE__);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Interface numbers are 8 bits: the search ends after 255 whatever the set announces.
  ULONG found = 0;
  // Numbers may have gaps: with 2 announced and numbers 0 and 2 present, number 1 is skipped and
  // the list holds 0 and 2. Stopping at `announced` also keeps `found` inside the list.
  for (LONG number = 0; found < announced && number <= LastInterfaceNumber; ++number) {
    // The last three -1 leave class, subclass and protocol open. The result points into `set`,
    // which must therefore outlive the list.
    PUSB_INTERFACE_DESCRIPTOR interface =
        USBD_ParseConfigurationDescriptorEx(set, set, number, 0, -1, -1, -1);
    if (interface == nullptr) continue;
    list[found].InterfaceDescriptor = interface;
    list[found].Interface = nullptr;
    ++found;
  }
  list[found].InterfaceDescriptor = nullptr;
  list[found].Interface = nullptr;
  // The test for 0 catches a set that announces no interface, where `found < announced` is false;
  // `list[0].Interface` is dereferenced below.
  if (found == 0 || found < announced) {
    FreeBlock(list);
    return STATUS_DEVICE_DATA_ERROR;
  }

  PURB request = USBD_CreateConfigurationRequestEx(set, list);
  if (request == nullptr) {
    dbg_FileLine(VerboseFailures, nullptr, "Alloc failed", SourceFile, __LINE__);
    FreeBlock(list);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // USBD has filled each entry's Interface with a pointer into the request, so `first` is valid
  // only until the request is freed.
  PUSBD_INTERFACE_INFORMATION first = list[0].Interface;
  for (ULONG i = 0; i < first->NumberOfPipes; ++i) first->Pipes[i].MaximumTransferSize = 0xFFFFFFFF;

  NTSTATUS status = usb_SubmitUrbSync(device, request);
  // Computed after the submission, which fills in the pipe data. The block must cover all its pipe
  // entries, because FindPipe later walks NumberOfPipes entries in the copy.
  ULONG needed = static_cast<ULONG>(offsetof(USBD_INTERFACE_INFORMATION, Pipes) +
                                    first->NumberOfPipes * sizeof(USBD_PIPE_INFORMATION));
  if (NT_SUCCESS(status) && first->Length < needed) status = STATUS_DEVICE_DATA_ERROR;
  if (NT_SUCCESS(status)) {
    PVOID info = ExAllocatePool(NonPagedPool, first->Length);
    if (info != nullptr) std::memcpy(info, first, first->Length);
    // One zero byte per pipe; the block exists even for an interface without pipes.
    ULONG pipes = first->NumberOfPipes != 0 ? first->NumberOfPipes : 1;
    auto* flags = static_cast<PUCHAR>(ExAllocatePool(NonPagedPool, pipes));
    if (flags != nullptr) std::memset(flags, 0, pipes);
    if (info == nullptr || flags == nullptr) {
      dbg_FileLine(VerboseFailures, nullptr, "Alloc failed", SourceFile, __LINE__);
      status = STATUS_INSUFFICIENT_RESOURCES;
    }
    // Both pointers change under one hold of the lock, so TransferSetUp never sees one new and the
    // other old. After a failed allocation the other block is still stored; TransferSetUp refuses
    // transfers unless both are set.
    KIRQL irql;
    KeAcquireSpinLock(&context->StateLock, &irql);
    context->InterfaceInfo = info;
    context->PipeOpenFlags = flags;
    KeReleaseSpinLock(&context->StateLock, irql);
  }
  FreeBlock(list);
  // USBD allocated this block, and its caller frees it with ExFreePool.
  ExFreePool(request);
  return status;
}

}  // namespace rvq8pcsc_root
