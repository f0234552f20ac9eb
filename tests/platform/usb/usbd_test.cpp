// The USBD walks: finding interface descriptors in a configuration set and building the
// select-configuration request, on good sets and on sets that would lead a careless walk out
// of bounds.
#include <gtest/gtest.h>

#include <vector>

#include "platform/kernel/ex.h"
#include "platform/kernel/faults.h"
#include "platform/kernel/pool.h"
#include "platform/usb/usb.h"
#include "tests/support/machine_fixture.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Configuration descriptor + interface 0 (3 endpoints, a class descriptor in front of them) +
// interface 1 alternate 0 and 1 (1 endpoint each); wTotalLength is set by Fix.
Bytes GoodSet() {
  // The tests below rely on this layout: interface 0 at offset 9, its class descriptor at 18, its
  // endpoints at 24, 31 and 38, interface 1 alternate 0 at 45 and alternate 1 at 61, 77 bytes in
  // all. Adding or resizing a row shifts the rows after it, and the expected offsets with them.
  return {
      9, 2, 0, 0, 2, 1, 0, 0xA0, 50,                // configuration
      9, 4, 0, 0, 3, 0x0B, 0, 0, 0,                 // interface 0
      6, 0x21, 0x10, 0x01, 3, 7,                    // a class descriptor (shortened)
      7, 5, 0x01, 2, 64, 0, 0,                      // bulk out
      7, 5, 0x82, 2, 64, 0, 0,                      // bulk in
      7, 5, 0x83, 3, 8, 0, 16,                      // interrupt in
      9, 4, 1, 0, 1, 0xFF, 1, 2, 0,                 // interface 1, alternate 0
      7, 5, 0x84, 3, 8, 0, 16,
      9, 4, 1, 1, 1, 0xFF, 1, 3, 0,                 // interface 1, alternate 1
      7, 5, 0x85, 3, 16, 0, 8,
  };
}

// Writes wTotalLength in place, low byte first: 77 becomes 0x4D, 0x00. The set must hold at least
// four bytes. The total is passed apart from the real size so that a test can make the two
// disagree.
Bytes& Fix(Bytes& set, std::size_t total) {
  set[2] = static_cast<UCHAR>(total);
  set[3] = static_cast<UCHAR>(total >> 8);
  return set;
}

// The result points into the vector's own storage, so resizing the set afterwards may leave it
// dangling.
PUSB_CONFIGURATION_DESCRIPTOR Config(Bytes& set) {
  return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(set.data());
}

// Offset of a found descriptor in the set, or -1.
long OffsetOf(Bytes& set, PUSB_INTERFACE_DESCRIPTOR found) {
  // The subtraction is meaningful only when the descriptor lies in this same vector; pass the set
  // that was searched, not a copy of it.
  return found == nullptr ? -1 : static_cast<long>(reinterpret_cast<UCHAR*>(found) - set.data());
}

// In the five search fields -1 means "do not compare this field".
struct ParseCase {
  const char* name;
  LONG number, alternate, cls, subclass, protocol;
  long expected;  // offset of the interface descriptor, -1 for none
};

TEST(UsbdParse, FindsTheInterfaceThatMatchesEveryGivenField) {
  // Interface 1 tells the search fields apart: its alternates share class 0xFF and subclass 1 but
  // have protocols 2 and 3, so asking for protocol 3 must pass over offset 45 and stop at 61.
  const ParseCase cases[] = {
      {"interface 0, any class", 0, 0, -1, -1, -1, 9},
      {"interface 0 by class", 0, -1, 0x0B, 0, 0, 9},
      {"interface 1 alternate 0", 1, 0, -1, -1, -1, 45},
      {"interface 1 alternate 1", 1, 1, -1, -1, -1, 61},
      {"interface 1 by protocol", -1, -1, 0xFF, 1, 3, 61},
      {"first of any", -1, -1, -1, -1, -1, 9},
      {"no interface 2", 2, 0, -1, -1, -1, -1},
      {"class mismatch", 0, 0, 0x03, -1, -1, -1},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes set = GoodSet();
    Fix(set, set.size());
    auto* found = USBD_ParseConfigurationDescriptorEx(Config(set), set.data(), c.number, c.alternate,
                                                      c.cls, c.subclass, c.protocol);
    EXPECT_EQ(OffsetOf(set, found), c.expected);
  }
}

