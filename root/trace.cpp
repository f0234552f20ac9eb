// The root driver's trace settings and its tag rule.
#include "root/trace.h"

#include "platform/kernel/ex.h"
#include "root/busenum.h"

namespace rvq8pcsc_root {

const dbg_Settings TraceSettings = {
    u"\\??\\C:\\rvq8pcsc_root.log",
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\rvq8pcsc_root",
    "Loading Rvq8Root build WZE/090512-0938",
    POOL_TAG_NONE,
};

ULONG dbg_DeviceTag(PDEVICE_OBJECT device) {
  if (device == nullptr || device->DeviceExtension == nullptr) return dbg_NoDevice;
  // A slot device's context is shorter than a bus device's: read the header first.
  const auto* header = static_cast<const RootDeviceHeader*>(device->DeviceExtension);
  if (!header->IsBusDevice) return dbg_NoDevice;
  return static_cast<const RootFdoContext*>(device->DeviceExtension)->RootInstance;
}

}  // namespace rvq8pcsc_root
