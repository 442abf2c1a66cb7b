// Counted strings, ntstrsafe copy/cat/length rules, and conversions.
#include <string>

#include <nt/host/ex.h>
#include <nt/host/rtl.h>

#include "support/sim_test.h"

namespace {

// Checks the string routines for what they return and for what they leave in the destination,
// because they differ when room runs out: the ntstrsafe calls keep a truncated, terminated result,
// while appending to a counted string changes nothing. text() takes exactly Length bytes of a
// UNICODE_STRING, so the comparisons do not depend on a terminator. Only the ANSI conversion tests
// run inside the simulated kernel; the others call the routines directly.
std::u16string text(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / sizeof(WCHAR)); }

TEST(RtlStrSafeTest, CopyCatAndLengthRules)
{
    char buffer[8];
    EXPECT_EQ(RtlStringCbCopyA(buffer, sizeof buffer, "abc"), STATUS_SUCCESS);
    // 3 + 4 characters and the NUL fill the 8 bytes exactly, so the next append has no room even
    // for "h" and leaves the text as it was.
    EXPECT_EQ(RtlStringCbCatA(buffer, sizeof buffer, "defg"), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_EQ(RtlStringCbCatA(buffer, sizeof buffer, "h"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_EQ(RtlStringCbCopyA(buffer, sizeof buffer, "0123456789"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buffer, "0123456");
    EXPECT_EQ(RtlStringCbCopyA(buffer, 0, "x"), STATUS_INVALID_PARAMETER);

    char unterminated[4] = {'a', 'b', 'c', 'd'};
    // The append first has to find the end of the destination. With no NUL in its 4 bytes the call
    // is refused as invalid, not reported as truncated.
    EXPECT_EQ(RtlStringCbCatA(unterminated, sizeof unterminated, "x"), STATUS_INVALID_PARAMETER);

    size_t length = 99;
    // The limit counts the NUL, so "abc" needs 4. With 3 the call fails and also resets length to
    // 0.
    EXPECT_EQ(RtlStringCchLengthA("abc", 4, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(RtlStringCchLengthA("abc", 3, &length), STATUS_INVALID_PARAMETER);  // no NUL within cchMax
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(RtlStringCchLengthW(nullptr, 4, &length), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCchLengthW(u"wide", NTSTRSAFE_MAX_CCH, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 4u);
    // The limit is the largest int, so the cast to size_t comes before the + 1 to keep the sum
    // from overflowing.
    EXPECT_EQ(RtlStringCchLengthW(u"wide", size_t(NTSTRSAFE_MAX_CCH) + 1, &length), STATUS_INVALID_PARAMETER);

    WCHAR wide[6];
    EXPECT_EQ(RtlStringCbCopyW(wide, sizeof wide, u"ab"), STATUS_SUCCESS);
    // Twelve bytes are six WCHARs, so after "ab" there is room for "cde" and the terminator.
    EXPECT_EQ(RtlStringCbCatW(wide, sizeof wide, u"cdef"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(wide), u"abcde");
}

TEST(RtlUnicodeStringTest, InitCopyAppendCompare)
{
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, u"Card");
    // Lengths are in bytes: 4 * 2 = 8 without the NUL, 10 with it.
    EXPECT_EQ(source.Length, 8);
    EXPECT_EQ(source.MaximumLength, 10);

    WCHAR storage[8];
    UNICODE_STRING dest = {0, sizeof storage, storage};
    RtlCopyUnicodeString(&dest, &source);
    EXPECT_EQ(text(dest), u"Card");
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, u"Rdr"), STATUS_SUCCESS);
    EXPECT_EQ(text(dest), u"CardRdr");
    EXPECT_EQ(storage[7], 0);  // terminated while there is room
    // This would take 14 + 8 = 22 of 16 bytes, and the append is refused as a whole.
    EXPECT_EQ(RtlAppendUnicodeStringToString(&dest, &source), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(text(dest), u"CardRdr");

    UNICODE_STRING upper;
    RtlInitUnicodeString(&upper, u"CARD");
    EXPECT_FALSE(RtlEqualUnicodeString(&source, &upper, FALSE));
    EXPECT_TRUE(RtlEqualUnicodeString(&source, &upper, TRUE));
    // The first difference is 'a' (0x61) against 'A' (0x41), so "Card" sorts after "CARD" when
    // case counts.
    EXPECT_GT(RtlCompareUnicodeString(&source, &upper, FALSE), 0);
    EXPECT_LT(RtlCompareUnicodeString(&upper, &dest, TRUE), 0);  // a prefix sorts first

    // Copying into a smaller buffer keeps what fits.
    WCHAR tiny[2];
    UNICODE_STRING small = {0, sizeof tiny, tiny};
    // The copy returns no status, so the shortened Length is the only sign of truncation.
    RtlCopyUnicodeString(&small, &source);
    EXPECT_EQ(text(small), u"Ca");
}

TEST(RtlUnicodeStringTest, IntegerConversions)
{
    WCHAR storage[12];
    UNICODE_STRING s = {0, sizeof storage, storage};
    EXPECT_EQ(RtlIntegerToUnicodeString(0xBEEF, 16, &s), STATUS_SUCCESS);
    EXPECT_EQ(text(s), u"BEEF");
    // Base 0 means decimal when writing; when reading, as in the table below, it lets a 0x, 0b or
    // 0o prefix choose the base.
    EXPECT_EQ(RtlIntegerToUnicodeString(4294967295u, 0, &s), STATUS_SUCCESS);
    EXPECT_EQ(text(s), u"4294967295");
    EXPECT_EQ(RtlIntegerToUnicodeString(5, 7, &s), STATUS_INVALID_PARAMETER);
    UNICODE_STRING cramped = {0, 4, storage};
    // Five digits need 10 bytes and the string offers 4.
    EXPECT_EQ(RtlIntegerToUnicodeString(12345, 10, &cramped), STATUS_BUFFER_OVERFLOW);

    struct {
        const char16_t* input;
        ULONG base;
        ULONG value;
    } const table[] = {
        {u"  42", 0, 42}, {u"0x1F", 0, 31}, {u"0b101", 0, 5}, {u"0o17", 0, 15}, {u"-3", 10, 0xFFFFFFFDu},
        {u"ff", 16, 255}, {u"12z", 10, 12},  {u"", 10, 0},
    };
    for (const auto& row : table) {
        UNICODE_STRING in;
        RtlInitUnicodeString(&in, row.input);
        // No row expects 99, so a result that was not stored would show.
        ULONG value = 99;
        EXPECT_EQ(RtlUnicodeStringToInteger(&in, row.base, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, row.value);
    }
    UNICODE_STRING in;
    RtlInitUnicodeString(&in, u"1");
    ULONG value;
    EXPECT_EQ(RtlUnicodeStringToInteger(&in, 3, &value), STATUS_INVALID_PARAMETER);
}

TEST(RtlMemoryTest, CompareMemoryCountsTheEqualPrefix)
{
    const char a[] = "abcdef";
    const char b[] = "abcXef";
    EXPECT_EQ(RtlCompareMemory(a, b, 6), 3u);
    EXPECT_EQ(RtlCompareMemory(a, a, 6), 6u);
    EXPECT_TRUE(RtlEqualMemory(a, b, 3));
}

class RtlAnsiTest : public ntsim_test::SimTest {};

TEST_F(RtlAnsiTest, UnicodeToAnsiAllocatesOrTruncates)
{
    run([&] {
        UNICODE_STRING source;
        RtlInitUnicodeString(&source, u"r\u00e9ader");
        ANSI_STRING allocated;
        // TRUE makes the call allocate the buffer, which is why the string is freed below. The
        // accented letter comes out as '?'.
        ASSERT_EQ(RtlUnicodeStringToAnsiString(&allocated, &source, TRUE), STATUS_SUCCESS);
        EXPECT_STREQ(allocated.Buffer, "r?ader");
        EXPECT_EQ(allocated.Length, 6);
        RtlFreeAnsiString(&allocated);

        char storage[4];
        ANSI_STRING fixed = {0, sizeof storage, storage};
        // FALSE writes into the 4 bytes given: three characters and the NUL.
        EXPECT_EQ(RtlUnicodeStringToAnsiString(&fixed, &source, FALSE), STATUS_BUFFER_OVERFLOW);
        EXPECT_STREQ(storage, "r?a");

        ANSI_STRING ansi;
        RtlInitAnsiString(&ansi, "card");
        UNICODE_STRING wide;
        ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_SUCCESS);
        EXPECT_EQ(text(wide), u"card");
        RtlFreeUnicodeString(&wide);
    });
}

} // namespace
