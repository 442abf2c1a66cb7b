// The kernel's printf dialect and the bounded ntstrsafe formatters.
#include <cstdarg>
#include <string>

#include <nt/host/ex.h>
#include <nt/host/rtl.h>

#include "support/sim_test.h"

namespace {

// Checks formatted output in the kernel's dialect through the ntstrsafe formatters, _snprintf and
// the DbgPrint family, whose text the simulated kernel captures. narrow() formats into a 128-byte
// local buffer, records a failure unless the call succeeds, and returns the text, so that a table
// row can pair a format call with its expected string. Its arguments are variadic, so each one has
// to have the width its conversion reads.
std::string narrow(const char* format, ...)
{
    char buffer[128];
    va_list args;
    va_start(args, format);
    const NTSTATUS status = RtlStringCbVPrintfA(buffer, sizeof buffer, format, args);
    va_end(args);
    EXPECT_EQ(status, STATUS_SUCCESS);
    return buffer;
}

UNICODE_STRING g_unicode = {6, 8, const_cast<PWSTR>(u"abcX")};  // "abc": Length stops before the X
// Length covers 2 of the 3 bytes, so %Z has to stop after "xy".
ANSI_STRING g_ansi = {2, 3, const_cast<PCHAR>("xyz")};
const WCHAR g_wide[] = u"w\u00e9de";  // non-ASCII becomes '?' in narrow output

struct Case {
    std::string expected;
    std::string actual;
};

TEST(RtlFormatTest, DialectTable)
{
    // Some rows need a closer look. -42 under %u is 2^32 - 42 = 4294967254. "%*.*s" takes width 4
    // and precision 2 from the arguments, cutting "abcdef" to "ab" and padding it to four. %n has
    // to print and store nothing, as its pointer is null.
    const Case cases[] = {
        {"-42 42 4294967254", narrow("%d %i %u", -42, 42, -42)},
        {"ff FF 17", narrow("%x %X %o", 255, 255, 15)},
        {"[   7] [7   ] [0007] [+7] [ 7]", narrow("[%4d] [%-4d] [%04d] [%+d] [% d]", 7, 7, 7, 7, 7)},
        {"[  0x1f] [0X1F] [017] [005]", narrow("[%#6x] [%#X] [%#o] [%.3d]", 31, 31, 15, 5)},
        {"[  ab]", narrow("[%*.*s]", 4, 2, "abcdef")},
        {"-9223372036854775807 ffffffffffffffff", narrow("%I64d %I64x", -9223372036854775807LL, ~0ULL)},
        {"123456789012 1234567890abc", narrow("%lld %llx", 123456789012LL, 0x1234567890abcULL)},
        {"-5 65531 4294967295", narrow("%hd %hu %I32u", -5, 65531, 0xFFFFFFFFu)},
        {"ptr-sized 255", narrow("ptr-sized %Iu", static_cast<size_t>(255))},
        {"w?de w?de", narrow("%ws %S", g_wide, g_wide)},
        {"[A] [B] [C]", narrow("[%c] [%wc] [%C]", 'A', u'B', u'C')},
        {"abc xy", narrow("%wZ %Z", &g_unicode, &g_ansi)},
        {"(null) (null)", narrow("%s %wZ", static_cast<const char*>(nullptr), static_cast<PUNICODE_STRING>(nullptr))},
        {"100%", narrow("100%%")},
        {"no write", narrow("no%n write", static_cast<int*>(nullptr))},
        {sizeof(void*) == 8 ? "00000000DEADBEEF" : "DEADBEEF", narrow("%p", reinterpret_cast<void*>(0xDEADBEEF))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, c.actual);
}

TEST(RtlFormatTest, WideFormatsTakeWideStringsForS)
{
    WCHAR buffer[32];
    // In a wide format %s takes a wide string and %S a narrow one, the reverse of a narrow format;
    // %hs is narrow here as well.
    ASSERT_EQ(RtlStringCbPrintfW(buffer, sizeof buffer, u"%s|%hs|%S|%d", u"wide", "narrow", "also", 12), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buffer), u"wide|narrow|also|12");
    // The Cch form counts characters, 32, where the Cb form above counts bytes, 64.
    ASSERT_EQ(RtlStringCchPrintfW(buffer, 32, u"%wZ", &g_unicode), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buffer), u"abc");
}

TEST(RtlFormatTest, TruncationIsReportedAndTerminated)
{
    char small[6];
    // Six bytes hold five characters and the NUL, so "exactly" is cut to "exact" while "12345"
    // below just fits.
    EXPECT_EQ(RtlStringCbPrintfA(small, sizeof small, "%s", "exactly"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(small, "exact");
    EXPECT_EQ(RtlStringCbPrintfA(small, sizeof small, "%d", 12345), STATUS_SUCCESS);
    EXPECT_STREQ(small, "12345");
    EXPECT_EQ(RtlStringCbPrintfA(small, 0, "x"), STATUS_INVALID_PARAMETER);

    WCHAR wide[4];
    // Eight bytes are four WCHARs: three digits and the terminator.
    EXPECT_EQ(RtlStringCbPrintfW(wide, sizeof wide, u"%d", 123456), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(wide), u"123");
    EXPECT_EQ(RtlStringCbPrintfW(wide, 1, u"x"), STATUS_INVALID_PARAMETER);  // less than one WCHAR
}

TEST(RtlFormatTest, SnprintfFollowsTheKernelRuntime)
{
    char buffer[8];
    EXPECT_EQ(_snprintf(buffer, sizeof buffer, "%d", 42), 2);
    EXPECT_STREQ(buffer, "42");
    // Output of exactly the buffer's size fills it without a terminator.
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(_snprintf(buffer, 4, "%s", "abcd"), 4);
    // Compares five raw characters, since there is no NUL to stop at; the '#' shows that nothing
    // was written past the count of 4.
    EXPECT_EQ(std::string(buffer, 5), "abcd#");
    // One character too many gives -1, not the length that would have been needed.
    EXPECT_EQ(_snprintf(buffer, 4, "%s", "abcde"), -1);
}

class DbgPrintTest : public ntsim_test::SimTest {};

TEST_F(DbgPrintTest, OutputIsCapturedInTheKernelDialect)
{
    run([&] {
        DbgPrint("card %ws: %I64u blocks\n", u"SD", 1024ULL);
        DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "level %d\n", 0);
        // The double parentheses hand the whole argument list to the macro as one argument.
        KdPrint(("kd %s\n", "print"));
    });
    EXPECT_EQ(kernel.debug_output(), "card SD: 1024 blocks\nlevel 0\nkd print\n");
}

} // namespace
