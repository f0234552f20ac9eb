// Driver entry and the bus device: load and unload traces, AddDevice (name, signature,
// context, interface, failures) and the create and close of the bus device.

#include <map>

#include "platform/kernel/pool.h"
#include "tests/root/unit_fixture.h"

namespace roottest {
namespace {

using namespace rvq8pcsc_root;

class BusDeviceTest : public UnitTest {
 protected:
  // The driver loads with the first device: its "Verbose" is `verbose`, its log starts empty.
  void Reload(ULONG verbose) {
    ASSERT_EQ(rootDriver(), nullptr);
    std::filesystem::remove(machine().driveC() / "rvq8pcsc_root.log");
    ASSERT_EQ(machine().registry().SetDword(kRootServiceKey, "Verbose", verbose), STATUS_SUCCESS);
  }

  // Opens the bus device by name as the slot driver does; the file object in *file.
  NTSTATUS OpenBus(PDEVICE_OBJECT bus, PFILE_OBJECT* file) {
    // The string borrows the name buffer in the device's context, so the device must outlive the
    // open.
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Ctx(bus)->DeviceName);
    PDEVICE_OBJECT top = nullptr;
    // On success the caller owns one reference to the file object. Dropping it with
    // ObDereferenceObject is what sends the close to the driver. The device pointer carries no
    // reference of its own and is not used.
    return IoGetDeviceObjectPointer(&name, FILE_READ_DATA | FILE_WRITE_DATA, file, &top);
  }
};

// What the I/O manager leaves in a dispatch entry that a driver does not set: read from a
// driver whose entry sets nothing.
PDRIVER_DISPATCH UnsetDispatchEntry(platform::IoManager& io) {
  PDRIVER_OBJECT empty = nullptr;
  auto entry = [](PDRIVER_OBJECT driver, PUNICODE_STRING) -> NTSTATUS {
    driver->DriverUnload = [](PDRIVER_OBJECT) {};
    return STATUS_SUCCESS;
  };
  EXPECT_EQ(io.LoadDriver("rootentryref", entry, &empty), STATUS_SUCCESS);
  if (empty == nullptr) return nullptr;
  PDRIVER_DISPATCH unset = empty->MajorFunction[IRP_MJ_READ];
  for (PDRIVER_DISPATCH entry : empty->MajorFunction) EXPECT_EQ(entry, unset);
  EXPECT_EQ(io.UnloadDriver(empty), STATUS_SUCCESS);
  return unset;
}

TEST_F(BusDeviceTest, EntryInstallsTheBusRoutinesAndNoReadWriteOrShutdown) {
  constexpr UCHAR kShutdown = 0x10;  // IRP_MJ_SHUTDOWN
  PDRIVER_DISPATCH unset = UnsetDispatchEntry(io());
  ASSERT_NE(unset, nullptr);
  ASSERT_NE(Plug(), nullptr);  // the PnP manager loads the driver for its first device
  // The whole table: the bus routines with Plug and Play, power and system control, and every
  // other major function left unset, read, write and shutdown among them.
  std::map<UCHAR, PDRIVER_DISPATCH> installed = {
      {IRP_MJ_CREATE, &DispatchCreate},
      {IRP_MJ_CLOSE, &DispatchClose},
      {IRP_MJ_CLEANUP, &Bus_Cleanup},
      {IRP_MJ_DEVICE_CONTROL, &Bus_IoCtl},
      {IRP_MJ_INTERNAL_DEVICE_CONTROL, &Bus_InternalIoCtl},
      {IRP_MJ_POWER, &Bus_Power},
      {IRP_MJ_SYSTEM_CONTROL, &Bus_SystemControl},
      {IRP_MJ_PNP, &Bus_PnP},
  };
  PDRIVER_OBJECT driver = rootDriver();
  for (UCHAR major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
    auto it = installed.find(major);
    EXPECT_EQ(driver->MajorFunction[major], it == installed.end() ? unset : it->second)
        << "major function 0x" << std::hex << int(major);
  }
  for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE, kShutdown}) {
    EXPECT_EQ(driver->MajorFunction[major], unset) << int(major);
  }
  EXPECT_EQ(driver->DriverExtension->AddDevice, &AddDevice);
  EXPECT_EQ(driver->DriverUnload, &Unload);
  EXPECT_EQ(driver->DriverStartIo, nullptr);
  EXPECT_EQ(driver->FastIoDispatch, nullptr);
}

