// Remove locks: acquisition until removal, and the removal's wait for the other holders.
#include <gtest/gtest.h>

#include "tests/platform/kernel/io_test_driver.h"

namespace {

using namespace iotest;

// Checks the remove lock's count and its wait with tags held on two threads. A removal gives back
// its caller's own acquisition, blocks until the other holders have released, and leaves the lock
// refusing acquisitions. Elapsed time on the test clock shows whether the removal waited.
class RemoveLock : public IoTest {};

TEST_F(RemoveLock, RemovalWaitsForTheOtherHoldersThenRefusesNewOnes) {
  IO_REMOVE_LOCK lock;
  IoInitializeRemoveLock(&lock, 0, 0, 0);
  int mine = 0, theirs = 0;
  ASSERT_EQ(IoAcquireRemoveLock(&lock, &mine), STATUS_SUCCESS);
  Event held;
  HANDLE holder = StartThread([&] {
    // The spelled-out form, as drivers built against the free build call it.
    EXPECT_EQ(IoAcquireRemoveLockEx(&lock, &theirs, __FILE__, __LINE__, sizeof lock),
              STATUS_SUCCESS);
    held.Set();
    SleepMs(100);
    IoReleaseRemoveLockEx(&lock, &theirs, sizeof lock);
  });
  held.Wait();
  // Initialisation leaves the count at 1, and the two acquisitions add one each: 1 + 1 + 1 = 3.
  EXPECT_EQ(lock.Common.IoCount, 3);
  IoReleaseRemoveLockAndWait(&lock, &mine);
  // Exactly the holder's 100 ms sleep: the removal returned once theirs was released.
  EXPECT_DOUBLE_EQ(NowMs(), 100.0);
  EXPECT_EQ(lock.Common.IoCount, 0);
  // A refused acquisition must leave the count at 0, so it needs no matching release.
  EXPECT_EQ(IoAcquireRemoveLock(&lock, &mine), STATUS_DELETE_PENDING);
  EXPECT_EQ(lock.Common.IoCount, 0);
  Join(holder);
}

TEST_F(RemoveLock, RemovalWithNoOtherHolderDoesNotWait) {
  IO_REMOVE_LOCK lock;
  IoInitializeRemoveLockEx(&lock, 0, 0, 0, sizeof lock);
  int tag = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &tag), STATUS_SUCCESS);
    IoReleaseRemoveLock(&lock, &tag);
  }
  ASSERT_EQ(IoAcquireRemoveLock(&lock, &tag), STATUS_SUCCESS);
  IoReleaseRemoveLockAndWait(&lock, &tag);
  EXPECT_DOUBLE_EQ(NowMs(), 0.0);
  EXPECT_EQ(lock.Common.Removed, TRUE);
}

}  // namespace
