// The USB configuration through the real USB stack: identifiers, slot count, wake-up, the
// interface and its pipes, and couplers whose descriptors do not look as expected.
#include "tests/root/system_fixture.h"

namespace roottest {
namespace {

using namespace rvq8pcsc_root;

class ConfigTest : public SystemTest {};

// The four values are both the coupler that is simulated and the result expected from the driver,
// so a row needs no separate expected column.
struct CouplerCase {
  int slots;
  bool remoteWakeup;
  USHORT vendor;
  USHORT product;
};
inline void PrintTo(const CouplerCase& c, std::ostream* os) {
  *os << c.slots << " slots" << (c.remoteWakeup ? ", remote wake-up" : "");
}

class CouplerConfigTest : public ConfigTest, public ::testing::WithParamInterface<CouplerCase> {};

TEST_P(CouplerConfigTest, StartReadsTheCouplerAndSelectsItsInterface) {
  const CouplerCase& c = GetParam();
  sim::CouplerConfig config;
  config.slots = c.slots;
  config.remoteWakeup = c.remoteWakeup;
  config.vendorId = c.vendor;
  config.productId = c.product;
  PDEVICE_OBJECT bus = PlugAndStart(config);
  ASSERT_NE(bus, nullptr);
  RootFdoContext* ctx = Ctx(bus);
  EXPECT_EQ(ctx->SlotCount, c.slots);
  // The context keeps a number, not a bool, so true is compared as exactly 1.
  EXPECT_EQ(ctx->WaitWakeEnabled, c.remoteWakeup ? 1u : 0u);
  EXPECT_EQ(ctx->UsbVendorId, c.vendor);
  EXPECT_EQ(ctx->UsbProductId, c.product);

  // The whole set is kept.
  const std::vector<UCHAR>& set = coupler().configurationSet();
  ASSERT_NE(ctx->ConfigurationDescriptor, nullptr);
  // The comparison runs over the size of the coupler's whole set, so a copy of the 9-byte
  // configuration header alone would not pass.
  EXPECT_EQ(std::memcmp(ctx->ConfigurationDescriptor, set.data(), set.size()), 0);
  // The interface's pipes, in descriptor order, with a flag byte each.
  auto* info = static_cast<PUSBD_INTERFACE_INFORMATION>(ctx->InterfaceInfo);
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->NumberOfPipes, 3u);
  EXPECT_EQ(info->Length, USBD_InterfaceInformationSize(3));
  // Bit 7 of an endpoint address gives the direction: 0x01 is an OUT pipe, 0x82 and 0x83 are IN
  // pipes.
  const UCHAR expected[] = {0x01, 0x82, 0x83};
  for (ULONG i = 0; i < 3; ++i) {
    EXPECT_EQ(info->Pipes[i].EndpointAddress, expected[i]);
    EXPECT_EQ(info->Pipes[i].MaximumTransferSize, 0xFFFFFFFFu);
    EXPECT_NE(info->Pipes[i].PipeHandle, nullptr);
  }
  ASSERT_NE(ctx->PipeOpenFlags, nullptr);
  // The flag bytes are still zero here although the listener is already waiting on one of these
  // pipes.
  EXPECT_EQ(std::vector<UCHAR>(ctx->PipeOpenFlags, ctx->PipeOpenFlags + 3),
            std::vector<UCHAR>(3, 0));
  // The listener waits on 0x83.
  EXPECT_EQ(ctx->ListenerArmed, 1);
  // The lock rests at 1, as the failed start and the stop below show; the armed listener holds the
  // second count.
  EXPECT_EQ(ctx->RemoveLock.Common.IoCount, 2);
  // An exchange goes through.
  ExchangeResult status = Exchange(bus, Command(sim::ccid::kGetSlotStatus, 0));
  EXPECT_EQ(status.status, STATUS_SUCCESS);
  // Ten bytes is a CCID header with no data after it.
  ASSERT_EQ(status.answer.size(), 10u);
  EXPECT_EQ(status.answer[0], sim::ccid::kSlotStatus);
}

// 0x1234 and 0xABCD have unequal bytes, so a swapped byte order would show; 0x0001 and 0x00FF do
// the same for zero high bytes.
INSTANTIATE_TEST_SUITE_P(Couplers, CouplerConfigTest,
                         ::testing::Values(CouplerCase{1, false, 0x2A57, 0x0108},
                                           CouplerCase{4, true, 0x2A57, 0x0108},
                                           CouplerCase{12, false, 0x1234, 0xABCD},
                                           CouplerCase{12, true, 0x0001, 0x00FF}));

struct SlotIndexCase {
  UCHAR maxSlotIndex;
  UCHAR slotCount;
};
inline void PrintTo(const SlotIndexCase& c, std::ostream* os) { *os << "bMaxSlotIndex " << int(c.maxSlotIndex); }

class SlotIndexTest : public ConfigTest, public ::testing::WithParamInterface<SlotIndexCase> {};

// The index counts from 0, so 11 means 12 slots. The sum is kept in one byte: 255 + 1 = 256
// becomes 0, and the start is still expected to succeed.
TEST_P(SlotIndexTest, SlotCountIsTheMaximumSlotIndexPlusOneInEightBits) {
  sim::CouplerConfig config;
  config.quirks.rawMaxSlotIndex = GetParam().maxSlotIndex;
  PDEVICE_OBJECT bus = PlugAndStart(config);
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(Ctx(bus)->SlotCount, GetParam().slotCount);
}

INSTANTIATE_TEST_SUITE_P(Indices, SlotIndexTest,
                         ::testing::Values(SlotIndexCase{0, 1}, SlotIndexCase{3, 4},
                                           SlotIndexCase{11, 12}, SlotIndexCase{255, 0}));

TEST_F(ConfigTest, ExtraInterfacesAreSelectedAndTheFirstIsKept) {
  sim::CouplerConfig config;
  config.quirks.extraInterfaces = 2;
  PDEVICE_OBJECT bus = PlugAndStart(config);
  ASSERT_NE(bus, nullptr);
  auto* info = static_cast<PUSBD_INTERFACE_INFORMATION>(Ctx(bus)->InterfaceInfo);
  ASSERT_NE(info, nullptr);
  // With two extra interfaces in the set, number 0 shows that the context holds the first one and
  // not the last one selected.
  EXPECT_EQ(info->InterfaceNumber, 0);
  EXPECT_EQ(info->NumberOfPipes, 3u);
  EXPECT_EQ(Exchange(bus, Command(sim::ccid::kGetSlotStatus, 0)).status, STATUS_SUCCESS);
}

// Both the interrupt and the bulk-in pipe are IN pipes, so direction alone does not tell them
// apart. An exchange that read the first IN pipe would not get the slot status.
TEST_F(ConfigTest, InterruptEndpointAheadOfTheBulkInIsNotTakenForIt) {
  sim::CouplerConfig config;
  config.quirks.interruptBeforeBulkIn = true;
  PDEVICE_OBJECT bus = PlugAndStart(config);
  ASSERT_NE(bus, nullptr);
  ExchangeResult result = Exchange(bus, Command(sim::ccid::kGetSlotStatus, 1));
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  ASSERT_EQ(result.answer.size(), 10u);
  EXPECT_EQ(result.answer[0], sim::ccid::kSlotStatus);
  EXPECT_EQ(Ctx(bus)->ListenerArmed, 1);
}

// PlugCoupler is used instead of PlugAndStart so that the status of the failing start can be seen.
// The rest checks that the start leaves nothing behind: no listener, no extra lock count, no
// enabled interface.
TEST_F(ConfigTest, CouplerWithoutEndpoint83CannotStart) {
  sim::CouplerConfig config;
  config.quirks.noInterruptEndpoint = true;
  PDEVICE_OBJECT bus = PlugCoupler(config);
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(Start(bus), STATUS_INVALID_HANDLE);
  RootFdoContext* ctx = Ctx(bus);
  EXPECT_EQ(ctx->ListenerArmed, 0);
  EXPECT_EQ(ctx->RemoveLock.Common.IoCount, 1);
  // A signalled event means that a later wait for the listener to be idle returns at once.
  EXPECT_NE(KeReadStateEvent(&ctx->ListenerIdle), 0);
  EXPECT_EQ(Bus_GetPnpState(ctx), NotStarted);
  EXPECT_TRUE(platform::EnabledDeviceInterfaces(machine(), BusInterfaceClass).empty());
}

TEST_F(ConfigTest, SetTooShortToHoldTheSlotIndexFailsTheStartWithoutReadingPastIt) {
  // The slot index is byte 4 of the class descriptor, which follows 9 bytes of configuration and 9
  // of interface descriptor. Its offset is 9 + 9 + 4 = 22, so a set of 22 bytes ends just before
  // it.
  for (USHORT length : {9, 18, 22}) {
    SCOPED_TRACE(length);
    sim::CouplerConfig config;
    config.quirks.configurationLength = length;
    PDEVICE_OBJECT bus = PlugCoupler(config);
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(Start(bus), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(Ctx(bus)->SlotCount, 0);
    EXPECT_EQ(Ctx(bus)->ConfigurationDescriptor, nullptr);
    // Each round plugs a new coupler, so the bus of the round before has to go first.
    Remove(bus);
    Unplug();
  }
}

TEST_F(ConfigTest, SetThatAnnouncesInterfacesItDoesNotHoldFailsAfterTheLastNumber) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  for (UCHAR announced : {0, 2, 255}) {
    SCOPED_TRACE(int(announced));
    // A fresh copy is patched each time, so neither the coupler's own set nor the descriptor held
    // by the context changes.
    std::vector<UCHAR> set = coupler().configurationSet();
    // Byte 4 of a configuration descriptor is its number of interfaces.
    set[4] = announced;
    NTSTATUS status;
    {
      platform::DriverCallScope scope(rootDriver());
      status = usb_SelectInterfaces(bus, reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(set.data()));
    }
    EXPECT_EQ(status, STATUS_DEVICE_DATA_ERROR);
  }
  // The configuration in force is untouched.
  EXPECT_EQ(Exchange(bus, Command(sim::ccid::kGetSlotStatus, 0)).status, STATUS_SUCCESS);
}

TEST_F(ConfigTest, RestartAfterAStopReadsEverythingAgain) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  QueryStop(bus);
  Stop(bus);
  RootFdoContext* ctx = Ctx(bus);
  EXPECT_EQ(ctx->InterfaceInfo, nullptr);
  EXPECT_EQ(ctx->ListenerArmed, 0);
  EXPECT_EQ(ctx->RemoveLock.Common.IoCount, 1);
  ASSERT_TRUE(NT_SUCCESS(Start(bus)));
  EXPECT_NE(ctx->InterfaceInfo, nullptr);
  // The coupler answers the new configuration with a notification; once that is handled, the
  // listener waits again.
  Settle();
  EXPECT_EQ(ctx->ListenerArmed, 1);
  EXPECT_EQ(Exchange(bus, Command(sim::ccid::kGetSlotStatus, 0)).status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace roottest