struct VerboseCase {
  ULONG verbose;
  std::vector<std::string> expected;  // the whole log of a load, an add, a removal, an unload
};
// gtest uses this to describe the parameter of a failing case.
inline void PrintTo(const VerboseCase& c, std::ostream* os) { *os << "verbose " << std::hex << c.verbose; }

class VerboseTest : public BusDeviceTest, public ::testing::WithParamInterface<VerboseCase> {};

TEST_P(VerboseTest, LoadAddAndUnloadWriteTheirLinesOnlyWhenVerbose) {
  Reload(GetParam().verbose);
  PDEVICE_OBJECT bus = Plug();
  ASSERT_NE(bus, nullptr);
  Remove(bus);
  // The child jobs' workers drop their references on the deleted bus device a moment after
  // the removal; the PnP manager unloads the driver at its next action once they are gone.
  for (int i = 0; i < 100 && rootDriver() != nullptr && io().DevicesOf(rootDriver()) != 0; ++i) {
    Settle();
  }
  EXPECT_EQ(pnp().Rebalance(usb.pdo()), STATUS_SUCCESS);  // nothing started: changes nothing
  EXPECT_EQ(rootDriver(), nullptr) << "unloaded with its last device";
  EXPECT_EQ(LogTexts(), GetParam().expected);
}

// Mask 0 writes nothing. Both other masks bring the load and unload lines, but the two lines of
// the add come with 0x00010000 and not with 0x00000001. The removal adds no line under these
// masks.
INSTANTIATE_TEST_SUITE_P(
    Masks, VerboseTest,
    ::testing::Values(VerboseCase{0, {}},
                      VerboseCase{0x00010000,
                                  {"Loading Rvq8Root build WZE/090512-0938",
                                   "Verbose level = 00010000", "Adding new device",
                                   // the physical device: the machine's first auto-named one
                                   "Device name : \\Device\\00000001", "Unloading driver"}},
                      VerboseCase{0x00000001,
                                  {"Loading Rvq8Root build WZE/090512-0938",
                                   "Verbose level = 00000001", "Unloading driver"}}));

struct NameCase {
  ULONG index;
  std::u16string name;
  std::string signature;
};
inline void PrintTo(const NameCase& c, std::ostream* os) { *os << "index " << c.index; }

class DeviceNameTest : public BusDeviceTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(DeviceNameTest, NameAndSignatureFollowTheDeviceIndex) {
  SetFirstDeviceIndex(GetParam().index);
  PDEVICE_OBJECT bus = Plug();
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(std::u16string(Ctx(bus)->DeviceName), GetParam().name);
  EXPECT_EQ(io().FindDevice(GetParam().name), bus);
  EXPECT_EQ(std::string(Ctx(bus)->Signature), GetParam().signature);
  EXPECT_EQ(Ctx(bus)->RootInstance, GetParam().index);
  EXPECT_EQ(Ctx(bus)->DeviceBusIndex, GetParam().index);
  EXPECT_EQ(NextDeviceIndex, GetParam().index + 1);
}

// The name has two characters, 0x30 + index / 10 and 0x30 + index % 10, while the signature has
// four hexadecimal digits. Index 42 gives "42" and "002A". At 100 the first character is 0x30 + 10
// = 0x3A, a colon, so names stop being decimal there without the add failing.
INSTANTIATE_TEST_SUITE_P(
    Indices, DeviceNameTest,
    ::testing::Values(NameCase{0, u"\\Device\\RVQ8-00", "Rvq8Root0000"},
                      NameCase{7, u"\\Device\\RVQ8-07", "Rvq8Root0007"},
                      NameCase{10, u"\\Device\\RVQ8-10", "Rvq8Root000A"},
                      NameCase{42, u"\\Device\\RVQ8-42", "Rvq8Root002A"},
                      NameCase{100, u"\\Device\\RVQ8-:0", "Rvq8Root0064"},
                      // 0x30 + 6554 taken modulo 256 is 0xCA; the signature keeps 16 bits.
                      NameCase{65541, u"\\Device\\RVQ8-\u00CA1", "Rvq8Root0005"}));

