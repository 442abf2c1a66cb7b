// The bus-relations update on a started reader: requests made while a work item is queued
// or running are served by that work item, one card-status pass each; a work item that
// cannot be allocated leaves the next request free to queue one; with the card-detect
// thread's setting a card change asks for no update.
#include "e2e_io_fixture.h"
#include "memlog_text.h"

#include <ntsim/io_failures.h>

#include "tavrel/core/tr_pcie.h"
#include "tavrel/frame/trace.h"

namespace {

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The driver-wide trace masks as they were, given back when the test ends.
struct KeptTraceMasks {
    ULONG kept_dbg = dbg, kept_dbgmem = dbgmem;
    ~KeptTraceMasks() { dbg = kept_dbg, dbgmem = kept_dbgmem; }
};

class TrPcieBusRelations : public io_test::IoReaderTest {
protected:
    // The memory log takes the work item's end and each pass's status line.
    void log_passes() { dbg |= TAV_DBG_MEMLOG, dbgmem = TAV_DBG_ENTRY | TAV_DBG_DUMP; }
    size_t passes() { return count(memlog_text(), "tav_update_carddetect_status status"); }
    size_t work_items() { return count(memlog_text(), "<- tr_update_bus_relations"); }
    void wait_drained()
    {
        for (ULONG waited = 0; ext()->BusRelationsUpdatePending != 0 && waited < 5000; waited += 10)
            tav_delay_ms(10);
        EXPECT_EQ(ext()->BusRelationsUpdatePending, 0);
    }

private:
    KeptTraceMasks masks;
};

// Two requests while the first pass waits for the I/O token: one work item, two passes.
TEST_F(TrPcieBusRelations, RequestsInQuickSuccessionShareOneWorkItem)
{
    run_with_card(
        [&] {
            log_passes();
            const size_t passes_before = passes(), items_before = work_items();
            tav_lock_device(ext());
            tr_schedule_update_bus_relations(ext());
            ntsim::io::fail_all(ntsim::io::Allocation::WorkItem);
            tr_schedule_update_bus_relations(ext());
            EXPECT_EQ(ext()->BusRelationsUpdatePending, 2);
            EXPECT_EQ(ntsim::io::injected_failures(ntsim::io::Allocation::WorkItem), 0u);
            ntsim::io::stop_failing();
            tav_unlock_device(ext());
            wait_drained();
            tav_delay_ms(10); // the work item frees itself after its last pass
            EXPECT_EQ(passes() - passes_before, 2u);
            EXPECT_EQ(work_items() - items_before, 1u);
        },
        "", false);
}

// A work item that cannot be allocated counts no request: the next one queues its own.
TEST_F(TrPcieBusRelations, NoWorkItemLeavesTheNextRequestFree)
{
    run_with_card(
        [&] {
            log_passes();
            const size_t items_before = work_items();
            ntsim::io::fail_nth(ntsim::io::Allocation::WorkItem, 1);
            tr_schedule_update_bus_relations(ext());
            EXPECT_EQ(ntsim::io::injected_failures(ntsim::io::Allocation::WorkItem), 1u);
            EXPECT_EQ(ext()->BusRelationsUpdatePending, 0);
            ntsim::io::stop_failing();
            tr_schedule_update_bus_relations(ext());
            wait_drained();
            tav_delay_ms(10);
            EXPECT_EQ(work_items() - items_before, 1u);
        },
        "", false);
}

// With the card-detect thread's setting the thread follows the cards itself: an insertion
// and a removal ask for no update.
TEST_F(TrPcieBusRelations, CardDetectThreadSettingAsksForNone)
{
    run_with_card(
        [&] {
            log_passes();
            const size_t items_before = work_items();
            insert_card();
            ASSERT_TRUE(wait_card(CARD_READY, true));
            remove_card();
            ASSERT_TRUE(wait_card(CARD_INSERTED, false));
            tav_delay_ms(100);
            EXPECT_EQ(ext()->BusRelationsUpdatePending, 0);
            EXPECT_EQ(work_items(), items_before);
        },
        "\"CardDetectThreadEnable\"=dword:00000001\n", false);
}

} // namespace
