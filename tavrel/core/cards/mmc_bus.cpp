// MMC bus width and timing: EXT_CSD, the HS_TIMING and BUS_WIDTH switches, and the bus
// test that proves a wider bus before it is used.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_clock.h"
#include "core/tr_pcie.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "sd_modes.h"
#include "sd_protocol.h"
#include "sd_registers.h"

namespace {

// Capability bits from sd_capability; where both are set, the 8-bit bus is tried before the 4-bit
// one.
constexpr ULONG CAP_MMC_8BIT = 0x4;
constexpr ULONG CAP_MMC_4BIT = 0x2;
// These codes only pick a branch in the bus test; they are neither line counts nor the values
// written to the card's BUS_WIDTH byte.
constexpr UCHAR WIDTH_8 = 16;
constexpr UCHAR WIDTH_4 = 32;

int mmc_failed(cr* cr)
{
    CR_FAIL(cr);
    return 1;
}

// CMD6 that the card took without SWITCH_ERROR.
bool mmc_switched(card* card, ULONG arg)
{
    UCHAR rsp[5] = {};
    // A response that arrives is not enough: rsp[4] is the low byte of the R1 status, and its bit
    // 7 is SWITCH_ERROR, set when the card refuses the switch.
    return sd_mmc_switch(card, arg, rsp) == 0 && !(rsp[4] & 0x80);
}

// Writes the bus-test pattern as a data block without a command.
int write_test_pattern(cr* cr, card* card, UCHAR width_code)
{
    UCHAR pattern[2] = {0x55, 0xAA};
    if (width_code == WIDTH_4)
        pattern[0] = 0x5A;
    sd_command request = {};
    request.cmd_idx = 0x40;
    request.flags = SD_CMD_DATA;
    request.timeout_ms = 100;
    request.byte_cnt = width_code == WIDTH_8 ? 2 : 1;
    request.blk_cnt = 1;
    request.bus_width = width_code == WIDTH_8 ? 2 : 1;
    request.trans_mode = SD_MODE_WRITE_DATA;
    request.buf = pattern;
    request.buf_len = request.byte_cnt;
    return sd_send_legacy_dcmd(cr, card, &request);
}

} // namespace

int mmc_get_ext_csd(card* card, PUCHAR buffer, ULONG length)
{
    // At most one 512-byte EXT_CSD is read, so the buffer must hold the smaller of `length` and
    // 512.
    const ULONG bytes = length < 512 ? length : 512;
    const UCHAR width = sd_data_width_code(sd_block(card)->sd_type);
    if (sd_read_data(card, 8, 0, 0, bytes, width, SD_MODE_READ, buffer, SD_CMD_TIMEOUT_MS) != 0) {
        cr* cr = sd_cr(card);
        sd_clear_error(cr);
        sd_cmd13(card);
        return mmc_failed(cr);
    }
    return 0;
}

int mmc_check_ext_csd(card* card)
{
    sd_card* sd = sd_block(card);
    // The parsed type bits are only ORed in further down, so speed bits of an earlier pass would
    // survive without this clear.
    sd->sd_type &= ~(SD_TYPE_MMC_DDR52 | SD_TYPE_MMC_HS52 | SD_TYPE_MMC_HS26);
    PUCHAR ext = static_cast<PUCHAR>(tav_alloc_buffer(512));
    if (ext == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "Can't alloc Mem\n");
        return -12;
    }
    if (mmc_get_ext_csd(card, ext, 512) != 0) {
        tav_free_pool(ext);
        return mmc_failed(sd_cr(card));
    }
    const bool sector = mmc_in_mode(sd->sd_type, SD_TYPE_MMC_SECTOR);
    const mmc_ext_csd_info info = mmc_parse_ext_csd(ext, sector);
    sd->cq_support = info.cq_support;
    sd->cq_depth = info.cq_depth;
    sd->cache_support = info.cache_support;
    TAV_TRACE(TAV_DBG_SD, "MMC CACHE_SIZE: 0x%x, 0x%x, 0x%x, 0x%x\n", ext[252], ext[251], ext[250], ext[249]);
    // Only sector-addressed cards take their capacity from EXT_CSD; for others the values already
    // stored stay.
    if (sector) {
        sd->capacity = info.sectors;
        card->capacity = info.sectors;
    }
    TAV_TRACE(TAV_DBG_SD, "mmc capacity:%#I64x\n", sd->capacity);
    TAV_TRACE(TAV_DBG_SD, "MMC version :%d\n", ext[192]);
    sd->sd_type |= info.type_bits;
    TAV_TRACE(TAV_DBG_SD, "MMC card type:0x%x\n", info.device_type);
    tav_free_pool(ext);
    return 0;
}

