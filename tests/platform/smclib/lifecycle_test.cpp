// SmartcardInitialize and SmartcardExit: what they create, the versions they accept and
// their failures.
#include <gtest/gtest.h>

#include <string>

#include "platform/kernel/faults.h"
#include "platform/kernel/pool.h"
#include "tests/platform/smclib/test_reader.h"

namespace {

// Tests of the library's set-up and clean-up judge them by the pool: each allocation under the
// library's tag has to be there after SmartcardInitialize and gone after SmartcardExit.
class Lifecycle : public rvq8test::MachineTest {
 protected:
  // A tag without an entry counts as zero usage, so a test can ask before the first allocation and
  // after the last free in the same way.
  platform::Pool::Usage LibraryPool() {
    auto usage = machine().pool().UsageByTag();
    auto found = usage.find(SMARTCARD_POOL_TAG);
    return found == usage.end() ? platform::Pool::Usage{} : found->second;
  }
};

TEST_F(Lifecycle, InitializeCreatesLockedStateAndBothBuffersAndExitFreesThem) {
  // Zeroed on purpose: the empty pointers mean "not initialised", and a buffer size of 0 asks for
  // the default.
  SMARTCARD_EXTENSION extension{};
  extension.Version = SMCLIB_VERSION;
  // Sets one size and leaves the reply size at 0, so both paths run at once: a given size is kept
  // and a missing one is filled in.
  extension.SmartcardRequest.BufferSize = 576;
  ASSERT_EQ(SmartcardInitialize(&extension), STATUS_SUCCESS);
  ASSERT_NE(extension.OsData, nullptr);
  EXPECT_EQ(extension.OsData->NotificationIrp, nullptr);
  EXPECT_EQ(extension.SmartcardRequest.BufferSize, 576u);
  EXPECT_EQ(extension.SmartcardReply.BufferSize, SMARTCARD_DEFAULT_BUFFER_SIZE);
  EXPECT_NE(extension.SmartcardRequest.Buffer, nullptr);
  EXPECT_NE(extension.SmartcardReply.Buffer, nullptr);
  EXPECT_EQ(LibraryPool().blocks, 3u);
  // One block each for the state, the request buffer and the reply buffer, with exactly the sizes
  // asked for and nothing added.
  EXPECT_EQ(LibraryPool().bytes, sizeof(SMARTCARD_OS_DATA) + 576 + SMARTCARD_DEFAULT_BUFFER_SIZE);
  // The lock works: taken and given back at dispatch level.
  KIRQL irql;
  KeAcquireSpinLock(&extension.OsData->SpinLock, &irql);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeReleaseSpinLock(&extension.OsData->SpinLock, irql);

  SmartcardExit(&extension);
  EXPECT_EQ(extension.OsData, nullptr);
  EXPECT_EQ(extension.SmartcardRequest.Buffer, nullptr);
  EXPECT_EQ(extension.SmartcardReply.Buffer, nullptr);
  EXPECT_EQ(LibraryPool().blocks, 0u);
  SmartcardExit(&extension);  // a second exit finds nothing to free
  EXPECT_EQ(LibraryPool().blocks, 0u);
}

TEST_F(Lifecycle, BufferSizesTheDriverSetsAreKept) {
  SMARTCARD_EXTENSION extension{};
  extension.Version = SMCLIB_VERSION;
  // Two different sizes, so the checks on each field would notice if the library mixed the buffers
  // up.
  extension.SmartcardRequest.BufferSize = 100;
  extension.SmartcardReply.BufferSize = 1024;
  ASSERT_EQ(SmartcardInitialize(&extension), STATUS_SUCCESS);
  EXPECT_EQ(extension.SmartcardRequest.BufferSize, 100u);
  EXPECT_EQ(extension.SmartcardReply.BufferSize, 1024u);
  EXPECT_EQ(LibraryPool().bytes, sizeof(SMARTCARD_OS_DATA) + 100 + 1024);
  SmartcardExit(&extension);
}

struct VersionCase {
  const char* name;
  ULONG version;
  NTSTATUS status;
};

class InitializeVersion : public Lifecycle, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(InitializeVersion, AcceptsTheLayoutsItServes) {
  SMARTCARD_EXTENSION extension{};
  extension.Version = GetParam().version;
  EXPECT_EQ(SmartcardInitialize(&extension), GetParam().status);
  // The state pointer exists exactly when the call succeeded, so a refused version must leave it
  // null.
  EXPECT_EQ(extension.OsData != nullptr, GetParam().status == STATUS_SUCCESS);
  // Runs after refused versions too: an exit has to cope with an extension that was not set up.
  SmartcardExit(&extension);
  EXPECT_EQ(LibraryPool().blocks, 0u);
}

// The accepted range includes both ends. One below the oldest and one above the current version
// fail, and so does 0, which a driver leaves if it does not set the field.
INSTANTIATE_TEST_SUITE_P(
    Table, InitializeVersion,
    ::testing::Values(VersionCase{"Current", SMCLIB_VERSION, STATUS_SUCCESS},
                      VersionCase{"OldestServed", SMCLIB_VERSION_REQUIRED, STATUS_SUCCESS},
                      VersionCase{"TooOld", SMCLIB_VERSION_REQUIRED - 1, STATUS_UNSUCCESSFUL},
                      VersionCase{"Newer", SMCLIB_VERSION + 1, STATUS_UNSUCCESSFUL},
                      VersionCase{"Unset", 0, STATUS_UNSUCCESSFUL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Lifecycle, EachFailedAllocationFailsInitializeAndLeavesNothing) {
  // Initialize makes three allocations, so this fails the first, second and third in turn. The
  // third is the hardest, as two blocks already exist and have to be freed. With another
  // allocation in the library the bound has to grow.
  for (std::uint64_t failing = 1; failing <= 3; ++failing) {
    SCOPED_TRACE(failing);
    // The tag limits the count to the library's own blocks, so pool use elsewhere does not shift
    // which one fails.
    machine().faults().FailNth(platform::FaultSite::Pool, failing, SMARTCARD_POOL_TAG);
    SMARTCARD_EXTENSION extension{};
    extension.Version = SMCLIB_VERSION;
    EXPECT_EQ(SmartcardInitialize(&extension), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(extension.OsData, nullptr);
    EXPECT_EQ(extension.SmartcardRequest.Buffer, nullptr);
    EXPECT_EQ(extension.SmartcardReply.Buffer, nullptr);
    EXPECT_EQ(LibraryPool().blocks, 0u);
    // Removes the planned failure so that the next round starts with a plan of its own.
    machine().faults().Clear();
  }
}

TEST_F(Lifecycle, SecondInitializeOfALiveExtensionIsRefused) {
  SMARTCARD_EXTENSION extension{};
  extension.Version = SMCLIB_VERSION;
  ASSERT_EQ(SmartcardInitialize(&extension), STATUS_SUCCESS);
  // Keeps the first state for comparison. A second run that replaced the pointer would leave the
  // old blocks with no owner, hence the check for the same address and still three blocks.
  SMARTCARD_OS_DATA* first = extension.OsData;
  EXPECT_EQ(SmartcardInitialize(&extension), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(extension.OsData, first);
  EXPECT_EQ(LibraryPool().blocks, 3u);
  SmartcardExit(&extension);
}

TEST_F(Lifecycle, DeviceControlOnAReaderWithoutLibraryStateFailsTheRequest) {
  // After SmartcardExit (a stopped reader) a request must not reach freed state.
  DRIVER_OBJECT* driver = nullptr;
  ASSERT_EQ(machine().io().LoadDriver("smcexit", smctest::ReaderEntry, &driver), STATUS_SUCCESS);
  // SmartcardInitialize is not called for this reader in this test, so its extension is without
  // OsData, as it is after an exit.
  smctest::TestReader reader;
  {
    platform::DriverCallScope scope(driver);
    ASSERT_EQ(IoCreateDevice(driver, sizeof(smctest::ReaderDeviceContext), nullptr,
                             FILE_DEVICE_SMARTCARD, 0, FALSE, &reader.device),
              STATUS_SUCCESS);
    static_cast<smctest::ReaderDeviceContext*>(reader.device->DeviceExtension)->reader = &reader;
  }
  // Asks for the state with the four bytes it needs, a request that succeeds on an initialised
  // reader in any card state tested. The missing library state is therefore what fails it.
  smctest::Ioctl request(reader.device, IOCTL_SMARTCARD_GET_STATE, {}, 4);
  EXPECT_EQ(request.Send(reader.device), STATUS_INVALID_DEVICE_STATE);
  // The status returned by the dispatch and the one the request completes with have to agree.
  EXPECT_EQ(request.iosb.Status, STATUS_INVALID_DEVICE_STATE);
  {
    platform::DriverCallScope scope(driver);
    // The device goes before the driver is unloaded, and before the reader on this stack that it
    // points to.
    IoDeleteDevice(reader.device);
  }
  EXPECT_EQ(machine().io().UnloadDriver(driver), STATUS_SUCCESS);
}

}  // namespace
