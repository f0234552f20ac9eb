// The slot-change listener: one interrupt-IN transfer outstanding while the device runs, each
// notification published as the slot-change word, and the stop, stall and unplug that end it.
#include <atomic>

#include "sim/card.h"
#include "tests/root/system_fixture.h"
#include "tests/root/unit_fixture.h"

namespace roottest {
namespace {

using namespace rvq8pcsc_root;

// ---- Through the USB stack and the simulated coupler -----------------------------------------

class ListenerTest : public SystemTest {
 protected:
  // Polls until the word changes from `before` (the notification travels through the stack's
  // thread); the new word.
  std::vector<UCHAR> NextWord(PDEVICE_OBJECT bus, const std::vector<UCHAR>& before) {
    // Bounded to 100 rounds, so a lost notification fails the test and does not hang it.
    for (int i = 0; i < 100; ++i) {
      std::vector<UCHAR> word = Poll(bus);
      if (word != before) return word;
      Settle();
    }
    // Does not abort the test. The old word is returned, so the caller's own comparison fails as
    // well and shows the value.
    ADD_FAILURE() << "no notification came";
    return before;
  }

  // Polls until the word satisfies `wanted`; false when it never does. Notifications queued
  // while nothing listened may come first.
  bool WaitForWord(PDEVICE_OBJECT bus, const std::function<bool(const std::vector<UCHAR>&)>& wanted) {
    // Unlike NextWord, this passes over changes that are not the wanted one, and leaves the
    // reporting of a failure to the caller.
    for (int i = 0; i < 100; ++i) {
      if (wanted(Poll(bus))) return true;
      Settle();
    }
    return false;
  }
};

TEST_F(ListenerTest, WordIsZeroUntilTheFirstNotification) {
  sim::CouplerConfig config;
  // Without this the coupler reports its slots as soon as it is configured, and the word could
  // change before the first poll.
  config.notifyAtConfiguration = false;
  PDEVICE_OBJECT bus = PlugAndStart(config);
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(Poll(bus), std::vector<UCHAR>(4, 0));
  EXPECT_EQ(Ctx(bus)->ListenerArmed, 1);
}

TEST_F(ListenerTest, InsertionsAndRemovalsBecomeTheWord) {
  sim::CouplerConfig config;
  config.notifyAtConfiguration = false;
  PDEVICE_OBJECT bus = PlugAndStart(config);
  ASSERT_NE(bus, nullptr);
  std::vector<UCHAR> zero(4, 0);
  coupler().Insert(0, sim::IsoCard::T0());
  // Slot 0: card present and changed; a 4-slot coupler sends 2 bytes.
  std::vector<UCHAR> inserted = NextWord(bus, zero);
  EXPECT_EQ(inserted, (std::vector<UCHAR>{0x50, 0x03, 0x00, 0x00}));
  coupler().Remove(0);
  // The changed bit without the present bit: 0x02 where the insertion gave 0x03. Passing the
  // previous word makes the helper wait for this second change.
  EXPECT_EQ(NextWord(bus, inserted), (std::vector<UCHAR>{0x50, 0x02, 0x00, 0x00}));
  EXPECT_EQ(Ctx(bus)->ListenerArmed, 1);
}

TEST_F(ListenerTest, TwelveSlotCouplerReportsItsLastSlotInTheFourthByte) {
  sim::CouplerConfig config;
  config.slots = 12;
  config.notifyAtConfiguration = false;
  PDEVICE_OBJECT bus = PlugAndStart(config);
  ASSERT_NE(bus, nullptr);
  // With four slots to a byte after the leading one, slot 11 falls in byte 1 + 11 / 4 = 3, at bits
  // 6 and 7, hence 0xC0.
  coupler().Insert(11, sim::IsoCard::T1());
  EXPECT_EQ(NextWord(bus, std::vector<UCHAR>(4, 0)),
            (std::vector<UCHAR>{0x50, 0x00, 0x00, 0xC0}));
}

// The cards go in before the start, so no insertion happens while the listener runs. Only the
// report sent at configuration, left on here, can bring them into the word.
TEST_F(ListenerTest, ConfigurationNotificationReportsTheCardsAlreadyIn) {
  PDEVICE_OBJECT bus = PlugCoupler();
  ASSERT_NE(bus, nullptr);
  coupler().Insert(1, sim::IsoCard::T0());
  coupler().Insert(3, sim::IsoCard::T0());
  ASSERT_TRUE(NT_SUCCESS(Start(bus)));
  // Slots 1 and 3 present (bits 2 and 6), and changed.
  std::vector<UCHAR> word = NextWord(bus, std::vector<UCHAR>(4, 0));
  EXPECT_EQ(word[0], 0x50);
  EXPECT_EQ(word[1] & 0x44, 0x44);
}

TEST_F(ListenerTest, NotificationsBetweenTwoPollsLeaveTheLatest) {
  sim::CouplerConfig config;
  config.notifyAtConfiguration = false;
  PDEVICE_OBJECT bus = PlugAndStart(config);
  ASSERT_NE(bus, nullptr);
  coupler().Insert(0, sim::IsoCard::T0());
  // Lets the first notification be published before the second insertion, so that the two reach
  // the listener as separate reports.
  Settle();
  // Slot 2 owns bits 4 and 5 of byte 1. Present and changed gives 0x30, and slot 0, still present,
  // adds 0x01, which makes 0x31.
  coupler().Insert(2, sim::IsoCard::T0());
  Settle();
  // The second report: slot 2 changed; slot 0 present, no longer changed.
  EXPECT_EQ(Poll(bus), (std::vector<UCHAR>{0x50, 0x31, 0x00, 0x00}));
}

TEST_F(ListenerTest, StopCancelsTheTransferAndStartListensAgain) {
  sim::CouplerConfig config;
  config.notifyAtConfiguration = false;
  PDEVICE_OBJECT bus = PlugAndStart(config);
  ASSERT_NE(bus, nullptr);
  RootFdoContext* ctx = Ctx(bus);
  coupler().Insert(0, sim::IsoCard::T0());
  std::vector<UCHAR> word = NextWord(bus, std::vector<UCHAR>(4, 0));
  QueryStop(bus);
  Stop(bus);
  EXPECT_EQ(ctx->ListenerArmed, 0);
  EXPECT_EQ(ctx->RemoveLock.Common.IoCount, 1);
  EXPECT_EQ(host().OutstandingRequests(pdo()), 0u);
  // Nothing listens while stopped: the word keeps its value.
  coupler().Remove(0);
  Settle();
  EXPECT_EQ(std::vector<UCHAR>(reinterpret_cast<UCHAR*>(&ctx->SlotChangeWord),
                               reinterpret_cast<UCHAR*>(&ctx->SlotChangeWord) + 4),
            word);
  ASSERT_TRUE(NT_SUCCESS(Start(bus)));
  // The coupler may answer the new arming at once with the change it kept while nobody
  // listened; once that is handled, the listener waits again.
  Settle();
  EXPECT_EQ(ctx->ListenerArmed, 1);
  coupler().Insert(1, sim::IsoCard::T0());
  EXPECT_TRUE(WaitForWord(bus, [](const std::vector<UCHAR>& w) { return (w[1] & 0x0C) == 0x0C; }));
}

TEST_F(ListenerTest, UnplugEndsTheListenerAndTheWordStays) {
  sim::CouplerConfig config;
  config.notifyAtConfiguration = false;
  PDEVICE_OBJECT bus = PlugAndStart(config);
  ASSERT_NE(bus, nullptr);
  coupler().Insert(2, sim::IsoCard::T0());
  std::vector<UCHAR> word = NextWord(bus, std::vector<UCHAR>(4, 0));
  Unplug();
  Settle();
  // The failed transfer ends the listener by itself, before any removal request arrives.
  EXPECT_EQ(Ctx(bus)->ListenerArmed, 0);
  EXPECT_EQ(Ctx(bus)->RemoveLock.Common.IoCount, 1);
  EXPECT_EQ(Poll(bus), word);
  SurpriseRemove(bus);
  // The removal lets go of the listener's request, but the word lives in the context and can still
  // be polled afterwards.
  EXPECT_EQ(Ctx(bus)->InterruptIrp, nullptr);
  EXPECT_EQ(Poll(bus), word);
}

// ---- Through the scripted device ------------------------------------------------------------

class ListenerUnitTest : public UnitTest {
 protected:
  // Waits until a transfer is outstanding, since a notification needs one to complete. A failing
  // status plays a transfer that ended in error.
  void Notify(const std::vector<UCHAR>& bytes, NTSTATUS status = STATUS_SUCCESS) {
    usb.interruptWaiting().Wait();
    usb.Notify(bytes, status);
  }
  // Returns the bytes in memory order, the order in which the notification brought them.
  static std::vector<UCHAR> WordOf(PDEVICE_OBJECT bus) {
    ULONG word = Word(bus);
    return {reinterpret_cast<UCHAR*>(&word), reinterpret_cast<UCHAR*>(&word) + 4};
  }
};

TEST_F(ListenerUnitTest, ArmedTransferAsksForFourBytesOnEndpoint83) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  EXPECT_TRUE(usb.InterruptOutstanding());
  // The short-transfer flag lets a 4-slot coupler's two-byte notification end the four-byte
  // transfer without an error.
  EXPECT_EQ(usb.interruptFlags(), USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
  auto* urb = static_cast<PURB>(Ctx(bus)->InterruptUrb);
  // Four bytes are enough for 12 slots: one leading byte and 12 * 2 bits, which is 3 more.
  EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 4u);
  EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBuffer, Ctx(bus)->SlotChangeBuffer);
  EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.PipeHandle, ScriptedUsb::PipeHandle(0x83));
  EXPECT_EQ(WordOf(bus), std::vector<UCHAR>(4, 0));
}

