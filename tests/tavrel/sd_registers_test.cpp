// Decoding of card registers and responses: CSD capacity and clock, the R1 check, the
// SCR's command support, the erase time-out and EXT_CSD.
#include <gtest/gtest.h>

#include "tavrel/core/cards/sd_modes.h"
#include "tavrel/core/cards/sd_registers.h"

namespace {

// A CSD version 2 (SDHC/SDXC) with the given C_SIZE.
sd_card csd_v2(ULONG c_size, ULONG capacity_type)
{
    sd_card sd = {};
    sd.capacity_type = capacity_type;
    // The top two bits of byte 0 give the CSD structure: 0x40 is value 1, the version 2 layout,
    // whose 22-bit C_SIZE fills the low six bits of byte 7 and bytes 8 and 9.
    sd.raw_csd[0] = 0x40;
    sd.raw_csd[7] = UCHAR((c_size >> 16) & 0x3F);
    sd.raw_csd[8] = UCHAR(c_size >> 8);
    sd.raw_csd[9] = UCHAR(c_size);
    return sd;
}

TEST(SdCsdCapacity, Table)
{
    ULONGLONG capacity = 0;
    sd_card sdhc = csd_v2(0x00EE3F, SD_CAP_HCXC);
    ASSERT_EQ(sd_csd_capacity(&sdhc, &capacity), 0);
    // C_SIZE counts 512 KiB steps less one: (60991 + 1) * 1024 = 62455808 sectors.
    EXPECT_EQ(capacity, 62455808u);

    // Version 1: C_SIZE 4095, C_SIZE_MULT 7, READ_BL_LEN 10.
    sd_card sdsc = {};
    sdsc.capacity_type = SD_CAP_V1;
    // C_SIZE is split 2 + 8 + 2 bits over bytes 6 to 8, C_SIZE_MULT 2 + 1 bits over bytes 9 and
    // 10. The size is 4096 * 2^(7 + 2) blocks of 2^10 bytes, 2 GiB, or 4194304 sectors of 512
    // bytes.
    sdsc.raw_csd[5] = 0x0A;
    sdsc.raw_csd[6] = 0x03;
    sdsc.raw_csd[7] = 0xFF;
    sdsc.raw_csd[8] = 0xC0;
    sdsc.raw_csd[9] = 0x03;
    sdsc.raw_csd[10] = 0x80;
    ASSERT_EQ(sd_csd_capacity(&sdsc, &capacity), 0);
    EXPECT_EQ(capacity, 4194304u);

    // SDUC: CSD version 3 with a 28-bit C_SIZE.
    sd_card sduc = {};
    sduc.capacity_type = SD_CAP_UC;
    sduc.raw_csd[0] = 0x80;
    // Byte 6 holds C_SIZE bits 27:24, which the version 2 layout lacks; with 0xFF in byte 9 the
    // field is 0x010000FF.
    sduc.raw_csd[6] = 0x01;
    sduc.raw_csd[9] = 0xFF;
    ASSERT_EQ(sd_csd_capacity(&sduc, &capacity), 0);
    EXPECT_EQ(capacity, (0x010000FFull + 1) * 1024);

    // MMC in sector mode: EXT_CSD gives the capacity.
    sd_card mmc = sdsc;
    // The copied CSD would decode to 4194304 sectors and capacity still holds the SDUC result, so
    // the zero below shows that the call overwrites the output without using the CSD.
    mmc.sd_type = SD_TYPE_MMC | SD_TYPE_MMC_SECTOR;
    ASSERT_EQ(sd_csd_capacity(&mmc, &capacity), 0);
    EXPECT_EQ(capacity, 0u);
}

TEST(SdCsdCapacity, SducFlagWithVersion2CsdFailsAndIsDropped)
{
    sd_card sd = csd_v2(0x1000, SD_CAP_UC);
    // 77 is a marker: a failure leaves the output untouched, though it does change the card
    // record.
    ULONGLONG capacity = 77;
    EXPECT_EQ(sd_csd_capacity(&sd, &capacity), 1);
    EXPECT_EQ(sd.capacity_type & SD_CAP_UC, 0u);
    EXPECT_EQ(capacity, 77u);
}

// A READ_BL_LEN below 512 bytes would shift by a negative count: refused.
TEST(SdCsdCapacity, BlockLengthBelow512IsRefused)
{
    sd_card sd = {};
    // READ_BL_LEN 8 means 256-byte blocks, and the shift to 512-byte sectors would be 8 - 9 = -1.
    sd.raw_csd[5] = 0x08;
    ULONGLONG capacity = 0;
    EXPECT_EQ(sd_csd_capacity(&sd, &capacity), 1);
}

TEST(SdCsdClock, TranSpeedTable)
{
    // TRAN_SPEED has the unit in bits 2:0 and the multiplier in bits 6:3: 0x32 is 10 MHz * 2.5 =
    // 25 MHz. At default speed the result is twice the bus clock, so 47 means 23.5 MHz, and a 50
    // MHz rating (0x5A) gets no more. A reserved multiplier (0x02) and a 100 MHz unit (0x33) fail
    // with different codes and leave clock at 99.
    struct row {
        UCHAR tran_speed;
        bool asic;
        int result;
        ULONG clock;
    } rows[] = {
        {0x32, true, 0, 47}, {0x5A, true, 0, 47}, {0x2A, true, 0, 39}, {0x22, false, 0, 2},
        {0x1A, true, 0, 23}, {0x0A, true, 0, 19}, {0x02, true, 1, 99}, {0x33, true, 2, 99},
    };
    for (const row& r : rows) {
        ULONG clock = 99;
        EXPECT_EQ(sd_csd_clock(r.tran_speed, r.asic, &clock), r.result) << int(r.tran_speed);
        EXPECT_EQ(clock, r.clock) << int(r.tran_speed);
    }
}

TEST(SdResponseCheck, Table)
{
    // rsp[1] to rsp[4] are the card status, high byte first, so 0x80 in rsp[1] is bit 31, out of
    // range. A bad status bit returns 1 with no error flag, while a CRC or framing fault also sets
    // sd_err_flag. 0x51 is index 17 plus the transmission bit 0x40, which is clear in a card's
    // response. An SD card answers CMD3 with its address, whose bits would pass for errors.
    struct row {
        PCSTR what;
        ULONG index, arg;
        UCHAR rsp_type;
        UCHAR rsp[5];
        UCHAR stat1;
        int result;
        UCHAR err;
    } rows[] = {
        {"clean R1", 17, 0, SD_RSP_R1, {17, 0, 0, 0x09, 0}, 0, 0, 0},
        {"out of range after CMD18", 18, 0, SD_RSP_R1, {18, 0x80, 0, 0x09, 0}, 0, 1, 0},
        {"out of range after CMD12 accepted", 12, 0, SD_RSP_R1B, {12, 0x80, 0, 0x09, 0}, 0, 0, 0},
        {"card locked is not an error", 13, 0, SD_RSP_R1, {13, 0x02, 0, 0x09, 0}, 0, 0, 0},
        {"lock/unlock failed", 13, 0, SD_RSP_R1, {13, 0x01, 0, 0x09, 0}, 0, 1, 0},
        {"address error", 17, 0, SD_RSP_R1, {17, 0x40, 0, 0, 0}, 0, 1, 0},
        {"illegal command", 17, 0, SD_RSP_R1, {17, 0, 0x40, 0, 0}, 0, 1, 0},
        {"erase reset bit 15", 17, 0, SD_RSP_R1, {17, 0, 0, 0x80, 0}, 0, 1, 0},
        {"CRC7 on R1", 17, 0, SD_RSP_R1, {17, 0, 0, 0, 0}, 0x80, 1, SD_ERR_CRC},
        {"CRC7 ignored on R3", 41, 0, SD_RSP_R3, {0x3F, 0x80, 0xFF, 0x80, 0}, 0x80, 0, 0},
        {"transmission bit set", 17, 0, SD_RSP_R1, {0x51, 0, 0, 0, 0}, 0, 1, SD_ERR_RSP},
        {"CMD3 status not checked", 3, 0, SD_RSP_R1, {3, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 0, 0},
    };
    for (const row& r : rows) {
        sd_card sd = {};
        EXPECT_EQ(sd_judge_response(&sd, r.index, r.arg, r.rsp_type, r.rsp, r.stat1), r.result) << r.what;
        EXPECT_EQ(sd.sd_err_flag, r.err) << r.what;
    }
}

TEST(SdResponseCheck, ReadyForDataAndTaskStatus)
{
    sd_card sd = {};
    const UCHAR ready[5] = {13, 0, 0, 0x09, 0};
    EXPECT_EQ(sd_judge_response(&sd, 13, 0x10000, SD_RSP_R1, ready, 0), 0);
    EXPECT_EQ(sd.ready_for_data, 1);
    // Bit 15 of the argument asks CMD13 for the task status. Bit 31 then stands for a queued task,
    // not for out of range, so the word is stored and not judged.
    const UCHAR tasks[5] = {13, 0x80, 0x00, 0x01, 0x05};
    EXPECT_EQ(sd_judge_response(&sd, 13, 0x18000, SD_RSP_R1, tasks, 0), 0);
    EXPECT_EQ(sd.sd_task_status, 0x80000105u);
}

TEST(SdScr, CommandSupport)
{
    const UCHAR scr[8] = {0x02, 0x35, 0x84, 0x0F, 0, 0, 0, 0};
    EXPECT_EQ(sd_scr_cmd_support(scr, 20), 1);
    // Support is any non-zero value, not a strict 1: CMD23 yields 2, its mask in byte 3.
    EXPECT_EQ(sd_scr_cmd_support(scr, 23), 2);
    EXPECT_EQ(sd_scr_cmd_support(scr, 48), 1);
    EXPECT_EQ(sd_scr_cmd_support(scr, 59), 1);
    EXPECT_EQ(sd_scr_cmd_support(scr, 17), 0);
    // Byte 2 loses 0x04, the SD_SPEC4 bit; the CMD48 bit in byte 3 is still set but doesn't count
    // without it.
    const UCHAR no_spec4[8] = {0x02, 0x35, 0x80, 0x0F, 0, 0, 0, 0};
    EXPECT_EQ(sd_scr_cmd_support(no_spec4, 48), 0);
}

TEST(SdEraseTimeout, Table)
{
    sd_card sdhc = {};
    sdhc.capacity_type = SD_CAP_HCXC;
    sdhc.sd_au_size = 9; // 8192 sectors
    sdhc.sd_erase_timeout = 2;
    sdhc.sd_erase_size = 1;
    sdhc.sd_erase_offset = 1;
    sdhc.erase_start = 0;
    sdhc.erase_end = 8191;
    EXPECT_EQ(sd_erase_timeout_ms(&sdhc, 7200000), 7200000u); // 3000 ms computed, default larger
    // One unit: 2 s * 1 / erase size 1 + 1 s offset = 3 s. Two units below make 2 * 2 / 1 + 1 = 5
    // s.
    EXPECT_EQ(sd_erase_timeout_ms(&sdhc, 0), 3000u);
    sdhc.erase_end = 8193; // the end runs into a second allocation unit
    EXPECT_EQ(sd_erase_timeout_ms(&sdhc, 0), 5000u);

    sd_card sdsc = sdhc;
    sdsc.capacity_type = SD_CAP_V1;
    // The copied fields would compute 5000 ms, so 1234 shows that the default is taken without a
    // calculation.
    EXPECT_EQ(sd_erase_timeout_ms(&sdsc, 1234), 1234u);

    sd_card reversed = sdhc;
    reversed.erase_start = 100;
    reversed.erase_end = 50;
    EXPECT_EQ(sd_erase_timeout_ms(&reversed, 1234), 1234u);

    sd_card uhs = sdhc;
    uhs.sd_type = SD_TYPE_SDR104;
    // In a UHS mode the unit size comes from sd_uhs_au_size, so a zero here still gives the 5000
    // ms of two units.
    uhs.sd_au_size = 0;
    uhs.sd_uhs_au_size = 9;
    EXPECT_EQ(sd_erase_timeout_ms(&uhs, 0), 5000u);
}

TEST(MmcExtCsd, SectorModeAndDeviceTypes)
{
    UCHAR ext[512] = {};
    ext[212] = 0x00;
    ext[213] = 0x00;
    ext[214] = 0xE9;
    ext[215] = 0x00; // 0x00E90000 sectors
    // The queue depth is the low five bits, so 0x3F reads as 0x1F. Byte 250 below belongs to the
    // cache size, and a non-zero size counts as cache support.
    ext[307] = 0x3F;
    ext[308] = 0x01;
    ext[250] = 0x10;
    struct row {
        UCHAR device_type;
        ULONG bits;
    } rows[] = {{0x57, SD_TYPE_MMC_HS200}, {0x07, SD_TYPE_MMC_DDR52}, {0x03, SD_TYPE_MMC_HS52}, {0x01, SD_TYPE_MMC_HS26}};
    // Just the fastest usable mode is reported: 0x57 also has the DDR52, HS52 and HS26 bits set,
    // yet gives HS200 alone.
    for (const row& r : rows) {
        ext[196] = r.device_type;
        const mmc_ext_csd_info info = mmc_parse_ext_csd(ext, true);
        EXPECT_EQ(info.type_bits, r.bits) << int(r.device_type);
        EXPECT_EQ(info.sectors, 0x00E90000u);
        EXPECT_EQ(info.cq_support, 1);
        EXPECT_EQ(info.cq_depth, 0x1F);
        EXPECT_EQ(info.cache_support, 1);
    }
    // Byte mode: no sector count, and the card is taken as 52 MHz capable at most.
    ext[196] = 0x57;
    const mmc_ext_csd_info byte_mode = mmc_parse_ext_csd(ext, false);
    EXPECT_EQ(byte_mode.sectors, 0u);
    EXPECT_EQ(byte_mode.type_bits, SD_TYPE_MMC_HS52);
}

TEST(SdModes, TestsIncludeTheMmcBit)
{
    // A mode bit counts only within its own card family: an MMC mode needs the MMC bit, and an SD
    // or UHS-II mode needs it clear.
    EXPECT_FALSE(mmc_in_mode(SD_TYPE_SDR50, SD_TYPE_MMC_HS52));
    EXPECT_FALSE(sd_in_mode(SD_TYPE_MMC | SD_TYPE_SDR50, SD_TYPE_SDR50));
    EXPECT_TRUE(sd_is_uhs2(SD_TYPE_SD40 | SD_TYPE_SD40_LINK));
    EXPECT_FALSE(sd_is_uhs2(SD_TYPE_SD40 | SD_TYPE_MMC));
}

// Every block-addressed capacity type takes the sector itself, SDUC included; only a
// version 1.x or SDSC card and an MMC in byte mode take byte addresses.
TEST(SdModes, AddressArgument)
{
    struct row {
        ULONG sd_type, capacity_type;
        ULONG arg_of_sector_10;
    } rows[] = {
        {0, SD_CAP_V1, 5120},
        {0, SD_CAP_HCXC, 10},
        {0, SD_CAP_UC, 10},
        {SD_TYPE_MMC, 0, 5120},
        {SD_TYPE_MMC | SD_TYPE_MMC_SECTOR, 0, 10},
    };
    for (const row& r : rows) {
        sd_card sd = {};
        sd.sd_type = r.sd_type;
        sd.capacity_type = r.capacity_type;
        EXPECT_EQ(sd_address_arg(&sd, 10), r.arg_of_sector_10) << r.sd_type << " " << r.capacity_type;
    }
    sd_card sduc = {};
    sduc.capacity_type = SD_CAP_UC;
    EXPECT_EQ(sd_address_arg(&sduc, 0x1'2345'6789ull), 0x23456789u); // bits 37:32 go with CMD22
}

} // namespace
