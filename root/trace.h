// The root driver's copy of the trace log (common/dbg.h): lines name a device by its device
// object and are tagged with dbg_DeviceTag.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/nt_types.h"

namespace rvq8pcsc_root {
// 0xFFFFFFFF when the device object is null, has no extension or is not a bus device; else
// the RootInstance of its RootFdoContext.
ULONG dbg_DeviceTag(PDEVICE_OBJECT device);
}  // namespace rvq8pcsc_root

#define RVQ8_TRACE_NAMESPACE rvq8pcsc_root
#define RVQ8_TRACE_CONTEXT PDEVICE_OBJECT
#define RVQ8_TRACE_TAG dbg_DeviceTag
#define RVQ8_TRACE_TWO_TEXTS 0
#include "common/dbg.h"