TEST_F(ListenerUnitTest, ShortNotificationKeepsTheBytesItDoesNotBring) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  Notify({0x50, 0x03});
  EXPECT_EQ(WordOf(bus), (std::vector<UCHAR>{0x50, 0x03, 0x00, 0x00}));
  Notify({0x50, 0x0C, 0x30, 0x01});
  EXPECT_EQ(WordOf(bus), (std::vector<UCHAR>{0x50, 0x0C, 0x30, 0x01}));
  // Brings two bytes only, so 0x30 and 0x01 from the notification before must survive in the last
  // two places.
  Notify({0x50, 0x03});
  EXPECT_EQ(WordOf(bus), (std::vector<UCHAR>{0x50, 0x03, 0x30, 0x01}));
  // One transfer from the start and one re-arm after each of the three notifications.
  EXPECT_EQ(usb.Count("interrupt"), 4);
}

TEST_F(ListenerUnitTest, FourthByteAloneIsNotPublished) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  // The first three bytes are zero. The word stays as it was, but the listener must still re-arm,
  // as the last check shows.
  Notify({0x00, 0x00, 0x00, 0xFF});
  EXPECT_EQ(WordOf(bus), std::vector<UCHAR>(4, 0));
  EXPECT_TRUE(usb.InterruptOutstanding());
}

