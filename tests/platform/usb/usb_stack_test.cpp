// The USB stack as a function driver sees it, against a scripted device: descriptors and
// configuration, bulk and interrupt transfers with their length rules, halts and pipe resets,
// cancel and its race with completion, unplug, latency, the port requests and wait-wake.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/io_manager.h"
#include "platform/kernel/scheduler.h"
#include "platform/usb/usb_backend.h"
#include "tests/platform/usb/usb_test_support.h"

namespace {

using namespace usbtest;
using platform::usb::ControlResult;
using platform::usb::DeviceBackend;
using platform::usb::DevicePort;
using platform::usb::Handshake;
using platform::usb::InResult;
using platform::usb::OutResult;
using platform::usb::SetupPacket;

// Burns a few cycles: shifts one side of a race by a random amount.
void Spin(int count) {
  for (int k = 0; k < count; ++k) std::atomic_signal_fence(std::memory_order_seq_cst);
}

// A fake device: answers descriptor and standard requests from its tables, takes what comes on
// OUT endpoints, and sends on IN endpoints what the test queued (Nak while nothing is queued).
class ScriptedDevice : public DeviceBackend {
 public:
  ScriptedDevice() {
    KeInitializeEvent(&inHeld_, NotificationEvent, FALSE);
    KeInitializeEvent(&releaseIn_, NotificationEvent, FALSE);
  }

  // Control answers requests for descriptor type 1 from this table and type 2 from the next one.
  // They are public because the descriptor test compares what it read with these same bytes, 18
  // here and 39 below.
  Bytes device{18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 0, 0, 0, 1};
  Bytes set{9, 2, 39, 0, 1, 1, 0, 0xA0, 50,
            9, 4, 0, 0, 3, 0x0B, 0, 0, 0,
            7, 5, 0x01, 2, 64, 0, 0,
            7, 5, 0x82, 2, 64, 0, 0,
            7, 5, 0x83, 3, 8, 0, 16};

  // Queues what the IN endpoint sends next, and tells the stack.
  void Send(std::uint8_t endpoint, Bytes data, std::int64_t latency = 0,
            Handshake handshake = Handshake::Ack) {
    DevicePort* port;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      in_[endpoint].push_back(InResult{handshake, std::move(data), latency});
      port = port_;
    }
    if (port != nullptr) port->EndpointReady();
  }
  // The next IN on `endpoint` stops inside the device, before it answers, until ReleaseIn:
  // the stack's thread is then in the middle of the device's answer. WaitInHeld returns once
  // it is there.
  void HoldNextIn(std::uint8_t endpoint) {
    std::lock_guard<std::mutex> guard(mutex_);
    holdEndpoint_ = endpoint;
  }
  void WaitInHeld() { KeWaitForSingleObject(&inHeld_, Executive, KernelMode, FALSE, nullptr); }
  void ReleaseIn() { KeSetEvent(&releaseIn_, IO_NO_INCREMENT, FALSE); }

  // Has `data` ready on the IN endpoint `delay` of virtual time from now (a slow device):
  // the endpoint NAKs until then, and the stack polls again at that moment.
  void SendAfter(std::uint8_t endpoint, Bytes data, std::int64_t delay) {
    DevicePort* port;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      later_.push_back(Later{endpoint, platform::Machine::Current().scheduler().Now() + delay,
                             std::move(data)});
      port = port_;
    }
    if (port != nullptr) port->EndpointReadyAfter(delay);
  }
  // Tells the stack to poll again, from whatever thread calls it.
  void Ready() {
    DevicePort* port;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      port = port_;
    }
    port->EndpointReady();
  }
  void SetOut(Handshake handshake) {
    std::lock_guard<std::mutex> guard(mutex_);
    outHandshake_ = handshake;
  }
  std::vector<Bytes> received() {
    std::lock_guard<std::mutex> guard(mutex_);
    return received_;
  }
  std::vector<SetupPacket> setups() {
    std::lock_guard<std::mutex> guard(mutex_);
    return setups_;
  }
  int busResets() {
    std::lock_guard<std::mutex> guard(mutex_);
    return busResets_;
  }
  int inCalls() {
    std::lock_guard<std::mutex> guard(mutex_);
    return inCalls_;
  }

  void Attached(DevicePort* port) override {
    std::lock_guard<std::mutex> guard(mutex_);
    port_ = port;
  }
  void Detached() override {
    std::lock_guard<std::mutex> guard(mutex_);
    port_ = nullptr;
  }
  void BusReset() override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++busResets_;
  }
  ControlResult Control(const SetupPacket& setup, std::span<std::uint8_t> data) override {
    std::lock_guard<std::mutex> guard(mutex_);
    setups_.push_back(setup);
    if (setup.bRequest == platform::usb::kRequestGetDescriptor) {
      const Bytes* d = (setup.wValue >> 8) == 1 ? &device : (setup.wValue >> 8) == 2 ? &set : nullptr;
      if (d == nullptr) return {Handshake::Stall, 0};
      std::size_t n = std::min(d->size(), data.size());
      std::copy_n(d->begin(), n, data.begin());
      return {Handshake::Ack, n};
    }
    return {Handshake::Ack, 0};
  }
  OutResult Out(std::uint8_t, std::span<const std::uint8_t> data) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (outHandshake_ == Handshake::Ack) received_.emplace_back(data.begin(), data.end());
    return {outHandshake_, 0};
  }
  InResult In(std::uint8_t endpoint, std::size_t) override {
    bool hold;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      hold = holdEndpoint_ == endpoint;
      if (hold) holdEndpoint_ = 0;
    }
    if (hold) {
      // The stack calls its backend at PASSIVE_LEVEL with no lock held: it may wait here.
      KeSetEvent(&inHeld_, IO_NO_INCREMENT, FALSE);
      KeWaitForSingleObject(&releaseIn_, Executive, KernelMode, FALSE, nullptr);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    ++inCalls_;
    const std::int64_t now = platform::Machine::Current().scheduler().Now();
    for (auto it = later_.begin(); it != later_.end();) {
      if (it->endpoint != endpoint || it->at > now) {
        ++it;
        continue;
      }
      in_[endpoint].push_back(InResult{Handshake::Ack, std::move(it->data), 0});
      it = later_.erase(it);
    }
    auto& queue = in_[endpoint];
    if (queue.empty()) return {Handshake::Nak, {}, 0};
    InResult result = std::move(queue.front());
    queue.pop_front();
    return result;
  }

 private:
  struct Later {
    std::uint8_t endpoint;
    std::int64_t at;
    Bytes data;
  };
  std::mutex mutex_;
  DevicePort* port_ = nullptr;
  std::vector<Later> later_;
  std::map<std::uint8_t, std::deque<InResult>> in_;
  Handshake outHandshake_ = Handshake::Ack;
  std::vector<Bytes> received_;
  std::vector<SetupPacket> setups_;
  int busResets_ = 0;
  int inCalls_ = 0;
  std::uint8_t holdEndpoint_ = 0;  // 0: no IN is held
  KEVENT inHeld_{};
  KEVENT releaseIn_{};
};

