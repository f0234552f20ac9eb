// Which coupler slot a reader serves. Every reader takes the record of its own slot child (the
// child's bus device and its address on that bus), so that its name, unit, slot and the card it
// reaches are its own coupler slot's whatever happened before it was added: a reload of the
// reader driver while the root stays, a child that never got a reader, a reader disabled and
// enabled, rebalances, unplugs and allocation failures. Each slot holds a card whose answer to
// reset names the coupler and the slot (3B 02 CC SS), so a reader on another slot shows it.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/kernel/faults.h"
#include "platform/kernel/pnp.h"
#include "platform/smclib/smclib.h"
#include "root/busenum.h"
#include "tests/slot/reader_fixture.h"
#include "tests/support/machine_fixture.h"

namespace readertest {
namespace {

using State = platform::DeviceNodeInfo::State;
using Bytes = std::vector<UCHAR>;

// The answer to reset of the card in slot `slot` of the coupler tagged `tag`.
Bytes TaggedAtr(int tag, int slot) {
  return {0x3B, 0x02, static_cast<UCHAR>(tag), static_cast<UCHAR>(slot)};
}

class ReaderBinding : public ReaderSystemTest {
 protected:
  ReaderBinding() : ReaderSystemTest(0) {}

  // A coupler whose every slot holds its tagged card. Returns the coupler's index.
  std::size_t PlugTagged(int slots, std::uint16_t productId, bool wait = true) {
    system().Boot();
    host::CouplerSpec spec;
    spec.config.slots = slots;
    spec.config.productId = productId;
    const int tag = nextTag_++;
    for (int slot = 0; slot < slots; ++slot) {
      Bytes atr = TaggedAtr(tag, slot);
      spec.cards.emplace_back(slot,
                              std::make_shared<sim::BadAtrCard>(sim::Bytes(atr.begin(), atr.end())));
    }
    std::size_t index = system().Plug(spec);
    tags_[index] = tag;
    products_[index] = productId;
    if (wait) {
      EXPECT_TRUE(system().WaitUntilQuiet());
    }
    return index;
  }

  // The answer to a cold reset through the reader: the card its slot holds.
  Bytes ResetThrough(PDEVICE_OBJECT reader) {
    NTSTATUS status = STATUS_SUCCESS;
    platform::IoManager::UserHandle handle = Open(reader, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (!NT_SUCCESS(status)) return {};
    // The open starts the presence polling: the card is seen within one poll.
    LARGE_INTEGER poll = rvq8test::Relative(600);
    KeDelayExecutionThread(KernelMode, FALSE, &poll);
    ULONG operation = SCARD_COLD_RESET;
    Bytes in(reinterpret_cast<UCHAR*>(&operation), reinterpret_cast<UCHAR*>(&operation) + 4);
    Bytes atr;
    EXPECT_EQ(Control(handle, IOCTL_SMARTCARD_POWER, in, &atr), STATUS_SUCCESS);
    Close(handle);
    return atr;
  }

  // Everything the reader on `child` says of itself belongs to the child's own coupler slot:
  // the bus device it sends to, the slot, the product, the name, the unit written back into
  // the record it took, and (with `reset`) the card it reaches.
  void ExpectOwnSlot(std::size_t coupler, PDEVICE_OBJECT child, bool reset) {
    PDEVICE_OBJECT reader = Reader(child);
    ASSERT_NE(reader, nullptr);
    const auto* pdo = static_cast<rvq8pcsc_root::SlotPdoContext*>(child->DeviceExtension);
    const ULONG slot = pdo->SlotIndex;
    const slot::ReaderContext* r = Ext(reader)->ReaderExtension;
    SCOPED_TRACE("coupler " + std::to_string(coupler) + " slot " + std::to_string(slot));
    PDEVICE_OBJECT bus = system().BusDevice(coupler);
    EXPECT_EQ(r->RootDevice, bus) << "the reader sends to its own coupler";
    EXPECT_EQ(r->SlotIndex, slot);
    EXPECT_EQ(r->UsbProductId, products_[coupler]);
    EXPECT_EQ(r->RootInstance, rvq8pcsc_root::Bus_Context(bus)->RootInstance);
    char product[8];
    std::snprintf(product, sizeof product, "%04X", products_[coupler]);
    const std::string type = std::string("RVQ8 Family [") + product + "." +
                             "0123456789ABCDEF"[slot & 0xF] + "]";
    const SMARTCARD_ATTR_STRING& ifd = Ext(reader)->VendorAttr.IfdType;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ifd.Buffer)), type);
    // The record it took is the root's record of this slot, and carries its names and unit.
    const int record = static_cast<int>(r->RecordNumber);
    EXPECT_EQ(RecordDword(record, "SlotIndex"), slot);
    EXPECT_EQ(RecordDword(record, "DeviceBusIndex"),
              rvq8pcsc_root::Bus_Context(bus)->DeviceBusIndex);
    EXPECT_EQ(RecordText(record, "SlotName"), type.substr(type.find('[')));
    EXPECT_EQ(RecordDword(record, "UnitNumber"), Ext(reader)->VendorAttr.UnitNo);
    if (reset) {
      EXPECT_EQ(ResetThrough(reader), TaggedAtr(tags_[coupler], static_cast<int>(slot)));
    }
  }