TEST_F(ListenerUnitTest, ArmingWhileArmedStartsNothing) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  NTSTATUS status;
  {
    platform::DriverCallScope scope(rootDriver());
    status = ccid_ArmListener(Ctx(bus));
  }
  // Success means that a transfer was already running. An arming that really starts one returns
  // pending, as the stall test shows.
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(usb.Count("interrupt"), 1);
  // The resting count and the one held by the outstanding transfer. A second arming that took
  // another count would make it 3 and could block a later removal.
  EXPECT_EQ(Ctx(bus)->RemoveLock.Common.IoCount, 2);
}

TEST_F(ListenerUnitTest, StallLeavesTheListenerIdleUntilItIsArmedAgain) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  Notify({0x50, 0x03});
  // A failed transfer does not re-arm the listener, which gives its count back and leaves the last
  // word in place.
  Notify({}, STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(usb.InterruptOutstanding());
  EXPECT_EQ(Ctx(bus)->ListenerArmed, 0);
  EXPECT_EQ(Ctx(bus)->RemoveLock.Common.IoCount, 1);
  EXPECT_EQ(WordOf(bus), (std::vector<UCHAR>{0x50, 0x03, 0x00, 0x00}));
  // The power-up arms it again.
  NTSTATUS status;
  {
    platform::DriverCallScope scope(rootDriver());
    status = ccid_ArmListener(Ctx(bus));
  }
  EXPECT_EQ(status, STATUS_PENDING);
  EXPECT_TRUE(usb.InterruptOutstanding());
  // The start, the re-arm after the good notification, and the explicit arming. The failed
  // transfer added none.
  EXPECT_EQ(usb.Count("interrupt"), 3);
}

