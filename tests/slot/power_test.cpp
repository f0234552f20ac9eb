// Power of one reader in front of the scripted root: device power requests sent to the
// reader's stack through the power manager, as the reader's own power policy asks for them.
#include <gtest/gtest.h>


#include "platform/kernel/power.h"
#include "tests/slot/slot_fixture.h"

namespace slottest {
namespace {

class ReaderPowerDown : public SlotTest {
 protected:
  // A device power request for the reader's stack; its status once the power manager has
  // called back.
  NTSTATUS AskDevicePower(UCHAR minor, DEVICE_POWER_STATE state) {
    struct Answer {
      KEVENT done;
      NTSTATUS status = STATUS_PENDING;
    } answer;
    KeInitializeEvent(&answer.done, NotificationEvent, FALSE);
    auto called = [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK io) {
      auto* a = static_cast<Answer*>(context);
      a->status = io->Status;
      KeSetEvent(&a->done, IO_NO_INCREMENT, FALSE);
    };
    POWER_STATE power;
    power.DeviceState = state;
    EXPECT_EQ(PoRequestPowerIrp(Slot().PhysicalDeviceObject, minor, power, called, &answer,
                                nullptr),
              STATUS_PENDING);
    KeWaitForSingleObject(&answer.done, Executive, KernelMode, FALSE, nullptr);
    return answer.status;
  }
  DEVICE_POWER_STATE DevicePower() {
    return __atomic_load_n(&Slot().DevicePowerState, __ATOMIC_ACQUIRE);
  }
  ULONG QueueState() {
    KIRQL irql;
    KeAcquireSpinLock(&Slot().StateLock, &irql);
    ULONG queue = Slot().QueueState;
    KeReleaseSpinLock(&Slot().StateLock, irql);
    return queue;
  }
  bool PollingThreadExists() {
    bool exists = false;
    AsSlotDriver([&] { exists = slot::ccid_PollingThreadExists(&Reader()); });
    return exists;
  }
};

// A power-down from D0 ends polling before it goes down. When it fails (no memory for the job
// that drains the requests in progress, no work item for it, or the lower driver refusing the
// request, its completion coming at passive or at dispatch level) the reader stays in D0 and
// polls as before, with the card state it held: a removal afterwards is seen. The requests
// stay held until the next set-power to D0 lets them in.
TEST_F(ReaderPowerDown, APowerDownThatFailsLeavesTheReaderInD0PollingAsBefore) {
  enum class Failure { NoJob, NoWorkItem, RefusedAtPassive, RefusedAtDispatch };
  struct Case {
    const char* name;
    Failure failure;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"no memory for the power-down job", Failure::NoJob, STATUS_INSUFFICIENT_RESOURCES},
      {"no work item for the power-down job", Failure::NoWorkItem, STATUS_INSUFFICIENT_RESOURCES},
      {"the lower driver refuses, at passive level", Failure::RefusedAtPassive,
       STATUS_UNSUCCESSFUL},
      {"the lower driver refuses, at dispatch level", Failure::RefusedAtDispatch,
       STATUS_UNSUCCESSFUL},
  };
  Trace(0x00000001);  // failures
  InsertCard();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdvanceMs(600);
    ASSERT_EQ(CardState(), SCARD_PRESENT);
    const std::size_t failures = CountLines("Alloc failed");
    switch (c.failure) {
      case Failure::NoJob:
        machine().faults().FailNth(platform::FaultSite::Pool, 1, slot::SlotPoolTag);
        break;
      case Failure::NoWorkItem:
        machine().faults().FailNth(platform::FaultSite::WorkItem, 1);
        break;
      case Failure::RefusedAtPassive:
      case Failure::RefusedAtDispatch:
        bus_.AnswerPowerDown(STATUS_UNSUCCESSFUL, c.failure == Failure::RefusedAtDispatch);
        break;
    }
    EXPECT_EQ(AskDevicePower(IRP_MN_SET_POWER, PowerDeviceD3), c.status);
    machine().faults().Clear();
    bus_.AnswerPowerDown(STATUS_SUCCESS, false);
    EXPECT_EQ(CountLines("Alloc failed"),
              failures + (c.status == STATUS_INSUFFICIENT_RESOURCES ? 1 : 0));
    EXPECT_EQ(DevicePower(), PowerDeviceD0);
    EXPECT_EQ(Slot().PollingEnabled.load(), 1);
    EXPECT_TRUE(PollingThreadExists());
    EXPECT_EQ(CardState(), SCARD_PRESENT) << "the card kept its power and its state";
    EXPECT_EQ(QueueState(), ULONG{slot::HoldRequests});

    RemoveCard();
    AdvanceMs(600);
    EXPECT_EQ(CardState(), SCARD_ABSENT) << "polling saw the card go";
    // Looked at once the sender has gone on: the count comes back after the completion.
    EXPECT_EQ(__atomic_load_n(&Slot().OutstandingIO, __ATOMIC_ACQUIRE), 1);
    EXPECT_EQ(AskDevicePower(IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(QueueState(), ULONG{slot::AllowRequests});
    InsertCard();
  }
  // A power-down that goes through still ends polling, and the return to D0 starts it again.
  AdvanceMs(600);
  EXPECT_EQ(AskDevicePower(IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(DevicePower(), PowerDeviceD3);
  EXPECT_FALSE(PollingThreadExists());
  EXPECT_EQ(AskDevicePower(IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(DevicePower(), PowerDeviceD0);
  EXPECT_TRUE(PollingThreadExists());
}

// The same on a reader no one has opened yet: the failed power-down leaves polling enabled, so
// the first open polls and sees the card.
TEST_F(ReaderPowerDown, APowerDownThatFailsBeforeAnyOpenLeavesTheFirstOpenPolling) {
  machine().faults().FailNth(platform::FaultSite::Pool, 1, slot::SlotPoolTag);
  EXPECT_EQ(AskDevicePower(IRP_MN_SET_POWER, PowerDeviceD3), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(DevicePower(), PowerDeviceD0);
  EXPECT_EQ(Slot().PollingEnabled.load(), 1);
  EXPECT_FALSE(PollingThreadExists());
  EXPECT_EQ(AskDevicePower(IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
  InsertCard();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  AdvanceMs(600);
  EXPECT_EQ(CardState(), SCARD_PRESENT);
}

}  // namespace
}  // namespace slottest
