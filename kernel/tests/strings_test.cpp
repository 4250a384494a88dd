// Counted strings, their conversions and printf-style formatting into UTF-16.
#include <string>

#include "kernel_test.h"

namespace {

class StringsTest : public KernelTest {};

// Length counts bytes, so / 2 gives UTF-16 units; only the counted part is read, not the
// terminator.
std::u16string text(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / 2); }

TEST_F(StringsTest, PrintfFormatsNamesAndNumbersAsDriversWriteThem) {
  WCHAR buffer[64];
  // The fields are Length, MaximumLength, Buffer: empty, with 128 bytes of room. It is reused by
  // every case, so each printf must replace the text rather than append to it.
  UNICODE_STRING out{0, sizeof buffer, buffer};
  UNICODE_STRING wide;
  RtlInitUnicodeString(&wide, u"TolvePar003");
  ANSI_STRING narrow;
  RtlInitAnsiString(&narrow, "ansi");
  struct Case {
    const char* name;
    // Captureless lambdas convert to this pointer. The two counted strings are passed to every
    // case but used only by the %wZ/%Z one.
    NTSTATUS (*format)(UNICODE_STRING*, const UNICODE_STRING*, const ANSI_STRING*);
    std::u16string expected;
  } cases[] = {
      {"three digits", [](UNICODE_STRING* o, const UNICODE_STRING*, const ANSI_STRING*) {
         return RtlUnicodeStringPrintf(o, u"\\Device\\USBPARALLEL%03u", 7u); }, u"\\Device\\USBPARALLEL007"},
      {"plain number", [](UNICODE_STRING* o, const UNICODE_STRING*, const ANSI_STRING*) {
         return RtlUnicodeStringPrintf(o, u"\\DosDevices\\LPT%u", 12u); }, u"\\DosDevices\\LPT12"},
      {"wide text", [](UNICODE_STRING* o, const UNICODE_STRING*, const ANSI_STRING*) {
         return RtlUnicodeStringPrintf(o, u"\\Device\\%ws", u"X1"); }, u"\\Device\\X1"},
      {"narrow text", [](UNICODE_STRING* o, const UNICODE_STRING*, const ANSI_STRING*) {
         return RtlUnicodeStringPrintf(o, u"%hs-%S", "Port", "7"); }, u"Port-7"},
      {"counted strings", [](UNICODE_STRING* o, const UNICODE_STRING* w, const ANSI_STRING* a) {
         return RtlUnicodeStringPrintf(o, u"[%wZ|%Z]", w, a); }, u"[TolvePar003|ansi]"},
      {"width, flags, hex, sign", [](UNICODE_STRING* o, const UNICODE_STRING*, const ANSI_STRING*) {
         // Worked: %-4d of -3 left-aligns to "-3  "; %5s right-aligns the wide "ab" to "   ab";
         // %08X zero-pads uppercase hex; %x gives lowercase "ff"; %c takes a wide char; %% emits
         // "%".
         return RtlUnicodeStringPrintf(o, u"%-4d|%5s|%08X|%x|%c%%", -3, u"ab", 0xC0000035u, 255u, u'Z'); },
       u"-3  |   ab|C0000035|ff|Z%"},
      {"64-bit", [](UNICODE_STRING* o, const UNICODE_STRING*, const ANSI_STRING*) {
         return RtlUnicodeStringPrintf(o, u"%I64d %llu", -5000000000LL, 18446744073709551615ULL); },
       u"-5000000000 18446744073709551615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.format(&out, &wide, &narrow), STATUS_SUCCESS) << c.name;
    EXPECT_TRUE(text(out) == c.expected) << c.name;
    // The result must be terminated just past Length, so the format needs room for one more unit.
    EXPECT_EQ(out.Buffer[out.Length / 2], 0) << c.name << ": terminated";
  }
}

TEST_F(StringsTest, PrintfCutsWhatDoesNotFitAndSaysSo) {
  WCHAR buffer[6];
  UNICODE_STRING out{0, sizeof buffer, buffer};
  // 6 units hold 5 characters and the terminator, so "LPT123456" is cut to "LPT12" and the call
  // reports the overflow.
  EXPECT_EQ(RtlUnicodeStringPrintf(&out, u"LPT%u", 123456u), STATUS_BUFFER_OVERFLOW);
  EXPECT_TRUE(text(out) == u"LPT12");
  EXPECT_EQ(RtlUnicodeStringPrintf(&out, u"%q", 1), STATUS_INVALID_PARAMETER);
}

TEST_F(StringsTest, AnsiAndUnicodeConvertByteForUnitBothWays) {
  ANSI_STRING ansi;
  // The literal is split so the hex escape ends at E9; written as one, "\xE91" would be a single
  // escape.
  RtlInitAnsiString(&ansi, "Port-\xE9" "1");
  UNICODE_STRING wide;
  // TRUE makes the call allocate the buffer, which RtlFreeUnicodeString must release.
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_SUCCESS);
  EXPECT_TRUE(text(wide) == u"Port-\u00E91");
  EXPECT_EQ(wide.Buffer[wide.Length / 2], 0);
  ANSI_STRING back;
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&back, &wide, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(std::string(back.Buffer, back.Length), "Port-\xE9" "1");
  RtlFreeAnsiString(&back);
  RtlFreeUnicodeString(&wide);
  // Freeing clears Buffer, so a second free or a stray read sees null.
  EXPECT_EQ(wide.Buffer, nullptr);
  // Into a caller's buffer that is too small.
  WCHAR small[2];
  UNICODE_STRING into{0, sizeof small, small};
  // FALSE writes into the caller's 2 units, too few for the 7 characters.
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&into, &ansi, FALSE), STATUS_BUFFER_OVERFLOW);
  // No memory for an allocated result.
  kernel::pool::failNext(0, 1);
  // With the pool set to fail by failNext, the allocating conversion must report STATUS_NO_MEMORY.
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_NO_MEMORY);
}