TEST_F(ListenerUnitTest, StopCancelsWithoutRearmingAndDeconfigures) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  QueryStop(bus);
  Stop(bus);
  EXPECT_FALSE(usb.InterruptOutstanding());
  // Still the transfer of the start. A second one would mean that the cancelled transfer's
  // completion had armed the listener again.
  EXPECT_EQ(usb.Count("interrupt"), 1);
  EXPECT_EQ(usb.Count("deconfigure"), 1);
  EXPECT_EQ(Ctx(bus)->RemoveLock.Common.IoCount, 1);
  ASSERT_TRUE(NT_SUCCESS(Start(bus)));
  EXPECT_TRUE(usb.InterruptOutstanding());
  EXPECT_EQ(usb.Count("interrupt"), 2);
}

TEST_F(ListenerUnitTest, NotificationCompletingAfterTheStopMarkIsPublishedWithoutRearming) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  BusRequest waiter(bus, IOCTL_BUS_WAIT_SLOT, {0}, 4);
  ASSERT_EQ(waiter.Send(), STATUS_PENDING);
  usb.interruptWaiting().Wait();
  // The stop's cancel comes when the device has the notification in hand: the transfer
  // completes with success after the stop mark.
  usb.TryNotify({0x50, 0x03}, STATUS_SUCCESS, [&] {
    platform::DriverCallScope scope(rootDriver());
    ccid_CancelListener(Ctx(bus));
  });
  // The coupler's latest news is the word, and the slot's waiter hears of it.
  EXPECT_EQ(WordOf(bus), (std::vector<UCHAR>{0x50, 0x03, 0x00, 0x00}));
  ASSERT_TRUE(waiter.Done());
  EXPECT_EQ(waiter.status(), STATUS_SUCCESS);
  EXPECT_EQ(waiter.output(), (std::vector<UCHAR>{0x50, 0x03, 0x00, 0x00}));
  // No new transfer: the stop stands.
  EXPECT_FALSE(usb.InterruptOutstanding());
  EXPECT_EQ(usb.Count("interrupt"), 1);
  EXPECT_EQ(Ctx(bus)->ListenerArmed, 0);
  EXPECT_EQ(Ctx(bus)->RemoveLock.Common.IoCount, 1);
  // The surprise removal's stop finds nothing to cancel and arms nothing.
  SurpriseRemove(bus);
  EXPECT_EQ(usb.Count("interrupt"), 1);
  EXPECT_EQ(Ctx(bus)->InterruptIrp, nullptr);
}

TEST_F(ListenerUnitTest, StopRacingNotificationsEndsWithNothingArmed) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  std::atomic<bool> stopped{false};
  Thread notifier([&] {
    for (int i = 0; !stopped.load(); ++i) {
      usb.TryNotify({0x50, static_cast<UCHAR>(i & 0x0F)});
      Settle();  // virtual time moves only when every thread waits
    }
  });
  for (int i = 0; i < 3; ++i) Settle();
  // The PnP manager's surprise removal stops the listener (without deconfiguring) while the
  // notifications go on.
  SurpriseRemove(bus);
  stopped = true;
  notifier.Join();
  EXPECT_FALSE(usb.InterruptOutstanding());
  EXPECT_EQ(Ctx(bus)->ListenerArmed, 0);
  EXPECT_EQ(Ctx(bus)->RemoveLock.Common.IoCount, 1);
  EXPECT_EQ(Ctx(bus)->InterruptIrp, nullptr);
}

