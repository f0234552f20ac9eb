// USB configuration of the bus device: descriptors, the configuration and its interface, the
// identifiers, the slot count and the wake-up capability. Run once per start, at
// PASSIVE_LEVEL in the Plug and Play thread; the stop frees what it kept.
#pragma once

#include "platform/kernel/io.h"
#include "platform/usb/usb.h"
#include "root/busenum.h"

namespace rvq8pcsc_root {

// Offset of bMaxSlotIndex in the configuration set: the CCID class descriptor follows the
// first interface descriptor.
constexpr ULONG MaxSlotIndexOffset = 22;
// Interface numbers are 8 bits: the search for the announced interfaces ends after 255.
constexpr LONG LastInterfaceNumber = 255;

// Reads the device descriptor (vendor and product), configures the device and arms the
// slot-change listener; the listener's status (STATUS_PENDING as a rule) is the result.
NTSTATUS usb_StartConfiguration(PDEVICE_OBJECT device);
// Reads the configuration set (SlotCount, WaitWakeEnabled, ConfigurationDescriptor) and
// selects it. A set too short to hold bMaxSlotIndex, or one whose second read disagrees with
// the first, fails with STATUS_DEVICE_DATA_ERROR.
NTSTATUS usb_ConfigureDevice(PDEVICE_OBJECT device);
// Selects the configuration with every interface of `set` at alternate setting 0 and keeps a
// copy of the first interface's information (InterfaceInfo) and one flag byte per pipe
// (PipeOpenFlags). A set that announces no interface, or interfaces it does not hold, fails
// with STATUS_DEVICE_DATA_ERROR.
NTSTATUS usb_SelectInterfaces(PDEVICE_OBJECT device, PUSB_CONFIGURATION_DESCRIPTOR set);

}  // namespace rvq8pcsc_root
