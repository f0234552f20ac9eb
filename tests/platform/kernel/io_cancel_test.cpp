// Cancel: the hand-shake of IoCancelIrp with a cancel routine under the cancel spin lock, and
// cancel racing the driver's own completion.
#include <gtest/gtest.h>

#include "tests/platform/kernel/io_test_driver.h"

namespace {

using namespace iotest;

class Cancel : public IoTest {
 protected:
  Cancel() : device_(AddDevice()) {}
  TestDevice& device_;
  Parking parking_;
};

TEST_F(Cancel, RoutineRunsUnderTheCancelLockAndGoesBackToTheCallersIrql) {
  Parking* parking = nullptr;
  device_.handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    return Park(*parking, irp);
  };
  for (KIRQL callerIrql : {PASSIVE_LEVEL, DISPATCH_LEVEL}) {
    SCOPED_TRACE(static_cast<int>(callerIrql));
    Parking fresh;
    parking = &fresh;
    Request request(device_.self);
    ASSERT_EQ(IoCallDriver(device_.self, request.irp), STATUS_PENDING);
    KIRQL old;
    KeRaiseIrql(callerIrql, &old);
    EXPECT_EQ(IoCancelIrp(request.irp), TRUE);
    EXPECT_EQ(KeGetCurrentIrql(), callerIrql);
    EXPECT_FALSE(CancelLockHeldHere());
    KeLowerIrql(old);
    request.done.Wait();
    EXPECT_EQ(request.iosb.Status, STATUS_CANCELLED);
    EXPECT_EQ(fresh.routineIrql, DISPATCH_LEVEL);
    EXPECT_EQ(fresh.cancelIrql, callerIrql);
    EXPECT_TRUE(fresh.heldCancelLock);
    EXPECT_TRUE(fresh.cancelFlag);
    EXPECT_TRUE(fresh.routineCleared);
  }
}

TEST_F(Cancel, WithoutARoutineCancelOnlySetsTheFlagAndAnswersFalse) {
  device_.handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    return Park(parking_, irp, /*cancelable=*/false);
  };
  Request request(device_.self);
  ASSERT_EQ(IoCallDriver(device_.self, request.irp), STATUS_PENDING);
  EXPECT_EQ(IoCancelIrp(request.irp), FALSE);
  PIRP irp = Unpark(parking_);
  ASSERT_EQ(irp, request.irp);
  EXPECT_EQ(irp->Cancel, TRUE);
  Complete(irp, STATUS_SUCCESS);
  EXPECT_EQ(request.iosb.Status, STATUS_SUCCESS);
}

TEST_F(Cancel, CancelRacingCompletionCompletesEachRequestExactlyOnce) {
  // A completer thread and the test's cancel go for the same parked request at once. Whoever
  // clears the cancel routine completes it: the outcome is either, never both or neither, and
  // a cancel that comes after the completion freed the request is harmless.
  constexpr int kRounds = 200;
  device_.handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    return Park(parking_, irp);
  };
  KEVENT go, tried;
  KeInitializeEvent(&go, SynchronizationEvent, FALSE);
  KeInitializeEvent(&tried, SynchronizationEvent, FALSE);
  HANDLE completer = StartThread([&] {
    for (int i = 0; i < kRounds; ++i) {
      KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
      if (PIRP irp = Unpark(parking_)) Complete(irp, STATUS_SUCCESS);
      KeSetEvent(&tried, IO_NO_INCREMENT, FALSE);
    }
  });
  int cancelled = 0;
  for (int i = 0; i < kRounds; ++i) {
    Request request(device_.self);
    ASSERT_EQ(IoCallDriver(device_.self, request.irp), STATUS_PENDING);
    KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
    bool cancelWon = IoCancelIrp(request.irp) != FALSE;
    KeWaitForSingleObject(&tried, Executive, KernelMode, FALSE, nullptr);
    request.done.Wait();
    EXPECT_EQ(request.iosb.Status, cancelWon ? STATUS_CANCELLED : STATUS_SUCCESS) << "round " << i;
    cancelled += cancelWon;
  }
  Join(completer);
  EXPECT_EQ(io().OutstandingRequests(nullptr), 0u);
  RecordProperty("cancelled", cancelled);
}

}  // namespace
