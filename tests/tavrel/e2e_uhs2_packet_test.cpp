// UHS-II data packets as the chip's UHS-II block receives them: an SD-TRAN data command of
// less than a block (CMD6's 64-byte status) programs its own block length and a one-block
// transfer length and holds the partial-block bit while it moves; kc51 resets its engines
// after every data command; a native data command loads its own layout (its length in the
// last payload word) and a card that refuses it leaves the card usable.
#include "e2e_sd_fixture.h"
#include "tavrel/core/cards/sd40.h"
#include "tavrel/core/cards/sd_modes.h"
#include "tavrel/core/cr_regs.h"

namespace {

using hwsim::kc::Access;
using hwsim::kc::ChipId;
using hwsim::kc::JournalEntry;

constexpr UCHAR PARTIAL_BLOCK = 0x08; // REG_DMA_CFG bit 3

class E2eUhs2Packet : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<ChipId> {
protected:
    std::vector<JournalEntry> journal()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        const auto kept = chip().journal().entries();
        return std::vector<JournalEntry>(kept.begin(), kept.end());
    }
    // The value the batch between `from` and the packet start wrote to `addr` (-1: none).
    static int batch_value(const std::vector<JournalEntry>& j, size_t from, size_t start, USHORT addr)
    {
        int v = -1;
        for (size_t i = from; i < start; i++)
            if (j[i].access == Access::batch_write && j[i].addr == addr)
                v = int(j[i].value);
        return v;
    }
    static size_t next_start(const std::vector<JournalEntry>& j, size_t from)
    {
        for (size_t i = from; i < j.size(); i++)
            if (j[i].access == Access::batch_write && j[i].addr == SD40_TRAN && (j[i].value & SD40_TRAN_START))
                return i;
        return j.size();
    }
    reader_test::ReaderSetup setup()
    {
        reader_test::ReaderSetup s;
        s.chip = GetParam();
        s.card = "uhs2-b";
        return s;
    }
};

TEST_P(E2eUhs2Packet, ShortSdTranReadAndTheEngineResetAfterIt)
{
    run_sd(setup(), [&] {
        ASSERT_TRUE(sd_is_uhs2(sd()->sd_type));
        const std::vector<JournalEntry> j = journal();
        // CMD6 over SD-TRAN: the index in SD40_ARG3, a read DCMD (header type 1).
        size_t at = j.size();
        for (size_t i = 0; i < j.size() && at == j.size(); i++)
            if (j[i].access == Access::batch_write && j[i].addr == SD40_ARG3 && j[i].value == 6 && i > 0 &&
                j[i - 4].addr == SD40_HDR && (j[i - 4].value & 0x70) == 0x10)
                at = i - 4;
        ASSERT_LT(at, j.size()) << "CMD6 went out as an SD-TRAN data command";
        const size_t start = next_start(j, at);
        ASSERT_LT(start, j.size());
        EXPECT_EQ(batch_value(j, at, start, SD40_ARG2), 0x00) << "TMODE of a read that is not CMD18";
        EXPECT_EQ(batch_value(j, at, start, SD40_LINK_SETTING_3), 0x04) << "block length 64";
        EXPECT_EQ(batch_value(j, at, start, SD40_LINK_SETTING_2) & 0xF0, 0x00);
        EXPECT_EQ(batch_value(j, at, start, SD40_TLEN), 1) << "one block";
        // The partial-block bit is set before the packet and cleared after its data; kc51
        // resets its SD and DMA engines in between.
        bool partial_before = false;
        for (size_t i = at; i-- > 0 && i + 40 > at;)
            partial_before |= j[i].access == Access::port_write && j[i].addr == REG_DMA_CFG && (j[i].value & PARTIAL_BLOCK);
        EXPECT_TRUE(partial_before);
        size_t cleared = j.size(), engines = j.size(), rbctl = j.size();
        for (size_t i = start; i < j.size() && cleared == j.size(); i++) {
            if (j[i].access != Access::port_write)
                continue;
            if (j[i].addr == REG_RBCTL && rbctl == j.size())
                rbctl = i;
            if (j[i].addr == SD40_KC51_ENGINE_RESET && (j[i].value & SD40_KC51_ENGINES) == SD40_KC51_ENGINES)
                engines = i;
            if (j[i].addr == REG_DMA_CFG && !(j[i].value & PARTIAL_BLOCK))
                cleared = i;
        }
        ASSERT_LT(cleared, j.size()) << "the partial-block bit is cleared after the data";
        ASSERT_LT(rbctl, cleared);
        if (GetParam() == ChipId::kc51) {
            EXPECT_GT(engines, rbctl);
            EXPECT_LT(engines, cleared) << "kc51 resets its engines after the data command";
        } else {
            EXPECT_EQ(engines, j.size()) << "only kc51 has the engine reset";
        }
    });
}

