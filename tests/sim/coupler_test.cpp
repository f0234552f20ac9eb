// The simulated coupler through the USB stack: descriptors of couplers with 1, 4 and 12 slots
// and the quirks, the CCID commands and their error answers, slot-change notifications,
// latency, unplug and replug, and every fault mode by rule and from a seed.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/kernel/faults.h"
#include "platform/kernel/machine.h"
#include "tests/sim/sim_test_support.h"

namespace {

using namespace simtest;
using sim::Coupler;
using sim::CouplerConfig;
namespace ccid = sim::ccid;

// Keeps the order in which the stack returned the pipes, so a comparison with the result checks
// the endpoints' order as well as their addresses.
std::vector<UCHAR> Endpoints(const usbtest::Configured& config) {
  std::vector<UCHAR> endpoints;
  for (const USBD_PIPE_INFORMATION& pipe : config.pipes) endpoints.push_back(pipe.EndpointAddress);
  return endpoints;
}

// Plugs one coupler per case and reads its identity twice: the device descriptor through a
// request, the configuration set from what the fixture stored in config_ while configuring.
TEST_F(CouplerTest, DescriptorsCarryTheIdentifiersSlotCountAndWakeUpBit) {
  struct Case {
    int slots;
    bool wakeup;
    std::uint16_t vendor, product;
  };
  const Case cases[] = {{1, false, 0x2A57, 0x0108}, {4, true, 0x2A57, 0x0108}, {12, false, 0x1234, 0xABCD},
                        {12, true, 0xFFFF, 0x0001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.slots << " slots, wake-up " << c.wakeup);
    CouplerConfig config;
    config.slots = c.slots;
    config.remoteWakeup = c.wakeup;
    config.vendorId = c.vendor;
    config.productId = c.product;
    ASSERT_TRUE(PlugCoupler(config));
    Bytes device(18);
    ASSERT_EQ(GetDescriptor(pdo_, USB_DEVICE_DESCRIPTOR_TYPE, device), STATUS_SUCCESS);
    // The identifiers are little-endian: vendor 0x2A57 arrives as 0x57 in byte 8 and 0x2A in byte
    // 9.
    EXPECT_EQ(device[8] | (device[9] << 8), c.vendor);
    EXPECT_EQ(device[10] | (device[11] << 8), c.product);
    const Bytes& set = config_.set;
    // The configuration and interface descriptors take 9 bytes each, so the class descriptor
    // begins at 18 and its byte 4 is at 22. The field is an index: 12 slots give 11.
    EXPECT_EQ(set[22], c.slots - 1);  // bMaxSlotIndex, right behind the interface descriptor
    EXPECT_EQ((set[7] & USB_CONFIG_REMOTE_WAKEUP) != 0, c.wakeup);
    // Length and type of the class descriptor: 0x36 is 54 bytes, 0x21 is the CCID functional
    // descriptor.
    EXPECT_EQ(set[18], 0x36);
    EXPECT_EQ(set[19], 0x21);
    EXPECT_EQ(config_.interfaceClass, 0x0B);
    // Bit 7 of an endpoint address marks the direction towards the host: 0x01 is bulk-out, 0x82
    // bulk-in and 0x83 the interrupt endpoint.
    EXPECT_EQ(Endpoints(config_), (std::vector<UCHAR>{0x01, 0x82, 0x83}));
    EXPECT_EQ(config_.pipes[2].PipeType, UsbdPipeTypeInterrupt);
    host().Unplug(pdo_);
  }
}

// Each case changes one quirk of a default coupler, then looks at the raw set and the pipes that
// configuring it gave. A case must expect the configuration to fail explicitly; otherwise success
// is demanded.
TEST_F(CouplerTest, QuirksChangeTheDescriptorsAsConfigured) {
  struct Case {
    const char* name;
    std::function<void(sim::CouplerQuirks&)> set;
    std::function<void(const usbtest::Configured&)> check;
    NTSTATUS configured = STATUS_SUCCESS;
  };
  const Case cases[] = {
      {"raw bMaxSlotIndex", [](auto& q) { q.rawMaxSlotIndex = 0xFF; },
       [](const auto& c) { EXPECT_EQ(c.set[22], 0xFF); }},
      {"interrupt before bulk-in", [](auto& q) { q.interruptBeforeBulkIn = true; },
       [](const auto& c) { EXPECT_EQ(Endpoints(c), (std::vector<UCHAR>{0x01, 0x83, 0x82})); }},
      {"no interrupt endpoint", [](auto& q) { q.noInterruptEndpoint = true; },
       [](const auto& c) {
         EXPECT_EQ(Endpoints(c), (std::vector<UCHAR>{0x01, 0x82}));
         // bNumEndpoints: byte 4 of the interface descriptor that starts at 9. It has to drop
         // along with the endpoint itself.
         EXPECT_EQ(c.set[13], 2);
       }},
      {"extra interfaces", [](auto& q) { q.extraInterfaces = 2; },
       [](const auto& c) {
         // The CCID interface plus two extra ones.
         EXPECT_EQ(c.set[4], 3);  // bNumInterfaces
         auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(const_cast<UCHAR*>(c.set.data()));
         // Looks for interface 2, alternate setting 0, of the vendor-specific class 0xFF; -1
         // matches any value. The pipes checked next must still be those of the CCID interface.
         EXPECT_NE(USBD_ParseConfigurationDescriptorEx(config, config, 2, 0, 0xFF, -1, -1), nullptr);
         EXPECT_EQ(Endpoints(c), (std::vector<UCHAR>{0x01, 0x82, 0x83}));
       }},
      {"class descriptor after the endpoints", [](auto& q) { q.classDescriptorAfterEndpoints = true; },
       [](const auto& c) {
         EXPECT_EQ(c.set[18], 7);  // an endpoint descriptor where the class descriptor was
         EXPECT_EQ(c.set[19], USB_ENDPOINT_DESCRIPTOR_TYPE);
         // Three endpoint descriptors of 7 bytes now come first, which moves the class descriptor
         // from 18 to 18 + 21 = 39.
         EXPECT_EQ(c.set[39], 0x36);
         EXPECT_EQ(c.set[40], 0x21);
       }},
      {"short configuration set", [](auto& q) { q.configurationLength = 20; },
       [](const auto& c) {
         // Twenty bytes end the set two bytes past the interface descriptor. The total length in
         // byte 2 agrees with the cut, so the set is consistent but lacks its endpoints, and
         // configuring fails.
         EXPECT_EQ(c.set.size(), 20u);
         EXPECT_EQ(c.set[2], 20);
       },
       STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CouplerConfig config;
    c.set(config.quirks);
    // The result is not asserted here, because the short set is meant to fail; the status is
    // compared per case below.
    PlugCoupler(config);
    EXPECT_EQ(config_.status, c.configured);
    c.check(config_);
    host().Unplug(pdo_);
  }
}

// The cases share one coupler and run in order, each building on the card states left by those
// before: slot 0 is refused a block while unpowered, then powered on, queried and powered off.
// Moving a case can change the status it should expect.
TEST_F(CouplerTest, EveryCommandGetsItsAnswerTypeStatusAndError) {
  CouplerConfig config;
  // Slots 0 to 4 exist. Slot 3 stays empty and slot 5 is the first that does not exist, which
  // gives the two kinds of absent card their different errors.
  config.slots = 5;
  ASSERT_TRUE(PlugCoupler(config));
  coupler_->Insert(0, sim::IsoCard::T0());
  coupler_->Insert(1, sim::IsoCard::T1());
  coupler_->Insert(2, std::make_shared<sim::MuteCard>());
  coupler_->Insert(4, std::make_shared<sim::BadAtrCard>());
  // Taken from a second card of the same kind, so the case shows that the coupler hands a bad ATR
  // on unchanged and still reports success.
  const Bytes badAtr = *sim::BadAtrCard().Reset();
  struct Case {
    const char* name;
    std::uint8_t command, slot;
    Bytes payload;
    // Header byte 7, whose meaning depends on the command; for a power-on it is bPowerSelect,
    // where 4 is past the last defined value.
    std::uint8_t byte7;
    // The status byte holds the card state in its low two bits (0 active, 1 inactive, 2 absent),
    // combined with the failed flag. So failed | 2 is a refused command on a slot without a card,
    // and plain failed a refusal with the card still active.
    std::uint8_t type, status, error;
    std::optional<Bytes> data;       // checked when given
    // The last header byte, checked for the parameter answers, where it gives the protocol: 0 for
    // T=0, 1 for T=1.
    std::optional<std::uint8_t> byte9;
  };
  const std::uint8_t failed = ccid::kCommandFailed;
  const Case cases[] = {
      {"XfrBlock before power-on", ccid::kXfrBlock, 0, {0, 0xB0, 0, 0, 1}, 0, 0x80, failed | 1, ccid::kIccMute, Bytes{}, {}},
      {"slot status of an inactive card", ccid::kGetSlotStatus, 0, {}, 0, 0x81, 1, 0, Bytes{}, {}},
      {"power-on of a T=0 card", ccid::kIccPowerOn, 0, {}, 0, 0x80, 0, 0, sim::IsoCard::AtrT0(), {}},
      {"slot status of an active card", ccid::kGetSlotStatus, 0, {}, 0, 0x81, 0, 0, Bytes{}, {}},
      {"T=0 parameters", ccid::kGetParameters, 0, {}, 0, 0x82, 0, 0, Bytes{0x96, 0, 0, 0x0A, 0}, 0},
      {"power-on of a T=1 card", ccid::kIccPowerOn, 1, {}, 0, 0x80, 0, 0, sim::IsoCard::AtrT1(), {}},
      {"T=1 parameters", ccid::kGetParameters, 1, {}, 0, 0x82, 0, 0, Bytes{0x11, 0x10, 0, 0x45, 0, 0x20, 0}, 1},
      {"power-on of a mute card", ccid::kIccPowerOn, 2, {}, 0, 0x80, failed | 1, ccid::kIccMute, Bytes{}, {}},
      {"power-on of an empty slot", ccid::kIccPowerOn, 3, {}, 0, 0x80, failed | 2, ccid::kIccMute, Bytes{}, {}},
      {"parameters of an empty slot", ccid::kGetParameters, 3, {}, 0, 0x82, failed | 2, ccid::kIccMute, Bytes{}, {}},
      {"power-on of a card with a bad ATR", ccid::kIccPowerOn, 4, {}, 0, 0x80, 0, 0, badAtr, {}},
      {"a slot that does not exist", ccid::kIccPowerOn, 5, {}, 0, 0x80, failed | 2, ccid::kSlotDoesNotExist, Bytes{}, {}},
      {"bPowerSelect out of range", ccid::kIccPowerOn, 0, {}, 4, 0x80, failed, ccid::kBadPowerSelect, Bytes{}, {}},
      {"power-off", ccid::kIccPowerOff, 0, {}, 0, 0x81, 1, 0, Bytes{}, {}},
      {"an unknown command", 0x61, 0, {}, 0, 0x81, failed | 1, ccid::kCmdNotSupported, Bytes{}, {}},
      {"escape echo", ccid::kEscape, 0, {0x00, 'a', 'b'}, 0, 0x83, 1, 0, Bytes{'a', 'b'}, {}},
      {"escape version", ccid::kEscape, 3, {0x01}, 0, 0x83, 2, 0, Bytes{'R', 'V', 'Q', '8', ' ', 's', 'i', 'm', ' ', '1', '.', '0'}, {}},
      {"an unknown escape", ccid::kEscape, 0, {0x07}, 0, 0x83, failed | 1, ccid::kCmdNotSupported, Bytes{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = Run(c.command, c.slot, c.payload, c.byte7);
    EXPECT_EQ(answer.type, c.type);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.error, c.error);
    // An empty Bytes{} is a given value too: it demands an answer without data. Only an absent
    // optional skips the check.
    if (c.data) {
      EXPECT_EQ(answer.data, *c.data);
    }
    if (c.byte9) {
      EXPECT_EQ(answer.byte9, *c.byte9);
    }
  }
}

TEST_F(CouplerTest, AHeaderWhoseLengthDisagreesWithThePayloadIsRefused) {
  ASSERT_TRUE(PlugCoupler());
  Bytes message = Message(ccid::kGetSlotStatus, 0, {1, 2});
  // The low byte of the little-endian dwLength. The coupler must answer with an error rather than
  // wait for three more bytes; slot 0 is empty, hence the absent state in the status.
  message[1] = 5;  // dwLength 5 over 2 bytes
  Answer answer = Answer::Of(Exchange(pdo_, config_, message));
  EXPECT_EQ(answer.type, ccid::kSlotStatus);
  EXPECT_EQ(answer.status, ccid::kCommandFailed | ccid::kIccAbsent);
  EXPECT_EQ(answer.error, ccid::kBadLength);
}

TEST_F(CouplerTest, ACommandToASlotWhoseAnswerIsUnreadGetsSlotBusy) {
  ASSERT_TRUE(PlugCoupler());
  coupler_->Insert(0, sim::IsoCard::T0());
  // Both commands go out before anything is read. The second bulk-out still succeeds, since a busy
  // slot is reported in an answer, not by failing the transfer.
  for (int i = 0; i < 2; ++i) {
    Bytes message = Message(ccid::kIccPowerOn, 0);
    auto out = Transfer(config_.Pipe(sim::kBulkOutEndpoint), false, message.data(), 10);
    ASSERT_EQ(Submit(pdo_, out.get()), STATUS_SUCCESS);
  }
  std::vector<Answer> answers;
  for (int i = 0; i < 2; ++i) {
    Bytes buffer(1024);
    auto in = Transfer(config_.Pipe(sim::kBulkInEndpoint), true, buffer.data(), 1024);
    ASSERT_EQ(Submit(pdo_, in.get()), STATUS_SUCCESS);
    // After completion the URB's length is the number of bytes received, so the 1024-byte buffer
    // is cut to the real answer before it is parsed.
    buffer.resize(in->UrbBulkOrInterruptTransfer.TransferBufferLength);
    answers.push_back(Answer::Of(buffer));
  }
  // Answers come back in the order of the commands: first the ATR, then the refusal, which leaves
  // the card active.
  EXPECT_EQ(answers[0].status, ccid::kIccActive);
  EXPECT_EQ(answers[0].data, sim::IsoCard::AtrT0());
  EXPECT_EQ(answers[1].status, ccid::kCommandFailed | ccid::kIccActive);
  EXPECT_EQ(answers[1].error, ccid::kCmdSlotBusy);
}

TEST_F(CouplerTest, BulkExchangesOf10To1024BytesComeBackWhole) {
  ASSERT_TRUE(PlugCoupler());
  // Totals include the 10-byte header. The smallest, 11, carries nothing but the echo selector and
  // so returns an empty echo; 1024 fills the whole buffer.
  for (std::size_t total : {11u, 12u, 64u, 65u, 300u, 1023u, 1024u}) {
    SCOPED_TRACE(total);
    Bytes payload(total - 10);
    payload[0] = 0x00;  // echo
    for (std::size_t i = 1; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    Answer answer = Run(ccid::kEscape, 0, payload);
    // The answer leaves out the selector byte: 300 bytes sent have a 290-byte payload, of which
    // 289 come back behind a new header, 299 in all.
    EXPECT_EQ(answer.size, total - 1);
    EXPECT_EQ(answer.data, Bytes(payload.begin() + 1, payload.end()));
  }
  // A bare 10-byte header is answered by a bare 10-byte header.
  Answer bare = Run(ccid::kGetSlotStatus, 0);
  EXPECT_EQ(bare.size, 10u);
}

// After the 0x50 type byte each slot has two bits, the lower for present and the upper for
// changed. Slot 2 uses bits 4 and 5, so an insertion reads 0x30 and a removal 0x20.
TEST_F(CouplerTest, InsertAndRemoveAreNotifiedOnTheInterruptEndpoint) {
  ASSERT_TRUE(PlugCoupler());
  // This read is outstanding before the first change, which therefore completes a waiting
  // transfer. The later changes happen with no read pending and must be kept until the next one.
  auto listener = Listen();
  EXPECT_FALSE(listener->request->Wait(60'000));  // nothing happens for a virtual minute
  coupler_->Insert(2, sim::IsoCard::T0());
  ASSERT_TRUE(listener->request->Wait());
  EXPECT_EQ(listener->Received(), (Bytes{0x50, 0x30}));  // slot 2: present and changed
  coupler_->Remove(2);
  EXPECT_EQ(Notification(), (Bytes{0x50, 0x20}));        // slot 2: changed, absent
  coupler_->Insert(0, sim::IsoCard::T0());
  coupler_->Insert(1, sim::IsoCard::T1());
  // Slot 0 gives 0x03 and slot 1 gives 0x0C, merged into 0x0F.
  EXPECT_EQ(Notification(), (Bytes{0x50, 0x0F}));        // two changes, one notification
  // Reading a notification clears its changed bits, so nothing is left to report.
  EXPECT_EQ(Notification(), Bytes{});
}

TEST_F(CouplerTest, NotificationsAreSizedForTheSlotCount) {
  struct Case {
    int slots;
    int slot;
    Bytes expected;
  };
  // Two bits per slot, rounded up to whole bytes: 5 slots need 10 bits, so 2 bytes, and 12 slots
  // need 3. Slot 4 starts the second byte (0x03); slot 11 has bits 22 and 23, the top of the third
  // (0xC0).
  const Case cases[] = {{1, 0, {0x50, 0x03}}, {5, 4, {0x50, 0x00, 0x03}}, {12, 11, {0x50, 0x00, 0x00, 0xC0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slots);
    CouplerConfig config;
    config.slots = c.slots;
    ASSERT_TRUE(PlugCoupler(config));
    coupler_->Insert(c.slot, sim::IsoCard::T0());
    EXPECT_EQ(Notification(), c.expected);
    host().Unplug(pdo_);
  }
}

TEST_F(CouplerTest, CardsPresentAtConfigurationAreNotifiedOnce) {
  CouplerConfig config;
  config.slots = 8;
  // Built by hand instead of through PlugCoupler, which makes its own coupler, because the cards
  // have to be in before the plug.
  coupler_ = std::make_shared<Coupler>(config);
  coupler_->Insert(0, sim::IsoCard::T0());
  coupler_->Insert(5, sim::IsoCard::T1());
  pdo_ = host().Plug(coupler_);
  config_ = Configure(pdo_);
  ASSERT_EQ(config_.status, STATUS_SUCCESS);
  // Slot 0 is 0x03 in the first byte; slot 5 has bits 10 and 11, which is 0x0C in the second.
  EXPECT_EQ(Notification(), (Bytes{0x50, 0x03, 0x0C}));
  EXPECT_EQ(Notification(), Bytes{});
}

TEST_F(CouplerTest, UnplugCompletesTheListenerAndAReplugStartsAfresh) {
  ASSERT_TRUE(PlugCoupler());
  coupler_->Insert(1, sim::IsoCard::T0());
  // Takes the insertion's notification first, so that the listener below stays outstanding until
  // the unplug ends it.
  EXPECT_EQ(Notification(), (Bytes{0x50, 0x0C}));
  auto listener = Listen();
  host().Unplug(pdo_);
  ASSERT_TRUE(listener->request->Wait());
  EXPECT_EQ(listener->request->status(), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(host().PortStatus(pdo_), 0u);

  ASSERT_TRUE(PlugCoupler(coupler_->config()));  // a new coupler object of the same kind
  coupler_->Insert(1, sim::IsoCard::T0());
  EXPECT_EQ(Notification(), (Bytes{0x50, 0x0C}));
  EXPECT_EQ(Run(ccid::kIccPowerOn, 1).data, sim::IsoCard::AtrT0());
}

// Unlike a new coupler, the same object keeps its card across the unplug but loses the slot's
// power. Configuring it again announces the card as a change, and the card has to be powered on
// anew.
TEST_F(CouplerTest, TheSameCouplerCanBePluggedAgainAfterAnUnplug) {
  ASSERT_TRUE(PlugCoupler());
  coupler_->Insert(0, sim::IsoCard::T0());
  EXPECT_EQ(Run(ccid::kIccPowerOn, 0).status, ccid::kIccActive);
  host().Unplug(pdo_);
  EXPECT_FALSE(coupler_->Powered(0));  // the unplug took the power
  pdo_ = host().Plug(coupler_);
  config_ = Configure(pdo_);
  ASSERT_EQ(config_.status, STATUS_SUCCESS);
  EXPECT_EQ(Notification(), (Bytes{0x50, 0x03}));
  EXPECT_EQ(Run(ccid::kGetSlotStatus, 0).status, ccid::kIccInactive);
}

TEST_F(CouplerTest, LatencyDelaysEachAnswerInVirtualTime) {
  CouplerConfig config;
  // In units of 100 ns: 300'000 of them are 30 ms.
  config.latency = 300'000;  // 30 ms
  ASSERT_TRUE(PlugCoupler(config));
  // Two rounds show that the delay applies to each answer and does not add up. The clock is
  // virtual, so the times can be compared exactly.
  for (double expected : {30.0, 30.0}) {
    const double start = NowMs();
    Run(ccid::kGetSlotStatus, 0);
    EXPECT_DOUBLE_EQ(NowMs() - start, expected);
  }
  // Changes the latency of a coupler already plugged in; the next answer must take no virtual
  // time.
  coupler_->SetLatency(0);
  const double start = NowMs();
  Run(ccid::kGetSlotStatus, 0);
  EXPECT_DOUBLE_EQ(NowMs() - start, 0.0);
}

// ---- Faults -------------------------------------------------------------------------------

// What one exchange looked like from the function driver's side.
struct Outcome {
  // Look at this before `in`: when the bulk-out fails, no bulk-in is sent and `in` keeps its
  // initial STATUS_PENDING, which would otherwise read as a missing answer.
  NTSTATUS out = STATUS_PENDING;
  NTSTATUS in = STATUS_PENDING;  // STATUS_PENDING: still outstanding after 90 s
  // Tells apart failures that share one NTSTATUS: a stall and an overrun both end as
  // STATUS_UNSUCCESSFUL.
  USBD_STATUS inUsbd = 0;
  Bytes answer;
};

// Starts each test with an active T=0 card in slot 0 and its insertion already read. Fault rules
// are set after this, so they meet the test's own transfers, and a later notification shows just
// what the fault changed.
class CouplerFaults : public CouplerTest {
 protected:
  CouplerFaults() {
    PlugCoupler();
    coupler_->Insert(0, sim::IsoCard::T0());
    EXPECT_EQ(Notification(), (Bytes{0x50, 0x03}));
    EXPECT_EQ(Run(ccid::kIccPowerOn, 0).status, ccid::kIccActive);
  }

  // One exchange whose bulk-in waits at most 90 virtual seconds, as the root driver's does.
  Outcome Attempt(const Bytes& message) {
    Outcome outcome;
    Bytes copy = message;
    auto out = Transfer(config_.Pipe(sim::kBulkOutEndpoint), false, copy.data(), static_cast<ULONG>(copy.size()));
    outcome.out = Submit(pdo_, out.get());
    if (!NT_SUCCESS(outcome.out)) {
      // Clears the halted endpoint; without it the stall would carry over into the next exchange.
      ResetPipe(pdo_, config_.Pipe(sim::kBulkOutEndpoint));
      return outcome;
    }
    Bytes buffer(1024);
    auto in = Transfer(config_.Pipe(sim::kBulkInEndpoint), true, buffer.data(), 1024);
    InFlight read(pdo_, IOCTL_INTERNAL_USB_SUBMIT_URB, in.get());
    read.Send(pdo_);
    if (!read.Wait(90'000)) {
      // The cancelled request must be waited for before returning, as it still uses the URB and
      // the buffer on this stack frame.
      read.Cancel();
      read.Wait();
      // Reports the timeout as still pending instead of the cancelled status that the request
      // ended with.
      outcome.in = STATUS_PENDING;
      return outcome;
    }
    outcome.in = read.status();
    outcome.inUsbd = in->UrbHeader.Status;
    buffer.resize(in->UrbBulkOrInterruptTransfer.TransferBufferLength);
    outcome.answer = buffer;
    if (!NT_SUCCESS(outcome.in)) ResetPipe(pdo_, config_.Pipe(sim::kBulkInEndpoint));
    return outcome;
  }
};

// For each mode: arm a rule for the next transfer with that tag, run one exchange, check how it
// looks to the driver, then run a second that must succeed.
TEST_F(CouplerFaults, EachFaultModeFiresFromItsRuleAndTheCouplerRecovers) {
  const Bytes select{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01};
  struct Case {
    const char* name;
    ULONG tag;
    // Also gets the message sent, because the sequence number check depends on it.
    std::function<void(const Outcome&, const Bytes& sent)> check;
  };
  const Case cases[] = {
      {"stall on bulk-out", sim::fault::kStallOut,
       [](const Outcome& o, const Bytes&) { EXPECT_EQ(o.out, STATUS_UNSUCCESSFUL); }},
      {"stall on bulk-in", sim::fault::kStallIn,
       [](const Outcome& o, const Bytes&) {
         EXPECT_EQ(o.out, STATUS_SUCCESS);
         EXPECT_EQ(o.in, STATUS_UNSUCCESSFUL);
         EXPECT_EQ(o.inUsbd, USBD_STATUS_STALL_PID);
       }},
      {"never answers", sim::fault::kNoAnswer,
       [](const Outcome& o, const Bytes&) { EXPECT_EQ(o.in, STATUS_PENDING); }},
      {"short answer", sim::fault::kShortAnswer,
       [](const Outcome& o, const Bytes&) {
         // One byte less than a CCID header; the transfer itself still succeeds, so a reader has
         // to check the length.
         EXPECT_EQ(o.in, STATUS_SUCCESS);
         EXPECT_EQ(o.answer.size(), 9u);
       }},
      {"zero-length answer", sim::fault::kEmptyAnswer,
       [](const Outcome& o, const Bytes&) {
         EXPECT_EQ(o.in, STATUS_SUCCESS);
         EXPECT_TRUE(o.answer.empty());
       }},
      {"answer longer than the buffer", sim::fault::kLongAnswer,
       [](const Outcome& o, const Bytes&) {
         EXPECT_EQ(o.in, STATUS_UNSUCCESSFUL);
         EXPECT_EQ(o.inUsbd, USBD_STATUS_DATA_OVERRUN);
       }},
      {"dwLength past the data", sim::fault::kMalformed,
       [](const Outcome& o, const Bytes&) {
         Answer a = Answer::Of(o.answer);
         // The header claims 16 bytes more than arrived: two data bytes would come with a dwLength
         // of 18.
         EXPECT_EQ(a.length, a.data.size() + 16);
       }},
      {"wrong sequence number", sim::fault::kWrongSequence,
       [](const Outcome& o, const Bytes& sent) {
         // The cast keeps the comparison within one byte, so 0xFF is followed by 0.
         EXPECT_EQ(Answer::Of(o.answer).sequence, static_cast<std::uint8_t>(sent[6] + 1));
       }},
      {"parity error", sim::fault::kParityError,
       [](const Outcome& o, const Bytes&) {
         Answer a = Answer::Of(o.answer);
         EXPECT_EQ(a.status, ccid::kCommandFailed | ccid::kIccActive);
         EXPECT_EQ(a.error, ccid::kXfrParityError);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = machine().faults().failures(platform::FaultSite::UsbTransfer);
    machine().faults().FailNth(platform::FaultSite::UsbTransfer, 1, c.tag);
    Bytes message = Message(ccid::kXfrBlock, 0, select);
    c.check(Attempt(message), message);
    // Proves that the fault came from the rule, once, and not from some other failure that happens
    // to look alike.
    EXPECT_EQ(machine().faults().failures(platform::FaultSite::UsbTransfer), before + 1);
    machine().faults().Clear();
    // The rule fired once: the next exchange is whole again.
    Outcome next = Attempt(Message(ccid::kXfrBlock, 0, select));
    // The card's own 90 00 also shows that nothing of the faulty exchange is left over, such as a
    // late answer or a slot still busy.
    EXPECT_EQ(Answer::Of(next.answer).data, (Bytes{0x90, 0x00}));
  }
}

TEST_F(CouplerFaults, ACardThatVanishesMidCommandIsReportedGone) {
  machine().faults().FailNth(platform::FaultSite::UsbTransfer, 1, sim::fault::kCardVanishes);
  Answer answer = Run(ccid::kXfrBlock, 0, {0x00, 0xB0, 0x00, 0x00, 0x01});
  EXPECT_EQ(answer.status, ccid::kCommandFailed | ccid::kIccAbsent);
  EXPECT_EQ(answer.error, ccid::kIccMute);
  EXPECT_EQ(coupler_->CardIn(0), nullptr);
  // Slot 0 changed and absent: 0x02. The present bit is gone and no insertion is mixed in, because
  // the fixture has read that one.
  EXPECT_EQ(Notification(), (Bytes{0x50, 0x02}));
}

TEST_F(CouplerFaults, ADisconnectMidTransferEndsEverythingWithDeviceNotConnected) {
  // An interrupt read is left outstanding so that the disconnect has to end two transfers: this
  // one and the bulk-out that triggers it.
  auto listener = Listen();
  machine().faults().FailNth(platform::FaultSite::UsbTransfer, 1, sim::fault::kDisconnect);
  Outcome outcome = Attempt(Message(ccid::kGetSlotStatus, 0));
  EXPECT_EQ(outcome.out, STATUS_DEVICE_NOT_CONNECTED);
  ASSERT_TRUE(listener->request->Wait());
  EXPECT_EQ(listener->request->status(), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(host().PortStatus(pdo_), 0u);
  // Plugged in again, it works.
  pdo_ = host().Plug(coupler_);
  // The new plug gives a new device object, so the old pipe handles are of no use and the device
  // must be configured again.
  config_ = Configure(pdo_);
  ASSERT_EQ(config_.status, STATUS_SUCCESS);
  // The card stayed in the slot but lost its power, hence inactive rather than absent.
  EXPECT_EQ(Run(ccid::kGetSlotStatus, 0).status, ccid::kIccInactive);
}

// Runs 80 exchanges on a fresh machine with random faults of every bus-side kind drawn from
// `seed`; one letter per exchange: '.' whole, 'O' bulk-out stall, 'I' bulk-in stall, 'N' no
// answer, 'H' short, 'Z' zero-length, 'L' longer than the buffer, 'M' malformed, 'S' wrong
// sequence number.
std::string RunSeeded(std::uint64_t seed) {
  platform::MachineOptions options = rvq8test::TestMachineOptions();
  platform::Machine machine(options);
  platform::ThreadScope scope(machine, "seeded");
  std::string trace;
  {
    // The host lives in an inner block, so it is gone, and its teardown covered, when the crash
    // check after the block runs.
    platform::usb::UsbHost host(machine);
    auto coupler = std::make_shared<Coupler>();
    PDEVICE_OBJECT pdo = host.Plug(coupler);
    for (ULONG tag : {sim::fault::kStallOut, sim::fault::kNoAnswer, sim::fault::kShortAnswer,
                      sim::fault::kEmptyAnswer, sim::fault::kLongAnswer, sim::fault::kMalformed,
                      sim::fault::kWrongSequence, sim::fault::kStallIn}) {
      // Each tag gets its own 7 % rule from the same seed.
      machine.faults().FailRandom(platform::FaultSite::UsbTransfer, 0.07, seed, tag);
    }
    auto submit = [&](URB* urb, std::int64_t waitMs) {
      InFlight request(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
      request.Send(pdo);
      // On a timeout the request is cancelled and then waited for, since the caller owns the URB.
      // Its status is then STATUS_CANCELLED, which the loop below turns into 'N'.
      if (!request.Wait(waitMs)) {
        request.Cancel();
        request.Wait();
      }
      return request.status();
    };
    auto reset = [&](USBD_PIPE_HANDLE pipe) {
      auto urb = usbtest::NewUrb(URB_FUNCTION_RESET_PIPE);
      urb->UrbPipeRequest.PipeHandle = pipe;
      EXPECT_EQ(submit(urb.get(), -1), STATUS_SUCCESS);
    };
    // Configure by hand: the set is small and known.
    Bytes copy = coupler->configurationSet();
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(copy.data());
    // The list ends with an empty entry. Creating the request fills in the Interface pointer of
    // the first one, through which the pipe handles are read.
    USBD_INTERFACE_LIST_ENTRY list[] = {
        {USBD_ParseConfigurationDescriptorEx(config, config, 0, 0, -1, -1, -1), nullptr}, {nullptr, nullptr}};
    PURB select = USBD_CreateConfigurationRequestEx(config, list);
    EXPECT_EQ(submit(select, -1), STATUS_SUCCESS);
    PUSBD_PIPE_INFORMATION pipes = list[0].Interface->Pipes;
    // Copied out before the request is freed, because the interface information lies inside it. A
    // default coupler lists bulk-out first and bulk-in second.
    USBD_PIPE_HANDLE out = pipes[0].PipeHandle, in = pipes[1].PipeHandle;
    ExFreePool(select);
    for (std::uint8_t i = 0; i < 80; ++i) {
      // A bare header with the loop counter as its sequence number in byte 6; 80 rounds do not
      // wrap it, so each answer can be matched to its command.
      Bytes message{ccid::kGetSlotStatus, 0, 0, 0, 0, 0, i, 0, 0, 0};
      auto write = usbtest::TransferUrb(out, false, message.data(), 10);
      if (!NT_SUCCESS(submit(write.get(), -1))) {
        trace += 'O';
        reset(out);
        // The coupler did not take the command, so there is no answer to read.
        continue;
      }
      Bytes buffer(1024);
      auto read = usbtest::TransferUrb(in, true, buffer.data(), 1024);
      const NTSTATUS status = submit(read.get(), 90'000);
      const USBD_STATUS usbd = read->UrbHeader.Status;
      const ULONG n = read->UrbBulkOrInterruptTransfer.TransferBufferLength;
      // Tested before the general failure, as STATUS_CANCELLED is a failure code too and would end
      // up as '?' there.
      if (status == STATUS_CANCELLED) {
        trace += 'N';
      } else if (!NT_SUCCESS(status)) {
        // A '?' marks a failure that none of the armed faults explains.
        trace += usbd == USBD_STATUS_DATA_OVERRUN ? 'L' : usbd == USBD_STATUS_STALL_PID ? 'I' : '?';
        reset(in);
      } else if (n == 0) {
        trace += 'Z';
      } else if (n < 10) {
        // Has to come before the header bytes are looked at: a shorter answer leaves them at the
        // buffer's initial zeros.
        trace += 'H';
      } else if (buffer[1] != n - 10) {
        // Compares the low byte of dwLength with the data received. A whole slot status is 10
        // bytes with length 0, so any other length here is malformed.
        trace += 'M';
      } else {
        trace += buffer[6] != i ? 'S' : '.';
      }
    }
  }
  EXPECT_FALSE(machine.crashed()) << machine.crashReport();
  return trace;
}

// Runs the same seed twice, each time on a fresh machine, and compares the traces letter by
// letter; a difference means that something besides the seed decides where faults strike.
TEST(CouplerSeededFaults, ARandomRunReplaysFromItsSeed) {
  // A seed whose run meets every kind of fault.
  const std::string first = RunSeeded(1);
  RecordProperty("trace", first);
  EXPECT_EQ(RunSeeded(1), first);
  // Guards the choice of seed: if a change shifts the draws so that some kind no longer occurs,
  // this fails and names the missing letter with the trace.
  for (char kind : std::string(".OINHZLMS")) EXPECT_NE(first.find(kind), std::string::npos) << kind << " in " << first;
  // Another seed must give another trace, or the seed would have no effect and the replay check
  // would prove nothing.
  EXPECT_NE(RunSeeded(98765), first);
}

}  // namespace
