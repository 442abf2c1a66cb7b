// The driver-wide trace ring: prefix, wrap, enable byte, IRQL rules, truncation
// and slots whose buffer could not be allocated.
#include <cstring>
#include <string>

#include <orlune/frame/general.h>
#include <orlune/frame/trace.h>

#include "support/sim_test.h"

namespace {

using KernelTest = ntsim_test::SimTest;

std::string slot_text(ULONG i)
{
    return TraceRing.slot[i] ? std::string(TraceRing.slot[i]) : std::string("<null>");
}

class TraceRingTest : public KernelTest {
protected:
    // The ring as DriverEntry leaves it, with tracing switched on as the
    // settings do by default; freed again as DriverUnload does.
    void run_with_ring(std::function<void()> body)
    {
        run([&] {
            trace_ring_init();
            TraceEnable = 1;
            body();
            trace_ring_free();
        });
    }
};

TEST_F(TraceRingTest, MessageCarriesFileNameAndLinePrefix)
{
    run_with_ring([] {
        dbg_trace("c:\\src\\orlune\\sd.cpp", 42, "card %x\n", 0x11u);
        dbg_trace("/build/orlune/registry.cpp", 7, "done\n");
        EXPECT_EQ(slot_text(0), "   sd.cpp (   42): card 11\n");
        EXPECT_EQ(slot_text(1), "registry.cpp (    7): done\n");
        EXPECT_EQ(TraceRing.position, 2u);
        EXPECT_EQ(TraceRing.count, 2u);
        EXPECT_EQ(slot_text(2), "");
    });
}

TEST_F(TraceRingTest, WrapsAfter1024MessagesAndKeepsTheNextSlotEmpty)
{
    run_with_ring([] {
        for (ULONG i = 0; i < TRACE_SLOT_COUNT + 1; ++i)
            dbg_trace("t.cpp", 1, "%u", i);
        EXPECT_EQ(slot_text(0), "    t.cpp (    1): 1024");
        EXPECT_EQ(slot_text(1), "") << "the slot after the newest message reads as empty";
        EXPECT_EQ(slot_text(2), "    t.cpp (    1): 2");
        EXPECT_EQ(slot_text(TRACE_SLOT_COUNT - 1), "    t.cpp (    1): 1023");
        EXPECT_EQ(TraceRing.position, 1u);
        EXPECT_EQ(TraceRing.count, TRACE_SLOT_COUNT + 1);
    });
}

TEST_F(TraceRingTest, NothingIsWrittenWhileTheEnableByteIsClear)
{
    run_with_ring([] {
        TraceEnable = 0;
        dbg_trace("t.cpp", 1, "hidden");
        EXPECT_EQ(TraceRing.position, 0u);
        EXPECT_EQ(TraceRing.count, 0u);
        EXPECT_EQ(slot_text(0), "");
    });
}

TEST_F(TraceRingTest, NothingIsWrittenAboveDispatchLevel)
{
    run_with_ring([] {
        KIRQL old;
        KeRaiseIrql(HIGH_LEVEL, &old);
        dbg_trace("t.cpp", 1, "from an interrupt");
        KeLowerIrql(old);
        EXPECT_EQ(TraceRing.count, 0u);
        EXPECT_EQ(slot_text(0), "");
    });
}

// Wide conversions need pageable tables: at DISPATCH_LEVEL only the prefix is kept.
TEST_F(TraceRingTest, WideArgumentsAtDispatchLevelKeepOnlyThePrefix)
{
    struct Case {
        const char* format;
        bool wide;
    };
    const Case cases[] = {
        {"name %ws\n", true},   {"name %S\n", true},   {"name %-8ws\n", true}, {"name %wZ\n", true},
        {"char %wc\n", true},   {"char %C\n", true},   {"name %ls\n", true},   {"pct %%ws %d\n", false},
        {"plain %s %d\n", false},
    };
    run_with_ring([&] {
        static const WCHAR wide[] = NT_TEXT("x");
        UNICODE_STRING counted;
        RtlInitUnicodeString(&counted, wide);
        for (const Case& c : cases) {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            ULONG slot = TraceRing.position;
            if (std::strstr(c.format, "%wZ"))
                dbg_trace("t.cpp", 3, c.format, &counted);
            else if (std::strstr(c.format, "%s"))
                dbg_trace("t.cpp", 3, c.format, "a", 1);
            else if (std::strstr(c.format, "c\n"))
                dbg_trace("t.cpp", 3, c.format, wide[0]);
            else if (!c.wide)
                dbg_trace("t.cpp", 3, c.format, 1);
            else
                dbg_trace("t.cpp", 3, c.format, wide);
            KeLowerIrql(old);
            std::string text = slot_text(slot);
            if (c.wide)
                EXPECT_EQ(text, "    t.cpp (    3): ") << c.format;
            else
                EXPECT_GT(text.size(), std::strlen("    t.cpp (    3): ")) << c.format;
        }
        // Below DISPATCH_LEVEL the same message is expanded.
        dbg_trace("t.cpp", 3, "name %ws\n", wide);
        EXPECT_EQ(slot_text(TraceRing.position - 1), "    t.cpp (    3): name x\n");
    });
}

TEST_F(TraceRingTest, LongMessageIsCutAt255CharactersAndTerminated)
{
    run_with_ring([] {
        std::string long_text(400, 'a');
        dbg_trace("t.cpp", 1, "%s", long_text.c_str());
        std::string text = slot_text(0);
        EXPECT_EQ(text.size(), TRACE_SLOT_SIZE - 1);
        EXPECT_EQ(text.substr(0, 19), "    t.cpp (    1): ");
        EXPECT_EQ(TraceRing.slot[0][TRACE_SLOT_SIZE - 1], 0);
    });
}

// A slot whose buffer failed at load stops the ring there: each message then
// becomes one debugger line and the position does not move.
TEST_F(TraceRingTest, MissingBufferStopsTheRingWithADebuggerMessage)
{
    run([&] {
        kernel.pool().fail_nth(POOL_TAG_TRACE, 3);
        trace_ring_init();
        kernel.pool().stop_failing();
        TraceEnable = 1;
        EXPECT_NE(TraceRing.slot[1], nullptr);
        EXPECT_EQ(TraceRing.slot[2], nullptr);
        EXPECT_EQ(TraceRing.slot[TRACE_SLOT_COUNT - 1], nullptr) << "allocation stops at the first failure";

        for (int i = 0; i < 4; ++i)
            dbg_trace("t.cpp", 1, "m%d", i);
        EXPECT_EQ(slot_text(0), "    t.cpp (    1): m0");
        EXPECT_EQ(slot_text(1), "    t.cpp (    1): m1");
        EXPECT_EQ(TraceRing.position, 2u);
        EXPECT_EQ(TraceRing.count, 2u);
        std::string debug = kernel.debug_output();
        const std::string line = "dump_log2pdx, pstr == NULL, XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\n";
        EXPECT_EQ(debug, line + line);
        trace_ring_free();
        EXPECT_EQ(kernel.pool().stats(POOL_TAG_TRACE).blocks, 0u);
    });
}

} // namespace

// Freeing the ring (the driver's unload) turns tracing off: a trace after it, from code
// that runs with no kernel at all, writes nothing and calls no kernel routine.
TEST_F(TraceRingTest, FreeingTheRingTurnsTracingOff)
{
    run_with_ring([] {});
    EXPECT_EQ(TraceEnable, 0);
    dbg_trace("t.cpp", 1, "after the unload");
}
