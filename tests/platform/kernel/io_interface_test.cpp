// Device interfaces (registration, link names, enabling, the host's watchers and lookups),
// the device property query and the power-state record.
#include <gtest/gtest.h>

#include "platform/kernel/faults.h"
#include "platform/kernel/io_interface.h"
#include "platform/kernel/pool.h"
#include "tests/platform/kernel/io_test_driver.h"

namespace {

using namespace iotest;
using platform::DeviceInterfaceWatcher;

// Follows a device interface from registration to link, enabling, notification and lookup.
// Register, SetState and Free run in the test driver's scope, whereas watchers and lookups are
// called from the host's side with the machine passed in. A link must be registered before it can
// be enabled, and its text must stay allocated until the last call that needs it. The closing
// tests query a device's name property and the power states recorded for a device.
constexpr GUID kReaders = {0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};
// A second class lets the tests show that events and links of one class stay out of the other. In
// a link the last eight bytes print as two and six: B8 41, then 00 C0 4F AD 51 71, give
// b841-00c04fad5171.
constexpr GUID kBuses = {0xD35F7840, 0x6A0C, 0x11D2, {0xB8, 0x41, 0x00, 0xC0, 0x4F, 0xAD, 0x51, 0x71}};

// Length counts bytes without the terminator, hence the division: 18 bytes are 9 characters.
std::u16string Text(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / 2); }

class DeviceInterfaces : public IoTest {
 protected:
  // Registers as the test driver, on `pdo`.
  NTSTATUS Register(PDEVICE_OBJECT pdo, const GUID& guid, UNICODE_STRING* link,
                    const char16_t* reference = nullptr) {
    platform::DriverCallScope scope(driver_);
    UNICODE_STRING ref;
    RtlInitName(&ref, reference);
    // A missing reference string is passed as a null pointer, not as a pointer to an empty string.
    return IoRegisterDeviceInterface(pdo, &guid, reference ? &ref : nullptr, link);
  }
  NTSTATUS SetState(UNICODE_STRING* link, bool enable) {
    platform::DriverCallScope scope(driver_);
    return IoSetDeviceInterfaceState(link, enable ? TRUE : FALSE);
  }
  // Also clears Buffer and Length, so the link cannot be used in a later call.
  void Free(UNICODE_STRING* link) {
    platform::DriverCallScope scope(driver_);
    RtlFreeUnicodeString(link);
  }
  // Takes changes in order until none is left. The event must then be unsignalled, or a host
  // waiting on it would wake for nothing.
  std::vector<DeviceInterfaceWatcher::Change> Drain(DeviceInterfaceWatcher& watcher) {
    std::vector<DeviceInterfaceWatcher::Change> changes;
    DeviceInterfaceWatcher::Change change;
    while (watcher.Next(&change)) changes.push_back(change);
    EXPECT_EQ(KeReadStateEvent(watcher.event()), 0);
    return changes;
  }
};

