/*
 * Checks the kernel string, integer-text, 64-bit arithmetic and UTF conversion routines, mostly by
 * running tables of inputs with the exact status and contents expected. Destinations are filled
 * with '#' beforehand, so a test can tell what a call wrote from what it left alone. Counts are in
 * bytes throughout the kernel calls while the test strings count characters, so the cases convert
 * between the two. Division by zero alone runs on the machine fixture, as it is expected to end in
 * a bug check.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/kernel/rtl.h"
#include "tests/support/machine_fixture.h"

namespace {

// Takes exactly Length bytes and looks for no terminator, so it also reads strings that fill their
// buffer completely.
std::u16string Text(const UNICODE_STRING& s) {
  return std::u16string(s.Buffer, s.Length / sizeof(WCHAR));
}

// A counted string over a buffer of `capacity` characters, filled with '#' to show overruns.
struct Buffer {
  // The storage is four characters longer than MaximumLength admits, so storage[capacity] can be
  // read and must still be '#' after a correct call. `initial` has to fit in `capacity`; nothing
  // here checks it.
  explicit Buffer(USHORT capacity, std::u16string initial = u"")
      : storage(capacity + 4, u'#') {
    initial.copy(storage.data(), initial.size());
    string.Buffer = storage.data();
    string.Length = static_cast<USHORT>(initial.size() * sizeof(WCHAR));
    string.MaximumLength = static_cast<USHORT>(capacity * sizeof(WCHAR));
  }
  std::u16string storage;
  // Points into `storage` of the same object, so a copied Buffer would still refer to the
  // original's characters.
  UNICODE_STRING string;
};

TEST(RtlStrings, InitCountsBytesWithoutTheTerminator) {
  struct Case {
    const char16_t* source;
    USHORT length;
    USHORT maximum;
  };
  // Seven characters make 14 bytes, and the terminator brings the maximum to 16. An empty string
  // still has its terminator (0 and 2), while a null source has none (0 and 0).
  const Case cases[] = {{u"Verbose", 14, 16}, {u"", 0, 2}, {nullptr, 0, 0}};
  for (const Case& c : cases) {
    // Starts with non-zero counts so that the null row shows the call really writes the zeros.
    UNICODE_STRING s{1, 1, nullptr};
    RtlInitUnicodeString(&s, c.source);
    EXPECT_EQ(s.Length, c.length);
    EXPECT_EQ(s.MaximumLength, c.maximum);
    // Compares pointers, not text: the string refers to the source's own characters.
    EXPECT_EQ(s.Buffer, c.source);
  }
}

TEST(RtlStrings, CopyTruncatesToTheDestinationAndTerminatesWhenRoomIsLeft) {
  struct Case {
    USHORT capacity;
    std::u16string expected;
    bool terminated;
  };
  // The source has 7 characters: 10 leave room for a terminator, 7 hold the text exactly without
  // one, and 4 keep only the first four.
  const Case cases[] = {{10, u"RVQ8-01", true}, {7, u"RVQ8-01", false}, {4, u"RVQ8", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, u"RVQ8-01");
    Buffer destination(c.capacity);
    RtlCopyUnicodeString(&destination.string, &source);
    EXPECT_EQ(Text(destination.string), c.expected);
    EXPECT_EQ(destination.storage[c.expected.size()], c.terminated ? u'\0' : u'#');
    EXPECT_EQ(destination.storage[c.capacity], u'#');
  }
}

TEST(RtlStrings, EqualComparesLengthAndCaseAsAsked) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    BOOLEAN caseInsensitive;
    BOOLEAN equal;
  };
  // '[' and '{' differ by 0x20 just as 'A' and 'a' do, so the last row fails a comparison that
  // folds case by that bit alone. The accented pair needs folding beyond ASCII.
  const Case cases[] = {
      {u"Verbose", u"VERBOSE", TRUE, TRUE},  {u"Verbose", u"VERBOSE", FALSE, FALSE},
      {u"Verbose", u"Verbose", FALSE, TRUE}, {u"Verbose", u"Verbos", TRUE, FALSE},
      {u"caf\u00e9", u"CAF\u00c9", TRUE, TRUE}, {u"a[", u"A{", TRUE, FALSE},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    UNICODE_STRING a;
    UNICODE_STRING b;
    RtlInitUnicodeString(&a, c.a);
    RtlInitUnicodeString(&b, c.b);
    EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.caseInsensitive), c.equal) << "case " << i;
  }
}

TEST(RtlStrings, AppendAddsWhatFitsWholeOrNothing) {
  struct Case {
    USHORT capacity;
    NTSTATUS status;
    std::u16string expected;
  };
  // The prefix has 8 characters and the tail 7. A capacity of 15 therefore succeeds with no
  // terminator, and 14 must leave the prefix as it was rather than append a part.
  const Case cases[] = {{16, STATUS_SUCCESS, u"\\Device\\RVQ8-00"},
                        {15, STATUS_SUCCESS, u"\\Device\\RVQ8-00"},
                        {14, STATUS_BUFFER_TOO_SMALL, u"\\Device\\"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    Buffer wide(c.capacity, u"\\Device\\");
    EXPECT_EQ(RtlAppendUnicodeToString(&wide.string, u"RVQ8-00"), c.status);
    EXPECT_EQ(Text(wide.string), c.expected);

    Buffer counted(c.capacity, u"\\Device\\");
    UNICODE_STRING tail;
    RtlInitUnicodeString(&tail, u"RVQ8-00");
    EXPECT_EQ(RtlAppendUnicodeStringToString(&counted.string, &tail), c.status);
    EXPECT_EQ(Text(counted.string), c.expected);
    EXPECT_EQ(counted.storage[c.capacity], u'#');
  }
}

TEST(RtlStrings, IntegerTextInEachBaseNeedsRoomForItsTerminator) {
  struct Case {
    ULONG value;
    ULONG base;
    USHORT capacity;  // characters
    NTSTATUS status;
    std::u16string text;
  };
  // The largest value has ten digits, so 11 characters suffice and 10 do not, unlike the append
  // above, which may go without a terminator. Base 0 means decimal, and base 7 is refused.
  const Case cases[] = {
      {1234567, 10, 16, STATUS_SUCCESS, u"1234567"},
      {0, 10, 2, STATUS_SUCCESS, u"0"},
      {4294967295u, 10, 11, STATUS_SUCCESS, u"4294967295"},
      {4294967295u, 10, 10, STATUS_BUFFER_OVERFLOW, u""},
      {0x1234ABCD, 16, 9, STATUS_SUCCESS, u"1234ABCD"},
      {0xAB, 16, 4, STATUS_SUCCESS, u"AB"},
      {5, 2, 4, STATUS_SUCCESS, u"101"},
      {8, 8, 4, STATUS_SUCCESS, u"10"},
      {42, 0, 4, STATUS_SUCCESS, u"42"},
      {42, 7, 4, STATUS_INVALID_PARAMETER, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " base " << c.base << " in " << c.capacity);
    Buffer out(c.capacity);
    EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &out.string), c.status);
    // The string starts empty, so a failed conversion must leave Length at zero.
    EXPECT_EQ(Text(out.string), c.text);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(out.storage[c.text.size()], u'\0');
    }
  }
}

TEST(RtlArithmetic, MultiplyAndDivideIn64Bits) {
  struct Case {
    LONGLONG multiplicand;
    LONG multiplier;
    LONGLONG product;
  };
  const Case products[] = {
      {3'000'000'000LL, 156250, 468'750'000'000'000LL},
      {-3, 7, -21},
      {0x7FFFFFFFFFFFFFFFLL, 2, -2},  // wraps as the 64-bit register would
  };
  for (const Case& c : products) {
    LARGE_INTEGER a;
    a.QuadPart = c.multiplicand;
    EXPECT_EQ(RtlExtendedIntegerMultiply(a, c.multiplier).QuadPart, c.product) << c.multiplicand;
  }

  struct Division {
    ULONGLONG dividend;
    ULONG divisor;
    ULONGLONG quotient;
    ULONG remainder;
  };
  // The third row's quotient needs more than 32 bits: 0xFFFFFFFF times 0x100000001 is exactly 2^64
  // - 1.
  const Division divisions[] = {
      {123'456'789'000ULL, 1'000'000, 123'456, 789'000},
      {0xFFFFFFFFFFFFFFFFULL, 1, 0xFFFFFFFFFFFFFFFFULL, 0},  // the dividend is unsigned
      {0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFF, 0x100000001ULL, 0},
      {7, 8, 0, 7},
  };
  for (const Division& d : divisions) {
    LARGE_INTEGER dividend;
    dividend.QuadPart = static_cast<LONGLONG>(d.dividend);
    // No row has this remainder, so an expected 0 passes only if the call stored it.
    ULONG remainder = 12345;
    LARGE_INTEGER q = RtlExtendedLargeIntegerDivide(dividend, d.divisor, &remainder);
    EXPECT_EQ(static_cast<ULONGLONG>(q.QuadPart), d.quotient) << d.dividend << "/" << d.divisor;
    EXPECT_EQ(remainder, d.remainder);
    EXPECT_EQ(RtlExtendedLargeIntegerDivide(dividend, d.divisor, nullptr).QuadPart, q.QuadPart);
  }
}

class RtlOnMachine : public rvq8test::MachineTest {};

TEST_F(RtlOnMachine, DivisionByZeroIsABugCheck) {
  LARGE_INTEGER dividend;
  dividend.QuadPart = 10;
  EXPECT_EQ(rvq8test::BugCheckCodeOf([&] { RtlExtendedLargeIntegerDivide(dividend, 0, nullptr); }),
            "KMODE_EXCEPTION_NOT_HANDLED");
}

TEST(HostText, Utf8AndUtf16RoundTripAndInvalidUtf8IsRefused) {
  const std::string samples[] = {"", "Verbose", "caf\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (const std::string& sample : samples) {
    std::u16string wide;
    ASSERT_TRUE(platform::Utf8ToUtf16(sample, &wide)) << sample;
    EXPECT_EQ(platform::Utf16ToUtf8(wide), sample);
  }
  // In order: a sequence cut short, an overlong form of U+0000, an encoded surrogate, a value
  // above U+10FFFF, and a continuation byte with no lead.
  const std::string invalid[] = {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF5\x80\x80\x80", "a\x80"};
  for (const std::string& sample : invalid) {
    std::u16string wide;
    EXPECT_FALSE(platform::Utf8ToUtf16(sample, &wide)) << testing::PrintToString(sample);
  }
  // Unlike the other direction, a lone surrogate is not refused but becomes U+FFFD.
  EXPECT_EQ(platform::Utf16ToUtf8(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD");
}


// The kernel's counted conversions: whole characters only, the size asked with no
// destination, U+FFFD and a success warning for what is no character.
TEST(RtlStrings, Utf16ToUtf8WritesWholeCharactersAndTellsTheSizeNeeded) {
  const std::u16string text = u"Zo\u00EB \u65E5\U0001F600";  // 1+1+2+1+3+4 bytes in UTF-8
  const ULONG bytes = static_cast<ULONG>(text.size() * sizeof(WCHAR));
  ULONG actual = 0;
  EXPECT_EQ(RtlUnicodeToUTF8N(nullptr, 0, &actual, text.data(), bytes), STATUS_SUCCESS);
  EXPECT_EQ(actual, 12u);
  struct Case {
    ULONG room;
    NTSTATUS status;
    std::string written;
  };
  // With 11 bytes, 8 are used before the last character, which needs 4 and finds 3. With 3, the
  // two-byte character finds only 1 left. Zero room with a real destination is an error, whereas a
  // null destination asks for the size.
  for (const Case& c : {Case{12, STATUS_SUCCESS, "Zo\xC3\xAB \xE6\x97\xA5\xF0\x9F\x98\x80"},
                        Case{11, STATUS_BUFFER_TOO_SMALL, "Zo\xC3\xAB \xE6\x97\xA5"},
                        Case{3, STATUS_BUFFER_TOO_SMALL, "Zo"},
                        Case{0, STATUS_BUFFER_TOO_SMALL, ""}}) {
    std::string out(16, '#');
    actual = 99;
    EXPECT_EQ(RtlUnicodeToUTF8N(out.data(), c.room, &actual, text.data(), bytes), c.status)
        << c.room;
    EXPECT_EQ(out.substr(0, actual), c.written) << c.room;
    EXPECT_EQ(out[actual], '#') << "nothing written past the whole characters";
  }
  const std::u16string lone = {u'a', char16_t{0xDC00}, u'b'};
  std::string out(8, '#');
  EXPECT_EQ(RtlUnicodeToUTF8N(out.data(), 8, &actual, lone.data(), 6), STATUS_SOME_NOT_MAPPED);
  // The literal is split because a 'b' straight after \xBD would be read as another hex digit.
  EXPECT_EQ(out.substr(0, actual), "a\xEF\xBF\xBD" "b");
  // Five bytes end in the middle of a UTF-16 unit.
  EXPECT_EQ(RtlUnicodeToUTF8N(out.data(), 8, &actual, lone.data(), 5), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlUnicodeToUTF8N(out.data(), 8, nullptr, lone.data(), 6), STATUS_INVALID_PARAMETER);
}

TEST(RtlStrings, Utf8ToUtf16WritesWholeCharactersAndMarksBytesOfNoCharacter) {
  const std::string text = "caf\xC3\xA9\xF0\x9F\x98\x80";  // 3 + 1 + 2 units
  ULONG actual = 0;
  EXPECT_EQ(RtlUTF8ToUnicodeN(nullptr, 0, &actual, text.data(), static_cast<ULONG>(text.size())),
            STATUS_SUCCESS);
  EXPECT_EQ(actual, 12u);
  std::u16string out(8, u'#');
  // Ten bytes hold 5 units; four are used, and the pair needs two, so the fifth stays untouched.
  EXPECT_EQ(RtlUTF8ToUnicodeN(out.data(), 10, &actual, text.data(),
                              static_cast<ULONG>(text.size())),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(out.substr(0, actual / 2), u"caf\u00E9") << "the surrogate pair is not split";
  EXPECT_EQ(out[4], u'#');
  // 0xE9 announces a three-byte sequence, but 'z' cannot continue it: the lead alone is replaced
  // and 'z' is kept.
  const std::string bad = "a\xE9z\xC3";  // a Latin-1 byte, and a sequence cut short
  EXPECT_EQ(RtlUTF8ToUnicodeN(out.data(), 16, &actual, bad.data(), static_cast<ULONG>(bad.size())),
            STATUS_SOME_NOT_MAPPED);
  EXPECT_EQ(out.substr(0, actual / 2), u"a\uFFFDz\uFFFD");
}

}  // namespace