TEST_F(StringsTest, CompareCopyAppendAndNumbers) {
  UNICODE_STRING a, b;
  RtlInitUnicodeString(&a, u"LPT1");
  RtlInitUnicodeString(&b, u"lpt1");
  EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
  EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
  // Case-sensitive: 'L' is 0x4C and 'l' is 0x6C, so the first string sorts first.
  EXPECT_LT(RtlCompareUnicodeString(&a, &b, FALSE), 0);
  WCHAR buffer[8];
  UNICODE_STRING dest{0, sizeof buffer, buffer};
  RtlCopyUnicodeString(&dest, &a);
  EXPECT_EQ(RtlAppendUnicodeToString(&dest, u"23"), STATUS_SUCCESS);
  EXPECT_TRUE(text(dest) == u"LPT123");
  // 16 bytes hold "LPT123" (12 bytes); adding "456" would need 18, so nothing is appended.
  EXPECT_EQ(RtlAppendUnicodeToString(&dest, u"456"), STATUS_BUFFER_TOO_SMALL);
  EXPECT_TRUE(text(dest) == u"LPT123") << "unchanged after a failed append";
  // A null source gives an empty string rather than a failure.
  RtlInitUnicodeString(&dest, nullptr);
  EXPECT_EQ(dest.Length, 0);

  struct Case {
    const char16_t* input;
    ULONG base;
    ULONG expected;
  } numbers[] = {{u"42", 10, 42}, {u" 3*", 10, 3}, {u"0x1F", 0, 31}, {u"ff", 16, 255}, {u"-2", 10, 0xFFFFFFFEu}, {u"", 10, 0}};
  for (const auto& n : numbers) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, n.input);
    // Preset to 99, so the empty case shows that 0 is actually written.
    ULONG value = 99;
    EXPECT_EQ(RtlUnicodeStringToInteger(&s, n.base, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, n.expected);
  }
  WCHAR digits[4];
  UNICODE_STRING d{0, sizeof digits, digits};
  EXPECT_EQ(RtlIntegerToUnicodeString(255, 16, &d), STATUS_SUCCESS);
  EXPECT_TRUE(text(d) == u"FF");
  // 4 units hold "FF" but not the six digits of 123456.
  EXPECT_EQ(RtlIntegerToUnicodeString(123456, 10, &d), STATUS_BUFFER_OVERFLOW);
}

TEST_F(StringsTest, PoolKeepsTagsAndFailsOnRequest) {
  PVOID a = ExAllocatePoolWithTag(NonPagedPool, 100, PoolTag("Ddk "));
  PVOID b = ExAllocatePoolWithTag(PagedPool, 20, PoolTag("Ddk "));
  ASSERT_NE(a, nullptr);
  // Usage is grouped by tag across pool types, so both blocks count together: 100 + 20 = 120
  // bytes.
  auto usage = kernel::pool::outstanding();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(kernel::pool::tagText(usage[0].tag), "Ddk ");
  EXPECT_EQ(usage[0].blocks, 2u);
  EXPECT_EQ(usage[0].bytes, 120u);
  // Only the next allocation with this tag fails.
  kernel::pool::failNext(PoolTag("Ddk "), 1);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag("Ddk ")), nullptr);
  ExFreePoolWithTag(a, PoolTag("Ddk "));
  // Both free forms release their block, leaving nothing outstanding.
  ExFreePool(b);
  EXPECT_TRUE(kernel::pool::outstanding().empty());
}

}  // namespace
