// Requests that wait in the driver's queues while their card is pulled and put back: an A2
// card's SYNCHRONIZE CACHE holds the I/O road while the card writes its cache back, a read
// of the blocks it holds and a write wait behind it, and the card is pulled (losing its
// cache) and put back. The polling pass releases the card, the system sleeps before the
// requests' turn, and on the way back the card is identified again. The waiting requests
// were sent to the medium that left, so they fail with "medium not present": they never
// read the card put back (whose cache is gone) or land on it.
#include <string>
#include <vector>

#include <ntsim/power_host.h>

#include "e2e_sd_queue_fixture.h"

namespace {

constexpr uint32_t WRITE_EXTENSION_REGISTER = 49;
constexpr ULONG CACHED_LBA = 0x2000, OTHER_LBA = 0x9000;
constexpr USHORT BLOCKS = 8;

bool no_medium(const ntsim_test::SrbResult& r)
{
    return r.srb_status != SRB_STATUS_SUCCESS && r.sense.size() >= 13 && (r.sense[2] & 0x0F) == 0x02 &&
           r.sense[12] == 0x3A;
}

class E2eSdQueuedMedium : public e2e_sd::SdQueueTest {};

TEST_F(E2eSdQueuedMedium, RequestsWaitingWhenTheirCardLeftFailOnTheCardPutBack)
{
    run_queued([&] {
        // Scattered blocks make the cache's write-back, and so the flush, take a while.
        const std::vector<UCHAR> data = pattern(BLOCKS * reader_test::BLOCK, 7);
        for (ULONG i = 0; i < 16; i++)
            ASSERT_EQ(write(CACHED_LBA + i * 64, data).srb_status, SRB_STATUS_SUCCESS);
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            ASSERT_GT(card().cached_blocks(), 0u) << "the writes wait in the card's cache";
        }
        const size_t from = mark();
        ntsim_test::SrbResult flushed, read_back, written;
        std::vector<UCHAR> got;
        PKTHREAD flusher = kernel.start_thread("flush", [&] {
            flushed = disk()->execute({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0);
        });
        ASSERT_TRUE(wait_command(from, WRITE_EXTENSION_REGISTER, 1000)) << "the flush never started";
        PKTHREAD reader = kernel.start_thread("reader", [&] { read_back = read(CACHED_LBA, BLOCKS, &got); });
        PKTHREAD writer = kernel.start_thread(
            "writer", [&] { written = write(OTHER_LBA, pattern(BLOCKS * reader_test::BLOCK, 9)); });
        tav_delay_ms(1);
        remove_card();
        tav_delay_ms(1);
        insert_card();
        // The polling pass that releases the card still holds the I/O road when the system
        // goes to sleep: the requests wait through the sleep, and the card is identified
        // again on the way back before they run.
        for (int ms = 0; ms < 2000 && (sd_record()->flags & CARD_INSERTED); ms++)
            tav_delay_ms(1);
        ASSERT_FALSE(sd_record()->flags & CARD_INSERTED) << "the card was never released";
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        for (PKTHREAD t : {flusher, reader, writer})
            KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr);
        ASSERT_TRUE(wait_ready()) << "the card put back was never identified";

        EXPECT_NE(flushed.srb_status, SRB_STATUS_SUCCESS) << "the card lost its cache";
        EXPECT_TRUE(no_medium(read_back)) << "the read ran on the card put back (SRB status "
                                          << int(read_back.srb_status) << ")";
        EXPECT_TRUE(no_medium(written)) << "the write ran on the card put back (SRB status "
                                        << int(written.srb_status) << ")";
        EXPECT_TRUE(card_view(OTHER_LBA, BLOCKS * reader_test::BLOCK) != pattern(BLOCKS * reader_test::BLOCK, 9))
            << "the write landed on the card put back";
        // Requests sent to the card put back run as ever.
        const std::vector<UCHAR> again = pattern(BLOCKS * reader_test::BLOCK, 11);
        EXPECT_EQ(write(OTHER_LBA, again).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(read(OTHER_LBA, BLOCKS, &got).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(got, again);
    });
}

} // namespace
