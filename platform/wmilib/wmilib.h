// The WMI library: the context a driver fills with its WMI callbacks and hands, with every
// IRP_MJ_SYSTEM_CONTROL request, to WmiSystemControl; WmiCompleteRequest, with which every
// callback ends; and the management side (platform::wmi), which sends the WMI requests a
// management tool's queries and changes turn into.
//
// Real concept: the WMI service sends IRP_MJ_SYSTEM_CONTROL requests to the top of a
// registered device's stack, naming the device in Parameters.WMI.ProviderId, the data block's
// GUID in DataPath, and a WNODE record in Buffer. A device that is not the provider forwards
// the request; WMILIB checks the GUID and instance against the driver's list, calls the
// driver's callback, and lays the answer out in the WNODE.
//
// Here: the WNODE records are a subset of the documented ones (the fields below); the
// registration information is one WMIREGINFO record. See README.md.
#pragma once

#include <span>
#include <string>
#include <vector>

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

// ---- Requests ---------------------------------------------------------------------------------

constexpr UCHAR IRP_MN_QUERY_ALL_DATA = 0x00;
constexpr UCHAR IRP_MN_QUERY_SINGLE_INSTANCE = 0x01;
constexpr UCHAR IRP_MN_CHANGE_SINGLE_INSTANCE = 0x02;
constexpr UCHAR IRP_MN_CHANGE_SINGLE_ITEM = 0x03;
constexpr UCHAR IRP_MN_ENABLE_EVENTS = 0x04;
constexpr UCHAR IRP_MN_DISABLE_EVENTS = 0x05;
constexpr UCHAR IRP_MN_ENABLE_COLLECTION = 0x06;
constexpr UCHAR IRP_MN_DISABLE_COLLECTION = 0x07;
constexpr UCHAR IRP_MN_REGINFO = 0x08;
constexpr UCHAR IRP_MN_EXECUTE_METHOD = 0x09;

// WNODE_HEADER::Flags
constexpr ULONG WNODE_FLAG_ALL_DATA = 0x00000001;
constexpr ULONG WNODE_FLAG_TOO_SMALL = 0x00000020;
constexpr ULONG WNODE_FLAG_SINGLE_INSTANCE = 0x00000100;
constexpr ULONG WNODE_FLAG_SINGLE_ITEM = 0x00000200;

struct WNODE_HEADER {
  ULONG BufferSize;      // of the whole record, as the sender made it
  ULONG_PTR ProviderId;  // the device meant
  GUID Guid;
  ULONG Flags;           // WNODE_FLAG_*
};

// Queries and IRP_MN_CHANGE_SINGLE_INSTANCE: the data block at DataBlockOffset.
struct WNODE_SINGLE_INSTANCE {
  WNODE_HEADER WnodeHeader;
  ULONG InstanceIndex;
  ULONG DataBlockOffset;
  ULONG SizeDataBlock;
};

// Where one instance's data lies in a WNODE_ALL_DATA: from the start of the record.
struct OFFSETINSTANCEDATAANDLENGTH {
  ULONG OffsetInstanceData;
  ULONG LengthInstanceData;
};

// IRP_MN_QUERY_ALL_DATA: every instance of the block. The sender gives the header and its
// BufferSize; the library lays the rest out: InstanceCount entries of the table behind the
// fixed part, the data from DataBlockOffset (the table's end rounded up to 8 bytes), each
// instance starting 8-byte aligned from there. Instance names are left out
// (OffsetInstanceNameOffsets 0).
struct WNODE_ALL_DATA {
  WNODE_HEADER WnodeHeader;
  ULONG DataBlockOffset;
  ULONG InstanceCount;
  ULONG OffsetInstanceNameOffsets;
  OFFSETINSTANCEDATAANDLENGTH OffsetInstanceDataAndLength[1];
};

// IRP_MN_CHANGE_SINGLE_ITEM: the item's value at DataBlockOffset.
struct WNODE_SINGLE_ITEM {
  WNODE_HEADER WnodeHeader;
  ULONG InstanceIndex;
  ULONG ItemId;
  ULONG DataBlockOffset;
  ULONG SizeDataItem;
};

