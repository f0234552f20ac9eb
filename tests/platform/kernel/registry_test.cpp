/*
 * Checks a simulated machine's registry from two sides: the Zw routines, which take handles and
 * counted UTF-16 names, and the Registry object, which host code calls with paths. Several tests
 * write through one side and read through the other, so the two must agree on key identity, letter
 * case and data layout. The RegistryTest helpers build the native name structures and return the
 * raw NTSTATUS, which the tests compare with exact codes. Test keys go under Services, which a new
 * machine already has. Setup that needs a working registry comes before a fault is armed or the
 * IRQL is raised, because the setup calls would otherwise be hit themselves.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/faults.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/reg_import.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/zw.h"
#include "tests/platform/kernel/zw_names.h"
#include "tests/support/machine_fixture.h"

namespace {

using namespace std::string_literals;
using rvq8test::NtName;

// The same key in both spellings: the wide form goes to the Zw routines, the narrow one to the
// host methods. They must stay equal, since tests create a key through one and inspect it through
// the other.
const std::u16string kServices = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services";
const std::string kServicesPath = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services";

// Wraps the Zw calls in helpers that take plain strings. Each helper keeps its NtName in a named
// local, so the structures it points the call at live until the call returns.
class RegistryTest : public rvq8test::MachineTest {
 protected:
  platform::Registry& registry() { return machine().registry(); }

  // A null root makes the name a full path from \REGISTRY; otherwise the name is resolved from
  // that open key. The handle asks for KEY_ALL_ACCESS, so later failures in a test are not due to
  // missing rights.
  NTSTATUS Create(const std::u16string& name, ULONG options, HANDLE* key,
                  ULONG* disposition = nullptr, HANDLE root = nullptr) {
    NtName n(name, root);
    return ZwCreateKey(key, KEY_ALL_ACCESS, n.attributes(), 0, nullptr, options, disposition);
  }
  // The default access only reads. Tests that set values or create subkeys through the handle must
  // ask for more.
  NTSTATUS Open(const std::u16string& name, HANDLE* key, ACCESS_MASK access = KEY_READ,
                HANDLE root = nullptr) {
    NtName n(name, root);
    return ZwOpenKey(key, access, n.attributes());
  }
  NTSTATUS Set(HANDLE key, const std::u16string& name, ULONG type, const void* data,
               ULONG size) {
    NtName n(name);
    // The cast is needed because ZwSetValueKey takes a non-const data pointer.
    return ZwSetValueKey(key, n.string(), 0, type, const_cast<void*>(data), size);
  }
  NTSTATUS SetDword(HANDLE key, const std::u16string& name, ULONG value) {
    return Set(key, name, REG_DWORD, &value, sizeof value);
  }
  // Passes buffer and length on unchanged, so a test can give a null buffer or a length that is
  // deliberately too short.
  NTSTATUS Query(HANDLE key, const std::u16string& name, KEY_VALUE_INFORMATION_CLASS infoClass,
                 void* buffer, ULONG length, ULONG* resultLength) {
    NtName n(name);
    return ZwQueryValueKey(key, n.string(), infoClass, buffer, length, resultLength);
  }
  // The type of a value, or the failure status of querying it.
  NTSTATUS QueryType(HANDLE key, const std::u16string& name, ULONG* type) {
    // With 12 bytes of header, 64 bytes leave room for 52 bytes of data. A larger value would give
    // STATUS_BUFFER_OVERFLOW, which NT_SUCCESS does not accept, so the caller's type would stay
    // unwritten.
    alignas(8) UCHAR buffer[64];
    ULONG resultLength = 0;
    NTSTATUS status = Query(key, name, KeyValuePartialInformation, buffer, sizeof buffer,
                            &resultLength);
    if (NT_SUCCESS(status)) *type = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer)->Type;
    return status;
  }
};

// Two creations whose paths differ only in case must reach one key. The value set through the
// second handle is found by the host under a third spelling, while the reported name stays the one
// given at creation.
TEST_F(RegistryTest, CreateReportsNewThenExistingKeyAndKeepsTheFirstCase) {
  HANDLE first;
  HANDLE second;
  ULONG disposition = 0;
  ASSERT_EQ(Create(kServices + u"\\Rvq8Test", 0, &first, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(Create(u"\\registry\\machine\\system\\currentcontrolset\\services\\RVQ8TEST", 0,
                   &second, &disposition),
            STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  ASSERT_EQ(SetDword(second, u"Verbose", 7), STATUS_SUCCESS);
  EXPECT_EQ(registry().GetDword(kServicesPath + "\\rvq8test", "VERBOSE"), 7u);
  EXPECT_EQ(registry().Inspect(kServicesPath + "\\RVQ8TEST")->name, "Rvq8Test");
  ZwClose(first);
  ZwClose(second);
}

TEST_F(RegistryTest, CreateMakesOneLevelAndOpenFindsOnlyExistingKeys) {
  HANDLE key;
  // The parent is absent, so creation fails instead of filling in the path. The checks after it
  // make sure that the failed call left no parent behind.
  EXPECT_EQ(Create(kServices + u"\\Missing\\Child", 0, &key), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(Open(kServices + u"\\Missing", &key), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_FALSE(registry().Inspect(kServicesPath + "\\Missing").has_value());
  EXPECT_EQ(Open(u"\\REGISTRY\\USER", &key), STATUS_OBJECT_NAME_NOT_FOUND);
}

// Covers a root handle for both creation and opening, first with one component and then with two,
// again in another case. The host reads the value by full path, which proves where the relative
// names ended up.
TEST_F(RegistryTest, NamesRelativeToAnOpenKeyResolveFromIt) {
  HANDLE services;
  HANDLE child;
  HANDLE again;
  ULONG disposition = 0;
  ASSERT_EQ(Open(kServices, &services, KEY_ALL_ACCESS), STATUS_SUCCESS);
  ASSERT_EQ(Create(u"rvq8pcsc_slot", 0, &child, &disposition, services), STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(Create(u"Names", 0, &again, &disposition, child), STATUS_SUCCESS);
  // The variable is reused for the next open, so its first handle has to be closed here.
  ZwClose(again);
  ASSERT_EQ(Open(u"RVQ8PCSC_SLOT\\names", &again, KEY_ALL_ACCESS, services), STATUS_SUCCESS);
  ASSERT_EQ(SetDword(again, u"Base", 1), STATUS_SUCCESS);
  EXPECT_EQ(registry().GetDword(kServicesPath + "\\rvq8pcsc_slot\\Names", "Base"), 1u);
  for (HANDLE h : {services, child, again}) ZwClose(h);
}

// Each row is one creation with the exact status expected, so the table also fixes which check
// wins when a name has several problems. The 255 and 256 character rows sit on either side of the
// component limit.
TEST_F(RegistryTest, BadKeyNamesAndOptionsAreRefused) {
  struct Case {
    const char* what;
    std::u16string name;
    bool relative;  // to the Services key
    ULONG options;
    NTSTATUS status;
  };
  const std::u16string longest(platform::kMaxKeyNameChars, u'k');
  // The prefix has 17 characters and each added level has 2, so the loop stops after kMaxKeyDepth
  // + 2 levels: for 512, 17 + 2 * 514 = 1045, the first size not below 1044. The parents do not
  // exist either, so the expected status shows that depth is checked before lookup.
  std::u16string tooDeep = u"\\REGISTRY\\MACHINE";
  while (tooDeep.size() < 2 * platform::kMaxKeyDepth + 20) tooDeep += u"\\k";
  const Case cases[] = {
      {"component of 255 characters", kServices + u"\\" + longest, false, 0, STATUS_SUCCESS},
      {"component of 256 characters", kServices + u"\\k" + longest, false, 0,
       STATUS_OBJECT_NAME_INVALID},
      {"empty component", u"\\REGISTRY\\MACHINE\\\\SYSTEM", false, 0, STATUS_OBJECT_NAME_INVALID},
      {"trailing backslash", kServices + u"\\", false, 0, STATUS_OBJECT_NAME_INVALID},
      {"NUL inside", kServices + u"\\a\0b"s, false, 0, STATUS_OBJECT_NAME_INVALID},
      {"line break inside", kServices + u"\\a\nb", false, 0, STATUS_OBJECT_NAME_INVALID},
      {"full name without backslash", u"REGISTRY\\MACHINE\\x", false, 0,
       STATUS_OBJECT_NAME_INVALID},
      {"relative name with backslash", u"\\x", true, 0, STATUS_OBJECT_NAME_INVALID},
      {"outside the registry", u"\\Device\\RVQ8-00", false, 0, STATUS_OBJECT_PATH_NOT_FOUND},
      {"new hive", u"\\REGISTRY\\Mine", false, 0, STATUS_ACCESS_DENIED},
      {"unknown create option", kServices + u"\\x", false, 4, STATUS_INVALID_PARAMETER},
      {"deeper than 512 levels", tooDeep, false, REG_OPTION_VOLATILE, STATUS_OBJECT_NAME_INVALID},
  };
  HANDLE services;
  ASSERT_EQ(Open(kServices, &services, KEY_ALL_ACCESS), STATUS_SUCCESS);
  for (const Case& c : cases) {
    // Null marks that no handle was returned, so only the row that succeeds closes one.
    HANDLE key = nullptr;
    EXPECT_EQ(Create(c.name, c.options, &key, nullptr, c.relative ? services : nullptr), c.status)
        << c.what;
    if (key != nullptr) ZwClose(key);
  }
  // A counted string with an odd byte length.
  NtName odd(kServices);
  // UTF-16 units take two bytes, so a length of 3 would end in the middle of a character. NtName
  // cannot be given such a name directly, hence the change to its counted string.
  odd.string()->Length = 3;
  HANDLE key;
  EXPECT_EQ(ZwOpenKey(&key, KEY_READ, odd.attributes()), STATUS_INVALID_PARAMETER);
  ZwClose(services);
}

// The subkeys of a key come by index in the order of their names without regard to case,
// each with its name as created; a short buffer gets the size it needs.
TEST_F(RegistryTest, EnumerationListsTheSubkeysByNameThenNoMoreEntries) {
  HANDLE parent = nullptr;
  ASSERT_EQ(Create(kServices + u"\\Enumerated", 0, &parent), STATUS_SUCCESS);
  // Created out of order and in mixed case: a comparison by character code would put \"Alpha\"
  // first in any event, but creation order would give b, Alpha, c.
  for (const char16_t* name : {u"b", u"Alpha", u"c"}) {
    HANDLE child = nullptr;
    ASSERT_EQ(Create(name, 0, &child, nullptr, parent), STATUS_SUCCESS);
    ZwClose(child);
  }
  alignas(8) UCHAR buffer[64];
  auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
  ULONG length = 0;
  std::vector<std::u16string> names;
  for (ULONG index = 0; index < 3; ++index) {
    ASSERT_EQ(ZwEnumerateKey(parent, index, KeyBasicInformation, buffer, sizeof buffer, &length),
              STATUS_SUCCESS);
    // NameLength counts bytes and the name has no terminator, so the length is the offset of Name
    // plus the name: 16 + 10 = 26 for \"Alpha\", 16 + 2 = 18 for \"b\".
    EXPECT_EQ(length, offsetof(KEY_BASIC_INFORMATION, Name) + info->NameLength);
    names.emplace_back(reinterpret_cast<const char16_t*>(info->Name),
                       info->NameLength / sizeof(WCHAR));
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"b", u"c"}));
  // Indexes start at 0, so with three subkeys 3 is the first one past the end. This status is what
  // ends a caller's enumeration loop.
  EXPECT_EQ(ZwEnumerateKey(parent, 3, KeyBasicInformation, buffer, sizeof buffer, &length),
            STATUS_NO_MORE_ENTRIES);
  // Four bytes cannot hold even the fixed part, which gives a different status from the next case,
  // where the fixed part fits and only the name is cut off.
  EXPECT_EQ(ZwEnumerateKey(parent, 0, KeyBasicInformation, buffer, 4, &length),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(ZwEnumerateKey(parent, 0, KeyBasicInformation, buffer,
                           offsetof(KEY_BASIC_INFORMATION, Name) + 2, &length),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(info->NameLength, 10u) << "the fixed part comes with an overflow";
  // KEY_QUERY_VALUE gives access to values but not to the list of subkeys, which is a separate
  // right.
  HANDLE valuesOnly = nullptr;
  ASSERT_EQ(Open(kServices + u"\\Enumerated", &valuesOnly, KEY_QUERY_VALUE), STATUS_SUCCESS);
  EXPECT_EQ(ZwEnumerateKey(valuesOnly, 0, KeyBasicInformation, buffer, sizeof buffer, &length),
            STATUS_ACCESS_DENIED);
  ZwClose(valuesOnly);
  ZwClose(parent);
}

// Builds a persistent root with volatile keys below it, then reboots. The persistent value must
// survive, the volatile subtree must go, and handles into that subtree must report a deleted key.
TEST_F(RegistryTest, VolatileKeysHoldOnlyVolatileKeysAndVanishAtReboot) {
  HANDLE root;
  HANDLE devices;
  HANDLE record;
  HANDLE key;
  ULONG disposition = 0;
  ASSERT_EQ(Create(kServices + u"\\rvq8pcsc_root", 0, &root), STATUS_SUCCESS);
  ASSERT_EQ(Create(u"Devices", REG_OPTION_VOLATILE, &devices, nullptr, root), STATUS_SUCCESS);
  ASSERT_EQ(Create(u"Device000", REG_OPTION_VOLATILE, &record, nullptr, devices), STATUS_SUCCESS);
  // A persistent key under a volatile one would lose its parent at reboot, so the creation is
  // refused.
  EXPECT_EQ(Create(u"Keep", REG_OPTION_NON_VOLATILE, &key, nullptr, devices),
            STATUS_CHILD_MUST_BE_VOLATILE);
  // Creating an existing key opens it as it is, whatever options the creation names.
  ASSERT_EQ(Create(u"Devices", REG_OPTION_NON_VOLATILE, &key, &disposition, root), STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  ZwClose(key);
  ASSERT_EQ(SetDword(record, u"SlotIndex", 2), STATUS_SUCCESS);
  ASSERT_EQ(SetDword(root, u"Verbose", 0xFFFF), STATUS_SUCCESS);
  EXPECT_TRUE(registry().Inspect(kServicesPath + "\\rvq8pcsc_root\\Devices")->isVolatile);

  registry().Reboot();

  EXPECT_FALSE(registry().Inspect(kServicesPath + "\\rvq8pcsc_root\\Devices").has_value());
  EXPECT_EQ(registry().GetDword(kServicesPath + "\\rvq8pcsc_root", "Verbose"), 0xFFFFu);
  ULONG type;
  // The handle itself is still open, so the answer is STATUS_KEY_DELETED and not
  // STATUS_INVALID_HANDLE. Opening by path, as below, gives STATUS_OBJECT_NAME_NOT_FOUND instead.
  EXPECT_EQ(QueryType(record, u"SlotIndex", &type), STATUS_KEY_DELETED);
  EXPECT_EQ(SetDword(record, u"SlotIndex", 3), STATUS_KEY_DELETED);
  EXPECT_EQ(Create(u"Device001", REG_OPTION_VOLATILE, &key, nullptr, devices), STATUS_KEY_DELETED);
  EXPECT_EQ(Open(kServices + u"\\rvq8pcsc_root\\Devices\\Device000", &key),
            STATUS_OBJECT_NAME_NOT_FOUND);
  for (HANDLE h : {root, devices, record}) ZwClose(h);
}

// Three outcomes depend on the buffer length: shorter than the fixed header gives
// STATUS_BUFFER_TOO_SMALL and writes nothing there, header but not the rest gives
// STATUS_BUFFER_OVERFLOW with the header filled, and enough room gives the whole record. The
// needed size is reported in all three, but not when the value is missing.
TEST_F(RegistryTest, QueryValueFollowsTheSizeProtocol) {
  HANDLE key;
  ASSERT_EQ(Create(kServices + u"\\rvq8pcsc_slot", 0, &key), STATUS_SUCCESS);
  ASSERT_EQ(SetDword(key, u"Verbose", 0x11223344), STATUS_SUCCESS);
  // A value whose data fills a 4096-byte partial record exactly, and one a byte larger.
  const std::vector<UCHAR> fits(4096 - 12, 0x41);
  // 12 + 4085 = 4097, one byte more than a caller with a fixed 4096-byte buffer can take.
  const std::vector<UCHAR> tooBig(4096 - 11, 0x41);
  ASSERT_EQ(Set(key, u"Fits", REG_SZ, fits.data(), static_cast<ULONG>(fits.size())), STATUS_SUCCESS);
  ASSERT_EQ(Set(key, u"TooBig", REG_SZ, tooBig.data(), static_cast<ULONG>(tooBig.size())),
            STATUS_SUCCESS);

  struct Case {
    const char16_t* name;
    KEY_VALUE_INFORMATION_CLASS infoClass;
    ULONG length;
    NTSTATUS status;
    // The full size needed, not the bytes written. The row for the missing value expects 0xEEEE,
    // the marker set before the call, so the routine must leave the variable alone there.
    ULONG resultLength;
    bool headerFilled;  // TitleIndex and Type written
  };
  const Case cases[] = {
      // Partial: 12 bytes of header, then 4 of data.
      {u"Verbose", KeyValuePartialInformation, 0, STATUS_BUFFER_TOO_SMALL, 16, false},
      {u"Verbose", KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL, 16, false},
      {u"Verbose", KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW, 16, true},
      {u"Verbose", KeyValuePartialInformation, 15, STATUS_BUFFER_OVERFLOW, 16, true},
      {u"Verbose", KeyValuePartialInformation, 16, STATUS_SUCCESS, 16, true},
      {u"Verbose", KeyValuePartialInformation, 100, STATUS_SUCCESS, 16, true},
      {u"Fits", KeyValuePartialInformation, 4096, STATUS_SUCCESS, 4096, true},
      {u"TooBig", KeyValuePartialInformation, 4096, STATUS_BUFFER_OVERFLOW, 4097, true},
      // Basic: 12 bytes of header, then the 14-byte name.
      {u"verbose", KeyValueBasicInformation, 11, STATUS_BUFFER_TOO_SMALL, 26, false},
      {u"verbose", KeyValueBasicInformation, 12, STATUS_BUFFER_OVERFLOW, 26, true},
      {u"verbose", KeyValueBasicInformation, 26, STATUS_SUCCESS, 26, true},
      // Full: 20 bytes of header, the name up to 34, the data from 36 to 40.
      {u"VERBOSE", KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL, 40, false},
      {u"VERBOSE", KeyValueFullInformation, 20, STATUS_BUFFER_OVERFLOW, 40, true},
      {u"VERBOSE", KeyValueFullInformation, 39, STATUS_BUFFER_OVERFLOW, 40, true},
      {u"VERBOSE", KeyValueFullInformation, 40, STATUS_SUCCESS, 40, true},
      {u"Missing", KeyValuePartialInformation, 100, STATUS_OBJECT_NAME_NOT_FOUND, 0xEEEE, false},
  };
  static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const Case& c = cases[row];
    SCOPED_TRACE(testing::Message() << "row " << row);
    // At least 72 bytes are allocated whatever length the call is told, so the 20-byte header can
    // be read back even in the short rows. The 0xCC fill shows which bytes the call left
    // untouched.
    std::vector<UCHAR> buffer(std::max<ULONG>(c.length, 64) + 8, 0xCC);
    ULONG resultLength = 0xEEEE;
    // A length of 0 comes with a null buffer, the usual way to ask for the size first.
    EXPECT_EQ(Query(key, c.name, c.infoClass, c.length == 0 ? nullptr : buffer.data(), c.length,
                    &resultLength),
              c.status);
    EXPECT_EQ(resultLength, c.resultLength);
    ULONG header[5];
    std::memcpy(header, buffer.data(), sizeof header);
    if (!c.headerFilled) {
      EXPECT_EQ(buffer[0], 0xCC);
      continue;
    }
    EXPECT_EQ(header[0], 0u);  // TitleIndex
    // Only \"Fits\" and \"TooBig\" hold REG_SZ. The other rows that get this far spell \"Verbose\"
    // in some case, so the first letter tells the two kinds apart.
    const bool dword = c.name[0] != u'F' && c.name[0] != u'T';
    EXPECT_EQ(header[1], dword ? REG_DWORD : REG_SZ);
    // The first byte here tells whether the variable part was written. That works because the
    // possible values, 0x44 or 0x41 for data and 0x56 for the 'V' of the name, all differ from the
    // 0xCC fill.
    std::size_t tail = 0;  // where the variable part starts
    switch (c.infoClass) {
      case KeyValuePartialInformation:
        // The data length is complete even when the data is not: \"TooBig\" reports 4097 - 12 =
        // 4085 although the buffer was too short.
        EXPECT_EQ(header[2], c.resultLength - 12);
        tail = 12;
        break;
      case KeyValueBasicInformation:
        EXPECT_EQ(header[2], 14u);
        tail = 12;
        break;
      default:
        // The name ends at 20 + 14 = 34 and the data starts at the next multiple of four. The two
        // fields after it are the data length and the name length, both in bytes.
        EXPECT_EQ(header[2], 36u);  // DataOffset
        EXPECT_EQ(header[3], 4u);
        EXPECT_EQ(header[4], 14u);
        tail = 20;
        break;
    }
    // Only a complete answer carries the variable part.
    EXPECT_EQ(buffer[tail] != 0xCC, c.status == STATUS_SUCCESS);
    if (c.status == STATUS_SUCCESS && c.infoClass != KeyValuePartialInformation) {
      EXPECT_EQ(std::memcmp(buffer.data() + tail, u"Verbose", 14), 0);  // the name as set
    }
    if (c.status == STATUS_SUCCESS && c.infoClass != KeyValueBasicInformation) {
      std::size_t at = c.infoClass == KeyValueFullInformation ? 36 : 12;
      // The DWORD 0x11223344 is stored low byte first, so its data begins with 0x44. The string
      // values are filled with 0x41.
      UCHAR expected = dword ? 0x44 : 0x41;
      EXPECT_EQ(buffer[at], expected);
    }
  }
  ZwClose(key);
}

// Setting a value under another spelling must change the one already there. Type and data are
// replaced, the count stays at one and the name keeps its first spelling.
TEST_F(RegistryTest, SetValueReplacesTypeAndDataUnderANameThatIgnoresCase) {
  HANDLE key;
  ASSERT_EQ(Create(kServices + u"\\rvq8pcsc_slot", 0, &key), STATUS_SUCCESS);
  ASSERT_EQ(SetDword(key, u"Verbose", 1), STATUS_SUCCESS);
  // The size passed below includes the terminator: five units, 10 bytes. GetString gives the text
  // without it.
  const char16_t text[] = u"Desk";
  ASSERT_EQ(Set(key, u"VERBOSE", REG_SZ, text, sizeof text), STATUS_SUCCESS);
  ULONG type = 0;
  ASSERT_EQ(QueryType(key, u"verbose", &type), STATUS_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  auto info = registry().Inspect(kServicesPath + "\\rvq8pcsc_slot");
  ASSERT_EQ(info->values.size(), 1u);
  EXPECT_EQ(info->values[0].name, "Verbose");
  EXPECT_EQ(registry().GetString(kServicesPath + "\\rvq8pcsc_slot", "Verbose"), "Desk");

  EXPECT_EQ(SetDword(key, std::u16string(platform::kMaxValueNameChars, u'v'), 1), STATUS_SUCCESS);
  EXPECT_EQ(SetDword(key, std::u16string(platform::kMaxValueNameChars + 1, u'v'), 1),
            STATUS_INVALID_PARAMETER);
  // The s suffix keeps the embedded NUL, giving a three-character name; a plain literal would end
  // at \"a\".
  EXPECT_EQ(SetDword(key, u"a\0b"s, 1), STATUS_INVALID_PARAMETER);
  // A null data pointer is refused when the size says there are four bytes to read.
  EXPECT_EQ(Set(key, u"NoData", REG_BINARY, nullptr, 4), STATUS_INVALID_PARAMETER);
  ZwClose(key);
}

// Keeps two handles to the same child and deletes through one, to show that deletion belongs to
// the key and not to the handle. Creating the name again gives a new, empty key that the old
// handles do not reach.
TEST_F(RegistryTest, DeleteTakesOnlyKeysWithoutSubkeysAndItsHandlesGoStale) {
  HANDLE parent;
  HANDLE child;
  HANDLE other;
  HANDLE key;
  ULONG disposition = 0;
  ASSERT_EQ(Create(kServices + u"\\Parent", 0, &parent), STATUS_SUCCESS);
  ASSERT_EQ(Create(u"Child", 0, &child, nullptr, parent), STATUS_SUCCESS);
  ASSERT_EQ(Open(u"Child", &other, KEY_ALL_ACCESS, parent), STATUS_SUCCESS);
  ASSERT_EQ(SetDword(child, u"v", 1), STATUS_SUCCESS);

  // The parent still has a subkey, so it stays, and the later steps can go on using its handle.
  EXPECT_EQ(ZwDeleteKey(parent), STATUS_CANNOT_DELETE);
  EXPECT_EQ(ZwDeleteKey(child), STATUS_SUCCESS);
  ULONG type;
  EXPECT_EQ(QueryType(other, u"v", &type), STATUS_KEY_DELETED);
  EXPECT_EQ(SetDword(other, u"v", 2), STATUS_KEY_DELETED);
  EXPECT_EQ(ZwDeleteKey(other), STATUS_KEY_DELETED);
  EXPECT_EQ(Create(u"Grandchild", 0, &key, nullptr, other), STATUS_KEY_DELETED);
  EXPECT_EQ(Open(u"Child", &key, KEY_READ, parent), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(Create(u"Child", 0, &key, &disposition, parent), STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // The value set on the deleted key must not come back with the new key of the same name.
  EXPECT_EQ(QueryType(key, u"v", &type), STATUS_OBJECT_NAME_NOT_FOUND);
  for (HANDLE h : {parent, child, other, key}) ZwClose(h);
}

// Each row opens the same key with one access mask and tries to set, query and delete. None of the
// masks includes DELETE, so the key survives each row and the next one can open it.
TEST_F(RegistryTest, HandlesAnswerOnlyWithTheAccessTheyWereOpenedFor) {
  HANDLE key;
  ASSERT_EQ(Create(kServices + u"\\rvq8pcsc_root", 0, &key), STATUS_SUCCESS);
  ZwClose(key);
  struct Case {
    ACCESS_MASK access;
    NTSTATUS query;
    NTSTATUS set;
    NTSTATUS remove;
  };
  const Case cases[] = {
      {KEY_READ, STATUS_SUCCESS, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED},
      {GENERIC_READ, STATUS_SUCCESS, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED},
      {KEY_WRITE, STATUS_ACCESS_DENIED, STATUS_SUCCESS, STATUS_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access);
    ASSERT_EQ(Open(kServices + u"\\rvq8pcsc_root", &key, c.access), STATUS_SUCCESS);
    ULONG type;
    ULONG resultLength;
    EXPECT_EQ(SetDword(key, u"Verbose", 1), c.set);
    // Written through the host, which needs no handle rights. Without it the first row would query
    // a value that its denied set never stored, and would get STATUS_OBJECT_NAME_NOT_FOUND instead
    // of success.
    registry().SetDword(kServicesPath + "\\rvq8pcsc_root", "Verbose", 1);
    EXPECT_EQ(QueryType(key, u"Verbose", &type), c.query);
    EXPECT_EQ(ZwDeleteKey(key), c.remove);
    ZwClose(key);
    // The closed handle value must be rejected before the null buffer and zero length matter;
    // otherwise the size statuses would show up.
    EXPECT_EQ(Query(key, u"Verbose", KeyValuePartialInformation, nullptr, 0, &resultLength),
              STATUS_INVALID_HANDLE);
  }
}

// For each operation, arming the site makes the next call fail and the one after it succeed. This
// shows that the fault is used up by one call and that the failure leaves nothing behind that
// stops a retry.
TEST_F(RegistryTest, FaultSiteFailsOpensCreatesAndQueriesOnce) {
  registry().SetDword(kServicesPath + "\\rvq8pcsc_root", "Verbose", 5);
  HANDLE key;
  // Opened before a fault is armed, because opening passes the same fault site and would use it
  // up. The query case then works on this handle alone.
  ASSERT_EQ(Open(kServices + u"\\rvq8pcsc_root", &key), STATUS_SUCCESS);
  const std::pair<const char*, std::function<NTSTATUS()>> operations[] = {
      {"open",
       [&] {
         HANDLE h;
         NTSTATUS s = Open(kServices + u"\\rvq8pcsc_root", &h);
         if (NT_SUCCESS(s)) ZwClose(h);
         return s;
       }},
      {"create",
       [&] {
         HANDLE h;
         NTSTATUS s = Create(kServices + u"\\rvq8pcsc_root\\Devices", REG_OPTION_VOLATILE, &h);
         if (NT_SUCCESS(s)) ZwClose(h);
         return s;
       }},
      {"query",
       [&] {
         ULONG type;
         return QueryType(key, u"Verbose", &type);
       }},
  };
  for (const auto& [what, operation] : operations) {
    SCOPED_TRACE(what);
    machine().faults().FailNth(platform::FaultSite::Registry, 1);
    EXPECT_EQ(operation(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(operation(), STATUS_SUCCESS);
  }
  ZwClose(key);
}

using RegistryCall = std::function<void(HANDLE key)>;

// Runs one test body for several routines. The parameter pairs a label for the test name with a
// call that receives an open key.
class RegistryAboveIrql : public RegistryTest,
                          public testing::WithParamInterface<std::pair<const char*, RegistryCall>> {
};

TEST_P(RegistryAboveIrql, IsABugCheck) {
  HANDLE key;
  ASSERT_EQ(Create(kServices + u"\\rvq8pcsc_root", 0, &key), STATUS_SUCCESS);
  KIRQL old;
  // Raised only after the key exists, since ZwCreateKey is itself one of the routines that must
  // not run at DISPATCH_LEVEL.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(rvq8test::BugCheckCodeOf([&] { GetParam().second(key); }), "IRQL_NOT_LESS_OR_EQUAL");
}

INSTANTIATE_TEST_SUITE_P(
    EachRoutine, RegistryAboveIrql,
    testing::Values(
        std::pair<const char*, RegistryCall>{"ZwOpenKey",
                                             [](HANDLE) {
                                               NtName n(kServices);
                                               HANDLE h;
                                               ZwOpenKey(&h, KEY_READ, n.attributes());
                                             }},
        std::pair<const char*, RegistryCall>{"ZwCreateKey",
                                             [](HANDLE) {
                                               NtName n(kServices);
                                               HANDLE h;
                                               ZwCreateKey(&h, KEY_READ, n.attributes(), 0,
                                                           nullptr, 0, nullptr);
                                             }},
        std::pair<const char*, RegistryCall>{"ZwQueryValueKey",
                                             [](HANDLE key) {
                                               NtName n(u"Verbose");
                                               ULONG length;
                                               // No buffer is needed: the bug check has to come
                                               // before the routine could answer with a status.
                                               ZwQueryValueKey(key, n.string(),
                                                               KeyValuePartialInformation,
                                                               nullptr, 0, &length);
                                             }},
        std::pair<const char*, RegistryCall>{"ZwSetValueKey",
                                             [](HANDLE key) {
                                               NtName n(u"Verbose");
                                               ULONG v = 1;
                                               ZwSetValueKey(key, n.string(), 0, REG_DWORD, &v, 4);
                                             }},
        std::pair<const char*, RegistryCall>{"ZwDeleteKey", [](HANDLE key) { ZwDeleteKey(key); }}),
    [](const testing::TestParamInfo<std::pair<const char*, RegistryCall>>& info) {
      // gtest adds this to the test name, so the labels have to be unique and made of letters,
      // digits or underscores.
      return std::string(info.param.first);
    });

// Host writes create the missing keys on the path, here both rvq8pcsc_slot and Names. The typed
// readers return nothing when the value is missing or has the other type, so no conversion takes
// place.
TEST_F(RegistryTest, HostReadsAndWritesValuesByPath) {
  const std::string slot = kServicesPath + "\\rvq8pcsc_slot\\Names";
  // The bytes E2 82 AC are the UTF-8 form of one character, the euro sign. The text is therefore 8
  // bytes here but 6 UTF-16 units, stored as (6 + 1) * 2 = 14 bytes with the terminator.
  ASSERT_EQ(registry().SetString(slot, "1234.0", "Left \xE2\x82\xAC"), STATUS_SUCCESS);
  ASSERT_EQ(registry().SetDword(slot, "Count", 3), STATUS_SUCCESS);
  EXPECT_EQ(registry().GetString(slot, "1234.0"), "Left \xE2\x82\xAC");
  EXPECT_EQ(registry().GetDword(slot, "count"), 3u);
  EXPECT_FALSE(registry().GetDword(slot, "1234.0").has_value());  // not a REG_SZ reader's value
  EXPECT_FALSE(registry().GetString(slot, "Count").has_value());
  EXPECT_FALSE(registry().GetDword(slot, "Missing").has_value());
  auto info = registry().Inspect(kServicesPath + "\\rvq8pcsc_slot");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->subkeys, std::vector<std::string>{"Names"});
  EXPECT_EQ(registry().Inspect(slot)->values.size(), 2u);
  // The data a driver reads: UTF-16 text with its terminator.
  auto value = registry().GetValue(slot, "1234.0");
  EXPECT_EQ(value->data.size(), (6u + 1) * 2);
  // The top of the tree takes no values and a hive root cannot be deleted, not even through the
  // host methods.
  EXPECT_EQ(registry().SetDword("\\REGISTRY", "x", 1), STATUS_ACCESS_DENIED);
  EXPECT_EQ(registry().DeleteKeyTree(std::string_view("\\REGISTRY\\MACHINE")),
            STATUS_CANNOT_DELETE);
}

// Saves a mix of awkward values, loads the file into a second machine and compares names, types
// and raw bytes. The volatile key is there to prove that it is left out.
TEST_F(RegistryTest, SaveAndLoadCarryThePersistentKeysOnly) {
  const std::string base = kServicesPath + "\\rvq8pcsc_slot";
  registry().SetDword(base, "Verbose", 0x8001FFFF);
  // Quotes, backslashes and a non-ASCII letter would be damaged by a text format that did not
  // escape or encode them.
  registry().SetString(base + "\\Names", "Base", "Quote \" and back\\slash, caf\xC3\xA9");
  registry().SetString(base + "\\Names", "", "default");
  registry().CreateKey(base + "\\Empty");
  registry().CreateKey(base + "\\Scratch", true);
  registry().SetDword(base + "\\Scratch", "Gone", 1);
  std::vector<UCHAR> binary(60);
  // The cast keeps the low byte, so the pattern wraps: index 36 gives 252 and index 37 gives 259 -
  // 256 = 3.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<UCHAR>(i * 7);
  const std::u16string wideBase = kServices + u"\\rvq8pcsc_slot";
  registry().SetValue(wideBase, u"Blob", REG_BINARY, binary);
  // Two strings in UTF-16, \"a\" and \"b\", each with its terminator, then the empty string that
  // ends the list: 10 bytes.
  const UCHAR multi[] = {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0};
  registry().SetValue(wideBase, u"Multi", REG_MULTI_SZ, multi);
  // Registry data need not match its type. A REG_SZ without a terminator must come back as the
  // same two bytes, with none added.
  const UCHAR unterminated[] = {'x', 0};
  registry().SetValue(wideBase, u"Raw", REG_SZ, unterminated);
  registry().SetValue(wideBase, u"Odd", 0x1234, {});

  const auto file = machine().driveC() / "saved.reg";
  std::string error;
  ASSERT_TRUE(registry().Save(file, &error)) << error;

  // A second machine, so whatever is found in it after loading can only have come from the file or
  // from its own initial state.
  platform::Machine fresh(rvq8test::TestMachineOptions());
  platform::RegImportResult loaded = fresh.registry().Load(file);
  ASSERT_TRUE(loaded.ok()) << loaded.errors.front() << "\n" << registry().ExportPersistent();
  for (const std::string& path : {base, base + "\\Names", base + "\\Empty"}) {
    SCOPED_TRACE(path);
    auto before = registry().Inspect(path);
    auto after = fresh.registry().Inspect(path);
    ASSERT_TRUE(after.has_value());
    // The original base also lists Scratch, so its subkeys cannot be compared directly as they are
    // for the other two paths.
    const std::vector<std::string> persistentSubkeys = {"Empty", "Names"};
    EXPECT_EQ(after->subkeys, path == base ? persistentSubkeys : before->subkeys);
    ASSERT_EQ(after->values.size(), before->values.size());
    // Values are paired by index, which also requires both machines to list them in the same
    // order.
    for (std::size_t i = 0; i < before->values.size(); ++i) {
      EXPECT_EQ(after->values[i].name, before->values[i].name);
      EXPECT_EQ(after->values[i].type, before->values[i].type) << before->values[i].name;
      EXPECT_EQ(after->values[i].data, before->values[i].data) << before->values[i].name;
    }
  }
  EXPECT_FALSE(fresh.registry().Inspect(base + "\\Scratch").has_value());
}

// Four threads write 100 differently named values each into one key, so a lost update shows up as
// a count below 400. Reading back at once checks that a thread sees its own write.
TEST(RegistryThreads, HostCallsFromManyThreadsKeepEveryValue) {
  platform::Machine machine(rvq8test::TestMachineOptions());
  const std::string key = kServicesPath + "\\Shared";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop variable changes while threads run.
    // The machine and key are captured by reference and outlive the threads, which are joined
    // below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Appended piece by piece: GCC 12 at -O3 warns falsely on "literal" + std::string.
        std::string name = "v";
        name += std::to_string(t);
        name += '_';
        name += std::to_string(i);
        machine.registry().SetDword(key, name, static_cast<ULONG>(i));
        EXPECT_EQ(machine.registry().GetDword(key, name), static_cast<ULONG>(i));
        // The result is dropped on purpose: listing the whole key while other threads add to it is
        // what is being exercised.
        machine.registry().Inspect(key);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(machine.registry().Inspect(key)->values.size(), 400u);
}

}  // namespace
