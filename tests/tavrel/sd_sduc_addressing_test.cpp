// SDUC cards are block-addressed, and a sector beyond 32 bits sends its upper bits with
// CMD22 before the command that reaches it. kc31 does not offer the SDUC handshake (its
// identification never asks for HO2T: see the identification table), so the card is
// brought up here with the protocol's own commands and HO2T, as a chip that offers it
// does; the driver then judges the CSD and prepares the transfers.
#include "sd_fixture.h"
#include "tavrel/core/scsi.h"

namespace {

class SdSducAddressing : public sd_test::SdTest {
protected:
    // ACMD41 with HCS and HO2T; the OCR's first byte.
    UCHAR send_op_cond()
    {
        sd_command r = {};
        r.cmd_idx = 41;
        r.arg = 0x483C0000;
        r.flags = SD_CMD_APP;
        r.rsp_type = SD_RSP_R3;
        r.retries = SD_RETRIES;
        r.timeout_ms = SD_CMD_TIMEOUT_MS;
        EXPECT_EQ(sd_send_cmd(c(), sd_record(), &r), 0);
        return r.rsp[1];
    }

    // Power, CMD0, CMD8, ACMD41 with HCS and HO2T until ready, CID, RCA, CSD, select.
    void bring_up_sduc()
    {
        card* cd = sd_record();
        ASSERT_EQ(sd_init_power(c()), 0);
        ASSERT_EQ(sd_comm_prepare_reset(c(), cd), 0);
        UCHAR rsp[5] = {};
        ASSERT_EQ(sd_go_idle(cd), 0);
        ASSERT_EQ(sd_send_if_cond(cd, 0x1AA, rsp), 0);
        UCHAR ocr = 0;
        for (int i = 0; i < 50 && !(ocr & 0x80); i++) {
            ocr = send_op_cond();
            tav_delay_ms(20);
        }
        ASSERT_TRUE(ocr & 0x08) << "OCR CO2T: an SDUC card";
        UCHAR cid[15];
        ASSERT_EQ(sd_all_send_cid(cd, cid), 0);
        ASSERT_EQ(sd_send_relative_addr(cd, 0, rsp), 0);
        sd()->rca = ULONG(rsp[1]) << 24 | ULONG(rsp[2]) << 16;
        sd()->capacity_type = SD_CAP_UC;
        ASSERT_EQ(sd_check_csd(c(), cd, 1), 0);
        ASSERT_EQ(sd_select_card(c(), cd, 1), 0);
        ASSERT_EQ(sd_set_blocklen(cd, 512, rsp), 0);
    }

    // The commands a prepared transfer of one sector at `lba` sends (READ(16)/WRITE(16)).
    std::vector<std::pair<uint32_t, uint32_t>> prepare(bool write, ULONGLONG lba)
    {
        UCHAR cdb[16] = {UCHAR(write ? 0x8A : 0x88)};
        for (int i = 0; i < 8; i++)
            cdb[2 + i] = UCHAR(lba >> (56 - 8 * i));
        cdb[13] = 1;
        srb s = {};
        s.cmnd = cdb;
        s.cdb_len = 16;
        s.data_dir = write ? DATA_TO_DEVICE : DATA_FROM_DEVICE;
        s.request_bufflen = 512;
        const size_t from = chip().journal().entries().size();
        EXPECT_EQ(write ? sd_comm_prepare_write(sd_record(), &s) : sd_comm_prepare_read(sd_record(), &s), 0);
        tav_delay_ms(1);
        sd_clear_error(c()); // the data phase has no DMA here: the engine is stopped
        std::vector<std::pair<uint32_t, uint32_t>> seen;
        const auto& all = chip().journal().entries();
        for (size_t i = from; i < all.size(); i++)
            if (all[i].access == hwsim::kc::Access::sd_command && all[i].addr != 13)
                seen.push_back({all[i].addr, all[i].value});
        return seen;
    }
};

TEST_F(SdSducAddressing, UpperBitsGoWithCmd22)
{
    use_card(sd_test::builtin("sduc"));
    run_card([&] {
        bring_up_sduc();
        EXPECT_EQ(sd_record()->capacity, 4ull << 40 >> 9) << "the CSD's 28-bit C_SIZE";
        EXPECT_EQ(prepare(false, 0x1'0000'0010ull), (std::vector<std::pair<uint32_t, uint32_t>>{{22, 1}, {18, 0x10}}));
        EXPECT_EQ(sd_stop_transmission(sd_record()), 0);
        EXPECT_EQ(prepare(true, 0x1'8000'0020ull), (std::vector<std::pair<uint32_t, uint32_t>>{{22, 1}, {25, 0x80000020}}));
        EXPECT_EQ(sd_stop_transmission(sd_record()), 0);
        EXPECT_EQ(prepare(false, 0x30), (std::vector<std::pair<uint32_t, uint32_t>>{{18, 0x30}}))
            << "no CMD22 below 2 TiB: the card takes the upper bits as zero";
    });
}

} // namespace