// The answer to a query whose buffer is too small: the data size needed.
struct WNODE_TOO_SMALL {
  WNODE_HEADER WnodeHeader;
  ULONG SizeNeeded;
};

// The answer to IRP_MN_REGINFO: the provider's registration, one entry per data block.
constexpr ULONG WMIREG_MOF_NAME_UNITS = 64;
struct WMIREGGUID {
  GUID Guid;
  ULONG Flags;
  ULONG InstanceCount;
};
struct WMIREGINFO {
  ULONG BufferSize;                           // bytes needed for the whole answer
  ULONG RegistrationFlags;                    // from QueryWmiRegInfo
  PDEVICE_OBJECT Pdo;                         // with WMIREG_FLAG_INSTANCE_PDO
  WCHAR MofResourceName[WMIREG_MOF_NAME_UNITS];  // NUL-terminated, cut to fit
  ULONG GuidCount;
  WMIREGGUID WmiRegGuid[1];
};

// Hands a system-control request to the library. The request is for this device when its
// ProviderId names it; otherwise *disposition is IrpForward. A WMI request is checked (buffer,
// GUID, instance) and served by the driver's callback (IrpProcessed: the callback completed
// it, or the library did with an error); a request that is no WMI request is IrpNotWmi. For
// IrpNotWmi and IrpForward the request is untouched and the driver passes it down.
// PASSIVE_LEVEL.
NTSTATUS WmiSystemControl(PWMILIB_CONTEXT context, PDEVICE_OBJECT device, PIRP irp,
                          SYSCTL_IRP_DISPOSITION* disposition);
// Ends a callback: lays out the answer for `bufferUsed` bytes of data (for a query with
// STATUS_BUFFER_TOO_SMALL: the bytes needed), completes the request with `status` and returns
// it. A query of all data passes the callback one length per instance (its instance length
// array) and the data packed with each instance 8-byte aligned; `bufferUsed` counts the
// padding. Lengths that reach past `bufferUsed` are a bug check (WMI_INVALID_INSTANCE_LENGTHS).
NTSTATUS WmiCompleteRequest(PDEVICE_OBJECT device, PIRP irp, NTSTATUS status, ULONG bufferUsed,
                            CCHAR priorityBoost);

// ---- The management side ----------------------------------------------------------------------

namespace platform::wmi {

// What a provider registered (IRP_MN_REGINFO).
struct Registration {
  ULONG flags = 0;
  PDEVICE_OBJECT pdo = nullptr;
  std::u16string mofResourceName;
  std::vector<WMIREGGUID> guids;
};

// Each sends one request to the top of `device`'s stack and waits for it, at PASSIVE_LEVEL on
// a platform thread, as the WMI service does for a management tool. A device that is not
// registered (IoWMIRegistrationControl) gets nothing: STATUS_WMI_GUID_NOT_FOUND.
NTSTATUS QueryRegistration(PDEVICE_OBJECT device, Registration* registration);
// Reads instance `instance` of the block `guid` into `data`, offering `room` bytes for it. With
// STATUS_BUFFER_TOO_SMALL, `*needed` (when given) is the size the block needs.
NTSTATUS QueryDataBlock(PDEVICE_OBJECT device, const GUID& guid, ULONG instance, ULONG room,
                        std::vector<UCHAR>* data, ULONG* needed = nullptr);
// Reads every instance of the block `guid`, one byte vector per instance, offering `room`
// bytes for the whole answer record. With STATUS_BUFFER_TOO_SMALL, `*needed` (when given) is
// the record size it needs.
NTSTATUS QueryAllData(PDEVICE_OBJECT device, const GUID& guid, ULONG room,
                      std::vector<std::vector<UCHAR>>* instances, ULONG* needed = nullptr);
// Sets the whole block, or one item of it.
NTSTATUS SetDataBlock(PDEVICE_OBJECT device, const GUID& guid, ULONG instance,
                      std::span<const UCHAR> data);
NTSTATUS SetDataItem(PDEVICE_OBJECT device, const GUID& guid, ULONG instance, ULONG itemId,
                     std::span<const UCHAR> data);
// IRP_MN_ENABLE_COLLECTION and the others of WmiFunctionControl.
NTSTATUS Control(PDEVICE_OBJECT device, const GUID& guid, UCHAR minor);

}  // namespace platform::wmi
