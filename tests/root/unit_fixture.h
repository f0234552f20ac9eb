// The unit fixture: the root driver above the scripted USB device, its pipes given by hand at
// start (no descriptors are read).
#pragma once

#include <cstddef>
#include <vector>

#include "tests/root/root_fixture.h"
#include "tests/root/scripted_usb.h"

namespace roottest {

class UnitTest : public RootTest {
 protected:
  PDEVICE_OBJECT PhysicalDevice() override { return usb.pdo(); }
  void TearDownDevice() override { usb.Shutdown(); }

  // The configuration a start gives: `slots` slots and the pipes of `endpoints`, in order.
  NTSTATUS Configure(PDEVICE_OBJECT bus) override {
    RootFdoContext* ctx = Ctx(bus);
    ctx->SlotCount = slots;
    ULONG pipes = static_cast<ULONG>(endpoints.size());
    ULONG size = static_cast<ULONG>(offsetof(USBD_INTERFACE_INFORMATION, Pipes) +
                                    std::max<ULONG>(pipes, 1) * sizeof(USBD_PIPE_INFORMATION));
    auto* info = static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePool(NonPagedPool, size));
    std::memset(info, 0, size);
    info->Length = static_cast<USHORT>(size);
    info->NumberOfPipes = pipes;
    for (ULONG i = 0; i < pipes; ++i) {
      info->Pipes[i].EndpointAddress = endpoints[i];
      info->Pipes[i].PipeHandle = ScriptedUsb::PipeHandle(endpoints[i]);
      info->Pipes[i].PipeType = endpoints[i] == kInterruptEndpoint ? UsbdPipeTypeInterrupt
                                                                   : UsbdPipeTypeBulk;
    }
    auto* flags = static_cast<PUCHAR>(ExAllocatePool(NonPagedPool, std::max<ULONG>(pipes, 1)));
    std::memset(flags, 0, std::max<ULONG>(pipes, 1));
    SetConfiguration(ctx, nullptr, info, flags);
    return rvq8pcsc_root::ccid_ArmListener(ctx);
  }

  // Plugs and starts a bus device.
  PDEVICE_OBJECT PlugAndStart() {
    PDEVICE_OBJECT bus = Plug();
    EXPECT_NE(bus, nullptr);
    if (bus == nullptr) return nullptr;
    EXPECT_TRUE(NT_SUCCESS(Start(bus)));
    return bus;
  }

  UCHAR slots = 4;
  std::vector<UCHAR> endpoints = {kBulkOutEndpoint, kBulkInEndpoint, kInterruptEndpoint};
  ScriptedUsb usb;
};

}  // namespace roottest