// Checks the state between AddDevice and the start: requests held, both power states at full
// power, the listener's request and URB already allocated, and the device interface registered but
// not enabled.
TEST_F(BusDeviceTest, AddedDeviceWaitsNotStartedWithItsRequestsHeld) {
  PDEVICE_OBJECT bus = Plug();
  ASSERT_NE(bus, nullptr);
  RootFdoContext* ctx = Ctx(bus);
  EXPECT_EQ(bus->DeviceType, FILE_DEVICE_BUS_EXTENDER);
  EXPECT_EQ(bus->Characteristics & FILE_DEVICE_SECURE_OPEN, FILE_DEVICE_SECURE_OPEN);
  EXPECT_EQ(bus->Flags & DO_POWER_PAGABLE, DO_POWER_PAGABLE);
  // AddDevice must clear this flag itself; the I/O manager does so only for devices created in
  // DriverEntry, and refuses opens while it is set.
  EXPECT_EQ(bus->Flags & DO_DEVICE_INITIALIZING, 0u);
  EXPECT_EQ(bus->Flags & DO_EXCLUSIVE, 0u);
  EXPECT_EQ(ctx->Header.Self, bus);
  EXPECT_TRUE(ctx->Header.IsBusDevice);
  EXPECT_EQ(ctx->Header.PnpState, NotStarted);
  EXPECT_EQ(ctx->Header.PreviousPnpState, NotStarted);
  EXPECT_EQ(ctx->QueueState, ULONG{HoldRequests});
  EXPECT_EQ(ctx->Header.SystemPowerState, PowerSystemWorking);
  EXPECT_EQ(ctx->Header.DevicePowerState, PowerDeviceD0);
  EXPECT_EQ(ctx->CurrentDevicePower, PowerDeviceD0);
  // The count rests at 1 with no request in flight, so an idle device does not read as 0.
  EXPECT_EQ(ctx->OutstandingRequests, 1);
  EXPECT_EQ(ctx->OpenCount, 0);
  EXPECT_EQ(ctx->SlotCount, 0);
  EXPECT_EQ(ctx->SlotChangeWord, 0u);
  EXPECT_TRUE(IsListEmpty(&ctx->Children));
  EXPECT_EQ(ctx->PhysicalDevice, usb.pdo());
  EXPECT_EQ(ctx->LowerDevice, usb.pdo());
  EXPECT_EQ(usb.pdo()->AttachedDevice, bus);
  EXPECT_NE(ctx->InterruptIrp, nullptr);
  EXPECT_NE(ctx->InterruptUrb, nullptr);
  // The listener's request goes to the device below, which needs as many stack locations as its
  // StackSize says.
  EXPECT_EQ(ctx->InterruptIrp->StackCount, usb.pdo()->StackSize);
  // The power manager knows the device in D0.
  POWER_STATE d0;
  d0.DeviceState = PowerDeviceD0;
  POWER_STATE previous;
  {
    // PoSetPowerState returns the state it replaces, so setting D0 once more reads the recorded
    // state without changing it.
    platform::DriverCallScope scope(rootDriver());
    previous = PoSetPowerState(bus, DevicePowerState, d0);
  }
  EXPECT_EQ(previous.DeviceState, PowerDeviceD0);
  // Registered on the USB device, not enabled before the start.
  std::u16string link(ctx->InterfaceName.Buffer, ctx->InterfaceName.Length / sizeof(WCHAR));
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(link.rfind(u"\\??\\", 0), 0u);
  EXPECT_NE(link.find(u"{d35f7840-6a0c-11d2-b841-00c04fad5171}"), std::u16string::npos);
  EXPECT_TRUE(platform::EnabledDeviceInterfaces(machine(), BusInterfaceClass).empty());
  ASSERT_TRUE(NT_SUCCESS(Start(bus)));
  EXPECT_EQ(platform::EnabledDeviceInterfaces(machine(), BusInterfaceClass),
            std::vector<std::u16string>{link});
  // The link leads to the physical device, since an interface is registered on that and not on the
  // bus device attached above it.
  EXPECT_EQ(platform::DeviceInterfaceTarget(machine(), link), usb.pdo());
}

