// Cancel: the hand-shake of IoCancelIrp with a cancel routine under the cancel spin lock, and
// cancel racing the driver's own completion.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "tests/platform/kernel/io_test_driver.h"

namespace {

using namespace iotest;

// Burns a few cycles: shifts one side of a race by a random amount.
void Spin(int count) {
  for (int k = 0; k < count; ++k) std::atomic_signal_fence(std::memory_order_seq_cst);
}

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

// ---- Cancel against the driver's own completion, in each order ----------------------------
//
// The driver completes a parked request by taking it back under the cancel spin lock (Unpark:
// its cancel routine cleared); IoCancelIrp takes the routine under the same lock. Each order
// is made on purpose: the test's events decide who goes first while the other one is in the
// middle of its own step.

enum class CancelOrder {
  CancelFirst,      // the cancel routine runs; the driver, trying meanwhile, finds nothing
  DriverFirst,      // the driver has taken the request back; the cancel comes before it completes
  CompletedFirst,   // the request is completed and freed; a cancel afterwards is caught
};

struct CancelOrderCase {
  const char* name;
  CancelOrder order;
  BOOLEAN cancelAnswer;     // what IoCancelIrp returns
  NTSTATUS status;          // the request's final status
  bool cancelRoutineRan;
};
void PrintTo(const CancelOrderCase& c, std::ostream* os) { *os << c.name; }

class CancelOrderTest : public Cancel, public ::testing::WithParamInterface<CancelOrderCase> {};

// A cancel routine that lets the driver try its take-back while the cancel is in progress:
// the routine has the request, gives the cancel spin lock back, waits for the driver's try,
// and only then completes.
struct SlowCancel {
  Parking parking;
  Event inRoutine;
  Event driverTried;
};

void CancelSlowly(PDEVICE_OBJECT, PIRP irp) {
  auto* slow = static_cast<SlowCancel*>(irp->Tail.Overlay.DriverContext[1]);
  if (slow->parking.irp == irp) slow->parking.irp = nullptr;
  slow->parking.heldCancelLock = CancelLockHeldHere();
  slow->parking.cancelFlag = irp->Cancel != 0;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  slow->inRoutine.Set();
  slow->driverTried.Wait();
  Complete(irp, STATUS_CANCELLED);
}

TEST_P(CancelOrderTest, EachRequestCompletesOnceWithTheWinnersStatus) {
  const CancelOrderCase& c = GetParam();
  SlowCancel slow;
  device_.handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    irp->Tail.Overlay.DriverContext[1] = &slow;
    NTSTATUS status = Park(slow.parking, irp, /*cancelable=*/false);
    IoSetCancelRoutine(irp, CancelSlowly);  // the sender cannot cancel before this returns
    return status;
  };
  Request request(device_.self);
  ASSERT_EQ(IoCallDriver(device_.self, request.irp), STATUS_PENDING);
  PIRP irp = request.irp;
  Event claimed, cancelTried;
  BOOLEAN answer = 2;
  bool driverFound = false;
  HANDLE driver = nullptr;
  switch (c.order) {
    case CancelOrder::CancelFirst:
      // The driver goes for the request once the cancel routine holds it.
      driver = StartThread([&] {
        slow.inRoutine.Wait();
        driverFound = Unpark(slow.parking) != nullptr;
        slow.driverTried.Set();
      });
      answer = IoCancelIrp(irp);
      break;
    case CancelOrder::DriverFirst:
      // The cancel comes once the driver has taken the request back, before it completes.
      driver = StartThread([&] {
        PIRP taken = Unpark(slow.parking);
        driverFound = taken != nullptr;
        claimed.Set();
        cancelTried.Wait();
        if (taken != nullptr) Complete(taken, STATUS_SUCCESS);
      });
      claimed.Wait();
      answer = IoCancelIrp(irp);
      EXPECT_TRUE(irp->Cancel);  // the flag is set all the same; the driver may look at it
      EXPECT_FALSE(request.done.IsSet());
      cancelTried.Set();
      break;
    case CancelOrder::CompletedFirst: {
      PIRP taken = Unpark(slow.parking);
      driverFound = taken != nullptr;
      if (taken != nullptr) Complete(taken, STATUS_SUCCESS);
      ASSERT_TRUE(request.done.IsSet());
      // The request is gone: a cancel through the stale pointer is the sender's fault.
      EXPECT_EQ(rvq8test::BugCheckCodeOf([&] { IoCancelIrp(irp); }), "IRP_USED_AFTER_FREE");
      EXPECT_EQ(request.iosb.Status, STATUS_SUCCESS);
      EXPECT_FALSE(slow.inRoutine.IsSet());
      return;  // the machine stopped at the bug check
    }
  }
  if (driver != nullptr) Join(driver);
  request.done.Wait();
  EXPECT_EQ(answer, c.cancelAnswer);
  EXPECT_EQ(request.iosb.Status, c.status);
  EXPECT_EQ(driverFound, !c.cancelRoutineRan);
  EXPECT_EQ(slow.inRoutine.IsSet(), c.cancelRoutineRan);
  if (c.cancelRoutineRan) {
    EXPECT_TRUE(slow.parking.heldCancelLock);
    EXPECT_TRUE(slow.parking.cancelFlag);
  }
  EXPECT_EQ(io().OutstandingRequests(nullptr), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, CancelOrderTest,
    ::testing::Values(
        CancelOrderCase{"CancelWins", CancelOrder::CancelFirst, TRUE, STATUS_CANCELLED, true},
        CancelOrderCase{"CompletionWins", CancelOrder::DriverFirst, FALSE, STATUS_SUCCESS, false},
        CancelOrderCase{"CancelAfterCompletion", CancelOrder::CompletedFirst, FALSE,
                        STATUS_SUCCESS, false}),
    [](const auto& info) { return std::string(info.param.name); });

NTSTATUS WakeTheOwner(PDEVICE_OBJECT, PIRP, PVOID event) {
  KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(Cancel, CancelRacingCompletionCompletesEachRequestExactlyOnce) {
  // Stress on top of the ordered cases: a completer thread and the test's cancel go for the
  // same parked request at once, each after a random short spin. Whoever clears the
  // cancel routine completes it: the outcome is either, never both or neither. The test owns
  // each request until it frees it (its completion routine takes it back), so its cancel is
  // legal also when it comes after the completion.
  constexpr int kRounds = 200;
  const unsigned seed = rvq8test::StressSeed();
  SCOPED_TRACE("stress seed " + std::to_string(seed) + " (RVQ8_STRESS_SEED replays it)");
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> spins(0, 2000);
  std::vector<int> completerSpins(kRounds), cancelSpins(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    completerSpins[i] = spins(random);
    cancelSpins[i] = spins(random);
  }
  device_.handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    return Park(parking_, irp);
  };
  KEVENT go, tried;
  KeInitializeEvent(&go, SynchronizationEvent, FALSE);
  KeInitializeEvent(&tried, SynchronizationEvent, FALSE);
  HANDLE completer = StartThread([&] {
    for (int i = 0; i < kRounds; ++i) {
      KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
      Spin(completerSpins[i]);
      if (PIRP irp = Unpark(parking_)) Complete(irp, STATUS_SUCCESS);
      KeSetEvent(&tried, IO_NO_INCREMENT, FALSE);
    }
  });
  int cancelled = 0;
  for (int i = 0; i < kRounds; ++i) {
    PIRP irp = IoAllocateIrp(device_.self->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    Event back;
    IoSetCompletionRoutine(irp, WakeTheOwner, &back.event, TRUE, TRUE, TRUE);
    ASSERT_EQ(IoCallDriver(device_.self, irp), STATUS_PENDING);
    KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
    Spin(cancelSpins[i]);
    bool cancelWon = IoCancelIrp(irp) != FALSE;
    KeWaitForSingleObject(&tried, Executive, KernelMode, FALSE, nullptr);
    back.Wait();
    EXPECT_EQ(irp->IoStatus.Status, cancelWon ? STATUS_CANCELLED : STATUS_SUCCESS) << "round " << i;
    cancelled += cancelWon;
    IoFreeIrp(irp);
  }
  Join(completer);
  EXPECT_EQ(io().OutstandingRequests(nullptr), 0u);
  RecordProperty("cancelled", cancelled);
}

TEST_F(Cancel, CompletionLooksAtTheCancelFlagWithoutRacingTheCancel) {
  // A routine invoked on cancel only makes the completion look at the Cancel flag while
  // another thread's IoCancelIrp sets it: the two must not race (the thread sanitizer build
  // checks it). Whether the routine runs depends on which comes first; the request comes back
  // to its owner either way.
  constexpr int kRounds = 100;
  TestDevice& top = AddDevice(nullptr, device_.self);
  struct Seen {
    int onCancel = 0;
    bool cancelFlag = true;
  } seen;
  top.handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP irp, PVOID context) {
          auto* seen = static_cast<Seen*>(context);
          ++seen->onCancel;
          seen->cancelFlag = seen->cancelFlag && irp->Cancel != FALSE;
          if (irp->PendingReturned) IoMarkIrpPending(irp);
          return STATUS_SUCCESS;
        },
        &seen, FALSE, FALSE, TRUE);
    return IoCallDriver(device_.self, irp);
  };
  device_.handler[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);  // kept, without a cancel routine
    return STATUS_PENDING;
  };
  // Each thread has its own go, so that neither orders the other.
  KEVENT goCancel, goComplete, cancelled, completed;
  KeInitializeEvent(&goCancel, SynchronizationEvent, FALSE);
  KeInitializeEvent(&goComplete, SynchronizationEvent, FALSE);
  KeInitializeEvent(&cancelled, SynchronizationEvent, FALSE);
  KeInitializeEvent(&completed, SynchronizationEvent, FALSE);
  PIRP irp = nullptr;
  bool stop = false;
  HANDLE canceller = StartThread([&] {
    for (;;) {
      KeWaitForSingleObject(&goCancel, Executive, KernelMode, FALSE, nullptr);
      if (stop) return;
      IoCancelIrp(irp);
      KeSetEvent(&cancelled, IO_NO_INCREMENT, FALSE);
    }
  });
  HANDLE completer = StartThread([&] {
    for (;;) {
      KeWaitForSingleObject(&goComplete, Executive, KernelMode, FALSE, nullptr);
      if (stop) return;
      Complete(irp, STATUS_SUCCESS);
      KeSetEvent(&completed, IO_NO_INCREMENT, FALSE);
    }
  });
  int ran = 0;
  for (int i = 0; i < kRounds; ++i) {
    irp = IoAllocateIrp(top.self->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    Event back;
    IoSetCompletionRoutine(irp, WakeTheOwner, &back.event, TRUE, TRUE, TRUE);
    ASSERT_EQ(IoCallDriver(top.self, irp), STATUS_PENDING);
    seen.onCancel = 0;
    KeSetEvent(&goCancel, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&goComplete, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&cancelled, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(&completed, Executive, KernelMode, FALSE, nullptr);
    back.Wait();
    EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS) << "round " << i;
    EXPECT_LE(seen.onCancel, 1) << "round " << i;
    ran += seen.onCancel;
    IoFreeIrp(irp);
  }
  EXPECT_TRUE(seen.cancelFlag) << "a routine ran on cancel without the Cancel flag";
  stop = true;
  KeSetEvent(&goCancel, IO_NO_INCREMENT, FALSE);
  KeSetEvent(&goComplete, IO_NO_INCREMENT, FALSE);
  Join(canceller);
  Join(completer);
  RecordProperty("ranOnCancel", ran);
}

