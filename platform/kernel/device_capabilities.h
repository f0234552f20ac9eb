// DEVICE_CAPABILITIES: what a device stack answers to IRP_MN_QUERY_CAPABILITIES, filled by the
// bus driver and adjusted by the drivers above it on the way up. io.h only points at it.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/nt_types.h"

// Flag bits of DEVICE_CAPABILITIES::Flags.
constexpr ULONG DEVICE_CAP_DEVICE_D1 = 0x00000001;
constexpr ULONG DEVICE_CAP_DEVICE_D2 = 0x00000002;
constexpr ULONG DEVICE_CAP_LOCK_SUPPORTED = 0x00000004;
constexpr ULONG DEVICE_CAP_EJECT_SUPPORTED = 0x00000008;
constexpr ULONG DEVICE_CAP_REMOVABLE = 0x00000010;
constexpr ULONG DEVICE_CAP_DOCK_DEVICE = 0x00000020;
constexpr ULONG DEVICE_CAP_UNIQUE_ID = 0x00000040;
constexpr ULONG DEVICE_CAP_SILENT_INSTALL = 0x00000080;
constexpr ULONG DEVICE_CAP_RAW_DEVICE_OK = 0x00000100;
constexpr ULONG DEVICE_CAP_SURPRISE_REMOVAL_OK = 0x00000200;
constexpr ULONG DEVICE_CAP_WAKE_FROM_D0 = 0x00000400;
constexpr ULONG DEVICE_CAP_WAKE_FROM_D1 = 0x00000800;
constexpr ULONG DEVICE_CAP_WAKE_FROM_D2 = 0x00001000;
constexpr ULONG DEVICE_CAP_WAKE_FROM_D3 = 0x00002000;
constexpr ULONG DEVICE_CAP_HARDWARE_DISABLED = 0x00004000;
constexpr ULONG DEVICE_CAP_NON_DYNAMIC = 0x00008000;
constexpr ULONG DEVICE_CAP_WARM_EJECT_SUPPORTED = 0x00010000;
constexpr ULONG DEVICE_CAP_NO_DISPLAY_IN_UI = 0x00020000;

struct DEVICE_CAPABILITIES {
  USHORT Size;     // sizeof(DEVICE_CAPABILITIES), set by the sender
  USHORT Version;  // 1
  ULONG Flags;     // DEVICE_CAP_*
  ULONG Address;   // on the bus; 0xFFFFFFFF when unknown
  ULONG UINumber;  // 0xFFFFFFFF when unknown
  DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];  // device state for each system state
  SYSTEM_POWER_STATE SystemWake;
  DEVICE_POWER_STATE DeviceWake;
  ULONG D1Latency;  // 100 us units
  ULONG D2Latency;
  ULONG D3Latency;
};
static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "DEVICE_CAPABILITIES is 64 bytes");
