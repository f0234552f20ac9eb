// Device control of readers on a whole machine: an application's escape and vendor codes go
// through the reader, the root and the simulated coupler; requests that arrive while the
// Plug and Play manager stops or removes a reader are held, then served or failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "tests/slot/reader_fixture.h"

namespace readertest {
namespace {

using Bytes = std::vector<UCHAR>;

class ReaderDeviceControl : public ReaderSystemTest {
 protected:
  static Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }
  std::uint64_t CouplerCommands(std::size_t coupler) {
    return system().coupler(coupler).device->commands();
  }
  // The index of the first log line equal to `text` at or after `from`; npos when none.
  std::size_t LineIndex(const std::string& text, std::size_t from = 0) {
    std::vector<std::string> texts = LogTexts();
    auto it = std::find(texts.begin() + std::min(from, texts.size()), texts.end(), text);
    return it == texts.end() ? std::string::npos : static_cast<std::size_t>(it - texts.begin());
  }
  // Every bus exchange takes `ms` of virtual time on the coupler.
  void SetLatencyMs(std::size_t coupler, std::int64_t ms) {
    system().coupler(coupler).device->SetLatency(ms * 10'000);
  }
};

TEST_F(ReaderDeviceControl, EscapeReachesTheCouplerAndItsAnswerDataComesBack) {
  std::size_t coupler = PlugCoupler(4);
  auto handle = Open(Readers(coupler)[2]);
  struct Case {
    const char* name;
    Bytes escape;
    Bytes answer;
  };
  const Case cases[] = {
      {"echo", {0x00, 'a', 'b', 'c'}, Text("abc")},
      {"firmware version", {0x01}, Text("RVQ8 sim 1.0")},
      {"command the coupler refuses: success, no data", {0x7F, 0x01}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    EXPECT_EQ(Control(handle, slot::IOCTL_VENDOR_CCID_ESCAPE, c.escape, &out, 64),
              STATUS_SUCCESS);
    EXPECT_EQ(out, c.answer);
  }
  EXPECT_NE(LineIndex("ESC Send :  00 61 62 63 "), std::string::npos);
  EXPECT_NE(LineIndex("ESC Recv :  61 62 63 "), std::string::npos);
  EXPECT_NE(LineIndex("ESC Recv :"), std::string::npos) << "the refused command's bare line";
  EXPECT_EQ(CountLines("CCID error 00"), 1u);  // the coupler's "command not supported"
  Close(handle);
}

TEST_F(ReaderDeviceControl, VendorCodesAndEscapeBoundsHoldThroughTheWholeStack) {
  std::size_t coupler = PlugCoupler(2);
  auto handle = Open(Readers(coupler)[1]);
  Bytes echoTen(11, 'x');
  echoTen[0] = 0x00;
  struct Case {
    const char* name;
    ULONG code;
    Bytes input;
    ULONG outputLength;
    NTSTATUS status;
    bool reachesCoupler;
  };
  const Case cases[] = {
      {"0x312004", slot::IOCTL_VENDOR_ACCEPTED_2049, {1, 2}, 100, STATUS_SUCCESS, false},
      {"0x312008", slot::IOCTL_VENDOR_ACCEPTED_2050, {}, 100, STATUS_SUCCESS, false},
      {"0x31200C", SCARD_CTL_CODE(2051), {}, 100, STATUS_NOT_SUPPORTED, false},
      {"escape longer than the request buffer", slot::IOCTL_VENDOR_CCID_ESCAPE, Bytes(577, 0),
       64, STATUS_INVALID_PARAMETER, false},
      {"answer longer than the output", slot::IOCTL_VENDOR_CCID_ESCAPE, echoTen, 4,
       STATUS_BUFFER_TOO_SMALL, true},
      {"answer exactly the output", slot::IOCTL_VENDOR_CCID_ESCAPE, echoTen, 10, STATUS_SUCCESS,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t before = CouplerCommands(coupler);
    Bytes out;
    EXPECT_EQ(Control(handle, c.code, c.input, &out, c.outputLength), c.status);
    EXPECT_EQ(CouplerCommands(coupler) - before, c.reachesCoupler ? 1u : 0u);
    if (c.status == STATUS_SUCCESS && c.reachesCoupler) {
      EXPECT_EQ(out, Bytes(10, 'x'));
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
  Close(handle);
}

TEST_F(ReaderDeviceControl, EscapeArrivingDuringARebalanceIsHeldAndServedAfterTheRestart) {
  // The first escape is on the coupler (200 ms) when the rebalance begins: the reader's
  // query-stop holds new requests and waits for it. The second escape arrives meanwhile and
  // is held; the reader's start after the stop serves it.
  std::size_t coupler = PlugCoupler(2);
  PDEVICE_OBJECT reader = Readers(coupler)[0];
  auto handle = Open(reader);
  SetLatencyMs(coupler, 200);

  NTSTATUS first = STATUS_PENDING, second = STATUS_PENDING;
  Bytes firstOut, secondOut;
  std::function<void()> firstBody = [&] {
    first = Control(handle, slot::IOCTL_VENDOR_CCID_ESCAPE, {0x00, 'A'}, &firstOut);
  };
  std::function<void()> secondBody = [&] {
    AdvanceMs(50);  // into the query-stop's wait for the first
    second = Control(handle, slot::IOCTL_VENDOR_CCID_ESCAPE, {0x00, 'B'}, &secondOut);
  };
  HANDLE firstThread = rvq8test::Spawn(&firstBody);
  AdvanceMs(10);  // the first escape waits for the coupler's answer
  HANDLE secondThread = rvq8test::Spawn(&secondBody);
  ASSERT_EQ(system().Rebalance(coupler), STATUS_SUCCESS);
  rvq8test::Join(firstThread);
  rvq8test::Join(secondThread);

  EXPECT_EQ(first, STATUS_SUCCESS);
  EXPECT_EQ(firstOut, Text("A"));
  EXPECT_EQ(second, STATUS_SUCCESS);
  EXPECT_EQ(secondOut, Text("B"));
  // The second went to the coupler only once the reader had started again.
  std::size_t query = LineIndex("QueryStopDevice:YES");
  std::size_t restart = LineIndex("StartDevice", query);
  std::size_t sent = LineIndex("ESC Send :  00 42 ");
  ASSERT_NE(query, std::string::npos);
  ASSERT_NE(restart, std::string::npos);
  EXPECT_LT(LineIndex("ESC Recv :  41 "), restart);
  EXPECT_GT(sent, restart);
  EXPECT_EQ(Context(reader).QueueState, slot::AllowRequests);
  EXPECT_EQ(Context(reader).OutstandingIO, 1);
  Close(handle);
}

TEST_F(ReaderDeviceControl, EscapeHeldWhenTheReaderIsDisabledFailsDeletePending) {
  std::size_t coupler = PlugCoupler(1);
  PlugCoupler(1, 0x1244);  // keeps both drivers loaded while the first coupler is disabled
  PDEVICE_OBJECT reader = Readers(coupler)[0];
  auto handle = Open(reader);
  SetLatencyMs(coupler, 200);
  std::uint64_t before = CouplerCommands(coupler);

  NTSTATUS first = STATUS_PENDING, second = STATUS_PENDING;
  std::function<void()> firstBody = [&] {
    first = Control(handle, slot::IOCTL_VENDOR_CCID_ESCAPE, {0x00, 'A'}, nullptr);
  };
  std::function<void()> secondBody = [&] {
    AdvanceMs(50);  // into the query-remove's wait for the first
    second = Control(handle, slot::IOCTL_VENDOR_CCID_ESCAPE, {0x00, 'B'}, nullptr);
  };
  HANDLE firstThread = rvq8test::Spawn(&firstBody);
  AdvanceMs(10);
  HANDLE secondThread = rvq8test::Spawn(&secondBody);
  ASSERT_EQ(system().Disable(coupler), STATUS_SUCCESS);
  rvq8test::Join(firstThread);
  rvq8test::Join(secondThread);

  EXPECT_EQ(first, STATUS_SUCCESS);
  EXPECT_EQ(second, STATUS_DELETE_PENDING);
  EXPECT_EQ(CouplerCommands(coupler) - before, 1u) << "the held escape never left the reader";
  Close(handle);
}

TEST_F(ReaderDeviceControl, HeldEscapeCancelledByTheApplicationEndsCancelledAndIsNeverSent) {
  std::size_t coupler = PlugCoupler(1);
  PDEVICE_OBJECT reader = Readers(coupler)[0];
  auto handle = Open(reader);
  HoldQuery(coupler, IRP_MN_QUERY_STOP_DEVICE);
  std::uint64_t before = CouplerCommands(coupler);

  NTSTATUS held = STATUS_PENDING;
  std::function<void()> body = [&] {
    held = Control(handle, slot::IOCTL_VENDOR_CCID_ESCAPE, {0x00, 'C'}, nullptr);
  };
  HANDLE thread = rvq8test::Spawn(&body);
  AdvanceMs(100);
  ASSERT_EQ(held, STATUS_PENDING);
  ASSERT_FALSE(IsListEmpty(&Context(reader).NewRequestsQueue));
  machine().io().CancelIo(handle);
  rvq8test::Join(thread);
  EXPECT_EQ(held, STATUS_CANCELLED);
  EXPECT_TRUE(IsListEmpty(&Context(reader).NewRequestsQueue));

  EXPECT_EQ(CancelHeldQuery(), STATUS_UNSUCCESSFUL) << "the refusal above the coupler";
  EXPECT_EQ(CouplerCommands(coupler), before);
  EXPECT_EQ(Context(reader).OutstandingIO, 1);
  // The reader serves the next escape as usual.
  Bytes out;
  EXPECT_EQ(Control(handle, slot::IOCTL_VENDOR_CCID_ESCAPE, {0x00, 'D'}, &out), STATUS_SUCCESS);
  EXPECT_EQ(out, Text("D"));
  Close(handle);
}

// A reader opened for the first time while the PnP manager holds it (a stop or a removal
// queried, or the reader stopped for a rebalance) starts no polling yet; its device-control
// requests are held all the same, as those of any open reader, and served once the reader is
// back: never answered with an empty success that nothing sent.
TEST_F(ReaderDeviceControl, FirstOpenWhileTheReaderIsHeldHasItsRequestsServedOnItsReturn) {
  enum class Hold { QueryStop, QueryRemove, Stopped };
  struct Case {
    const char* name;
    Hold hold;
    ULONG state;
  };
  const Case cases[] = {{"stop queried", Hold::QueryStop, slot::StopPending},
                        {"removal queried", Hold::QueryRemove, slot::RemovePending},
                        {"stopped by a rebalance", Hold::Stopped, slot::Stopped}};
  std::size_t coupler = PlugCoupler(3);
  std::vector<PDEVICE_OBJECT> children = system().Children(coupler);
  ASSERT_EQ(children.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    PDEVICE_OBJECT reader = Reader(children[i]);  // never opened so far
    ASSERT_NE(reader, nullptr);

    // The rebalance waits, at the PnP manager's request hook, before it starts the reader.
    KEVENT atStart, resume;
    KeInitializeEvent(&atStart, NotificationEvent, FALSE);
    KeInitializeEvent(&resume, NotificationEvent, FALSE);
    NTSTATUS rebalance = STATUS_PENDING;
    host::ApplicationThread manager;
    if (c.hold == Hold::Stopped) {
      pnp().SetRequestHook([&, child = children[i]](PDEVICE_OBJECT pdo, UCHAR minor) {
        if (pdo != child || minor != IRP_MN_START_DEVICE) return;
        KeSetEvent(&atStart, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&resume, Executive, KernelMode, FALSE, nullptr);
      });
      manager = system().StartApplication([&] { rebalance = system().Rebalance(coupler); });
      LARGE_INTEGER limit = rvq8test::Relative(60'000);
      ASSERT_EQ(KeWaitForSingleObject(&atStart, Executive, KernelMode, FALSE, &limit),
                STATUS_SUCCESS);
    } else {
      HoldQuery(coupler, c.hold == Hold::QueryStop ? IRP_MN_QUERY_STOP_DEVICE
                                                   : IRP_MN_QUERY_REMOVE_DEVICE);
    }
    EXPECT_EQ(Context(reader).DeviceState, c.state);

    NTSTATUS opened = STATUS_UNSUCCESSFUL;
    auto handle = Open(reader, &opened);
    ASSERT_EQ(opened, STATUS_SUCCESS);
    const std::uint64_t before = CouplerCommands(coupler);
    NTSTATUS held = STATUS_PENDING;
    Bytes out;
    std::function<void()> body = [&] {
      held = Control(handle, slot::IOCTL_VENDOR_CCID_ESCAPE, {0x00, 'H'}, &out);
    };
    HANDLE thread = rvq8test::Spawn(&body);
    AdvanceMs(100);
    EXPECT_EQ(held, STATUS_PENDING) << "held, not answered at once";
    EXPECT_FALSE(IsListEmpty(&Context(reader).NewRequestsQueue));
    EXPECT_EQ(CouplerCommands(coupler), before);

    if (c.hold == Hold::Stopped) {
      KeSetEvent(&resume, IO_NO_INCREMENT, FALSE);
      manager.Join();
      pnp().SetRequestHook(nullptr);
      EXPECT_EQ(rebalance, STATUS_SUCCESS);
    } else {
      EXPECT_EQ(CancelHeldQuery(), STATUS_UNSUCCESSFUL) << "the refusal above the coupler";
    }
    rvq8test::Join(thread);
    EXPECT_EQ(held, STATUS_SUCCESS);
    EXPECT_EQ(out, Text("H"));
    EXPECT_EQ(CouplerCommands(coupler), before + 1);
    EXPECT_EQ(Context(reader).DeviceState, slot::Started);
    EXPECT_NE(Ext(reader)->ReaderExtension->PollingThread, nullptr) << "polling for the open";
    Close(handle);
  }
}

}  // namespace
}  // namespace readertest
