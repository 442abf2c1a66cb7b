// Register batches against the kc chip model: read-back placement, the 256-word limit,
// failures and time-outs with the stop and its register dump, the chip's own stop
// operation, the hardware CMD13 and an ADMA3 chain run as a batch.
#include <string>

#include "tr_pcie_fixture.h"

namespace tr_test {
namespace {

using TrPcieBatch = TrPcieTest;

// Ping-pong buffer registers: plain storage the batches can write and read back.
constexpr USHORT PP_BUF = 0xFA00;

TEST_F(TrPcieBatch, ReadBackValueOfReadEntryNLandsAtByteNPlusOne)
{
    with_transport([&] {
        std::vector<ULONG> words;
        for (USHORT i = 0; i < 4; i++)
            words.push_back(wr(USHORT(PP_BUF + i), 0xFF, UCHAR(0xA0 + i)));
        for (USHORT i = 0; i < 4; i++)
            words.push_back(rd(USHORT(PP_BUF + 3 - i)));
        ASSERT_EQ(batch(words), 0);
        const PUCHAR buffer = tr_pcie(tr)->cmd_buf;
        EXPECT_EQ(buffer[0], UCHAR(words[0])) << "the chip never writes byte 0";
        for (int n = 0; n < 4; n++)
            EXPECT_EQ(buffer[n + 1], UCHAR(0xA3 - n)) << "read entry " << n;
    });
}

// 256 words run; a 257th makes the batch too long: it is never started and fails, and
// a transfer behind such a batch sent without waiting fails too.
TEST_F(TrPcieBatch, BatchOf256WordsRunsAndA257thFailsIt)
{
    with_transport([&] {
        std::vector<ULONG> words;
        for (USHORT i = 0; i < 128; i++)
            words.push_back(wr(USHORT(PP_BUF + i), 0xFF, UCHAR(i ^ 0x5A)));
        for (USHORT i = 0; i < 128; i++)
            words.push_back(rd(USHORT(PP_BUF + i)));
        ASSERT_EQ(batch(words), 0);
        for (int n = 0; n < 128; n++)
            ASSERT_EQ(tr_pcie(tr)->cmd_buf[n + 1], UCHAR(n ^ 0x5A)) << n;

        words.assign(256, wr(PP_BUF, 0xFF, 0x11));
        words.push_back(wr(PP_BUF, 0xFF, 0x22));
        const size_t from = journal_size();
        EXPECT_EQ(batch(words), TR_FAILED);
        queue(words);
        tr_pcie_send_cmd_no_wait(tr);
        RequestBuffer b = request(512);
        EXPECT_EQ(tr_pcie_transfer_data(tr, TR_CARD_SD, b.data, 512, 0, TR_FROM_CARD, 100), TR_FAILED);
        release(b);
        EXPECT_EQ(host_writes(HOST_CMD_CTRL, from), std::vector<ULONG>({HOST_ENGINE_STOP}))
            << "only the stop after the failed transfer; no batch started";
        EXPECT_EQ(chip().regs().peek(PP_BUF), 0x5A) << "no word of the long batch ran";
        EXPECT_TRUE(adapter_idle());

        tr_pcie_init_cmd(tr); // a new batch is accepted again
        EXPECT_EQ(batch({wr(PP_BUF, 0xFF, 0x33)}), 0);
        EXPECT_EQ(chip().regs().peek(PP_BUF), 0x33);
    });
}

struct FailureCase {
    const char* name;
    hwsim::kc::Chip::BatchFault fault;
    ULONG word;      // the batch's one word
    int expected;    // tr_pcie_send_cmd's answer
};

class TrPcieBatchFailure : public TrPcieTest, public ::testing::WithParamInterface<FailureCase> {};

// Every failure ends with the default stop: both engines stopped, the host registers and
// the chip's transfer registers read for the trace in order, the DMA and ring-buffer stop
// bits set.
TEST_P(TrPcieBatchFailure, AnswersAndStopsWithTheRegisterDump)
{
    const FailureCase& row = GetParam();
    chip().set_batch_fault(row.fault);
    hwsim::Nanoseconds took = 0;
    with_transport([&] {
        const size_t from = journal_size();
        const hwsim::Nanoseconds start = kernel.now();
        EXPECT_EQ(batch({row.word}, 100), row.expected);
        took = kernel.now() - start;
        EXPECT_EQ(tr_pcie_host_read(tr, HOST_CMD_CTRL), HOST_ENGINE_STOP);
        EXPECT_EQ(tr_pcie_host_read(tr, HOST_DATA_CTRL), HOST_ENGINE_STOP);

        std::vector<ULONG> dumped;
        for (const JournalEntry& e : journal(Access::port_read, from))
            dumped.push_back(e.addr);
        std::vector<ULONG> expected;
        for (ULONG a = 0xFE20; a <= 0xFE2F; a++)
            expected.push_back(a);
        for (ULONG a = 0xFDA9; a <= 0xFDAE; a++)
            expected.push_back(a);
        for (ULONG a = 0xFD50; a <= 0xFD5F; a++)
            expected.push_back(a);
        expected.push_back(0xFD69);
        expected.push_back(0xFDB3);
        EXPECT_EQ(dumped, expected);
        std::vector<ULONG> stops;
        for (const JournalEntry& e : journal(Access::port_write, from))
            stops.push_back(e.addr);
        EXPECT_EQ(stops, std::vector<ULONG>({0xFE2C, 0xFE34}));
    });
    if (row.expected == TR_TIMEOUT) {
        EXPECT_GE(took, hwsim::Nanoseconds(100) * 1000000) << "the whole time-out was waited";
    }
}

const ULONG kHold = wr(PP_BUF, 0xFF, 0x01);

INSTANTIATE_TEST_SUITE_P(
    Cases, TrPcieBatchFailure,
    ::testing::Values(
        FailureCase{"CheckThatCannotHold", hwsim::kc::Chip::BatchFault::none, ck(PP_BUF, 0xFF, 0x77), TR_FAILED},
        FailureCase{"ChipReportsFailure", hwsim::kc::Chip::BatchFault::fail, kHold, TR_FAILED},
        FailureCase{"BatchNeverEnds", hwsim::kc::Chip::BatchFault::hang, kHold, TR_TIMEOUT}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

struct StopRecord {
    int calls = 0;
    cr* chip = nullptr;
    int card_type = -1;
};
StopRecord g_stop;

void chip_stop(cr* chip, int card_type)
{
    g_stop.calls++;
    g_stop.chip = chip;
    g_stop.card_type = card_type;
}

TEST_F(TrPcieBatch, ChipStopOperationReplacesTheDefaultStop)
{
    g_stop = StopRecord{};
    with_transport([&] {
        ops.stop_cmd = chip_stop;
        const size_t from = journal_size();
        EXPECT_EQ(batch({ck(PP_BUF, 0xFF, 0x77)}), TR_FAILED);
        EXPECT_TRUE(journal(Access::port_read, from).empty()) << "no default dump";
        EXPECT_EQ(g_stop.calls, 1);
        EXPECT_EQ(g_stop.chip, c);
        EXPECT_EQ(g_stop.card_type, TR_CARD_SD);
    });
}

// Hardware CMD13: the card is asked with the RCA of 0xFEC9/0xFECA and the task-status bit,
// its answer lands in 0xFDAA..0xFDAD, and the ADMA3 counters start over.
TEST_F(TrPcieBatch, HardwareCmd13AsksTheCardOnce)
{
    card.task_status = 0x01020304;
    with_transport([&] {
        power_card();
        ASSERT_EQ(batch({wr(0xFEC9, 0xFF, 0x34), wr(0xFECA, 0xFF, 0x12)}), 0);
        tr_pcie(tr)->adma3_hdr_count = 3;
        tr_pcie(tr)->adma3_offset = 48;
        EXPECT_EQ(tr_pcie_send_cmd13_once(tr, TR_CARD_SD, 100), 0);
        EXPECT_EQ(card.commands.back(), (std::pair<uint8_t, uint32_t>{13, 0x12348000}));
        for (USHORT i = 0; i < 4; i++)
            EXPECT_EQ(chip().regs().peek(USHORT(0xFDAA + i)), i + 1);
        EXPECT_EQ(tr_pcie(tr)->adma3_hdr_count, 0u);
        EXPECT_EQ(tr_pcie(tr)->adma3_offset, 0u);

        // Output off: the card cannot answer, the chip reports the failure.
        ASSERT_EQ(batch({wr(0xFD55, 0x04, 0x00)}), 0);
        EXPECT_EQ(tr_pcie_send_cmd13_once(tr, TR_CARD_SD, 100), TR_FAILED);
    });
}

class TrPcieAdma3Batch : public TrPcieTest {
protected:
    TrPcieAdma3Batch() : TrPcieTest(ChipId::kc32) {}
};

// An ADMA3 chain of one CMD13 descriptor runs as a batch; the chain's counters start over.
TEST_F(TrPcieAdma3Batch, ChainOfOneCommandRunsAsABatch)
{
    with_transport([&] {
        power_card();
        ASSERT_TRUE(tr_pcie_add_adma3_desc_header(tr, 11));
        const UCHAR desc[24] = {0, 0, 0, 0, 0x00, 0x02, 0, 0, 0x40 | 13, 0x01, 0, 0, 0x56, 0x78, 0x00, 0x00,
                                0, 0, 0, 0, 0x20, 0x01, 0x88, 0};
        for (ULONG i = 0; i < 24; i++)
            tr_pcie_add_adma3_cmd(tr, i, desc[i]);
        tr_pcie_adma3_update_offset(tr, 24);
        const size_t from = journal_size();
        EXPECT_EQ(tr_pcie_adma3_send_cmd(tr, TR_CARD_SD, 100), 0);
        EXPECT_EQ(card.commands.back(), (std::pair<uint8_t, uint32_t>{13, 0x56780000}));
        EXPECT_EQ(host_writes(HOST_DATA_CTRL, from), std::vector<ULONG>({0x8C000000}));
        EXPECT_EQ(host_writes(HOST_DATA_ADDR, from), std::vector<ULONG>({tr_pcie(tr)->desc_area_pa}));
        EXPECT_EQ(tr_pcie(tr)->adma3_hdr_count, 0u);
        EXPECT_EQ(tr_pcie(tr)->adma3_offset, 0u);
    });
}

// A chain that was being built when a batch failed is forgotten: the next chain starts
// with its first header item and descriptor, never with the failed one's.
TEST_F(TrPcieAdma3Batch, AFailedBatchForgetsTheHalfBuiltChain)
{
    with_transport([&] {
        ASSERT_TRUE(tr_pcie_add_adma3_desc_header(tr, 9));
        tr_pcie_adma3_update_offset(tr, 24);
        ASSERT_TRUE(tr_pcie_adma3_add_sg_tbl(tr, 0x10000000, 512, 0x23));
        {
            std::lock_guard<std::recursive_mutex> guard(fn->lock());
            chip().set_batch_fault(hwsim::kc::Chip::BatchFault::fail);
        }
        EXPECT_EQ(batch({wr(PP_BUF, 0xFF, 0x01)}), TR_FAILED);
        EXPECT_EQ(tr_pcie(tr)->adma3_hdr_count, 0u);
        EXPECT_EQ(tr_pcie(tr)->adma3_offset, 0u);
        EXPECT_EQ(tr_pcie(tr)->sg_count, 0u);
    });
}

} // namespace
} // namespace tr_test
