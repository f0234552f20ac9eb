// The slot children over the scripted device: a child job overtaken by a stop or removal
// between its look at the bus and the link of its child, every answer of a child to the
// requests the PnP manager does not send on its own, and what the removal of the bus device
// sends to the device below.
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/pool.h"
#include "tests/root/unit_fixture.h"

namespace roottest {
namespace {

using namespace rvq8pcsc_root;

// The devices of the root driver (bus device and children), or 0 once it is unloaded.
int RootDevices(PDRIVER_OBJECT root) {
  int count = 0;
  for (PDEVICE_OBJECT d = root != nullptr ? root->DeviceObject : nullptr; d != nullptr;
       d = d->NextDevice) {
    ++count;
  }
  return count;
}

// ---- A child job overtaken between its check and the link of its child ---------------------

class ChildJobRaceTest : public UnitTest {
 protected:
  ChildJobRaceTest() { slots = 1; }
  void SetUp() override {
    UnitTest::SetUp();
    current_ = this;
    Bus_SetTestSeam(Seam);
  }
  void TearDown() override {
    holdNext_ = false;
    release_.Set();
    UnitTest::TearDown();
    Bus_SetTestSeam(nullptr);
    current_ = nullptr;
  }

  // The next child job to find its bus started stops there, tells the test (held_), and goes
  // on when released_: by the test (release_), or, with `untilRemovalEndsJobs`, when the
  // removal ends the jobs still waiting, the last thing it does before it waits for them.
  void HoldNextJob(bool untilRemovalEndsJobs) {
    held_.Clear();
    release_.Clear();
    untilRemoval_ = untilRemovalEndsJobs;
    holdNext_ = true;
  }
  // Waits (in virtual time: the jobs' two seconds) until the held job has made its check.
  void WaitUntilHeld() { held_.Wait(); }
  // Lets the held job go and waits until every child job of the bus has ended.
  void ReleaseAndWaitForJobs(PDEVICE_OBJECT bus) {
    release_.Set();
    KeWaitForSingleObject(&Ctx(bus)->ChildJobsIdle, Executive, KernelMode, FALSE, nullptr);
  }
  static ULONG Linked(PDEVICE_OBJECT bus) {
    RootFdoContext* ctx = Ctx(bus);
    ULONG linked = 0;
    for (PLIST_ENTRY e = ctx->Children.Flink; e != &ctx->Children; e = e->Flink) ++linked;
    EXPECT_EQ(linked, ctx->ChildCount);
    return linked;
  }
  // Pauses the disable before the removal of the bus device (its query-remove answered).
  void DisableUpToTheRemoval() {
    Run([this] { return pnp().Disable(usb.pdo()); }, {IRP_MN_REMOVE_DEVICE});
    EXPECT_EQ(pausedAt(), IRP_MN_REMOVE_DEVICE);
  }
  void FinishDisable() {
    Resume({});
    EXPECT_EQ(JoinVerb(), STATUS_SUCCESS);
  }