TEST_F(DeviceInterfaces, LinkNamesThePhysicalDeviceTheClassAndTheReference) {
  PDEVICE_OBJECT first = AddDevice().self;
  PDEVICE_OBJECT second = AddDevice().self;
  UNICODE_STRING a{}, again{}, b{}, withReference{};
  ASSERT_EQ(Register(first, kBuses, &a), STATUS_SUCCESS);
  // The same device and class again: registering twice succeeds and yields the same text.
  ASSERT_EQ(Register(first, kBuses, &again), STATUS_SUCCESS);
  ASSERT_EQ(Register(second, kBuses, &b), STATUS_SUCCESS);
  ASSERT_EQ(Register(first, kReaders, &withReference, u"Slot1"), STATUS_SUCCESS);
  EXPECT_EQ(Text(a), u"\\??\\PDO#0000#{d35f7840-6a0c-11d2-b841-00c04fad5171}");
  EXPECT_EQ(Text(again), Text(a));
  EXPECT_NE(again.Buffer, a.Buffer);  // each caller frees its own copy
  EXPECT_EQ(Text(b), u"\\??\\PDO#0001#{d35f7840-6a0c-11d2-b841-00c04fad5171}");
  // The device keeps its number 0000 in another class, and the reference string follows the class
  // after a backslash.
  EXPECT_EQ(Text(withReference), u"\\??\\PDO#0000#{50dd5230-ba8a-11d1-bf5d-0000f805f530}\\Slot1");
  // Length / 2 is the index just past the text, and the two extra bytes in MaximumLength are the
  // room for this terminator.
  EXPECT_EQ(a.Buffer[a.Length / 2], 0);  // NUL-terminated
  EXPECT_EQ(a.MaximumLength, a.Length + 2);
  // The buffers are the caller's pool until freed.
  EXPECT_EQ(machine().pool().OutstandingFor(driver_).blocks, 4u);
  for (UNICODE_STRING* s : {&a, &again, &b, &withReference}) Free(s);
  EXPECT_EQ(machine().pool().OutstandingFor(driver_).blocks, 0u);
  EXPECT_EQ(a.Buffer, nullptr);
  EXPECT_EQ(a.Length, 0);
}

TEST_F(DeviceInterfaces, OnlyALiveDeviceAtTheBottomOfItsStackCanRegister) {
  TestDevice& pdo = AddDevice();
  TestDevice& upper = AddDevice(nullptr, pdo.self);
  WCHAR untouched[] = u"untouched";
  // Preset to 18 bytes of text in a 20-byte buffer, so that a refused registration can be seen to
  // leave the caller's string alone.
  UNICODE_STRING link{18, 20, untouched};
  EXPECT_EQ(Register(upper.self, kBuses, &link), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(Register(nullptr, kBuses, &link), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(Text(link), u"untouched");
}

TEST_F(DeviceInterfaces, RegistrationThatCannotBeRecordedOrReturnedFails) {
  PDEVICE_OBJECT pdo = AddDevice().self;
  UNICODE_STRING link{};
  // The first failure hits the recording of the interface, the second the pool allocation. Neither
  // may leave a buffer for the caller to free.
  machine().faults().FailNth(platform::FaultSite::Registry, 1);
  EXPECT_EQ(Register(pdo, kBuses, &link), STATUS_INSUFFICIENT_RESOURCES);
  machine().faults().FailNth(platform::FaultSite::Pool, 1);
  EXPECT_EQ(Register(pdo, kBuses, &link), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(link.Buffer, nullptr);
  EXPECT_EQ(machine().pool().OutstandingFor(driver_).blocks, 0u);
}

TEST_F(DeviceInterfaces, WatchersSeeEachEnablingAndDisablingOnce) {
  PDEVICE_OBJECT pdo = AddDevice().self;
  // Both watchers exist before the registration, so they can miss nothing that follows.
  DeviceInterfaceWatcher buses(machine(), kBuses);
  DeviceInterfaceWatcher readers(machine(), kReaders);
  UNICODE_STRING link{};
  ASSERT_EQ(Register(pdo, kBuses, &link), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(buses.event()), 0);  // registered, not enabled
  EXPECT_TRUE(platform::EnabledDeviceInterfaces(machine(), kBuses).empty());
  // The link resolves to its device only while enabled: null here, the device after
  // SetState(true), null again at the end.
  EXPECT_EQ(platform::DeviceInterfaceTarget(machine(), Text(link)), nullptr);

  EXPECT_EQ(SetState(&link, true), STATUS_SUCCESS);
  EXPECT_EQ(SetState(&link, true), STATUS_SUCCESS);  // no change, no second arrival
  EXPECT_NE(KeReadStateEvent(buses.event()), 0);
  EXPECT_EQ(platform::EnabledDeviceInterfaces(machine(), kBuses),
            std::vector<std::u16string>{Text(link)});
  EXPECT_EQ(platform::DeviceInterfaceTarget(machine(), Text(link)), pdo);

  EXPECT_EQ(SetState(&link, false), STATUS_SUCCESS);
  EXPECT_EQ(SetState(&link, false), STATUS_SUCCESS);
  // Four successful SetState calls, of which two changed something, leave one arrival and one
  // removal in the queue.
  std::vector<DeviceInterfaceWatcher::Change> changes = Drain(buses);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[0].arrival);
  EXPECT_FALSE(changes[1].arrival);
  EXPECT_EQ(changes[0].symbolicLink, Text(link));
  EXPECT_TRUE(Drain(readers).empty());
  EXPECT_EQ(platform::DeviceInterfaceTarget(machine(), Text(link)), nullptr);
  Free(&link);
}

TEST_F(DeviceInterfaces, LateWatcherLearnsTheInterfacesAlreadyEnabled) {
  PDEVICE_OBJECT one = AddDevice().self;
  PDEVICE_OBJECT two = AddDevice().self;
  UNICODE_STRING a{}, b{};
  ASSERT_EQ(Register(one, kReaders, &a), STATUS_SUCCESS);
  ASSERT_EQ(Register(two, kReaders, &b), STATUS_SUCCESS);
  // Only the second link is enabled, so the watcher created next must report it and leave out the
  // one merely registered.
  ASSERT_EQ(SetState(&b, true), STATUS_SUCCESS);
  DeviceInterfaceWatcher watcher(machine(), kReaders);
  std::vector<DeviceInterfaceWatcher::Change> changes = Drain(watcher);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].arrival);
  EXPECT_EQ(changes[0].symbolicLink, Text(b));
  // Disabled before it is freed, because the call finds the interface by the text that Free
  // releases.
  SetState(&b, false);
  Free(&a);
  Free(&b);
}