// A notification that completes as the stop begins: its completion re-arms the listener and
// holds the slot-change pipe, which lies in the configuration, when the stop comes. The
// completion is held there (through the driver's test seam) until the stop has run as far as
// it can; the configuration must still be there when the completion reads the pipe, so the
// stop may free it only once the listener has ended. The transfer completes at passive level
// here, so that the seam may wait in virtual time.
TEST_F(ListenerUnitTest, StopFreesTheConfigurationOnlyAfterTheListenerHasLetGoOfItsPipe) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  RootFdoContext* ctx = Ctx(bus);
  usb.interruptWaiting().Wait();
  usb.CompleteAtPassive(true);

  static Signal* pipeFound = nullptr;
  static std::atomic<bool> hold{false};
  static std::atomic<int> configurationWhenRead{-1};  // 1: there, 0: freed
  static std::atomic<bool> stopSeen{false};
  Signal found;
  pipeFound = &found;
  hold = true;
  configurationWhenRead = -1;
  stopSeen = false;
  Bus_SetTestSeam([](RootSeamPoint point, RootFdoContext* context) {
    if (point != SeamListenerPipeFound || !hold.exchange(false)) return;
    pipeFound->Set();
    // Until the stop has begun (its state), then until it has gone as far as it goes while
    // this completion runs: every other thread waits again.
    for (int i = 0; i < 100'000 && Bus_GetPnpState(context) != Stopped; ++i) Settle();
    stopSeen = Bus_GetPnpState(context) == Stopped;
    Settle();
    KIRQL irql;
    KeAcquireSpinLock(&context->StateLock, &irql);
    configurationWhenRead = context->InterfaceInfo != nullptr ? 1 : 0;
    KeReleaseSpinLock(&context->StateLock, irql);
  });

  QueryStop(bus);  // requests are held; the device below has the query-stop
  Thread notifier([&] { usb.Notify({0x50, 0x03}); });
  found.Wait();  // the completion holds the pipe
  Stop(bus);
  notifier.Join();
  Bus_SetTestSeam(nullptr);

  EXPECT_TRUE(stopSeen) << "the stop did not begin while the completion held the pipe";
  EXPECT_EQ(configurationWhenRead, 1) << "the stop freed the configuration under the listener";
  EXPECT_EQ(WordOf(bus), (std::vector<UCHAR>{0x50, 0x03, 0x00, 0x00}));
  EXPECT_EQ(usb.Count("interrupt"), 1) << "the stop stands: no new transfer";
  EXPECT_EQ(ctx->ListenerArmed, 0);
  EXPECT_EQ(ctx->RemoveLock.Common.IoCount, 1);
  EXPECT_EQ(ctx->InterfaceInfo, nullptr) << "freed by the stop, after the listener";
  EXPECT_EQ(usb.Count("deconfigure"), 1);
  usb.CompleteAtPassive(false);
  ASSERT_TRUE(NT_SUCCESS(Start(bus)));
  EXPECT_TRUE(usb.InterruptOutstanding());
  EXPECT_EQ(usb.Count("interrupt"), 2);
}

TEST_F(ListenerUnitTest, RemovalFreesTheListenerAfterItsTransferEnded) {
  PDEVICE_OBJECT bus = PlugAndStart();
  ASSERT_NE(bus, nullptr);
  Notify({0x50, 0x03});
  Remove(bus);
  EXPECT_FALSE(usb.InterruptOutstanding());
  EXPECT_EQ(usb.Count("deconfigure"), 1);
}

}  // namespace
}  // namespace roottest
