// The slot driver's trace settings and its tag rule.
#include "slot/trace.h"

#include "platform/kernel/ex.h"
#include "slot/ccid.h"

namespace rvq8pcsc_slot {

// Supplies the constant texts and pool tag of the slot driver's trace log, and computes the tag
// that names a reader in its lines.
const dbg_Settings TraceSettings = {
    u"\\??\\C:\\rvq8pcsc_slot.log",
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_slot",
    "Loading Rvq8Slot build WZE/090515-0921",
    MakePoolTag('G', 'C', 'L', '2'),
};

ULONG dbg_ReaderTag(PSMARTCARD_EXTENSION extension) {
  if (extension == nullptr || extension->ReaderExtension == nullptr) return dbg_NoDevice;
  const ReaderContext* reader = extension->ReaderExtension;
  // The shift drops all but the low 8 bits of RootInstance.
  return (reader->RootInstance << 24) | (static_cast<ULONG>(reader->UsbProductId) << 8) |
         reader->SlotIndex;
}

}  // namespace rvq8pcsc_slot
