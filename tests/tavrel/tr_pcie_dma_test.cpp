// Data transfers against the kc chip model in every mode, byte for byte against the
// card's store, with the adapter's map registers and scatter/gather lists returned after
// every transfer: single buffer (one piece, chunks continued by the DPC, part of the
// request buffer), ADMA2 tables in both length layouts, ADMA3 chains, the bounce buffer
// for unaligned buffers, data errors and time-outs.
#include <string>

#include "tr_pcie_fixture.h"
#include "tavrel/frame/kernel_helpers.h"

namespace tr_test {
namespace {

using TrPcieDma = TrPcieTest;

TEST_F(TrPcieDma, SingleBufferReadAndWriteMoveEveryByte)
{
    constexpr ULONG length = 16 * 512;
    fill_card(40, length, 3);
    with_transport([&] {
        power_card();
        RequestBuffer b = request(length);
        const size_t from = journal_size();
        ASSERT_EQ(transfer(TR_FROM_CARD, 40, b.data, length), 0);
        EXPECT_TRUE(card_holds(40, b.data, length));
        EXPECT_EQ(host_writes(HOST_DATA_CTRL, from), std::vector<ULONG>({0xA0000000 | length}));
        EXPECT_TRUE(adapter_idle());

        for (ULONG i = 0; i < length; i++)
            b.data[i] = UCHAR(i * 13 + 1);
        ASSERT_EQ(transfer(TR_TO_CARD, 100, b.data, length), 0);
        EXPECT_TRUE(card_holds(100, b.data, length));
        EXPECT_TRUE(adapter_idle());
        EXPECT_EQ(xfer().pMdl, b.mdl);
        release(b);
    });
}

// With two map registers a 24 KiB read runs in chunks: every chunk but the last raises
// chunk-done and the DPC maps and starts the next; the last disables chunk-done again.
TEST_F(TrPcieDma, ChunksBeyondTheMapRegistersContinueInTheDpc)
{
    constexpr ULONG length = 48 * 512;
    fill_card(8, length, 9);
    with_transport([&] {
        power_card();
        xfer().NumberOfMapRegisters = 2;
        RequestBuffer b = request(length);
        const size_t from = journal_size();
        ASSERT_EQ(transfer(TR_FROM_CARD, 8, b.data, length), 0);
        EXPECT_TRUE(card_holds(8, b.data, length));
        const std::vector<ULONG> starts = host_writes(HOST_DATA_CTRL, from);
        ASSERT_GE(starts.size(), 3u);
        ULONG total = 0;
        for (ULONG start : starts) {
            EXPECT_EQ(start & 0xFF000000, 0xA0000000u);
            EXPECT_LE(start & HOST_DATA_LEN_MASK, 2 * PAGE_SIZE);
            total += start & HOST_DATA_LEN_MASK;
        }
        EXPECT_EQ(total, length);
        EXPECT_EQ(chunk_interrupts, int(starts.size()) - 1);
        EXPECT_EQ(tr_pcie_host_read(tr, HOST_BIER) & BIER_CHUNK_DONE, 0u);
        EXPECT_EQ(xfer().DmaDone, length);
        EXPECT_TRUE(adapter_idle());
        release(b);
    });
}

// A transfer into part of the request buffer goes through a partial MDL and touches only
// its own bytes; one that would run past the request buffer is refused and stopped.
TEST_F(TrPcieDma, PartOfTheRequestBufferAndNoByteBeyondIt)
{
    constexpr ULONG length = 32 * 512;
    fill_card(0, 8 * 512, 5);
    with_transport([&] {
        power_card();
        RequestBuffer b = request(length);
        ASSERT_EQ(transfer(TR_FROM_CARD, 0, b.data + 4608, 8 * 512), 0);
        EXPECT_TRUE(card_holds(0, b.data + 4608, 8 * 512));
        for (ULONG i = 0; i < length; i++) {
            if (i < 4608 || i >= 4608 + 8 * 512) {
                ASSERT_EQ(b.data[i], 0) << i;
            }
        }
        EXPECT_EQ(xfer().pMdl, b.mdl);

        const size_t from = journal_size();
        EXPECT_EQ(transfer(TR_FROM_CARD, 0, b.data + length - 512, 2 * 512), TR_FAILED);
        EXPECT_EQ(host_writes(HOST_DATA_CTRL, from), std::vector<ULONG>({HOST_ENGINE_STOP}));
        EXPECT_EQ(xfer().pMdl, b.mdl);
        EXPECT_TRUE(adapter_idle());
        release(b);
    });
}

struct LayoutCase {
    ChipId chip;
    bool length_ext;
};

class TrPcieAdma2 : public TrPcieTest, public ::testing::WithParamInterface<LayoutCase> {
protected:
    TrPcieAdma2() : TrPcieTest(GetParam().chip) {}
};

// ADMA2 tables in the chip's layout (A: kc32, kc51; B: the others), with and without the
// length extension: both directions byte for byte, the table ended, the list returned.
TEST_P(TrPcieAdma2, TableMovesEveryByteAndReturnsTheList)
{
    constexpr ULONG length = 64 * 1024;
    fill_card(16, length, 1);
    with_transport([&] {
        power_card();
        params().usingADMA = 1;
        c->option.dma_len_ext_en = GetParam().length_ext;
        RequestBuffer b = request(length);
        size_t from = journal_size();
        ASSERT_EQ(transfer(TR_FROM_CARD, 16, b.data, length), 0);
        EXPECT_TRUE(card_holds(16, b.data, length));
        EXPECT_EQ(host_writes(HOST_DATA_CTRL, from), std::vector<ULONG>({0xA8000000}));
        EXPECT_EQ(host_writes(HOST_DATA_ADDR, from), std::vector<ULONG>({tr_pcie(tr)->desc_area_pa}));
        EXPECT_TRUE(adapter_idle());

        for (ULONG i = 0; i < length; i++)
            b.data[i] = UCHAR(i * 31 + (i >> 12));
        from = journal_size();
        ASSERT_EQ(transfer(TR_TO_CARD, 300, b.data, length), 0);
        EXPECT_TRUE(card_holds(300, b.data, length));
        EXPECT_EQ(host_writes(HOST_DATA_CTRL, from), std::vector<ULONG>({0x88000000}));
        EXPECT_TRUE(adapter_idle());
        release(b);
    });
}

INSTANTIATE_TEST_SUITE_P(Layouts, TrPcieAdma2,
                         ::testing::Values(LayoutCase{ChipId::kc31, false}, LayoutCase{ChipId::kc42, true},
                                           LayoutCase{ChipId::kc32, false}, LayoutCase{ChipId::kc51, true}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                             return std::to_string(info.index) + (info.param.length_ext ? "Ext" : "");
                         });

class TrPcieAdma3 : public TrPcieTest {
protected:
    TrPcieAdma3() : TrPcieTest(ChipId::kc53) {}

