// The per-device error ring: entry layout, wrap, names and time stamps.
#include <cstring>
#include <memory>

#include <orlune/frame/pdx.h>
#include <orlune/frame/trace.h>

#include "support/sim_test.h"

namespace {

using KernelTest = ntsim_test::SimTest;

// The tests here follow one order: err_ring_init first, since it sets the time that differences
// count from, then the records, then the checks on the ring itself.
class ErrRingTest : public KernelTest {
protected:
    std::unique_ptr<fdo_pdx> pdx = std::make_unique<fdo_pdx>();

    static void wait_100ns(LONGLONG units)
    {
        LARGE_INTEGER interval;
        // A negative value is a wait relative to now, while a positive one would mean an absolute
        // system time, so units has to be a positive count.
        interval.QuadPart = -units;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
};

TEST_F(ErrRingTest, RecordsFileLineSequenceAndTimes)
{
    run([&] {
        err_ring_init(&pdx->ErrRing);
        wait_100ns(1000);
        dbg_err_record(pdx.get(), "c:\\src\\orlune\\pnp.cpp", 120);
        wait_100ns(250);
        dbg_err_record(pdx.get(), "/src/orlune/sd.cpp", 7);

        const err_ring& ring = pdx->ErrRing;
        EXPECT_EQ(ring.total, 2u);
        EXPECT_EQ(ring.index, 2u);
        const err_ring_entry& first = ring.entry[0];
        EXPECT_STREQ(first.file, "pnp.cpp");
        EXPECT_EQ(first.line, 120u);
        EXPECT_EQ(first.valid, 1);
        EXPECT_EQ(first.sequence, 0u);
        EXPECT_EQ(first.since_load_high, 0u);
        EXPECT_EQ(first.since_load_low, 1000u);
        // The first record has no predecessor, so its distance counts from err_ring_init and
        // equals since_load: 1000. The second comes 250 units later, which gives 1250 since load
        // and 250 since the previous record.
        EXPECT_EQ(first.since_prev_low, 1000u);
        const err_ring_entry& second = ring.entry[1];
        EXPECT_STREQ(second.file, "sd.cpp");
        EXPECT_EQ(second.sequence, 1u);
        EXPECT_EQ(second.since_load_low, 1250u);
        EXPECT_EQ(second.since_prev_low, 250u);
        EXPECT_EQ(ring.last_time.QuadPart - ring.load_time.QuadPart, 1250);
    });
}

TEST_F(ErrRingTest, DifferencesAreStoredHighWordFirst)
{
    run([&] {
        err_ring_init(&pdx->ErrRing);
        // The value needs more than 32 bits and splits into two different halves, 1 and 5, so both
        // a lost high word and swapped halves would show.
        const LONGLONG long_wait = 0x100000005LL; // a little over 7 minutes in 100-ns units
        wait_100ns(long_wait);
        dbg_err_record(pdx.get(), "x.cpp", 1);
        const err_ring_entry& e = pdx->ErrRing.entry[0];
        EXPECT_EQ(e.since_load_high, 1u);
        EXPECT_EQ(e.since_load_low, 5u);
        EXPECT_EQ(e.since_prev_high, 1u);
        EXPECT_EQ(e.since_prev_low, 5u);
        // In memory: high word at offset 28, low word at 32.
        const UCHAR* raw = reinterpret_cast<const UCHAR*>(&e);
        // Raw bytes are read because the field names alone would not reveal a changed layout. A
        // 64-bit integer on a little-endian machine would put the low word first, the reverse of
        // what is checked here.
        ULONG high, low;
        std::memcpy(&high, raw + 28, 4);
        std::memcpy(&low, raw + 32, 4);
        EXPECT_EQ(high, 1u);
        EXPECT_EQ(low, 5u);
    });
}

TEST_F(ErrRingTest, The65thRecordOverwritesEntryZero)
{
    run([&] {
        err_ring_init(&pdx->ErrRing);
        for (ULONG i = 0; i < ERR_RING_ENTRIES + 1; ++i)
            dbg_err_record(pdx.get(), "w.cpp", 1000 + i);
        const err_ring& ring = pdx->ErrRing;
        EXPECT_EQ(ring.total, ERR_RING_ENTRIES + 1);
        EXPECT_EQ(ring.index, 1u);
        EXPECT_EQ(ring.entry[0].line, 1000u + ERR_RING_ENTRIES);
        EXPECT_EQ(ring.entry[0].sequence, ERR_RING_ENTRIES);
        EXPECT_EQ(ring.entry[1].line, 1001u);
        EXPECT_EQ(ring.entry[ERR_RING_ENTRIES - 1].sequence, ERR_RING_ENTRIES - 1);
    });
}

TEST_F(ErrRingTest, FileNameIsCutTo14CharactersAndTheReservedByteStaysUntouched)
{
    run([&] {
        err_ring_init(&pdx->ErrRing);
        // Set after the initialisation, so that only the record call can disturb it. The nonzero
        // pattern would reveal a terminator or padding written over this byte.
        pdx->ErrRing.entry[0].reserved0 = 0xAB;
        dbg_err_record(pdx.get(), "d:\\drv\\a_very_long_source_name.cpp", 5);
        EXPECT_STREQ(pdx->ErrRing.entry[0].file, "a_very_long_so");
        EXPECT_EQ(pdx->ErrRing.entry[0].reserved0, 0xAB);
    });
}

TEST_F(ErrRingTest, FailuresAreRecordedWhileTracingIsOff)
{
    run([&] {
        TraceEnable = 0;
        err_ring_init(&pdx->ErrRing);
        ERR_RECORD(pdx.get());
        EXPECT_EQ(pdx->ErrRing.total, 1u);
        // The recorded name is this source file's own, cut to 14 characters, so renaming the file
        // changes the expected text.
        EXPECT_STREQ(pdx->ErrRing.entry[0].file, "err_ring_test.");
    });
}

} // namespace