TEST_F(DeviceInterfaces, UnknownLinkAndDeletedDeviceCannotBeEnabled) {
  UNICODE_STRING unknown;
  // Well formed but never registered, so the failure comes from the lookup and not from the shape
  // of the name.
  RtlInitName(&unknown, u"\\??\\PDO#0042#{d35f7840-6a0c-11d2-b841-00c04fad5171}");
  EXPECT_EQ(SetState(&unknown, true), STATUS_OBJECT_NAME_NOT_FOUND);
  TestDevice& pdo = AddDevice();
  UNICODE_STRING link{};
  ASSERT_EQ(Register(pdo.self, kBuses, &link), STATUS_SUCCESS);
  {
    platform::DriverCallScope scope(driver_);
    IoDeleteDevice(pdo.self);
  }
  // The link is still known, which is why the status differs from the unknown one: here it is the
  // device behind it that is gone.
  EXPECT_EQ(SetState(&link, true), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_TRUE(platform::EnabledDeviceInterfaces(machine(), kBuses).empty());
  // Deleting the device does not release the link's text; that stays with the caller.
  Free(&link);
}

TEST_F(DeviceInterfaces, HostOpensTheStackAboveTheLinksDevice) {
  TestDevice& pdo = AddDevice();
  TestDevice& function = AddDevice(nullptr, pdo.self);
  UNICODE_STRING link{};
  ASSERT_EQ(Register(pdo.self, kReaders, &link), STATUS_SUCCESS);
  ASSERT_EQ(SetState(&link, true), STATUS_SUCCESS);
  PDEVICE_OBJECT target = platform::DeviceInterfaceTarget(machine(), Text(link));
  ASSERT_EQ(target, pdo.self);
  platform::IoManager::UserHandle handle;
  // Opened by device object instead of by name. The target is the bottom device, yet the create
  // arrives at the device attached above it.
  ASSERT_EQ(io().OpenForUser(target, GENERIC_READ, &handle), STATUS_SUCCESS);
  EXPECT_EQ(function.Count(IRP_MJ_CREATE), 1u);
  io().Close(handle);
  SetState(&link, false);
  Free(&link);
}

TEST_F(DeviceInterfaces, EachMachineKeepsItsOwnInterfaces) {
  PDEVICE_OBJECT pdo = AddDevice().self;
  UNICODE_STRING link{};
  ASSERT_EQ(Register(pdo, kBuses, &link), STATUS_SUCCESS);
  ASSERT_EQ(SetState(&link, true), STATUS_SUCCESS);
  {
    platform::MachineOptions options = rvq8test::TestMachineOptions();
    options.name = "other";
    platform::Machine other(options);
    // Declared after the machine, so it ends before the machine is destroyed and the thread can go
    // on with the fixture's own machine.
    platform::ThreadScope scope(other, "other machine");
    EXPECT_TRUE(platform::EnabledDeviceInterfaces(other, kBuses).empty());
    EXPECT_EQ(platform::DeviceInterfaceTarget(other, Text(link)), nullptr);
  }
  EXPECT_EQ(platform::EnabledDeviceInterfaces(machine(), kBuses).size(), 1u);
  SetState(&link, false);
  Free(&link);
}

TEST_F(DeviceInterfaces, PhysicalDeviceObjectNameIsTheBottomDevicesName) {
  PDEVICE_OBJECT pdo = AddDevice(u"\\Device\\Named").self;
  // The marker in the first character shows whether a failed query wrote to the buffer.
  WCHAR buffer[32] = {u'x'};
  ULONG length = 99;
  // Too short: the size needed, nothing copied.
  EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyPhysicalDeviceObjectName, 4, buffer, &length),
            STATUS_BUFFER_TOO_SMALL);
  // The size is in bytes and includes the terminator: 13 characters plus one, times two, is 28.
  // The 4 bytes offered are too few.
  EXPECT_EQ(length, sizeof(u"\\Device\\Named"));
  EXPECT_EQ(buffer[0], u'x');
  EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyPhysicalDeviceObjectName, sizeof buffer,
                                buffer, &length),
            STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(buffer), u"\\Device\\Named");
  // Properties of the Plug and Play manager's records, and unnamed devices, have none.
  EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, sizeof buffer, buffer, &length),
            STATUS_INVALID_DEVICE_REQUEST);
  PDEVICE_OBJECT unnamed = AddDevice().self;
  EXPECT_EQ(IoGetDeviceProperty(unnamed, DevicePropertyPhysicalDeviceObjectName, sizeof buffer,
                                buffer, &length),
            STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(length, 0u);
}