    // The SD side of an ADMA3 read: one header item and the CMD18 command descriptor;
    // the transport appends the scatter/gather entries behind it.
    void read_descriptor(ULONG block, ULONG blocks)
    {
        ASSERT_TRUE(tr_pcie_add_adma3_desc_header(tr, 11));
        const ULONG bytes = blocks * 512;
        const UCHAR desc[24] = {0, 0, 0, 0,
                                0x00, 0x02, 0, 0,
                                0x40 | 18, 0x21, UCHAR(blocks), UCHAR(blocks >> 8),
                                UCHAR(block >> 24), UCHAR(block >> 16), UCHAR(block >> 8), UCHAR(block),
                                UCHAR(bytes), UCHAR(bytes >> 8), UCHAR(bytes >> 16), 0,
                                0x20, 0x04, 0x8E, 0x23};
        for (ULONG i = 0; i < 24; i++)
            tr_pcie_add_adma3_cmd(tr, i, desc[i]);
        tr_pcie_adma3_update_offset(tr, 24);
    }
};

TEST_F(TrPcieAdma3, ChainReadsThroughItsScatterGatherEntries)
{
    constexpr ULONG length = 24 * 512;
    fill_card(70, length, 4);
    with_transport([&] {
        power_card();
        params().usingADMA = 1;
        c->adma3_active = 1;
        RequestBuffer b = request(length);
        read_descriptor(70, 24);
        const size_t from = journal_size();
        ASSERT_EQ(tr_pcie_transfer_data(tr, TR_CARD_SD, b.data, length, 0, TR_FROM_CARD, 1000), 0);
        EXPECT_TRUE(card_holds(70, b.data, length));
        EXPECT_EQ(card.commands.back(), (std::pair<uint8_t, uint32_t>{18, 70}));
        EXPECT_EQ(host_writes(HOST_DATA_CTRL, from), std::vector<ULONG>({0xAC000000}));
        EXPECT_EQ(chip().regs().peek(0xFEC3) & 0x03, 0x03);
        EXPECT_EQ(tr_pcie(tr)->adma3_hdr_count, 0u);
        EXPECT_EQ(tr_pcie(tr)->adma3_offset, 0u);
        EXPECT_TRUE(adapter_idle());
        release(b);
    });
}

// A buffer at an odd address moves through the bounce buffer: a read is copied back, a
// write copied in first, and the request's buffer is in place again afterwards.
TEST_F(TrPcieDma, UnalignedBufferMovesThroughTheBounceBuffer)
{
    constexpr ULONG length = 4 * 512;
    fill_card(3, length, 7);
    with_transport([&] {
        power_card();
        RequestBuffer b = request(length + 1);
        ASSERT_EQ(transfer(TR_FROM_CARD, 3, b.data + 1, length), 0);
        EXPECT_TRUE(card_holds(3, b.data + 1, length));
        EXPECT_EQ(b.data[0], 0);
        for (ULONG i = 0; i < length; i++)
            b.data[1 + i] = UCHAR(0xC3 ^ i);
        ASSERT_EQ(transfer(TR_TO_CARD, 9, b.data + 1, length), 0);
        EXPECT_TRUE(card_holds(9, b.data + 1, length));
        EXPECT_EQ(xfer().pMdl, b.mdl);
        EXPECT_EQ(xfer().CurrentBuffer, b.data);
        EXPECT_EQ(xfer().BounceBuffer, nullptr);
        EXPECT_TRUE(adapter_idle());
        release(b);
    });
}

TEST_F(TrPcieDma, OnlyOneBounceBufferAtATime)
{
    with_transport([&] {
        PVOID first = tr_pcie_alloc_dma_buf(c, 512);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(tr_pcie_alloc_dma_buf(c, 512), nullptr);
        tr_pcie_free_dma_buf(c, first);
        PVOID again = tr_pcie_alloc_dma_buf(c, 512);
        EXPECT_NE(again, nullptr);
        tr_pcie_free_dma_buf(c, again);
    });
}

class TrPcieDmaFailure : public TrPcieTest, public ::testing::WithParamInterface<bool> {};

// A data error fails the transfer with -5 and a stop, in either mode; the map registers
// or the list are given back without a flush of stale bytes into the buffer.
TEST_P(TrPcieDmaFailure, DataErrorFailsAndGivesEverythingBack)
{
    chip().set_dma_fault();
    with_transport([&] {
        power_card();
        params().usingADMA = GetParam();
        RequestBuffer b = request(8 * 512);
        const size_t from = journal_size();
        EXPECT_EQ(transfer(TR_FROM_CARD, 0, b.data, 8 * 512), TR_FAILED);
        EXPECT_EQ(host_writes(HOST_CMD_CTRL, from).back(), HOST_ENGINE_STOP);
        EXPECT_TRUE(adapter_idle());
        release(b);
    });
}

// A transfer that never ends is given up after the time-out: the engines are stopped
// before the mapping is taken back, and the answer is -60. With ADMA3 enabled the ring
// buffer is asked whether the transfer still moves; it stands still, so one wait is all.
// A DPC for the transfer that arrives after the give-up (its interrupt was already on its
// way) finds the transfer ended and gives nothing back a second time.
TEST_P(TrPcieDmaFailure, TimeOutStopsThenGivesEverythingBack)
{
    with_transport([&] {
        power_card();
        hang_next_batch();
        params().usingADMA = GetParam();
        params().adma3_enable = GetParam();
        RequestBuffer b = request(8 * 512);
        const uint64_t start = kernel.now();
        EXPECT_EQ(transfer(TR_FROM_CARD, 0, b.data, 8 * 512, 200), TR_TIMEOUT);
        const uint64_t waited = kernel.now() - start;
        EXPECT_GE(waited, 200 * 1000000ull);
        EXPECT_LT(waited, 2 * 200 * 1000000ull);
        EXPECT_EQ(tr_pcie_host_read(tr, HOST_DATA_CTRL), HOST_ENGINE_STOP);
        EXPECT_TRUE(adapter_idle());

        xfer().TransferState = TRANS_RESULT_OK;
        KIRQL irql;
        KeAcquireSpinLock(&xfer().DpcLock, &irql);
        tr_pcie_dpc_transfer(&ext);
        KeReleaseSpinLock(&xfer().DpcLock, irql);
        EXPECT_TRUE(adapter_idle());
        EXPECT_EQ(KeReadStateEvent(&xfer().TransferDoneEvent), 0);
        release(b);
    });
}

// With ADMA3 enabled (on a chip that has it) a wait that ran out goes on while the ring
// buffer's pointer of the direction still moves, up to three waits in all; then the
// transfer is given up.
TEST_F(TrPcieAdma3, Adma3WaitGoesOnWhileTheRingBufferMoves)
{
    with_transport([&] {
        power_card();
        hang_next_batch();
        params().usingADMA = 1;
        params().adma3_enable = 1;
        // The card side keeps moving data through the ring buffer: its read pointer steps.
        bool moving = true;
        uint8_t pointer = 0;
        std::function<void()> step = [&] {
            if (!moving)
                return;
            {
                std::lock_guard<std::recursive_mutex> guard(fn->lock());
                chip().regs().poke(0xFE9D, ++pointer);
            }
            kernel.scheduler().schedule_in(50000, step);
        };
        kernel.scheduler().schedule_in(50000, step);
        RequestBuffer b = request(8 * 512);
        const uint64_t start = kernel.now();
        EXPECT_EQ(transfer(TR_FROM_CARD, 0, b.data, 8 * 512, 200), TR_TIMEOUT);
        const uint64_t waited = kernel.now() - start;
        EXPECT_GE(waited, 3 * 200 * 1000000ull);
        EXPECT_LT(waited, 4 * 200 * 1000000ull);
        moving = false;
        tav_delay_ms(1);
        EXPECT_TRUE(adapter_idle());
        release(b);
    });
}

INSTANTIATE_TEST_SUITE_P(Modes, TrPcieDmaFailure, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Descriptors" : "SingleBuffer");
                         });

} // namespace
} // namespace tr_test
