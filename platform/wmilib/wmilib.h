// The WMI library's surface: the context a driver fills with its WMI callbacks and hands,
// with every IRP_MJ_SYSTEM_CONTROL request, to the library.
//
// Data only for now: the library routines (WmiSystemControl, WmiCompleteRequest) and the
// registration with the WMI service come with the library itself.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/nt_types.h"

// One data block a driver offers: its GUID, how many instances, and WMIREG_FLAG_* flags.
struct WMIGUIDREGINFO {
  LPCGUID Guid;
  ULONG InstanceCount;
  ULONG Flags;
};
using PWMIGUIDREGINFO = WMIGUIDREGINFO*;

// Registration flags (QueryWmiRegInfo).
constexpr ULONG WMIREG_FLAG_INSTANCE_PDO = 0x00000020;

// What WmiFunctionControl is asked to switch.
enum WMIENABLEDISABLECONTROL {
  WmiEventControl = 0,
  WmiDataBlockControl = 1,
};

// What WmiSystemControl did with a request.
enum SYSCTL_IRP_DISPOSITION {
  IrpProcessed = 0,     // the library or a callback completed it
  IrpNotCompleted = 1,  // served, the driver completes it
  IrpNotWmi = 2,        // not a WMI request: pass it down
  IrpForward = 3,       // meant for another device of the stack: pass it down
};

using WMI_QUERY_REGINFO_CALLBACK = NTSTATUS(PDEVICE_OBJECT device, PULONG regFlags,
                                            PUNICODE_STRING instanceName,
                                            PUNICODE_STRING* registryPath,
                                            PUNICODE_STRING mofResourceName, PDEVICE_OBJECT* pdo);
using WMI_QUERY_DATABLOCK_CALLBACK = NTSTATUS(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex,
                                              ULONG instanceIndex, ULONG instanceCount,
                                              PULONG instanceLengthArray, ULONG bufferAvail,
                                              PUCHAR buffer);
using WMI_SET_DATABLOCK_CALLBACK = NTSTATUS(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex,
                                            ULONG instanceIndex, ULONG bufferSize, PUCHAR buffer);
using WMI_SET_DATAITEM_CALLBACK = NTSTATUS(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex,
                                           ULONG instanceIndex, ULONG dataItemId, ULONG bufferSize,
                                           PUCHAR buffer);
using WMI_EXECUTE_METHOD_CALLBACK = NTSTATUS(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex,
                                             ULONG instanceIndex, ULONG methodId,
                                             ULONG inBufferSize, ULONG outBufferSize,
                                             PUCHAR buffer);
using WMI_FUNCTION_CONTROL_CALLBACK = NTSTATUS(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex,
                                               WMIENABLEDISABLECONTROL function, BOOLEAN enable);

// Filled by the driver, read by the library; a callback left null is not offered.
struct WMILIB_CONTEXT {
  ULONG GuidCount;
  PWMIGUIDREGINFO GuidList;
  WMI_QUERY_REGINFO_CALLBACK* QueryWmiRegInfo;
  WMI_QUERY_DATABLOCK_CALLBACK* QueryWmiDataBlock;
  WMI_SET_DATABLOCK_CALLBACK* SetWmiDataBlock;
  WMI_SET_DATAITEM_CALLBACK* SetWmiDataItem;
  WMI_EXECUTE_METHOD_CALLBACK* ExecuteWmiMethod;
  WMI_FUNCTION_CONTROL_CALLBACK* WmiFunctionControl;
};
using PWMILIB_CONTEXT = WMILIB_CONTEXT*;