TEST_P(E2eUhs2Packet, NativeDataCommandLayout)
{
    run_sd(setup(), [&] {
        ASSERT_TRUE(sd_is_uhs2(sd()->sd_type));
        // A native DCMD writing 512 bytes: TMODE bits 6:3 in the argument (bits 5:4 set: the
        // sixteen-byte payload goes along), the length in the last payload word.
        UCHAR payload[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0, 0, 0, 0, 0x00, 0x00, 0x02, 0x00};
        const USHORT header = USHORT((0x80 | 0x10 | sd()->sd40_dev_id) << 8);
        size_t from = 0;
        int result = 0;
        with_token([&] {
            from = journal().size();
            result = sd40_send_packet(sd_record(), header, 0xB812, payload);
        });
        EXPECT_NE(result, 0) << "the card refuses a native data command";
        const std::vector<JournalEntry> j = journal();
        const size_t start = next_start(j, from);
        ASSERT_LT(start, j.size());
        EXPECT_EQ(batch_value(j, from, start, SD40_HDR), 0x90 | sd()->sd40_dev_id);
        EXPECT_EQ(batch_value(j, from, start, SD40_ARG0) & 0x80, 0x80);
        EXPECT_EQ(batch_value(j, from, start, SD40_ARG1), 0x12);
        EXPECT_EQ(batch_value(j, from, start, SD40_ARG2) & 0x78, 0xB8 & 0x78);
        EXPECT_EQ(batch_value(j, from, start, SD40_PLD_DW0 + 3), 0x11) << "payload word 0, most significant byte";
        EXPECT_EQ(batch_value(j, from, start, SD40_PLD_DW0), 0x44);
        EXPECT_EQ(batch_value(j, from, start, SD40_PLD_DW1 + 3), 0x55);
        EXPECT_EQ(batch_value(j, from, start, SD40_PLD_DW1), 0x88);
        bool partial = false;
        for (size_t i = from; i < j.size(); i++)
            partial |= j[i].access == Access::port_write && j[i].addr == REG_DMA_CFG && (j[i].value & PARTIAL_BLOCK);
        EXPECT_FALSE(partial) << "512 bytes from the last payload word: a whole block";
        std::vector<UCHAR> got;
        EXPECT_EQ(read(100, 8, &got).srb_status, SRB_STATUS_SUCCESS) << "the card is still usable";
        EXPECT_EQ(got, card_bytes(100, 8 * reader_test::BLOCK));
    });
}

// The TMODE byte of SD-TRAN data commands: CMD18 and CMD25 carry the duplex template with
// the length bit (and the write bit for CMD25); the application commands of the same
// indexes (the secure read and write) carry only the write bit, as every other command.
TEST_P(E2eUhs2Packet, SdTranDataCommandTmode)
{
    struct tmode_case {
        ULONG index;
        bool app;
        bool read;
        UCHAR duplex;
        int tmode;
    };
    static constexpr tmode_case cases[] = {
        {18, false, true, 0x40, 0x60}, {25, false, false, 0x40, 0xE0}, {18, true, true, 0x40, 0x00},
        {25, true, false, 0x40, 0x80}, {18, false, true, 0x00, 0x20}, {25, false, false, 0x00, 0xA0},
        {17, false, true, 0x40, 0x00}, {24, false, false, 0x40, 0x80},
    };
    run_sd(setup(), [&] {
        ASSERT_TRUE(sd_is_uhs2(sd()->sd_type));
        const UCHAR duplex = sd()->sd40_duplex;
        for (const tmode_case& c : cases) {
            SCOPED_TRACE(::testing::Message() << (c.app ? "ACMD" : "CMD") << c.index << " duplex " << int(c.duplex));
            UCHAR data[reader_test::BLOCK] = {};
            sd_command request = {};
            request.cmd_idx = c.index | 0x40;
            request.arg = 0x1000;
            request.flags = c.app ? SD_CMD_APP : 0;
            request.timeout_ms = 250;
            request.byte_cnt = reader_test::BLOCK;
            request.blk_cnt = 1;
            request.data_dir = c.read ? 1 : 0;
            request.buf = data;
            request.buf_len = sizeof(data);
            size_t from = 0;
            with_token([&] {
                from = journal().size();
                sd()->sd40_duplex = c.duplex;
                (void)sd40_send_sdtran_dcmd(sd_record(), &request);
                sd()->sd40_duplex = duplex;
            });
            const std::vector<JournalEntry> j = journal();
            const size_t start = next_start(j, from);
            ASSERT_LT(start, j.size());
            EXPECT_EQ(batch_value(j, from, start, SD40_ARG2), c.tmode);
            EXPECT_EQ(batch_value(j, from, start, SD40_ARG3), int(c.index + (c.app ? 0x40 : 0)));
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, E2eUhs2Packet, ::testing::Values(ChipId::kc42, ChipId::kc51),
                         [](const ::testing::TestParamInfo<ChipId>& info) {
                             return std::string(info.param == ChipId::kc42 ? "Kc42" : "Kc51");
                         });

} // namespace