// CMD19 announces the test, the pattern goes out on the wide bus, CMD14 reads it back, and only a
// match leads to the CMD6 that changes BUS_WIDTH. sd_type and bus_width are left to the caller,
// which records the width after a 0.
int mmc_test_switch_bus(cr* cr, card* card, UCHAR width_code)
{
    sd_card* sd = sd_block(card);
    sd_command request = {};
    request.cmd_idx = 19;
    request.rsp_type = SD_RSP_R1;
    request.retries = SD_RETRIES;
    request.timeout_ms = SD_CMD_TIMEOUT_MS;
    if (sd_send_cmd(cr, card, &request) != 0)
        return mmc_failed(cr);
    if (write_test_pattern(cr, card, width_code) != 0) {
        // A failed pattern write ends the test only if one of these error bits is set; otherwise
        // the read-back decides. Both registers are read before the clear, so they show the state
        // the write left.
        UCHAR stat1 = 0, stat2 = 0;
        sd_rd_reg(cr, SD_REG_STAT1, &stat1);
        sd_rd_reg(cr, SD_REG_STAT2, &stat2);
        sd_clear_error(cr);
        if ((stat1 & 0xE0) || stat2 != 0)
            return mmc_failed(cr);
    }
    const bool eight = width_code == WIDTH_8;
    TAV_TRACE(TAV_DBG_SD, "SD/MMC CMD %d\n", 14);
    transport* tr = cr->tr;
    tr_pcie_init_cmd(tr);
    // 0x4E is CMD14: 0x40 plus index 14.
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_CMD0, 0xFF, 0x4E);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_BYTE_CNT_L, 0xFF, eight ? 8 : 4);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_BLOCK_CNT_L, 0xFF, 1);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_BLOCK_CNT_H, 0xFF, 0);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_CFG2, 0xFF, 0x41);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_DATA_SOURCE, 0x01, 0x01);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_TRANSFER, 0xFF, 0x8C);
    tr_pcie_add_cmd(tr, HOST_CMD_CHECK, SD_REG_TRANSFER, 0x40, 0x40);
    tr_pcie_add_cmd(tr, HOST_CMD_READ, SD_REG_PP_BUF, 0, 0);
    if (eight)
        tr_pcie_add_cmd(tr, HOST_CMD_READ, USHORT(SD_REG_PP_BUF + 1), 0, 0);
    if (tr_pcie_send_cmd(tr, TR_CARD_SD, 100) != 0) {
        sd_clear_error(cr);
        return mmc_failed(cr);
    }
    // The first returned byte belongs to the CHECK of SD_REG_TRANSFER, so the pattern starts one
    // byte later; another CHECK or READ queued ahead would shift it.
    const UCHAR* back = tr_pcie(tr)->cmd_buf + 1;
    bool matched;
    if (eight) {
        TAV_TRACE(TAV_DBG_SD, "BUSTEST_R [8bits]: 0x%02x 0x%02x\n", back[0], back[1]);
        // The card answers with each bit inverted: 0x55 0xAA comes back as 0xAA 0x55, and in the
        // 4-bit case 0x5A as 0xA5.
        matched = back[0] == 0xAA && back[1] == 0x55;
    } else {
        TAV_TRACE(TAV_DBG_SD, "BUSTEST_R [4bits]: 0x%02x\n", back[0]);
        matched = back[0] == 0xA5;
    }
    const bool ddr = (sd->sd_type & SD_TYPE_MMC_DDR52) != 0;
    // BUS_WIDTH (EXT_CSD byte 183, 0xB7) takes 1 or 2 for 4 or 8 lines, 5 or 6 with DDR. An 8-bit
    // DDR52 card thus gets 0x03B70600, so the DDR52 bit must be settled before the test.
    const ULONG bus = eight ? (ddr ? 6 : 2) : (ddr ? 5 : 1);
    if (matched && mmc_switched(card, 0x03B70000 | bus << 8))
        return 0;
    return mmc_failed(cr);
}