// Gives each test a device that is already plugged in and configured, with the pipe handles in
// config_. The test holds the scripted device as well, to queue answers and to read back what the
// stack asked of it.
class UsbStack : public UsbTest {
 protected:
  UsbStack() : device_(std::make_shared<ScriptedDevice>()) {
    pdo_ = host().Plug(device_);
    config_ = Configure(pdo_);
    EXPECT_EQ(config_.status, STATUS_SUCCESS);
  }

  // Starts a transfer without waiting for it.
  std::unique_ptr<InFlight> Start(URB* urb) {
    // The result of Send is dropped here, so callers look at the returned object. The URB and its
    // data buffer are not owned by it and must outlive the transfer.
    auto request = std::make_unique<InFlight>(pdo_, IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
    request->Send(pdo_);
    return request;
  }

  std::shared_ptr<ScriptedDevice> device_;
  PDEVICE_OBJECT pdo_ = nullptr;
  Configured config_;
};

TEST_F(UsbStack, DescriptorReadsAreBoundedByTheBufferLength) {
  struct Case {
    UCHAR type;
    ULONG buffer;
    ULONG copied;
  };
  // Each row is descriptor type, buffer length and bytes expected. The rows cover a buffer that
  // fits exactly, one that cuts the descriptor short and one with room to spare, such as 255 for a
  // set of 39.
  const Case cases[] = {{1, 18, 18}, {1, 8, 8}, {1, 64, 18}, {2, 9, 9}, {2, 39, 39}, {2, 255, 39}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << int(c.type) << " buffer " << c.buffer);
    Bytes buffer(c.buffer + 4, 0xEE);  // a guard behind the announced length
    auto urb = NewUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    urb->UrbControlDescriptorRequest.DescriptorType = c.type;
    urb->UrbControlDescriptorRequest.TransferBuffer = buffer.data();
    urb->UrbControlDescriptorRequest.TransferBufferLength = c.buffer;
    EXPECT_EQ(Submit(pdo_, urb.get()), STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
    // The field works both ways: it goes in as the room in the buffer and comes back as the number
    // of bytes copied.
    EXPECT_EQ(urb->UrbControlDescriptorRequest.TransferBufferLength, c.copied);
    const Bytes& source = c.type == 1 ? device_->device : device_->set;
    EXPECT_TRUE(std::equal(source.begin(), source.begin() + c.copied, buffer.begin()));
    EXPECT_EQ(buffer[c.buffer], 0xEE);
  }
}

TEST_F(UsbStack, SelectConfigurationFillsTheInterfaceAndItsPipesInDescriptorOrder) {
  EXPECT_NE(config_.interfaceHandle, nullptr);
  EXPECT_EQ(config_.interfaceClass, 0x0B);
  ASSERT_EQ(config_.pipes.size(), 3u);
  struct Expected {
    UCHAR endpoint;
    USBD_PIPE_TYPE type;
    USHORT maxPacket;
    UCHAR interval;
  };
  // The rows stand in the order in which the endpoints appear in the device's configuration set,
  // because callers may rely on pipe order as well as on addresses.
  const Expected expected[] = {{0x01, UsbdPipeTypeBulk, 64, 0},
                               {0x82, UsbdPipeTypeBulk, 64, 0},
                               {0x83, UsbdPipeTypeInterrupt, 8, 16}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(config_.pipes[i].EndpointAddress, expected[i].endpoint);
    EXPECT_EQ(config_.pipes[i].PipeType, expected[i].type);
    EXPECT_EQ(config_.pipes[i].MaximumPacketSize, expected[i].maxPacket);
    EXPECT_EQ(config_.pipes[i].Interval, expected[i].interval);
    EXPECT_NE(config_.pipes[i].PipeHandle, nullptr);
  }
  EXPECT_NE(config_.pipes[0].PipeHandle, config_.pipes[1].PipeHandle);
  // Configuring must end with the request that selects configuration 1, after the descriptors have
  // been read.
  const SetupPacket last = device_->setups().back();
  EXPECT_EQ(last.bRequest, platform::usb::kRequestSetConfiguration);
  EXPECT_EQ(last.wValue, 1);
}

TEST_F(UsbStack, DeconfigureUnconfiguresTheDeviceAndRetiresThePipeHandles) {
  Bytes buffer(16);
  // Nothing is queued on 0x83, so this transfer is still outstanding when the configuration goes
  // away.
  auto listen = Transfer(config_.Pipe(0x83), true, buffer.data(), 4);
  auto pending = Start(listen.get());
  ASSERT_EQ(Deconfigure(pdo_), STATUS_SUCCESS);
  // Selecting configuration 0 is how USB puts a device back into its unconfigured state.
  EXPECT_EQ(device_->setups().back().wValue, 0);
  // The transfer outstanding on a retired pipe ends; later ones are refused.
  ASSERT_TRUE(pending->Wait());
  EXPECT_EQ(pending->status(), STATUS_CANCELLED);
  // config_ still holds the handles of the old configuration. Using one must fail as an invalid
  // handle and must not reach the endpoint that had it.
  auto urb = Transfer(config_.Pipe(0x82), true, buffer.data(), 16);
  EXPECT_EQ(Submit(pdo_, urb.get()), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
  EXPECT_EQ(Configure(pdo_).status, STATUS_SUCCESS);
}

TEST_F(UsbStack, BulkTransfersMoveEveryLengthFrom10To1024) {
  // The lengths lie on both sides of the 64-byte packet size, at 63, 64 and 65, and include whole
  // multiples such as 512 and 1024, where no short packet marks the end.
  for (ULONG length : {10u, 11u, 63u, 64u, 65u, 300u, 512u, 1023u, 1024u}) {
    SCOPED_TRACE(length);
    Bytes message(length);
    // The pattern depends on the length too, so data left over from another round is noticed. For
    // length 300 the first byte is 300 mod 256 = 44 and the next is 51.
    for (ULONG i = 0; i < length; ++i) message[i] = static_cast<std::uint8_t>(i * 7 + length);
    auto out = Transfer(config_.Pipe(0x01), false, message.data(), length);
    EXPECT_EQ(Submit(pdo_, out.get()), STATUS_SUCCESS);
    EXPECT_EQ(out->UrbBulkOrInterruptTransfer.TransferBufferLength, length);
    // The device got the message as one block: the stack makes one Out call for the transfer, not
    // one for each packet.
    EXPECT_EQ(device_->received().back(), message);

    device_->Send(0x82, message);
    Bytes answer(1024);
    auto in = Transfer(config_.Pipe(0x82), true, answer.data(), 1024);
    EXPECT_EQ(Submit(pdo_, in.get()), STATUS_SUCCESS);
    // This one is an ASSERT because the resize below relies on it: the buffer is cut to the
    // reported length before the comparison.
    ASSERT_EQ(in->UrbBulkOrInterruptTransfer.TransferBufferLength, length);
    answer.resize(length);
    EXPECT_EQ(answer, message);
  }
}

TEST_F(UsbStack, InTransfersFollowTheShortTransferAndOverrunRules) {
  struct Case {
    const char* name;
    std::size_t sent;
    ULONG buffer;
    bool shortOk;
    NTSTATUS status;
    USBD_STATUS usbd;
    ULONG length;
  };
  // A short answer is an error only when the caller did not allow it, and its 10 bytes are still
  // reported. An answer of 1040 bytes for a buffer of 1024 is an overrun, with the length held at
  // 1024.
  const Case cases[] = {
      {"short, allowed", 10, 1024, true, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 10},
      {"zero-length packet", 0, 1024, true, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0},
      {"exact, short not allowed", 64, 64, false, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 64},
      {"short, not allowed", 10, 64, false, STATUS_UNSUCCESSFUL, USBD_STATUS_ERROR_SHORT_TRANSFER, 10},
      {"more than the buffer", 1040, 1024, true, STATUS_UNSUCCESSFUL, USBD_STATUS_DATA_OVERRUN, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_->Send(0x82, Bytes(c.sent, 0x5A));
    // One extra byte, zero while the device sends 0x5A, shows a write past the announced length.
    Bytes buffer(c.buffer + 1, 0);
    auto urb = Transfer(config_.Pipe(0x82), true, buffer.data(), c.buffer, c.shortOk);
    EXPECT_EQ(Submit(pdo_, urb.get()), c.status);
    EXPECT_EQ(urb->UrbHeader.Status, c.usbd);
    EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, c.length);
    EXPECT_EQ(buffer[c.buffer], 0);  // nothing written past the buffer
    // A failed transfer needs a pipe reset before the next case can use the endpoint: the refused
    // short transfer is directly followed by the overrun case on the same pipe.
    if (!NT_SUCCESS(c.status)) {
      EXPECT_EQ(ResetPipe(pdo_, config_.Pipe(0x82)), STATUS_SUCCESS);
    }
  }
}

TEST_F(UsbStack, AStallHaltsThePipeUntilResetPipeClearsItOnTheDevice) {
  device_->Send(0x82, {}, 0, Handshake::Stall);
  Bytes buffer(64);
  auto first = Transfer(config_.Pipe(0x82), true, buffer.data(), 64);
  EXPECT_EQ(Submit(pdo_, first.get()), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(first->UrbHeader.Status, USBD_STATUS_STALL_PID);
  // Halted: refused without asking the device.
  device_->Send(0x82, {1, 2, 3});
  // Read after the answer is queued, so that a poll set off by Send itself would not be mistaken
  // for one made by the refused transfer.
  const int asked = device_->inCalls();
  auto second = Transfer(config_.Pipe(0x82), true, buffer.data(), 64);
  EXPECT_EQ(Submit(pdo_, second.get()), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(second->UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);
  EXPECT_EQ(device_->inCalls(), asked);

  EXPECT_EQ(ResetPipe(pdo_, config_.Pipe(0x82)), STATUS_SUCCESS);
  // The reset has to reach the device as well as the host: a clear-feature request addressed to an
  // endpoint (0x02), with the halt feature in wValue and the endpoint address in wIndex.
  const SetupPacket clear = device_->setups().back();
  EXPECT_EQ(clear.bmRequestType, 0x02);
  EXPECT_EQ(clear.bRequest, platform::usb::kRequestClearFeature);
  EXPECT_EQ(clear.wValue, platform::usb::kFeatureEndpointHalt);
  EXPECT_EQ(clear.wIndex, 0x82);
  auto third = Transfer(config_.Pipe(0x82), true, buffer.data(), 64);
  EXPECT_EQ(Submit(pdo_, third.get()), STATUS_SUCCESS);
  // The three bytes queued during the halt were not lost; the first transfer after the reset
  // receives them.
  EXPECT_EQ(third->UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);
}

TEST_F(UsbStack, TransfersOnOnePipeCompleteInTheOrderTheyWereSent) {
  Bytes a(8), b(8);
  auto urbA = Transfer(config_.Pipe(0x82), true, a.data(), 8);
  auto urbB = Transfer(config_.Pipe(0x82), true, b.data(), 8);
  // Both transfers are waiting before the device has anything to send, so the order of sending
  // alone decides who gets which answer. Each one-byte answer is a short packet and ends one
  // transfer.
  auto first = Start(urbA.get());
  auto second = Start(urbB.get());
  device_->Send(0x82, {1});
  device_->Send(0x82, {2});
  ASSERT_TRUE(first->Wait());
  ASSERT_TRUE(second->Wait());
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(b[0], 2);
}

TEST_F(UsbStack, AnInterruptTransferStaysPendingUntilTheDeviceSends) {
  Bytes buffer(4, 0);
  auto urb = Transfer(config_.Pipe(0x83), true, buffer.data(), 4);
  InFlight request(pdo_, IOCTL_INTERNAL_USB_SUBMIT_URB, urb.get());
  EXPECT_EQ(request.Send(pdo_), STATUS_PENDING);
  EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_PENDING);
  // The wait runs in virtual time, so a full minute without an answer shows that the stack sets no
  // timeout of its own.
  EXPECT_FALSE(request.Wait(60'000));  // a virtual minute
  EXPECT_EQ(host().OutstandingRequests(pdo_), 1u);
  device_->Send(0x83, {0x50, 0x03});
  ASSERT_TRUE(request.Wait());
  EXPECT_EQ(request.status(), STATUS_SUCCESS);
  EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 2u);
  // Only the two bytes sent are written; the rest of the buffer keeps its zeros.
  EXPECT_EQ(buffer, (Bytes{0x50, 0x03, 0, 0}));
}

// The starting values are ones that a completion does not leave behind, so a routine that never
// ran makes the checks fail.
struct Seen {
  KIRQL irql = 0xFF;
  PKTHREAD thread = nullptr;
};

// Runs in whatever context completes the request. Returning STATUS_SUCCESS lets the completion
// carry on, without which the wait in the test would not end.
NTSTATUS RecordCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  auto* seen = static_cast<Seen*>(context);
  seen->irql = KeGetCurrentIrql();
  seen->thread = KeGetCurrentThread();
  return STATUS_SUCCESS;
}

TEST_F(UsbStack, TransfersCompleteOnTheStacksThreadAtDispatchLevel) {
  Bytes buffer(16);
  device_->Send(0x82, {9, 9});
  auto urb = Transfer(config_.Pipe(0x82), true, buffer.data(), 16);
  InFlight request(pdo_, IOCTL_INTERNAL_USB_SUBMIT_URB, urb.get());
  Seen seen;
  // The three flags ask for the call on success, on error and on cancel. The routine writes to
  // seen, which therefore has to outlive the request.
  IoSetCompletionRoutine(request.irp(), RecordCompletion, &seen, TRUE, TRUE, TRUE);
  // The answer is already queued, yet the call returns pending: ready data does not make the
  // transfer complete in the caller's thread.
  EXPECT_EQ(request.Send(pdo_), STATUS_PENDING);
  ASSERT_TRUE(request.Wait());
  EXPECT_EQ(seen.irql, DISPATCH_LEVEL);
  EXPECT_NE(seen.thread, nullptr);
  EXPECT_NE(seen.thread, KeGetCurrentThread());
}

TEST_F(UsbStack, CancelCompletesAnOutstandingTransferOnceWithStatusCancelled) {
  // One bulk and one interrupt endpoint, both with nothing queued, so each transfer is sure to be
  // outstanding when it is cancelled.
  for (UCHAR endpoint : {UCHAR{0x82}, UCHAR{0x83}}) {
    SCOPED_TRACE(int(endpoint));
    Bytes buffer(64);
    auto urb = Transfer(config_.Pipe(endpoint), true, buffer.data(), 64);
    InFlight request(pdo_, IOCTL_INTERNAL_USB_SUBMIT_URB, urb.get());
    ASSERT_EQ(request.Send(pdo_), STATUS_PENDING);
    EXPECT_TRUE(request.Cancel());
    ASSERT_TRUE(request.Wait());
    EXPECT_EQ(request.status(), STATUS_CANCELLED);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
    EXPECT_EQ(host().OutstandingRequests(pdo_), 0u);
  }
  // The pipe goes on working.
  device_->Send(0x82, {7});
  Bytes buffer(64);
  auto urb = Transfer(config_.Pipe(0x82), true, buffer.data(), 64);
  // A cancel, unlike a stall, does not halt the pipe, so no reset is needed before this transfer.
  EXPECT_EQ(Submit(pdo_, urb.get()), STATUS_SUCCESS);
}

// ---- Cancel against the completion, in each order -------------------------------------------
//
// Each outcome made on purpose: the cancel comes while the stack's thread is inside the
// device's answer (the cancel routine is still on the request: cancel wins, the answer is
// dropped); while the stack completes the request (it took the cancel routine back before
// completing: completion wins, the cancel only sets the flag); or it takes the cancel routine
// just as the answer comes (the stack hands the request to the routine: completion wins).

struct CancelAsCompleting {
  BOOLEAN answer = 2;
  BOOLEAN cancelFlag = FALSE;
};

NTSTATUS CancelFromCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* seen = static_cast<CancelAsCompleting*>(context);
  seen->answer = IoCancelIrp(irp);
  seen->cancelFlag = irp->Cancel;
  return STATUS_SUCCESS;
}

TEST_F(UsbStack, CancelWinsWhenItComesWhileTheDeviceIsAnswering) {
  Bytes buffer(8, 0xFF);
  device_->HoldNextIn(0x82);
  device_->Send(0x82, {0x42});
  auto urb = Transfer(config_.Pipe(0x82), true, buffer.data(), 8);
  InFlight request(pdo_, IOCTL_INTERNAL_USB_SUBMIT_URB, urb.get());
  ASSERT_EQ(request.Send(pdo_), STATUS_PENDING);
  device_->WaitInHeld();
  EXPECT_TRUE(request.Cancel());
  // Only the stack's thread completes, and it is still inside the device.
  EXPECT_FALSE(request.Finished());
  device_->ReleaseIn();
  ASSERT_TRUE(request.Wait());
  EXPECT_EQ(request.status(), STATUS_CANCELLED);
  EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_CANCELED);
  EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
  EXPECT_EQ(buffer, Bytes(8, 0xFF));  // the answer went with the cancelled transfer
  EXPECT_EQ(host().OutstandingRequests(pdo_), 0u);
  // The pipe goes on working.
  device_->Send(0x82, {0x43});
  auto next = Transfer(config_.Pipe(0x82), true, buffer.data(), 8);
  EXPECT_EQ(Submit(pdo_, next.get()), STATUS_SUCCESS);
  EXPECT_EQ(buffer[0], 0x43);
}

TEST_F(UsbStack, CompletionWinsWhenTheCancelComesAsTheStackCompletes) {
  Bytes buffer(8, 0xFF);
  device_->Send(0x82, {0x42});
  auto urb = Transfer(config_.Pipe(0x82), true, buffer.data(), 8);
  InFlight request(pdo_, IOCTL_INTERNAL_USB_SUBMIT_URB, urb.get());
  CancelAsCompleting seen;
  IoSetCompletionRoutine(request.irp(), CancelFromCompletion, &seen, TRUE, TRUE, TRUE);
  ASSERT_EQ(request.Send(pdo_), STATUS_PENDING);
  ASSERT_TRUE(request.Wait());
  EXPECT_EQ(seen.answer, FALSE);     // no cancel routine left to run
  EXPECT_EQ(seen.cancelFlag, TRUE);  // the flag is set all the same
  EXPECT_EQ(request.status(), STATUS_SUCCESS);
  EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 1u);
  EXPECT_EQ(buffer[0], 0x42);
  EXPECT_EQ(host().OutstandingRequests(pdo_), 0u);
}

