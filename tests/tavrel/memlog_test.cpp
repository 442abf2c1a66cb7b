// The memory log: level filter, wrap, copy-out order, wide-string conversion.
#include <gtest/gtest.h>
#include <support/sim_test.h>

#include <string>

#include "tavrel/frame/memlog.h"
#include "tavrel/frame/trace.h"
#include "memlog_text.h"

namespace {

class MemLog : public ntsim_test::SimTest {
protected:
    void SetUp() override
    {
        dbg = TAV_DBG_DEFAULT_MASK;
        dbgmem = TAV_DBG_DEFAULT_MASK;
    }
    void TearDown() override
    {
        dbg = TAV_DBG_DEFAULT_MASK;
        dbgmem = TAV_DBG_DEFAULT_MASK;
    }

    // Runs body with a fresh log, freed afterwards.
    void run(std::function<void()> body)
    {
        SimTest::run([&] {
            tav_memlog_init();
            ASSERT_NE(tav_memlog, nullptr);
            body();
            tav_memlog_free();
        });
    }

    // TRUE when text holds `count` bytes `c` from `from` on.
    static bool run_of(const std::string& text, size_t from, size_t count, char c)
    {
        return text.size() >= from + count && text.find_first_not_of(c, from) >= from + count;
    }
};

TEST_F(MemLog, OffAtLoadAndFilteredByLevel)
{
    run([] {
        tav_trace(TAV_DBG_ERROR, "at load %d\n", 1);
        EXPECT_EQ(tav_memlog->used, 0); // the memory-log bit of dbg is clear at load

        dbg |= TAV_DBG_MEMLOG;
        dbgmem = TAV_DBG_ENTRY;
        tav_trace(TAV_DBG_ERROR, "error line\n");
        tav_trace(TAV_DBG_ENTRY, "-> %s\n", "tav_x");
        tav_trace(TAV_DBG_ENTRY | TAV_DBG_INFO, "<- %s, ret = 0x%x\n", "tav_x", 0xC0000001u);
        EXPECT_EQ(memlog_text(), "-> tav_x\n<- tav_x, ret = 0xc0000001\n");
    });
}

TEST_F(MemLog, WrapZeroesTheTailAndCopiesOldestFirst)
{
    run([] {
        dbg |= TAV_DBG_MEMLOG;
        dbgmem = TAV_DBG_INFO;
        const std::string line(1000, 'a');
        // 524 lines of 1000 bytes fill 524000 of 524288 bytes; the 525th does not fit.
        for (int i = 0; i < 524; ++i) {
            tav_trace(TAV_DBG_INFO, "%s", line.c_str());
        }
        EXPECT_EQ(tav_memlog->used, 524000);
        tav_trace(TAV_DBG_INFO, "%s", std::string(1000, 'b').c_str());
        EXPECT_EQ(tav_memlog->used, MEMLOG_SIZE); // wrapped: stays full from now on
        EXPECT_EQ(tav_memlog->write - tav_memlog->base, 1000);

        const std::string text = memlog_text();
        ASSERT_EQ(text.size(), static_cast<size_t>(MEMLOG_SIZE));
        // Oldest first: from the write position, which holds the NUL the newest message
        // ended with, the older 'a' text, then the tail the wrap zeroed, then the newest text.
        EXPECT_EQ(text[0], '\0');
        EXPECT_TRUE(run_of(text, 1, 522999, 'a'));
        EXPECT_TRUE(run_of(text, 523000, MEMLOG_SIZE - 524000, '\0'));
        EXPECT_TRUE(run_of(text, MEMLOG_SIZE - 1000, 1000, 'b'));

        // A short copy gets only the oldest part.
        std::string part(10, 'x');
        ULONG length = 10;
        tav_memlog_copy(part.data(), &length);
        EXPECT_EQ(length, 10u);
        EXPECT_EQ(part, std::string(1, '\0') + std::string(9, 'a'));
    });
}

TEST_F(MemLog, MessageLongerThanTheLogIsCut)
{
    run([] {
        dbg |= TAV_DBG_MEMLOG;
        dbgmem = TAV_DBG_INFO;
        tav_trace(TAV_DBG_INFO, "%s", std::string(MEMLOG_SIZE + 10, 'c').c_str());
        EXPECT_EQ(tav_memlog->write - tav_memlog->base, MEMLOG_SIZE - 1);
        EXPECT_EQ(tav_memlog->room, 1);
    });
}

TEST_F(MemLog, WideTextAboveLatin1BecomesQuestionMarks)
{
    run([] {
        EXPECT_STREQ(tav_trace_wstr(u"Ab\u00e9\u4e2d!"), "Ab\xe9?!");
        EXPECT_STREQ(tav_trace_wstr(nullptr), "");
    });
}

TEST(MemLogAbsent, CopyReportsNothingAndConversionIsEmpty)
{
    ASSERT_EQ(tav_memlog, nullptr);
    char buffer[4] = {'x', 'x', 'x', 'x'};
    ULONG length = sizeof(buffer);
    tav_memlog_copy(buffer, &length);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(tav_trace_wstr(u"abc"), "");
}

TEST(TraceFormatter, BoundsAndTruncation)
{
    auto format = [](PCHAR buffer, SIZE_T size, PCSTR fmt, ...) {
        va_list args;
        va_start(args, fmt);
        NTSTATUS status = tav_trace_vprintf(buffer, size, fmt, args);
        va_end(args);
        return status;
    };
    char buffer[8] = "zzzzzzz";
    EXPECT_EQ(format(buffer, 0, "x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(buffer[0], 'z'); // size 0: nothing written
    EXPECT_EQ(format(buffer, 0x80000000ull, "x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(format(buffer, sizeof(buffer), "%I64d", 1234567LL), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "1234567");
    EXPECT_EQ(format(buffer, sizeof(buffer), "%I64d", 12345678LL), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buffer, "1234567");
}

} // namespace