TEST(UsbdParse, SearchStartsAtTheGivenPosition) {
  Bytes set = GoodSet();
  Fix(set, set.size());
  auto* first = USBD_ParseConfigurationDescriptorEx(Config(set), set.data(), -1, -1, -1, -1, -1);
  // The first hit is at 9 and is 9 bytes long, so this search starts at 18, on the class
  // descriptor. It has to step over that and three endpoints before it reaches interface 1 at 45.
  auto* next = USBD_ParseConfigurationDescriptorEx(
      Config(set), reinterpret_cast<UCHAR*>(first) + first->bLength, -1, -1, -1, -1, -1);
  EXPECT_EQ(OffsetOf(set, next), 45);
  // A start at offset 77 is one past the last byte: there is nothing left to read, and the walk
  // must notice that before it looks at a bLength.
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(Config(set), set.data() + set.size(), -1, -1, -1, -1, -1),
            nullptr);
}

TEST(UsbdParse, MalformedSetsEndTheWalkInsideTheSet) {
  struct Case {
    const char* name;
    std::size_t keep;          // bytes of the good set kept (the rest is not the set's)
    std::size_t total;         // wTotalLength written
    long patchAt;              // offset of a bLength to change, or -1
    UCHAR patchValue;
    LONG number;
    long expected;
  };
  // The patched offsets hit descriptors in front of interface 1 at 45. A bLength of 0 at 18 would
  // keep a walk on the same spot for good; 250 at 38 would carry it to 288, far past 77. With a
  // total of 49, interface 1 starts inside the set but would end at 54.
  const Case cases[] = {
      // wTotalLength shorter than the set: interface 1 lies beyond it.
      {"interface beyond wTotalLength", 77, 45, -1, 0, 1, -1},
      {"interface cut by wTotalLength", 77, 49, -1, 0, 1, -1},
      {"bLength 0 stops the walk", 77, 77, 18, 0, 1, -1},
      {"bLength past the end", 77, 77, 38, 250, 1, -1},
      {"wTotalLength 0", 77, 0, -1, 0, 0, -1},
      {"wTotalLength 1", 77, 1, -1, 0, 0, -1},
      {"set of one interface exactly", 18, 18, -1, 0, 0, 9},
      {"good set", 77, 77, -1, 0, 1, 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes set = GoodSet();
    set.resize(c.keep);
    Fix(set, c.total);
    // The patch follows the resize and Fix, so it has the last word on the bytes the walk sees.
    if (c.patchAt >= 0) set[static_cast<std::size_t>(c.patchAt)] = c.patchValue;
    // The set lives in a vector of exactly wTotalLength bytes (at least 4, for the header), so
    // that AddressSanitizer sees any read past it.
    Bytes exact(set.begin(), set.begin() + static_cast<long>(std::max<std::size_t>(std::min(c.total, set.size()), 4)));
    // The search runs on the trimmed copy, so the offset below is taken from `exact` as well.
    auto* found = USBD_ParseConfigurationDescriptorEx(Config(exact), exact.data(), c.number, 0, -1, -1, -1);
    EXPECT_EQ(OffsetOf(exact, found), c.expected);
  }
}

TEST(UsbdParse, NullSetFindsNothing) {
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(nullptr, nullptr, 0, 0, -1, -1, -1), nullptr);
}

// Building a request allocates from the pool, so these tests need a machine; the parse tests above
// work on plain memory and do without one.
class UsbdCreate : public rvq8test::MachineTest {};

