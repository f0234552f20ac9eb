// The readers' WMI data block through the host, as a management tool reads and sets it: the
// registration, the 42-byte layout, the settable value with its driver-wide default, the
// refusals, and what a removed reader answers.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/kernel/pnp.h"
#include "platform/wmilib/wmilib.h"
#include "tests/slot/reader_fixture.h"

namespace readertest {
namespace {

using Bytes = std::vector<UCHAR>;

Bytes U32(ULONG value) {
  Bytes bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

ULONG At(const Bytes& block, std::size_t offset) {
  ULONG value = 0;
  std::memcpy(&value, block.data() + offset, 4);
  return value;
}

class ReaderWmi : public ReaderSystemTest {
 protected:
  NTSTATUS Query(PDEVICE_OBJECT reader, ULONG room, Bytes* block, ULONG* needed = nullptr) {
    return system().WmiQuery(reader, slot::ReaderWmiGuid, room, block, needed);
  }
  // The settable value at offset 16 of the reader's block, or 0xDEAD when the query failed.
  ULONG Value(PDEVICE_OBJECT reader) {
    Bytes block;
    if (Query(reader, 64, &block) != STATUS_SUCCESS || block.size() != 42) return 0xDEAD;
    return At(block, 16);
  }
  NTSTATUS SetItem(PDEVICE_OBJECT reader, ULONG item, const Bytes& data) {
    return system().WmiSetItem(reader, slot::ReaderWmiGuid, item, data);
  }
};

TEST_F(ReaderWmi, EachReaderRegistersOneBlockNamedByItsPdoAndAnswersItsLayout) {
  std::size_t coupler = PlugCoupler(2);
  std::vector<PDEVICE_OBJECT> readers = Readers(coupler);
  ASSERT_EQ(readers.size(), 2u);
  for (std::size_t i = 0; i < readers.size(); ++i) {
    platform::wmi::Registration registration;
    ASSERT_EQ(platform::wmi::QueryRegistration(readers[i], &registration), STATUS_SUCCESS);
    EXPECT_EQ(registration.flags, WMIREG_FLAG_INSTANCE_PDO);
    EXPECT_EQ(registration.pdo, system().Children(coupler).at(i));
    EXPECT_EQ(registration.mofResourceName, u"RVQ8 Family");
    ASSERT_EQ(registration.guids.size(), 1u);
    EXPECT_EQ(std::memcmp(&registration.guids[0].Guid, &slot::ReaderWmiGuid, sizeof(GUID)), 0);
    EXPECT_EQ(registration.guids[0].InstanceCount, 1u);
    EXPECT_EQ(registration.guids[0].Flags, WMIREG_FLAG_INSTANCE_PDO);
  }

  // 3, 2000, 0, 5, the default 3, the text's byte count 20 and "Velantrix" in UTF-16.
  Bytes expected;
  for (ULONG v : {3u, 2000u, 0u, 5u, 3u}) {
    Bytes b = U32(v);
    expected.insert(expected.end(), b.begin(), b.end());
  }
  expected.push_back(20);
  expected.push_back(0);
  for (char c : std::string("Velantrix")) {
    expected.push_back(static_cast<UCHAR>(c));
    expected.push_back(0);
  }
  expected.insert(expected.end(), {0, 0});
  Bytes block;
  EXPECT_EQ(Query(readers[0], 42, &block), STATUS_SUCCESS);
  EXPECT_EQ(block, expected);

  ULONG needed = 0;
  EXPECT_EQ(Query(readers[0], 41, &block, &needed), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 42u);
  // The switches of collection and events are accepted; the driver fires no event.
  for (UCHAR minor : {IRP_MN_ENABLE_COLLECTION, IRP_MN_DISABLE_COLLECTION, IRP_MN_ENABLE_EVENTS,
                      IRP_MN_DISABLE_EVENTS}) {
    EXPECT_EQ(platform::wmi::Control(readers[0], slot::ReaderWmiGuid, minor), STATUS_SUCCESS);
  }
}

TEST_F(ReaderWmi, ASetChangesTheReaderAndTheDefaultOfReadersStartedLaterOnly) {
  std::size_t first = PlugCoupler(2);
  std::vector<PDEVICE_OBJECT> readers = Readers(first);
  ASSERT_EQ(readers.size(), 2u);
  EXPECT_EQ(SetItem(readers[0], 5, U32(7)), STATUS_SUCCESS);
  EXPECT_EQ(Value(readers[0]), 7u);
  EXPECT_EQ(Value(readers[1]), 3u) << "a reader already running keeps its own value";
  EXPECT_EQ(slot::WmiDefaultValue, 7u);

  std::size_t second = PlugCoupler(1, 0x1235);
  ASSERT_EQ(Readers(second).size(), 1u);
  EXPECT_EQ(Value(Readers(second)[0]), 7u) << "a reader started afterwards takes the default";

  // A rebalance stops and starts the readers: they stay registered and keep their values.
  ASSERT_EQ(system().Rebalance(first), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  readers = Readers(first);
  ASSERT_EQ(readers.size(), 2u);
  EXPECT_EQ(Value(readers[0]), 7u);
  EXPECT_EQ(Value(readers[1]), 3u);

  // New reader devices after a disable and enable register anew with the default.
  EXPECT_EQ(SetItem(readers[1], 5, U32(9)), STATUS_SUCCESS);
  ASSERT_EQ(system().Disable(first), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  EXPECT_FALSE(pnp().WmiRegistered(readers[0])) << "the removal deregistered it";
  ASSERT_EQ(system().Enable(first), STATUS_SUCCESS);
  ASSERT_TRUE(system().WaitUntilQuiet());
  for (PDEVICE_OBJECT reader : Readers(first)) EXPECT_EQ(Value(reader), 9u);
}

TEST_F(ReaderWmi, RefusedSetsChangeNothingAndAWholeBlockSetTakesOnlyTheValueAtSixteen) {
  std::size_t coupler = PlugCoupler(1);
  PDEVICE_OBJECT reader = Readers(coupler).at(0);
  struct Case {
    const char* what;
    ULONG item;  // 0: a set of the whole block
    Bytes data;
    NTSTATUS expected;
  };
  Bytes nineteen(19, 0x44);
  const Case cases[] = {
      {"item 1 is read-only", 1, U32(4), STATUS_WMI_READ_ONLY},
      {"item 6 is read-only", 6, U32(4), STATUS_WMI_READ_ONLY},
      {"item 5 needs four bytes", 5, {0x04, 0x00, 0x00}, STATUS_BUFFER_TOO_SMALL},
      {"a block under 20 bytes", 0, nineteen, STATUS_BUFFER_TOO_SMALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NTSTATUS status = c.item == 0 ? system().WmiSetBlock(reader, slot::ReaderWmiGuid, c.data)
                                  : SetItem(reader, c.item, c.data);
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(Value(reader), 3u);
    EXPECT_EQ(slot::WmiDefaultValue, 3u);
  }

  Bytes before;
  ASSERT_EQ(Query(reader, 42, &before), STATUS_SUCCESS);
  Bytes whole(20, 0xEE);
  whole[16] = 0x11;
  whole[17] = 0x22;
  whole[18] = 0;
  whole[19] = 0;
  EXPECT_EQ(system().WmiSetBlock(reader, slot::ReaderWmiGuid, whole), STATUS_SUCCESS);
  Bytes after;
  ASSERT_EQ(Query(reader, 42, &after), STATUS_SUCCESS);
  Bytes expected = before;
  expected[16] = 0x11;
  expected[17] = 0x22;
  expected[18] = 0;
  expected[19] = 0;
  EXPECT_EQ(after, expected) << "only the value at offset 16 changed";
  EXPECT_EQ(slot::WmiDefaultValue, 0x2211u);
  // A longer buffer for item 5 gives its first four bytes.
  EXPECT_EQ(SetItem(reader, 5, {0x05, 0, 0, 0, 0xFF, 0xFF}), STATUS_SUCCESS);
  EXPECT_EQ(Value(reader), 5u);
}

TEST_F(ReaderWmi, ASystemControlRequestToARemovedReaderGetsNoSuchDevice) {
  std::size_t coupler = PlugCoupler(1);
  PDEVICE_OBJECT reader = Readers(coupler).at(0);
  slot::SlotDeviceContext& context = Context(reader);
  // The removal marks the device Removed before it waits for its requests in flight; a request
  // that arrives in between is what this state answers.
  KIRQL irql;
  KeAcquireSpinLock(&context.StateLock, &irql);
  context.DeviceState = slot::Removed;
  KeReleaseSpinLock(&context.StateLock, irql);
  Bytes block;
  EXPECT_EQ(Query(reader, 64, &block), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(SetItem(reader, 5, U32(8)), STATUS_NO_SUCH_DEVICE);
  KeAcquireSpinLock(&context.StateLock, &irql);
  context.DeviceState = slot::Started;
  KeReleaseSpinLock(&context.StateLock, irql);
  EXPECT_EQ(Value(reader), 3u);
  EXPECT_EQ(__atomic_load_n(&context.OutstandingIO, __ATOMIC_ACQUIRE), 1)
      << "the dispatch gave back its count";
}

TEST(ReaderMof, TheDriverCarriesTheDescriptionOfItsClass) {
  EXPECT_STREQ(slot::SlotMofResource.Type, "MOFDATA");
  EXPECT_STREQ(slot::SlotMofResource.Name, "RVQ8");
  EXPECT_EQ(slot::SlotMofResource.Language, 1033);
  const std::string text = slot::SlotMofResource.Data;
  for (const char* part : {"class PnpDeviceDeviceInformation", "Provider(\"WMIProv\")", "WMI",
                           "guid(\"{BBA21300-6DD3-11d2-B844-00C04FAD5171}\")",
                           "[key, read] string InstanceName;", "[read] boolean Active;",
                           "root\\\\default", "Dynamic"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace readertest