// The name is taken by a device of another driver: the add fails and consumes its index. With
// no device left, the PnP manager unloads the driver; its next load starts from 0 again.
TEST_F(BusDeviceTest, NameAlreadyTakenFailsTheAddAndConsumesTheIndex) {
  PDRIVER_OBJECT other = nullptr;
  auto entry = [](PDRIVER_OBJECT driver, PUNICODE_STRING) -> NTSTATUS {
    driver->DriverUnload = [](PDRIVER_OBJECT) {};
    return STATUS_SUCCESS;
  };
  ASSERT_EQ(io().LoadDriver("squatter", entry, &other), STATUS_SUCCESS);
  PDEVICE_OBJECT squatter = nullptr;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\RVQ8-00");
  {
    platform::DriverCallScope scope(other);
    ASSERT_EQ(IoCreateDevice(other, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &squatter),
              STATUS_SUCCESS);
  }
  NTSTATUS status = STATUS_SUCCESS;
  EXPECT_EQ(Plug(&status), nullptr);
  EXPECT_EQ(status, STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(usb.pdo()->AttachedDevice, nullptr);
  EXPECT_EQ(NextDeviceIndex, 1u);
  EXPECT_EQ(pnp().Node(usb.pdo()).lastStatus, STATUS_OBJECT_NAME_COLLISION);
  {
    platform::DriverCallScope scope(other);
    IoDeleteDevice(squatter);
  }
  EXPECT_EQ(io().UnloadDriver(other), STATUS_SUCCESS);
  PDEVICE_OBJECT bus = Plug();
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(std::u16string(Ctx(bus)->DeviceName), u"\\Device\\RVQ8-00");
}

// The device below vanishes while the PnP manager enumerates it: AddDevice meets a device
// that is being deleted (deleted, still referenced by its node), and its attach fails.
TEST_F(BusDeviceTest, DeviceBeingDeletedBelowFailsTheAttach) {
  usb.VanishAtCapabilities();
  NTSTATUS status = STATUS_SUCCESS;
  EXPECT_EQ(Plug(&status), nullptr);
  EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(rootDriver(), nullptr) << "no device of the driver was left";
  // The bus reports it gone; its node goes with the last reference.
  ASSERT_EQ(pnp().ReportDeviceMissing(usb.pdo()), STATUS_SUCCESS);
  EXPECT_TRUE(pnp().Nodes().empty());
}

// Each failure the add can meet, injected in turn at every fault site it passes: the add
// either succeeds (a failed registry read leaves the mask at 0) or fails whole, with the
// status and trace of its step, nothing attached and nothing left behind.
struct AddFailureCase {
  platform::FaultSite site;
  std::vector<NTSTATUS> allowed;  // statuses a failing add may return
  NTSTATUS mustSee;               // a status that some injection must produce
  bool allocFailedTraced;         // that injection traces "Alloc failed" (ccid)
};
inline void PrintTo(const AddFailureCase& c, std::ostream* os) { *os << platform::FaultSiteName(c.site); }

class AddFailureTest : public BusDeviceTest,
                       public ::testing::WithParamInterface<AddFailureCase> {};

TEST_P(AddFailureTest, EveryInjectedFailureUnwindsTheAdd) {
  const AddFailureCase& c = GetParam();
  // The first enumeration reads the device's identifiers; every add after it is an enable.
  PDEVICE_OBJECT first = Plug();
  ASSERT_NE(first, nullptr);
  Remove(first);
  // How many calls of the site a successful add makes.
  machine().faults().CountCalls(true);
  std::uint64_t before = machine().faults().calls(c.site);
  PDEVICE_OBJECT bus = Plug();
  ASSERT_NE(bus, nullptr);
  std::uint64_t calls = machine().faults().calls(c.site) - before;
  Remove(bus);
  ASSERT_GT(calls, 0u);

  bool seen = false;
  for (std::uint64_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    std::size_t mark = LogMark();
    machine().faults().FailNth(c.site, n);
    NTSTATUS status = STATUS_SUCCESS;
    PDEVICE_OBJECT added = Plug(&status);
    machine().faults().Clear();
    if (added != nullptr) {
      Remove(added);
      continue;
    }
    EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), status), c.allowed.end())
        << std::hex << status;
    EXPECT_EQ(usb.pdo()->AttachedDevice, nullptr);
    // Unloaded with its leak checks, or, while a device deleted earlier is still referenced
    // for a moment, loaded with nothing of its own left.
    if (PDRIVER_OBJECT driver = rootDriver()) {
      EXPECT_EQ(driver->DeviceObject, nullptr);
      EXPECT_EQ(machine().pool().OutstandingFor(driver).blocks, 0u);
      EXPECT_EQ(io().OutstandingRequests(driver), 0u);
    }
    if (status == c.mustSee) {
      seen = true;
      std::vector<std::string> texts = LogSince(mark);
      if (c.allocFailedTraced) {
        EXPECT_TRUE(IsFileLine(LineAfter(texts, "Alloc failed"), "ccid"));
      }
    }
  }
  EXPECT_TRUE(seen);
}