 private:
  static void Seam(RootSeamPoint point, RootFdoContext* context) {
    ChildJobRaceTest* self = current_;
    if (point != SeamChildJobChecked || self == nullptr || !self->holdNext_.exchange(false)) {
      return;
    }
    self->held_.Set();
    KEVENT* release = self->untilRemoval_ ? &context->ChildJobsCancel : &self->release_.event;
    KeWaitForSingleObject(release, Executive, KernelMode, FALSE, nullptr);
  }
  static inline ChildJobRaceTest* current_ = nullptr;
  std::atomic<bool> holdNext_{false};
  bool untilRemoval_ = false;
  Signal held_;
  Signal release_;
};

// Each way the bus stops taking children while a job is between its check and its link: the
// job links nothing, and nothing of it is left once the bus is gone. A cancel that returns the
// bus to Started opens it again.
TEST_F(ChildJobRaceTest, JobOvertakenBetweenItsCheckAndItsLinkLeavesNoChild) {
  enum class Overtaker { QueryStop, CancelledQueryStop, QueryRemove, SurpriseRemoval, Removal };
  struct Case {
    const char* name;
    Overtaker overtaker;
    ULONG linkedByTheJob;  // children in the bus once the held job has ended
  };
  const Case cases[] = {
      {"query-stop", Overtaker::QueryStop, 0},
      {"query-stop cancelled", Overtaker::CancelledQueryStop, 1},
      {"query-remove", Overtaker::QueryRemove, 0},
      {"surprise removal", Overtaker::SurpriseRemoval, 0},
      {"removal", Overtaker::Removal, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldNextJob(c.overtaker == Overtaker::Removal);
    PDEVICE_OBJECT bus = PlugAndStart();
    ASSERT_NE(bus, nullptr);
    WaitUntilHeld();
    EXPECT_EQ(Bus_GetPnpState(Ctx(bus)), Started) << "the job's check saw a started bus";
    switch (c.overtaker) {
      case Overtaker::QueryStop:
        QueryStop(bus);
        ReleaseAndWaitForJobs(bus);
        EXPECT_EQ(Linked(bus), c.linkedByTheJob);
        // The restart schedules the slot again: its new job creates the child.
        Stop(bus);
        ASSERT_TRUE(NT_SUCCESS(Start(bus)));
        KeWaitForSingleObject(&Ctx(bus)->ChildJobsIdle, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(Linked(bus), 1u) << "the restart's job";
        Remove(bus);
        break;
      case Overtaker::CancelledQueryStop:
        QueryStop(bus);
        CancelStop(bus);
        EXPECT_EQ(Bus_GetPnpState(Ctx(bus)), Started);
        ReleaseAndWaitForJobs(bus);
        EXPECT_EQ(Linked(bus), c.linkedByTheJob);
        Remove(bus);
        break;
      case Overtaker::QueryRemove:
        DisableUpToTheRemoval();
        EXPECT_EQ(Bus_GetPnpState(Ctx(bus)), RemovePending);
        ReleaseAndWaitForJobs(bus);
        EXPECT_EQ(Linked(bus), c.linkedByTheJob);
        FinishDisable();
        Remove(bus);
        break;
      case Overtaker::SurpriseRemoval:
        SurpriseRemove(bus);
        ReleaseAndWaitForJobs(bus);
        EXPECT_EQ(Linked(bus), c.linkedByTheJob);
        Remove(bus);
        break;
      case Overtaker::Removal:
        // The job goes on once the removal has walked the children and ends the jobs.
        Remove(bus);
        break;
    }
    // A device deleted while its worker still holds a reference for a moment may keep the
    // image loaded a little longer; nothing of the driver may be left in it then.
    EXPECT_EQ(RootDevices(rootDriver()), 0) << "a child outlived its bus";
    if (PDRIVER_OBJECT driver = rootDriver()) {
      EXPECT_EQ(machine().pool().OutstandingFor(driver).blocks, 0u);
    }
    EXPECT_EQ(io().PendingWork(), 0u);
    if (HasFatalFailure() || machine().crashed()) return;
  }
}

// ---- The answers of a child ------------------------------------------------------------------

class ChildAnswersTest : public UnitTest {
 protected:
  ChildAnswersTest() { slots = 2; }

  struct Answer {
    NTSTATUS status;
    ULONG_PTR information;
  };
  // One PnP request to the top of the child's stack, built as the PnP manager builds it.
  Answer Send(PDEVICE_OBJECT child, UCHAR minor,
              const std::function<void(PIRP, PIO_STACK_LOCATION)>& prepare) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(child);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    EXPECT_NE(irp, nullptr);
    if (irp == nullptr) return {STATUS_INSUFFICIENT_RESOURCES, 0};
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    prepare(irp, next);
    NTSTATUS status = io().CallDriverAndWait(top, irp);
    Answer answer{status, irp->IoStatus.Information};
    EXPECT_EQ(status, irp->IoStatus.Status);
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return answer;
  }
  std::uint64_t TBusBlocks() {
    auto usage = machine().pool().UsageByTag();
    auto it = usage.find(RootPoolTag);
    return it == usage.end() ? 0 : it->second.blocks;
  }
};

TEST_F(ChildAnswersTest, EachRequestGetsItsAnswer) {
  // The device below answers its capabilities with device states no rule of the child makes,
  // so that what the child copies from its parent's stack shows.
  const DEVICE_POWER_STATE parentStates[PowerSystemMaximum] = {
      PowerDeviceD2,  // unspecified: copied
      PowerDeviceD3,  // working: always D0
      PowerDeviceD2,  // sleeping 1: D1, not being D0
      PowerDeviceD0,  // sleeping 2: D0 stays
      PowerDeviceD1,  // sleeping 3: D3, not being D0
      PowerDeviceD2,  // hibernate: copied
      PowerDeviceD1,  // shutdown: copied
  };
  const DEVICE_POWER_STATE childStates[PowerSystemMaximum] = {
      PowerDeviceD2, PowerDeviceD0, PowerDeviceD1, PowerDeviceD0,
      PowerDeviceD3, PowerDeviceD2, PowerDeviceD1};
  // Flags the child leaves as the requester filled them, and the ones it sets.
  constexpr ULONG Left = DEVICE_CAP_LOCK_SUPPORTED | DEVICE_CAP_DOCK_DEVICE |
                         DEVICE_CAP_RAW_DEVICE_OK | DEVICE_CAP_NON_DYNAMIC |
                         DEVICE_CAP_WARM_EJECT_SUPPORTED;
  constexpr ULONG Set = DEVICE_CAP_DEVICE_D1 | DEVICE_CAP_EJECT_SUPPORTED |
                        DEVICE_CAP_SILENT_INSTALL | DEVICE_CAP_SURPRISE_REMOVAL_OK |
                        DEVICE_CAP_WAKE_FROM_D1 | DEVICE_CAP_NO_DISPLAY_IN_UI;

  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  ASSERT_TRUE(system().WaitUntilQuiet());
  std::vector<PDEVICE_OBJECT> children = pnp().Node(usb.pdo()).children;
  ASSERT_EQ(children.size(), 2u);
  PDEVICE_OBJECT child = children[1];  // slot 1
  usb.AnswerCapabilities(parentStates);

  DEVICE_CAPABILITIES caps{};
  WCHAR presetText[] = u"already there";
  auto capabilities = [&](USHORT version, USHORT size, ULONG flags) {
    return [&caps, version, size, flags](PIRP, PIO_STACK_LOCATION s) {
      std::memset(&caps, 0, sizeof caps);
      caps.Version = version;
      caps.Size = size;
      caps.Flags = flags;
      caps.SystemWake = PowerSystemSleeping2;
      caps.D1Latency = caps.D2Latency = caps.D3Latency = 77;
      caps.Address = caps.UINumber = 0xABCD;
      s->Parameters.DeviceCapabilities.Capabilities = &caps;
    };
  };
  auto expectCopied = [&](ULONG expectedFlags) {
    for (int s = PowerSystemUnspecified; s < PowerSystemMaximum; ++s) {
      EXPECT_EQ(caps.DeviceState[s], childStates[s]) << "system state " << s;
    }
    EXPECT_EQ(caps.Flags, expectedFlags) << std::hex << caps.Flags;
    EXPECT_EQ(caps.DeviceWake, PowerDeviceD1);
    EXPECT_EQ(caps.SystemWake, PowerSystemSleeping2) << "left as the requester filled it";
    EXPECT_EQ(caps.D1Latency + caps.D2Latency + caps.D3Latency, 0u);
    EXPECT_EQ(caps.Address, 1u);
    EXPECT_EQ(caps.UINumber, 1u);
    // The question the child asked its parent's stack.
    ScriptedUsb::CapabilitiesQuery asked = usb.capabilitiesAsked();
    EXPECT_EQ(asked.presetStatus, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(asked.record.Version, 1u);
    EXPECT_EQ(asked.record.Size, sizeof(DEVICE_CAPABILITIES));
    EXPECT_EQ(asked.record.Address, 0xFFFFFFFFu);
    EXPECT_EQ(asked.record.UINumber, 0xFFFFFFFFu);
  };

  struct Case {
    const char* name;
    UCHAR minor;
    std::function<void(PIRP, PIO_STACK_LOCATION)> prepare;
    NTSTATUS status;
    int parentQueries;   // capabilities queries the device below receives for it
    int newTBusBlocks;   // pool blocks of tag "TBus" the answer hands over
    std::function<void(const Answer&)> check;
  };
  const Case cases[] = {
      {"resource requirements", IRP_MN_QUERY_RESOURCE_REQUIREMENTS, [](PIRP, PIO_STACK_LOCATION) {},
       STATUS_SUCCESS, 0, 1,
       [](const Answer& a) {
         auto* list = reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(a.information);
         ASSERT_NE(list, nullptr);
         EXPECT_EQ(list->ListSize, 72u);
         EXPECT_EQ(list->InterfaceType, InterfaceTypeUndefined);
         EXPECT_EQ(list->BusNumber, 0u);
         EXPECT_EQ(list->SlotNumber, 0u);
         EXPECT_EQ(list->Reserved[0] | list->Reserved[1] | list->Reserved[2], 0u);
         EXPECT_EQ(list->AlternativeLists, 1u);
         EXPECT_EQ(list->List[0].Version, 1);
         EXPECT_EQ(list->List[0].Revision, 1);
         EXPECT_EQ(list->List[0].Count, 1u);
         const IO_RESOURCE_DESCRIPTOR& port = list->List[0].Descriptors[0];
         EXPECT_EQ(port.Option, 0);
         EXPECT_EQ(port.Type, CmResourceTypePort);
         EXPECT_EQ(port.ShareDisposition, CmResourceShareDeviceExclusive);
         EXPECT_EQ(port.Flags, 0x11);
         EXPECT_EQ(port.u.Port.Length, 1u);
         EXPECT_EQ(port.u.Port.Alignment, 1u);
         EXPECT_EQ(port.u.Port.MinimumAddress.QuadPart, 0);
         EXPECT_EQ(port.u.Port.MaximumAddress.QuadPart, 0xFFFF);
         ExFreePool(list);
       }},
      {"bus information", IRP_MN_QUERY_BUS_INFORMATION, [](PIRP, PIO_STACK_LOCATION) {},
       STATUS_SUCCESS, 0, 1,
       [](const Answer& a) {
         auto* info = reinterpret_cast<PPNP_BUS_INFORMATION>(a.information);
         ASSERT_NE(info, nullptr);
         const GUID expected = {0xB85B7C50, 0x6A01, 0x11D2,
                                {0xB8, 0x41, 0x00, 0xC0, 0x4F, 0xAD, 0x51, 0x71}};
         EXPECT_EQ(std::memcmp(&info->BusTypeGuid, &expected, sizeof(GUID)), 0);
         EXPECT_EQ(info->LegacyBusType, PNPBus);
         EXPECT_EQ(info->BusNumber, 0u);
         ExFreePool(info);
       }},
      {"device usage notification", IRP_MN_DEVICE_USAGE_NOTIFICATION,
       [](PIRP, PIO_STACK_LOCATION) {}, STATUS_UNSUCCESSFUL, 0, 0,
       [](const Answer& a) { EXPECT_EQ(a.information, 0u); }},
      {"description asked for", IRP_MN_QUERY_DEVICE_TEXT,
       [](PIRP, PIO_STACK_LOCATION s) {
         s->Parameters.QueryDeviceText.DeviceTextType = DeviceTextDescription;
       },
       STATUS_SUCCESS, 0, 1,
       [](const Answer& a) {
         auto* text = reinterpret_cast<PWCHAR>(a.information);
         ASSERT_NE(text, nullptr);
         EXPECT_EQ(std::u16string(text), u"Brindlemax RVQ8 Family 00000001");
         ExFreePool(text);
       }},
      {"description already there", IRP_MN_QUERY_DEVICE_TEXT,
       [&](PIRP irp, PIO_STACK_LOCATION s) {
         s->Parameters.QueryDeviceText.DeviceTextType = DeviceTextDescription;
         irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(presetText);
       },
       STATUS_SUCCESS, 0, 0,
       [&](const Answer& a) {
         EXPECT_EQ(a.information, reinterpret_cast<ULONG_PTR>(presetText)) << "unchanged";
         EXPECT_EQ(std::u16string(presetText), u"already there");
       }},
      {"location information", IRP_MN_QUERY_DEVICE_TEXT,
       [](PIRP, PIO_STACK_LOCATION s) {
         s->Parameters.QueryDeviceText.DeviceTextType = DeviceTextLocationInformation;
       },
       STATUS_NOT_SUPPORTED, 0, 0, [](const Answer& a) { EXPECT_EQ(a.information, 0u); }},
      {"capabilities of version 2", IRP_MN_QUERY_CAPABILITIES, capabilities(2, 64, 0),
       STATUS_UNSUCCESSFUL, 0, 0,
       [&](const Answer&) { EXPECT_EQ(caps.Address, 0xABCDu) << "nothing written"; }},
      {"capabilities of 63 bytes", IRP_MN_QUERY_CAPABILITIES, capabilities(1, 63, 0),
       STATUS_UNSUCCESSFUL, 0, 0,
       [&](const Answer&) { EXPECT_EQ(caps.Address, 0xABCDu) << "nothing written"; }},
      {"capabilities, no flag given", IRP_MN_QUERY_CAPABILITIES, capabilities(1, 64, 0),
       STATUS_SUCCESS, 1, 0, [&](const Answer&) { expectCopied(Set); }},
      {"capabilities, every flag given", IRP_MN_QUERY_CAPABILITIES,
       capabilities(1, 64, 0x0003FFFF), STATUS_SUCCESS, 1, 0,
       [&](const Answer&) { expectCopied(Left | Set); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int queriesBefore = usb.capabilitiesAsked().count;
    std::uint64_t blocksBefore = TBusBlocks();
    Answer answer = Send(child, c.minor, c.prepare);
    EXPECT_EQ(answer.status, c.status) << std::hex << answer.status;
    EXPECT_EQ(usb.capabilitiesAsked().count - queriesBefore, c.parentQueries);
    EXPECT_EQ(TBusBlocks() - blocksBefore, static_cast<std::uint64_t>(c.newTBusBlocks));
    c.check(answer);
  }

  // The parent's stack refuses: its status is the child's answer, and nothing is written.
  usb.AnswerCapabilities(parentStates, STATUS_DEVICE_NOT_READY);
  Answer refused = Send(child, IRP_MN_QUERY_CAPABILITIES, capabilities(1, 64, 0));
  EXPECT_EQ(refused.status, STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(caps.Address, 0xABCDu);
  EXPECT_EQ(caps.Flags, 0u);
}

// ---- What the removal sends to the device below --------------------------------------------

class RemovalDeconfigureTest : public UnitTest {};

// A removal deconfigures the device, except after a surprise removal, which reports a device
// already gone: its listener was stopped and freed then, and nothing is sent to it again.
TEST_F(RemovalDeconfigureTest, RemovalDeconfiguresUnlessTheDeviceWasSurpriseRemoved) {
  enum class Path { Disable, RebalanceThenDisable, SurpriseRemoval };
  struct Case {
    const char* name;
    Path path;
    int deconfigures;  // select-configuration requests without a configuration, in all
  };
  const Case cases[] = {
      {"disable", Path::Disable, 1},
      {"rebalance, then disable", Path::RebalanceThenDisable, 2},
      {"surprise removal, then removal", Path::SurpriseRemoval, 0},
  };
  int before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PDEVICE_OBJECT bus = PlugAndStart();
    ASSERT_NE(bus, nullptr);
    usb.interruptWaiting().Wait();
    before = usb.Count("deconfigure");
    switch (c.path) {
      case Path::Disable:
        Remove(bus);
        break;
      case Path::RebalanceThenDisable:
        QueryStop(bus);
        Stop(bus);
        ASSERT_TRUE(NT_SUCCESS(Start(bus)));
        Remove(bus);
        break;
      case Path::SurpriseRemoval:
        SurpriseRemove(bus);
        EXPECT_EQ(Ctx(bus)->InterruptIrp, nullptr) << "the surprise removal freed the listener";
        EXPECT_FALSE(usb.InterruptOutstanding());
        Remove(bus);
        break;
    }
    EXPECT_EQ(usb.Count("deconfigure") - before, c.deconfigures);
    EXPECT_FALSE(usb.InterruptOutstanding());
    EXPECT_EQ(RootDevices(rootDriver()), 0);
  }
}

}  // namespace
}  // namespace roottest