  // Every reader of every coupler still plugged is on its own slot; readers of one coupler
  // share a unit, and no two readers carry the same name.
  void ExpectEveryReaderOnItsOwnSlot(bool reset) {
    std::set<std::string> names;
    for (const auto& [coupler, tag] : tags_) {
      if (system().coupler(coupler).pdo == nullptr || system().BusDevice(coupler) == nullptr) {
        continue;
      }
      for (PDEVICE_OBJECT child : system().Children(coupler)) {
        PDEVICE_OBJECT reader = Reader(child);
        if (reader == nullptr) continue;
        ExpectOwnSlot(coupler, child, reset);
        const SMARTCARD_EXTENSION& ext = *Ext(reader);
        std::string name = std::string(reinterpret_cast<const char*>(ext.VendorAttr.IfdType.Buffer)) +
                           " " + std::to_string(ext.VendorAttr.UnitNo);
        EXPECT_TRUE(names.insert(name).second) << "two readers named " << name;
      }
    }
  }

  std::map<std::size_t, int> tags_;
  std::map<std::size_t, std::uint16_t> products_;
  int nextTag_ = 1;
};

// The only reader of coupler A is ejected, so the reader driver unloads while the root stays
// with A's bus device; coupler B plugged then gets a reader of its own, named with its own
// product, that reaches B's card, not A's.
TEST_F(ReaderBinding, AReaderDriverReloadedWhileTheRootStaysServesTheNextCouplersOwnCard) {
  std::size_t a = PlugTagged(1, 0x1234);
  ASSERT_EQ(Readers(a).size(), 1u);
  ASSERT_EQ(system().Eject(system().Children(a).at(0)), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  ASSERT_EQ(pnp().Driver(host::kSlotService), nullptr) << "the reader driver unloaded";
  ASSERT_NE(pnp().Driver(host::kRootService), nullptr) << "the root stays with A";
  std::size_t b = PlugTagged(1, 0x1244);
  ASSERT_EQ(Readers(b).size(), 1u);
  ExpectOwnSlot(b, system().Children(b).at(0), /*reset=*/true);
}

// The first child of a two-slot coupler cannot answer its identification for lack of memory,
// so it gets no reader; the second child's reader is on slot 1, not on slot 0.
TEST_F(ReaderBinding, AChildWithoutAReaderLeavesTheNextReaderOnItsOwnSlot) {
  DRIVER_OBJECT* root = nullptr;
  PDEVICE_OBJECT failed = nullptr;
  bool cleared = false;
  pnp().SetRequestHook([&](PDEVICE_OBJECT pdo, UCHAR minor) {
    if (root == nullptr) root = pnp().Driver(host::kRootService);
    const bool child = root != nullptr && pdo->DriverObject == root;
    if (failed == nullptr && child && minor == IRP_MN_QUERY_ID) failed = pdo;
    if (pdo == failed && minor == IRP_MN_QUERY_ID) {
      // Each identifier's answer (its pool block) fails.
      machine().faults().FailNth(platform::FaultSite::Pool, 1, rvq8pcsc_root::RootPoolTag);
    } else if (failed != nullptr && pdo != failed && !cleared) {
      cleared = true;
      machine().faults().Clear();
    }
  });
  std::size_t coupler = PlugTagged(2, 0x1234);
  pnp().SetRequestHook(nullptr);
  machine().faults().Clear();
  ASSERT_NE(failed, nullptr);
  std::vector<PDEVICE_OBJECT> children = system().Children(coupler);
  ASSERT_EQ(children.size(), 2u);
  PDEVICE_OBJECT other = children[0] == failed ? children[1] : children[0];
  EXPECT_EQ(Reader(failed), nullptr) << "the child that failed its answers has no reader";
  ASSERT_NE(Reader(other), nullptr);
  ExpectOwnSlot(coupler, other, /*reset=*/true);
}

// One reader disabled and enabled comes back on its own slot, and every coupler plugged
// afterwards gets its readers, each on its own slot.
TEST_F(ReaderBinding, AReaderDisabledAndEnabledComesBackOnItsOwnSlot) {
  std::size_t a = PlugTagged(2, 0x1234);
  PDEVICE_OBJECT child = system().Children(a).at(1);
  ASSERT_EQ(pnp().Disable(child), STATUS_SUCCESS);
  ASSERT_EQ(Reader(child), nullptr);
  EXPECT_EQ(pnp().Enable(child), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_EQ(pnp().Node(child).state, State::Started);
  std::size_t b = PlugTagged(2, 0x1244);
  EXPECT_EQ(Readers(a).size(), 2u);
  EXPECT_EQ(Readers(b).size(), 2u);
  ExpectEveryReaderOnItsOwnSlot(/*reset=*/true);
}

// A coupler disabled and enabled: its bus device starts again with a new set of records and
// new children, and every reader is on its own slot.
TEST_F(ReaderBinding, ACouplerDisabledAndEnabledGetsReadersOnTheirOwnSlots) {
  std::size_t keeper = PlugTagged(1, 0x0108);
  std::size_t g = PlugTagged(4, 0x1234);
  ASSERT_EQ(system().Disable(g), STATUS_SUCCESS);
  ASSERT_EQ(system().Enable(g), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_EQ(Readers(g).size(), 4u);
  EXPECT_EQ(Readers(keeper).size(), 1u);
  ExpectEveryReaderOnItsOwnSlot(/*reset=*/true);
}

// Records of an earlier load of the root stay until the next boot: after every coupler went
// (the root unloaded) a new one takes bus index 0 again, and its readers take its own records,
// not the older ones of the same bus index and slot.
TEST_F(ReaderBinding, RecordsOfAnEarlierLoadOfTheRootAreNotTaken) {
  std::size_t a = PlugTagged(1, 0x1234);
  std::size_t b = PlugTagged(2, 0x1235);
  // B's restart writes a second set: B's records now reach beyond those the next load writes.
  ASSERT_EQ(system().Rebalance(b), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  system().Unplug(a);
  system().Unplug(b);
  ASSERT_TRUE(system().WaitUntilQuiet());
  ASSERT_EQ(pnp().Driver(host::kRootService), nullptr);
  std::size_t c = PlugTagged(1, 0x1244);  // bus 0
  std::size_t d = PlugTagged(2, 0x0108);  // bus 1, whose slots 0 and 1 have newer records of B
  EXPECT_EQ(rvq8pcsc_root::Bus_Context(system().BusDevice(d))->DeviceBusIndex, 1u);
  EXPECT_EQ(Readers(c).size(), 1u);
  EXPECT_EQ(Readers(d).size(), 2u);
  ExpectEveryReaderOnItsOwnSlot(/*reset=*/true);
}

// ---- The invariant over random stories ----------------------------------------------------

enum class Step { Plug, Unplug, Eject, Rebalance, Disable, Enable, DisableReader, EnableReader,
                  FailChild, Wait };

class ReaderBindingStories : public ReaderBinding {
 protected:
  // One random story of `steps` host verbs, then the invariant.
  void RunStory(std::mt19937& random, int steps, std::string* story) {
    const std::uint16_t products[] = {0x0108, 0x1234, 0x1235, 0x1244, 0x00AB};
    std::vector<std::size_t> plugged;
    std::vector<std::size_t> disabled;
    std::vector<PDEVICE_OBJECT> readersDisabled;
    auto pick = [&](auto& list) { return list[random() % list.size()]; };
    for (int i = 0; i < steps && !HasFailure(); ++i) {
      Step step = static_cast<Step>(random() % 10);
      if (plugged.empty() && step != Step::Enable) step = Step::Plug;
      switch (step) {
        case Step::Plug: {
          int slots = 1 + static_cast<int>(random() % 4);
          std::uint16_t product = products[random() % 5];
          bool quiet = random() % 3 != 0;  // else the next verb overtakes the children
          plugged.push_back(PlugTagged(slots, product, quiet));
          *story += " plug(" + std::to_string(slots) + "," + std::to_string(product) + ")";
          break;
        }
        case Step::Unplug: {
          std::size_t c = pick(plugged);
          system().Unplug(c);
          std::erase(plugged, c);
          *story += " unplug";
          break;
        }
        case Step::Eject: {
          std::vector<PDEVICE_OBJECT> children = system().Children(pick(plugged));
          if (children.empty()) break;
          system().Eject(pick(children));
          *story += " eject";
          break;
        }
        case Step::Rebalance:
          system().Rebalance(pick(plugged));
          *story += " rebalance";
          break;
        case Step::Disable: {
          std::size_t c = pick(plugged);
          if (system().Disable(c) == STATUS_SUCCESS) {
            std::erase(plugged, c);
            disabled.push_back(c);
          }
          *story += " disable";
          break;
        }
        case Step::Enable:
          if (disabled.empty()) break;
          {
            std::size_t c = disabled.back();
            disabled.pop_back();
            EXPECT_EQ(system().Enable(c), STATUS_SUCCESS);
            plugged.push_back(c);
            *story += " enable";
          }
          break;
        case Step::DisableReader: {
          std::vector<PDEVICE_OBJECT> children = system().Children(pick(plugged));
          if (children.empty()) break;
          PDEVICE_OBJECT child = pick(children);
          if (pnp().Disable(child) == STATUS_SUCCESS) readersDisabled.push_back(child);
          *story += " disable-reader";
          break;
        }
        case Step::EnableReader: {
          if (readersDisabled.empty()) break;
          PDEVICE_OBJECT child = readersDisabled.back();
          readersDisabled.pop_back();
          if (pnp().Node(child).state == State::Removed) pnp().Enable(child);
          *story += " enable-reader";
          break;
        }
        case Step::FailChild:
          // The next identification answers of a child fail for lack of memory.
          machine().faults().FailNth(platform::FaultSite::Pool, 1 + random() % 3,
                                     rvq8pcsc_root::RootPoolTag);
          *story += " fail-child";
          break;
        case Step::Wait:
          break;
      }
      EXPECT_TRUE(system().WaitUntilQuiet());
      machine().faults().Clear();
      ASSERT_FALSE(machine().crashed()) << machine().crashReport();
      ExpectEveryReaderOnItsOwnSlot(/*reset=*/false);
    }
    // Liveness: the stories end with every reader reaching its own card.
    ExpectEveryReaderOnItsOwnSlot(/*reset=*/true);
  }
};

TEST_F(ReaderBindingStories, EveryReaderServesItsOwnCouplerSlotAfterAnyStory) {
  // 500 stories, each on a machine of its own; the seed replays them all.
  constexpr int kStories = 500;
  const unsigned seed = rvq8test::StressSeed();
  SCOPED_TRACE(testing::Message() << "stress seed " << seed << " (RVQ8_STRESS_SEED replays it)");
  std::printf("stress seed %u (RVQ8_STRESS_SEED replays it)\n", seed);
  std::mt19937 random(seed);
  for (int i = 0; i < kStories && !HasFailure(); ++i) {
    std::string story;
    {
      SCOPED_TRACE("story " + std::to_string(i));
      RunStory(random, 6, &story);
      if (HasFailure()) ADD_FAILURE() << "story " << i << ":" << story;
    }
    NewSystem();
    tags_.clear();
    products_.clear();
  }
}

}  // namespace
}  // namespace readertest