// The hand-over of a transfer whose answer came just as IoCancelIrp took its cancel routine:
// a cancel routine put in front of the stack's lets the device answer, and lets the stack's
// thread find the routine gone, before the stack's routine runs. The stack's thread leaves
// the request to the routine, which hands it back with its outcome: the answer.
struct HandOver {
  PDRIVER_CANCEL stackRoutine = nullptr;
  ScriptedDevice* device = nullptr;
};
HandOver* handOver = nullptr;

void CancelAfterTheAnswer(PDEVICE_OBJECT pdo, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  handOver->device->ReleaseIn();
  // Virtual time moves only once every thread waits: the stack's thread has taken the answer
  // and found the cancel routine gone by then.
  SleepMs(1);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  irp->CancelIrql = irql;
  handOver->stackRoutine(pdo, irp);  // gives the cancel spin lock back
}

TEST_F(UsbStack, CompletionWinsWhenTheAnswerComesAsTheCancelTakesTheRoutine) {
  Bytes buffer(8, 0xFF);
  device_->HoldNextIn(0x82);
  device_->Send(0x82, {0x42});
  auto urb = Transfer(config_.Pipe(0x82), true, buffer.data(), 8);
  InFlight request(pdo_, IOCTL_INTERNAL_USB_SUBMIT_URB, urb.get());
  ASSERT_EQ(request.Send(pdo_), STATUS_PENDING);
  device_->WaitInHeld();  // the stack's thread is inside the device: the request is its own
  HandOver state{nullptr, device_.get()};
  handOver = &state;
  state.stackRoutine = IoSetCancelRoutine(request.irp(), CancelAfterTheAnswer);
  ASSERT_NE(state.stackRoutine, nullptr);
  EXPECT_TRUE(request.Cancel());  // the cancel routine ran...
  ASSERT_TRUE(request.Wait());
  handOver = nullptr;
  EXPECT_EQ(request.status(), STATUS_SUCCESS);  // ...and the answer stands
  EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 1u);
  EXPECT_EQ(buffer[0], 0x42);
  EXPECT_EQ(host().OutstandingRequests(pdo_), 0u);
}

