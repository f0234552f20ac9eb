// The slot driver's copy of the trace log (common/dbg.h): lines name a reader by its
// SMARTCARD_EXTENSION and are tagged with dbg_ReaderTag.
#pragma once

#include "platform/kernel/nt_types.h"
#include "platform/smclib/smclib.h"

namespace rvq8pcsc_slot {
// 0xFFFFFFFF when the extension or its reader record is missing; else RootInstance (low 8
// bits) << 24 | UsbProductId << 8 | SlotIndex of the reader's record.
ULONG dbg_ReaderTag(PSMARTCARD_EXTENSION extension);
}  // namespace rvq8pcsc_slot

#define RVQ8_TRACE_NAMESPACE rvq8pcsc_slot
#define RVQ8_TRACE_CONTEXT PSMARTCARD_EXTENSION
#define RVQ8_TRACE_TAG dbg_ReaderTag
#define RVQ8_TRACE_TWO_TEXTS 1
#include "common/dbg.h"
