// The USBD library routines: walks of a configuration descriptor set and the select-configuration
// request built from it.
//
// Both walks are bounded by the set's wTotalLength: no descriptor that would reach past it is
// looked at, and a descriptor with bLength 0 ends the walk (it would never advance).
#include <algorithm>
#include <cstring>

#include "platform/kernel/ex.h"
#include "platform/usb/usb.h"

namespace {

// Finds interface descriptors in a raw configuration descriptor set and turns a chosen list of
// them into a select-configuration URB. A caller typically searches with the parse routine, puts
// the results in a list ended by a null InterfaceDescriptor, and passes that list to the create
// routine, which writes back where each interface's record lies in the URB. Both routines take the
// set's bounds from its own header and keep no state between calls.
const UCHAR* Bytes(const void* p) { return static_cast<const UCHAR*>(p); }

// Assembles the little-endian field byte by byte: b[2] = 0x20 and b[3] = 0x01 give 0x0120, or 288
// bytes.
USHORT TotalLength(const USB_CONFIGURATION_DESCRIPTOR* config) {
  const UCHAR* b = Bytes(config);
  return static_cast<USHORT>(b[2] | (b[3] << 8));
}

// -1 is the wildcard. A value of 0xFF widens to 255, so it cannot be mistaken for it.
bool Matches(LONG wanted, UCHAR value) { return wanted == -1 || wanted == value; }

}  // namespace

// Returns the first match at or after startPosition, as a pointer into the caller's set. The start
// itself is tested, so to find the next match, pass the previous result advanced by its bLength.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor, PVOID startPosition,
    LONG interfaceNumber, LONG alternateSetting, LONG interfaceClass, LONG interfaceSubClass,
    LONG interfaceProtocol) {
  if (configurationDescriptor == nullptr) return nullptr;
  const UCHAR* begin = Bytes(configurationDescriptor);
  const UCHAR* end = begin + TotalLength(configurationDescriptor);
  const UCHAR* p = startPosition != nullptr ? Bytes(startPosition) : begin;
  if (p < begin || p >= end) return nullptr;
  while (end - p >= 2) {
    UCHAR length = p[0];
    if (length == 0 || length > end - p) return nullptr;
    // An interface descriptor too short for the structure is stepped over like any other type.
    if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      auto* interface = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(p);
      if (Matches(interfaceNumber, interface->bInterfaceNumber) &&
          Matches(alternateSetting, interface->bAlternateSetting) &&
          Matches(interfaceClass, interface->bInterfaceClass) &&
          Matches(interfaceSubClass, interface->bInterfaceSubClass) &&
          Matches(interfaceProtocol, interface->bInterfaceProtocol)) {
        return const_cast<PUSB_INTERFACE_DESCRIPTOR>(interface);
      }
    }
    p += length;
  }
  return nullptr;
}

// Sizes the list in a first pass and fills the block in a second, so a failure leaves the list
// entries unchanged. The caller owns the returned pool block.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList) {
  if (configurationDescriptor == nullptr || interfaceList == nullptr) return nullptr;
  const UCHAR* begin = Bytes(configurationDescriptor);
  const UCHAR* end = begin + TotalLength(configurationDescriptor);
  std::size_t total = offsetof(_URB_SELECT_CONFIGURATION, Interface);
  for (PUSBD_INTERFACE_LIST_ENTRY entry = interfaceList; entry->InterfaceDescriptor != nullptr;
       ++entry) {
    // The distance to the end is compared as signed, so a pointer beyond the set gives a negative
    // value and is rejected.
    const UCHAR* p = Bytes(entry->InterfaceDescriptor);
    // The descriptor must be a whole interface descriptor inside the set.
    if (p < begin || end - p < static_cast<std::ptrdiff_t>(sizeof(USB_INTERFACE_DESCRIPTOR)) ||
        p[0] < sizeof(USB_INTERFACE_DESCRIPTOR) || p[1] != USB_INTERFACE_DESCRIPTOR_TYPE) {
      return nullptr;
    }
    total += USBD_InterfaceInformationSize(entry->InterfaceDescriptor->bNumEndpoints);
  }
  // Hdr.Length is a USHORT and could not hold a larger total.
  if (total > 0xFFFF) return nullptr;
  // An empty list totals only the header part, yet the block must still hold the whole structure.
  std::size_t bytes = std::max(total, sizeof(_URB_SELECT_CONFIGURATION));
  auto* urb = static_cast<PURB>(ExAllocatePool(NonPagedPool, bytes));
  if (urb == nullptr) return nullptr;
  std::memset(urb, 0, bytes);
  _URB_SELECT_CONFIGURATION& select = urb->UrbSelectConfiguration;
  select.Hdr.Length = static_cast<USHORT>(total);
  select.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  // Only the pointer is stored, so the set must outlive the URB.
  select.ConfigurationDescriptor = configurationDescriptor;
  auto* info = reinterpret_cast<UCHAR*>(&select.Interface);
  for (PUSBD_INTERFACE_LIST_ENTRY entry = interfaceList; entry->InterfaceDescriptor != nullptr;
       ++entry) {
    const USB_INTERFACE_DESCRIPTOR* descriptor = entry->InterfaceDescriptor;
    auto* interface = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(info);
    interface->Length = USBD_InterfaceInformationSize(descriptor->bNumEndpoints);
    interface->InterfaceNumber = descriptor->bInterfaceNumber;
    interface->AlternateSetting = descriptor->bAlternateSetting;
    interface->NumberOfPipes = descriptor->bNumEndpoints;
    PUSBD_PIPE_INFORMATION pipes = interface->Pipes;  // NumberOfPipes entries
    for (ULONG i = 0; i < descriptor->bNumEndpoints; ++i) {
      // The stack's default: one page per transfer, as callers expect to find it.
      pipes[i].MaximumTransferSize = 4096;
    }
    // Points into the URB, and so is valid only until that block is freed.
    entry->Interface = interface;
    // Records are packed back to back, each sized by its own endpoint count, matching the first
    // pass.
    info += interface->Length;
  }
  return urb;
}