TEST_F(Cancel, AStalePointerNeverReachesALaterRequest) {
  // A freed request's block is handed out again only after a quarantine and the blocks
  // retired before it. The driver that held the freed request keeps a stale pointer: its
  // cancel through that pointer, while the block serves a later request the driver was not
  // given, is caught and leaves the live requests alone.
  device_.handler[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
    return Park(parking_, irp);
  };
  PIRP stale;
  {
    Request first(device_.self);
    stale = first.irp;
    ASSERT_EQ(IoCallDriver(device_.self, stale), STATUS_PENDING);
    Complete(Unpark(parking_), STATUS_SUCCESS);  // completed and freed
  }
  auto cancelAsTheDriver = [&] {
    return rvq8test::BugCheckCodeOf([&] {
      platform::DriverCallScope scope(driver_);
      IoCancelIrp(stale);
    });
  };
  PIRP reused = nullptr;
  int allocations = 0;
  for (; allocations < 2000 && reused == nullptr; ++allocations) {
    PIRP irp = IoAllocateIrp(device_.self->StackSize, FALSE);
    if (irp == stale) {
      reused = irp;  // stays live, the test's own
    } else {
      IoFreeIrp(irp);
    }
  }
  ASSERT_NE(reused, nullptr) << "a freed block is handed out again";
  EXPECT_GT(allocations, 256) << "not before the quarantine let it go";
  Request live(device_.self);
  ASSERT_NE(live.irp, stale);
  ASSERT_EQ(IoCallDriver(device_.self, live.irp), STATUS_PENDING);
  EXPECT_EQ(cancelAsTheDriver(), "IRP_USED_AFTER_FREE");
  EXPECT_EQ(live.irp->Cancel, FALSE);
  EXPECT_EQ(reused->Cancel, FALSE);
  EXPECT_EQ(parking_.irp, live.irp);
}

}  // namespace