int sd_comm_mmc_switch_timing_bus(cr* cr, card* card, int)
{
    sd_card* sd = sd_block(card);
    const ULONG timing = (sd->sd_type & SD_TYPE_MMC_HS200) ? 0x03B90200 : 0x03B90100;
    // A refused HS_TIMING switch is not fatal. The speed bits are dropped before the clock is
    // chosen, so neither the clock nor the BUS_WIDTH value relies on a mode the card did not
    // enter.
    if (!mmc_switched(card, timing))
        sd->sd_type &= ~(SD_TYPE_MMC_HS200 | SD_TYPE_MMC_DDR52 | SD_TYPE_MMC_HS52 | SD_TYPE_MMC_HS26);
    sd_choose_proper_clock(cr, card);
    if (cr_switch_clock(cr, card, int(sd->sd_clock)) != 0)
        return mmc_failed(cr);
    const ULONG capability = sd_capability(cr);
    if ((capability & CAP_MMC_8BIT) && mmc_test_switch_bus(cr, card, WIDTH_8) == 0) {
        sd->sd_type |= SD_TYPE_MMC_8BIT;
        sd->bus_width = 2;
    } else if ((capability & CAP_MMC_4BIT) && mmc_test_switch_bus(cr, card, WIDTH_4) == 0) {
        sd->sd_type |= SD_TYPE_MMC_4BIT;
        sd->bus_width = 1;
    } else {
        // Finding no wider bus counts as success: the card stays on one data line and SD_LOCK_1BIT
        // is left as it was.
        sd->sd_type &= ~(SD_TYPE_MMC_8BIT | SD_TYPE_MMC_4BIT);
        return 0;
    }
    sd->sd_lock_status &= UCHAR(~SD_LOCK_1BIT);
    return 0;
}

// Here the width comes first and HS_TIMING second, the order HS200 needs. A 0 does not prove HS200
// is on: with no usable width, bus_width is 0 and the timing switch is never sent.
int mmc_select_sdr200(card* card)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    const ULONG capability = sd_capability(cr);
    static constexpr struct {
        ULONG cap;
        UCHAR code;
        ULONG type;
        UCHAR width;
    } widths[] = {{CAP_MMC_8BIT, WIDTH_8, SD_TYPE_MMC_8BIT, 2}, {CAP_MMC_4BIT, WIDTH_4, SD_TYPE_MMC_4BIT, 1}};
    for (const auto& w : widths) {
        if (!(capability & w.cap))
            continue;
        if (mmc_test_switch_bus(cr, card, w.code) == 0) {
            sd->sd_type |= w.type;
            sd->bus_width = w.width;
            sd->sd_lock_status &= UCHAR(~SD_LOCK_1BIT);
            return mmc_switched(card, 0x03B90200) ? 0 : mmc_failed(cr);
        }
        // Clears a bit left from before, so sd_type does not claim a width that just failed when
        // the next one is tried.
        sd->sd_type &= ~w.type;
    }
    sd->bus_width = 0;
    return 0;
}