// The pool site can yield two statuses. The required one is that of the listener's URB, because
// the "Alloc failed" check applies to the required status and a failed link name buffer gives the
// other.
INSTANTIATE_TEST_SUITE_P(
    Sites, AddFailureTest,
    ::testing::Values(
        // The interface registration: its status.
        AddFailureCase{platform::FaultSite::Registry, {STATUS_INSUFFICIENT_RESOURCES},
                       STATUS_INSUFFICIENT_RESOURCES, false},
        // The listener's request.
        AddFailureCase{platform::FaultSite::Irp, {STATUS_NO_SUCH_DEVICE}, STATUS_NO_SUCH_DEVICE,
                       true},
        // The link name's buffer (the registration's status) or the listener's URB.
        AddFailureCase{platform::FaultSite::Pool,
                       {STATUS_INSUFFICIENT_RESOURCES, STATUS_NO_SUCH_DEVICE},
                       STATUS_NO_SUCH_DEVICE, true}));

// The child jobs of a start wait two seconds; when they find the bus device stopped (a
// rebalance that has not restarted it yet) they create nothing. The restart schedules its
// own jobs, which create the children.
TEST_F(BusDeviceTest, ChildJobsThatFindTheBusStoppedCreateNothing) {
  slots = 2;
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  QueryStop(bus);
  Stop(bus);
  LARGE_INTEGER wait = rvq8test::Relative(2100);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  EXPECT_EQ(io().PendingWork(), 0u) << "the jobs ended";
  EXPECT_EQ(Ctx(bus)->ChildCount, 0u);
  EXPECT_TRUE(IsListEmpty(&Ctx(bus)->Children));
  ASSERT_TRUE(NT_SUCCESS(Start(bus)));
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  while (!pnp().Idle()) Settle();
  EXPECT_EQ(Ctx(bus)->ChildCount, 2u);
  EXPECT_EQ(pnp().Node(usb.pdo()).children.size(), 2u);
}

// ---- Create and close -----------------------------------------------------------------------

TEST_F(BusDeviceTest, CreateBeforeTheStartIsRefusedWithItsTrace) {
  PDEVICE_OBJECT bus = Plug();
  ASSERT_NE(bus, nullptr);
  std::size_t mark = LogMark();
  PFILE_OBJECT file = nullptr;
  EXPECT_EQ(OpenBus(bus, &file), STATUS_INVALID_DEVICE_STATE);
  std::vector<std::string> texts = LogSince(mark);
  // A lower bound, since the failed open may be followed by further lines; it also guards the
  // three indexed reads below.
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0], "DispatchCreate");
  EXPECT_EQ(texts[1], "STATUS_INVALID_DEVICE_STATE");
  EXPECT_TRUE(IsFileLine(texts[2], "busenum"));
  // A refused create must not be counted, as no close will follow to take it back.
  EXPECT_EQ(Ctx(bus)->OpenCount, 0);
}