TEST_F(UsbStack, ACancelRacingTheCompletionCompletesEachTransferExactlyOnce) {
  // Stress on top of the ordered cases: a system thread makes the device answer while the
  // test cancels, each after a random short spin. Each transfer ends once, either with
  // the answer or cancelled; a second completion would be a bug check.
  constexpr int kRounds = 150;
  const unsigned seed = rvq8test::StressSeed();
  SCOPED_TRACE("stress seed " + std::to_string(seed) + " (RVQ8_STRESS_SEED replays it)");
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> spins(0, 2000);
  std::vector<int> senderSpins(kRounds), cancelSpins(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    senderSpins[i] = spins(random);
    cancelSpins[i] = spins(random);
  }
  KEVENT go, sent;
  KeInitializeEvent(&go, SynchronizationEvent, FALSE);
  KeInitializeEvent(&sent, SynchronizationEvent, FALSE);
  auto* body = new std::function<void()>([&] {
    for (int i = 0; i < kRounds; ++i) {
      KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
      Spin(senderSpins[i]);
      device_->Send(0x82, {static_cast<std::uint8_t>(i)});
      KeSetEvent(&sent, IO_NO_INCREMENT, FALSE);
    }
  });
  HANDLE thread = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                 [](PVOID f) {
                                   auto* run = static_cast<std::function<void()>*>(f);
                                   (*run)();
                                   delete run;
                                 },
                                 body),
            STATUS_SUCCESS);
  int cancelled = 0, answered = 0;
  for (int i = 0; i < kRounds; ++i) {
    Bytes buffer(8, 0xFF);
    auto urb = Transfer(config_.Pipe(0x82), true, buffer.data(), 8);
    InFlight request(pdo_, IOCTL_INTERNAL_USB_SUBMIT_URB, urb.get());
    request.Keep();  // the test's until it goes: the cancel is legal also after the completion
    ASSERT_EQ(request.Send(pdo_), STATUS_PENDING);
    KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
    Spin(cancelSpins[i]);
    request.Cancel();
    KeWaitForSingleObject(&sent, Executive, KernelMode, FALSE, nullptr);
    ASSERT_TRUE(request.Wait());
    if (request.status() == STATUS_CANCELLED) {
      ++cancelled;
      // The answer the cancelled transfer did not take is there for the next one, or was
      // taken and dropped with it.
      Bytes drain(8);
      auto next = Transfer(config_.Pipe(0x82), true, drain.data(), 8);
      InFlight again(pdo_, IOCTL_INTERNAL_USB_SUBMIT_URB, next.get());
      again.Keep();
      again.Send(pdo_);
      if (!again.Wait(1)) {
        again.Cancel();
        again.Wait();
      }
    } else {
      ASSERT_EQ(request.status(), STATUS_SUCCESS) << "round " << i;
      EXPECT_EQ(buffer[0], static_cast<std::uint8_t>(i));
      ++answered;
    }
  }
  EXPECT_EQ(ZwWaitForSingleObject(thread, FALSE, nullptr), STATUS_SUCCESS);
  ZwClose(thread);
  EXPECT_EQ(cancelled + answered, kRounds);
  EXPECT_EQ(host().OutstandingRequests(pdo_), 0u);
  RecordProperty("cancelled", cancelled);
}