TEST_F(DeviceInterfaces, PowerStateRecordReturnsThePreviousStatePerKind) {
  PDEVICE_OBJECT device = AddDevice().self;
  // POWER_STATE is a union, so each value sets just the member that matches the kind it is passed
  // with.
  POWER_STATE d0, d3, s1;
  d0.DeviceState = PowerDeviceD0;
  d3.DeviceState = PowerDeviceD3;
  s1.SystemState = PowerSystemWorking;
  EXPECT_EQ(PoSetPowerState(device, DevicePowerState, d0).DeviceState, PowerDeviceUnspecified);
  EXPECT_EQ(PoSetPowerState(device, DevicePowerState, d3).DeviceState, PowerDeviceD0);
  EXPECT_EQ(PoSetPowerState(device, SystemPowerState, s1).SystemState, PowerSystemUnspecified);
  // Returns D3, the last device state, although a system state was set in between: the two kinds
  // are recorded apart.
  EXPECT_EQ(PoSetPowerState(device, DevicePowerState, d0).DeviceState, PowerDeviceD3);
  // Another device has its own record.
  PDEVICE_OBJECT other = AddDevice().self;
  EXPECT_EQ(PoSetPowerState(other, DevicePowerState, d3).DeviceState, PowerDeviceUnspecified);
}

}  // namespace