// Follows the count through 4 opens, 2 closes, 1 open and 3 closes: 4, 2, 3, 0. That makes five
// creates and five closes in the trace.
TEST_F(BusDeviceTest, OpenCountFollowsTheOpenHandlesOfEverySlot) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  // One open per slot driver, kept until its device goes; then another slot binds again.
  std::vector<PFILE_OBJECT> files(4);
  for (PFILE_OBJECT& file : files) ASSERT_EQ(OpenBus(bus, &file), STATUS_SUCCESS);
  EXPECT_EQ(Ctx(bus)->OpenCount, 4);
  // Drops the one reference OpenBus returned, so the close reaches the driver within this call.
  ObDereferenceObject(files[0]);
  ObDereferenceObject(files[1]);
  EXPECT_EQ(Ctx(bus)->OpenCount, 2);
  PFILE_OBJECT again = nullptr;
  ASSERT_EQ(OpenBus(bus, &again), STATUS_SUCCESS);
  EXPECT_EQ(Ctx(bus)->OpenCount, 3);
  for (PFILE_OBJECT file : {files[2], files[3], again}) ObDereferenceObject(file);
  EXPECT_EQ(Ctx(bus)->OpenCount, 0);
  std::vector<std::string> texts = LogTexts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "DispatchCreate"), 5);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "DispatchClose"), 5);
}

TEST_F(BusDeviceTest, CloseIsAcceptedInAnyStateWhileConfigured) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  PFILE_OBJECT file = nullptr;
  ASSERT_EQ(OpenBus(bus, &file), STATUS_SUCCESS);
  // Takes the device out of the started state but leaves its configuration selected, and that is
  // enough for a close to be accepted.
  QueryStop(bus);
  std::size_t mark = LogMark();
  ObDereferenceObject(file);
  // The single line shows acceptance; a refusal would add its status and its source line.
  EXPECT_EQ(LogSince(mark), std::vector<std::string>{"DispatchClose"});
  EXPECT_EQ(Ctx(bus)->OpenCount, 0);
  CancelStop(bus);
}

// ObDereferenceObject returns no status, so the refusal can be seen in the trace alone. The handle
// is gone whatever the driver answers, so the count must still drop to 0 or it would stay too high
// for good.
TEST_F(BusDeviceTest, CloseWithoutConfigurationIsRefusedButStillCounted) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  PFILE_OBJECT file = nullptr;
  ASSERT_EQ(OpenBus(bus, &file), STATUS_SUCCESS);
  QueryStop(bus);
  // The stop takes the configuration away, which the query alone does not.
  Stop(bus);
  std::size_t mark = LogMark();
  ObDereferenceObject(file);
  std::vector<std::string> texts = LogSince(mark);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "DispatchClose");
  EXPECT_EQ(texts[1], "STATUS_INVALID_DEVICE_STATE");
  EXPECT_TRUE(IsFileLine(texts[2], "busenum"));
  EXPECT_EQ(Ctx(bus)->OpenCount, 0);
}

// An interface without pipes: the start fails, and until the PnP manager's removal that
// follows, the device cannot be opened. (A started device without pipes does not exist: the
// start that selected such an interface has failed.)
TEST_F(BusDeviceTest, InterfaceWithoutPipesCannotBeOpened) {
  endpoints.clear();
  PDEVICE_OBJECT bus = Plug();
  ASSERT_NE(bus, nullptr);
  // No endpoint 0x83: the listener cannot be armed, and the start fails with it.
  EXPECT_EQ(Start(bus), STATUS_INVALID_HANDLE);
  ASSERT_EQ(paused(), IRP_MN_REMOVE_DEVICE) << "the removal follows the failed start";
  auto* info = static_cast<PUSBD_INTERFACE_INFORMATION>(Ctx(bus)->InterfaceInfo);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->NumberOfPipes, 0u);
  EXPECT_EQ(Bus_GetPnpState(Ctx(bus)), NotStarted);
  PFILE_OBJECT file = nullptr;
  EXPECT_EQ(OpenBus(bus, &file), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(Ctx(bus)->OpenCount, 0);
  Remove(bus);
  EXPECT_EQ(pnp().Node(usb.pdo()).state, platform::DeviceNodeInfo::State::StartFailed);
}

}  // namespace
}  // namespace roottest