TEST_F(UsbStack, UnplugCompletesEverythingWithDeviceNotConnectedAndFailsWhatFollows) {
  Bytes a(4), b(64), c(16);
  auto interrupt = Transfer(config_.Pipe(0x83), true, a.data(), 4);
  auto bulkIn = Transfer(config_.Pipe(0x82), true, b.data(), 64);
  device_->SetOut(Handshake::Nak);  // an OUT the device never takes
  auto bulkOut = Transfer(config_.Pipe(0x01), false, c.data(), 16);
  std::vector<std::unique_ptr<InFlight>> requests;
  for (URB* urb : {interrupt.get(), bulkIn.get(), bulkOut.get()}) requests.push_back(Start(urb));
  // The device answers Nak, so the OUT transfer is retried and stays outstanding, like the two IN
  // transfers that have no data.
  EXPECT_FALSE(requests[2]->Wait(1000));
  host().Unplug(pdo_);
  for (auto& request : requests) {
    ASSERT_TRUE(request->Wait());
    EXPECT_EQ(request->status(), STATUS_DEVICE_NOT_CONNECTED);
  }
  EXPECT_EQ(interrupt->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(host().OutstandingRequests(pdo_), 0u);

  auto later = Transfer(config_.Pipe(0x82), true, b.data(), 64);
  InFlight after(pdo_, IOCTL_INTERNAL_USB_SUBMIT_URB, later.get());
  EXPECT_EQ(after.Send(pdo_), STATUS_DEVICE_NOT_CONNECTED);  // at once, not pending
  EXPECT_EQ(later->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  // Starts with a value other than zero, so the check below shows that the status is written even
  // though the request fails.
  ULONG port = 0xFFFF;
  EXPECT_EQ(PortRequest(pdo_, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(port, 0u);
  EXPECT_EQ(PortRequest(pdo_, IOCTL_INTERNAL_USB_RESET_PORT), STATUS_DEVICE_NOT_CONNECTED);

  // Nothing attached and nothing outstanding: the hub deletes the PDO.
  host().ReleaseUnpluggedDevices();
  EXPECT_NE(machine().io().StateOf(pdo_), platform::IoManager::ObjectState::Live);
}

TEST_F(UsbStack, TheDevicesLatencyHoldsTheCompletionInVirtualTime) {
  Bytes buffer(16);
  // Latency is counted in units of 100 ns, so 250'000 units are 25 ms.
  device_->Send(0x82, {1, 2, 3}, /*latency=*/250'000);  // 25 ms
  const double start = NowMs();
  auto urb = Transfer(config_.Pipe(0x82), true, buffer.data(), 16);
  EXPECT_EQ(Submit(pdo_, urb.get()), STATUS_SUCCESS);
  // An exact comparison works because the virtual clock moves only as far as the completion
  // requires.
  EXPECT_DOUBLE_EQ(NowMs() - start, 25.0);

  // Cancelled while the answer is on its way: cancelled, nothing delivered.
  device_->Send(0x82, {4, 5, 6}, 250'000);
  auto late = Transfer(config_.Pipe(0x82), true, buffer.data(), 16);
  InFlight request(pdo_, IOCTL_INTERNAL_USB_SUBMIT_URB, late.get());
  request.Send(pdo_);
  // After 10 of the 25 ms the answer is held back by its latency, so the cancel hits a transfer
  // whose data is already on its way.
  EXPECT_FALSE(request.Wait(10));
  request.Cancel();
  ASSERT_TRUE(request.Wait());
  EXPECT_EQ(request.status(), STATUS_CANCELLED);
  // The length of zero shows that the three bytes on their way were not credited to the cancelled
  // transfer.
  EXPECT_EQ(late->UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
}

// A device that has its answer later says so through the port, and the stack's thread polls
// again at that moment of virtual time: a transfer waited for with the root's 90 s time-out
// completes after 50 ms, not at once and not with a time-out.
TEST_F(UsbStack, ADeviceReadyLaterIsPolledAtThatMomentOfVirtualTime) {
  Bytes buffer(16);
  auto urb = Transfer(config_.Pipe(0x82), true, buffer.data(), 16);
  InFlight request(pdo_, IOCTL_INTERNAL_USB_SUBMIT_URB, urb.get());
  const double start = NowMs();
  EXPECT_EQ(request.Send(pdo_), STATUS_PENDING);
  device_->SendAfter(0x82, {7, 8, 9}, 500'000);  // 50 ms
  ASSERT_TRUE(request.Wait(90'000));
  EXPECT_EQ(request.status(), STATUS_SUCCESS);
  EXPECT_DOUBLE_EQ(NowMs() - start, 50.0);
  EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);
  EXPECT_EQ(buffer[0], 7);
}

// A backend must call its port on a platform thread: from a thread the virtual clock cannot
// see, the call is a bug check instead of a wake-up at a moment nobody can account for.
// (Its own machine: the bug check stops it, which the stack fixture counts as a failure.)
TEST(UsbStackThreads, APortCallFromAnOutsideThreadIsABugCheck) {
  platform::Machine machine(rvq8test::TestMachineOptions());
  platform::ThreadScope scope(machine, "test");
  std::string code;
  {
    platform::usb::UsbHost host(machine);
    auto device = std::make_shared<ScriptedDevice>();
    host.Plug(device);
    std::thread outside([&] { code = rvq8test::BugCheckCodeOf([&] { device->Ready(); }); });
    outside.join();
  }
  EXPECT_EQ(code, "CALL_FROM_OUTSIDE_THREAD");
  EXPECT_NE(machine.crashReport().find("DevicePort::EndpointReady from a thread outside every machine"),
            std::string::npos)
      << machine.crashReport();
}

TEST_F(UsbStack, ADisabledPortFailsTransfersUntilResetPortWhichKeepsTheConfiguration) {
  ULONG port = 0;
  EXPECT_EQ(PortRequest(pdo_, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_SUCCESS);
  EXPECT_EQ(port, USBD_PORT_CONNECTED | USBD_PORT_ENABLED);

  // A disabled port loses only its enabled bit. The device still counts as connected, so asking
  // for the port status goes on working while transfers fail.
  host().DisablePort(pdo_);
  EXPECT_EQ(PortRequest(pdo_, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port), STATUS_SUCCESS);
  EXPECT_EQ(port, USBD_PORT_CONNECTED);
  Bytes buffer(16);
  auto urb = Transfer(config_.Pipe(0x01), false, buffer.data(), 16);
  EXPECT_EQ(Submit(pdo_, urb.get()), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_DEV_NOT_RESPONDING);
  // Resetting a pipe needs a control request to the device, so it fails as well and cannot stand
  // in for a port reset.
  EXPECT_EQ(ResetPipe(pdo_, config_.Pipe(0x01)), STATUS_UNSUCCESSFUL);

  EXPECT_EQ(PortRequest(pdo_, IOCTL_INTERNAL_USB_RESET_PORT), STATUS_SUCCESS);
  EXPECT_EQ(device_->busResets(), 1);
  // A bus reset leaves a USB device unconfigured, so the stack itself selects configuration 1
  // again after it.
  EXPECT_EQ(device_->setups().back().bRequest, platform::usb::kRequestSetConfiguration);
  EXPECT_EQ(device_->setups().back().wValue, 1);
  EXPECT_EQ(host().PortStatus(pdo_), USBD_PORT_CONNECTED | USBD_PORT_ENABLED);
  // Uses the pipe handle from before the reset: the caller has to neither configure the device nor
  // reset the pipe.
  auto again = Transfer(config_.Pipe(0x01), false, buffer.data(), 16);
  EXPECT_EQ(Submit(pdo_, again.get()), STATUS_SUCCESS);
}

// On a machine of its own: the bug check ends it, which the UsbStack fixture counts as a failure.
TEST(UsbStackVerifier, ResetPortAbovePassiveLevelIsABugCheck) {
  platform::Machine machine(rvq8test::TestMachineOptions());
  auto device = std::make_shared<ScriptedDevice>();
  std::string code;
  {
    platform::ThreadScope scope(machine, "test");
    auto host = std::make_unique<platform::usb::UsbHost>(machine);
    PDEVICE_OBJECT pdo = host->Plug(device);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_RESET_PORT, pdo, nullptr, 0,
                                             nullptr, 0, TRUE, &done, &iosb);
    ASSERT_NE(irp, nullptr);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    code = rvq8test::BugCheckCodeOf([&] { IoCallDriver(pdo, irp); });
    KeLowerIrql(irql);
    host.reset();
  }
  EXPECT_EQ(code, "IRQL_NOT_LESS_OR_EQUAL");
  EXPECT_NE(machine.crashReport().find("IOCTL_INTERNAL_USB_RESET_PORT sent at IRQL 2"),
            std::string::npos)
      << machine.crashReport();
  EXPECT_EQ(device->busResets(), 0);
}

TEST_F(UsbStack, MalformedRequestsFailAtOnceWithoutReachingTheDevice) {
  Bytes buffer(16);
  struct Case {
    const char* name;
    std::unique_ptr<URB> urb;  // null: no URB at all
    NTSTATUS status;
    USBD_STATUS usbd;
  };
  std::vector<Case> cases;
  // With no URB there is nowhere to write a USB status, so the last value is not looked at.
  cases.push_back({"no URB", nullptr, STATUS_INVALID_PARAMETER, 0});
  auto unknown = NewUrb(0x0042);
  cases.push_back({"unknown function", std::move(unknown), STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION});
  auto shortHeader = Transfer(config_.Pipe(0x82), true, buffer.data(), 16);
  // The length now covers only the common header and not the transfer fields, while the function
  // code still says that this is a transfer.
  shortHeader->UrbHeader.Length = sizeof(_URB_HEADER);
  cases.push_back({"header too short", std::move(shortHeader), STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER});
  cases.push_back({"unknown pipe", Transfer(reinterpret_cast<USBD_PIPE_HANDLE>(0x1234), true, buffer.data(), 16),
                   STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE});
  cases.push_back({"no buffer", Transfer(config_.Pipe(0x82), true, nullptr, 16), STATUS_INVALID_PARAMETER,
                   USBD_STATUS_INVALID_PARAMETER});
  auto resetUnknown = NewUrb(URB_FUNCTION_RESET_PIPE);
  resetUnknown->UrbPipeRequest.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(0x99);
  cases.push_back({"reset of an unknown pipe", std::move(resetUnknown), STATUS_INVALID_PARAMETER,
                   USBD_STATUS_INVALID_PIPE_HANDLE});
  const int asked = device_->inCalls();
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    InFlight request(pdo_, IOCTL_INTERNAL_USB_SUBMIT_URB, c.urb.get());
    EXPECT_EQ(request.Send(pdo_), c.status);
    // Checked with no wait in between: a malformed request has to be finished by the time the call
    // returns.
    EXPECT_TRUE(request.Finished());
    if (c.urb) {
      EXPECT_EQ(c.urb->UrbHeader.Status, c.usbd);
    }
  }
  // The count was taken before the loop, so none of the bad requests on IN pipe 0x82 caused a poll
  // of the device.
  EXPECT_EQ(device_->inCalls(), asked);
  InFlight unknownCode(pdo_, 0x00220FFF, nullptr);
  EXPECT_EQ(unknownCode.Send(pdo_), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(UsbStack, WaitWakeStaysPendingUntilTheDeviceWakesTheHost) {
  auto waitWake = [&] {
    auto request = std::make_unique<InFlight>(pdo_, 0, nullptr);
    // The next stack location is what the called driver will see. Overwriting it before the send
    // turns the request that was built as a device control into a power request.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request->irp());
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = 0x00;  // IRP_MN_WAIT_WAKE
    request->Send(pdo_);
    return request;
  };
  auto first = waitWake();
  EXPECT_EQ(first->returned(), STATUS_PENDING);
  auto second = waitWake();
  // The stack holds one wait-wake request for a device; another is refused at once and leaves the
  // first one pending.
  EXPECT_EQ(second->returned(), STATUS_DEVICE_BUSY);
  EXPECT_FALSE(first->Wait(5000));
  EXPECT_TRUE(host().SignalRemoteWake(pdo_));
  ASSERT_TRUE(first->Wait());
  EXPECT_EQ(first->status(), STATUS_SUCCESS);
  // The wake-up used up the pending request, so a second signal finds nobody waiting and reports
  // false.
  EXPECT_FALSE(host().SignalRemoteWake(pdo_));

  // The third request is accepted because the completed one gave up its place, and a cancel ends
  // it without any wake-up from the device.
  auto third = waitWake();
  EXPECT_TRUE(third->Cancel());
  ASSERT_TRUE(third->Wait());
  EXPECT_EQ(third->status(), STATUS_CANCELLED);
}

}  // namespace