TEST_F(UsbdCreate, BuildsOneInterfaceInformationPerListEntryWithRoomForItsPipes) {
  Bytes set = GoodSet();
  Fix(set, set.size());
  // The entries point into `set`, which must stay unchanged while the list is in use. The entry
  // with a null descriptor ends the list, as no count is passed.
  USBD_INTERFACE_LIST_ENTRY list[] = {
      {USBD_ParseConfigurationDescriptorEx(Config(set), set.data(), 0, 0, -1, -1, -1), nullptr},
      {USBD_ParseConfigurationDescriptorEx(Config(set), set.data(), 1, 1, -1, -1, -1), nullptr},
      {nullptr, nullptr},
  };
  PURB urb = USBD_CreateConfigurationRequestEx(Config(set), list);
  ASSERT_NE(urb, nullptr);
  const _URB_SELECT_CONFIGURATION& select = urb->UrbSelectConfiguration;
  EXPECT_EQ(select.Hdr.Function, URB_FUNCTION_SELECT_CONFIGURATION);
  EXPECT_EQ(select.ConfigurationDescriptor, Config(set));
  // The length covers the fixed part up to the first interface record, then one record for three
  // pipes and one for a single pipe.
  EXPECT_EQ(select.Hdr.Length, offsetof(_URB_SELECT_CONFIGURATION, Interface) +
                                   USBD_InterfaceInformationSize(3) + USBD_InterfaceInformationSize(1));
  PUSBD_INTERFACE_INFORMATION first = list[0].Interface;
  PUSBD_INTERFACE_INFORMATION second = list[1].Interface;
  ASSERT_EQ(first, &urb->UrbSelectConfiguration.Interface);
  // The records lie back to back, and the Length of one leads to the next. A wrong Length would
  // send a reader of the request into the middle of a record.
  EXPECT_EQ(reinterpret_cast<UCHAR*>(second), reinterpret_cast<UCHAR*>(first) + first->Length);
  EXPECT_EQ(first->Length, USBD_InterfaceInformationSize(3));
  EXPECT_EQ(first->NumberOfPipes, 3u);
  EXPECT_EQ(first->InterfaceNumber, 0);
  EXPECT_EQ(second->InterfaceNumber, 1);
  EXPECT_EQ(second->AlternateSetting, 1);
  EXPECT_EQ(second->NumberOfPipes, 1u);
  // The endpoint descriptor gives a packet size of 64 but no transfer size, so 4096 is the
  // builder's own default.
  EXPECT_EQ(first->Pipes[0].MaximumTransferSize, 4096u);
  // The request belongs to the caller, and the Interface pointers in the list point into it: they
  // are dead after this.
  ExFreePool(urb);
}

TEST_F(UsbdCreate, RefusesDescriptorsOutsideTheSetOrOfAnotherType) {
  Bytes set = GoodSet();
  Fix(set, set.size());
  // Well formed as an interface descriptor, so its address alone is the ground for refusing it.
  Bytes elsewhere = {9, 4, 0, 0, 1, 0, 0, 0, 0};
  struct Case {
    const char* name;
    PUSB_INTERFACE_DESCRIPTOR descriptor;
  };
  // Offset 24 holds the bulk-out endpoint, type 5 instead of 4. The last case starts at 77 - 5 =
  // 72, where five bytes remain of the nine an interface descriptor needs.
  const Case cases[] = {
      {"an endpoint descriptor", reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(set.data() + 24)},
      {"an interface outside the set", reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(elsewhere.data())},
      {"an interface cut by the end of the set", reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(set.data() + set.size() - 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    USBD_INTERFACE_LIST_ENTRY list[] = {{c.descriptor, nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(Config(set), list), nullptr);
  }
  EXPECT_EQ(USBD_CreateConfigurationRequestEx(nullptr, nullptr), nullptr);
}

TEST_F(UsbdCreate, FailsWhenThePoolFails) {
  Bytes set = GoodSet();
  Fix(set, set.size());
  USBD_INTERFACE_LIST_ENTRY list[] = {
      {USBD_ParseConfigurationDescriptorEx(Config(set), set.data(), 0, 0, -1, -1, -1), nullptr},
      {nullptr, nullptr}};
  // Armed after the list is built, so the count of one starts with the builder's own allocation.
  machine().faults().FailNth(platform::FaultSite::Pool, 1);
  EXPECT_EQ(USBD_CreateConfigurationRequestEx(Config(set), list), nullptr);
  // A failed build leaves the list entry as it was, with no pointer to a request that does not
  // exist.
  EXPECT_EQ(list[0].Interface, nullptr);
}

}  // namespace
