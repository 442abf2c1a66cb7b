// The eMMC 5.1 command queue switched on and off: CMD6 writes CMDQ_MODE_EN (EXT_CSD byte
// 15) and a read of EXT_CSD confirms it. eMMC cards queue only in random mode.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "sd_modes.h"
#include "sd_protocol.h"

namespace {

constexpr ULONG SWITCH_CMDQ_ON = 0x030F0100;
constexpr ULONG SWITCH_CMDQ_OFF = 0x030F0000;
constexpr ULONG EXT_CSD_CMDQ_MODE_EN = 15;

// CMD6 of CMDQ_MODE_EN and the EXT_CSD read that shows it: 0 when byte 15 bit 0 reads
// `want`, 1 otherwise, -12 without memory. The EXT_CSD read uses the card's own bus width
// (the reads of the identification do the same).
int switch_queue(cr* cr, card* card, ULONG arg, UCHAR want)
{
    UCHAR rsp[5] = {};
    if (sd_mmc_switch(card, arg, rsp) != 0 || (rsp[4] & 0x80))
        return 1;
    PUCHAR ext = static_cast<PUCHAR>(tav_alloc_buffer(512));
    if (ext == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "Can't alloc Mem\n");
        return -12;
    }
    const int read = mmc_get_ext_csd(card, ext, 512);
    const UCHAR mode = ext[EXT_CSD_CMDQ_MODE_EN];
    tav_free_pool(ext);
    if (read != 0) {
        sd_clear_error(cr);
        sd_cmd13(card);
        return 1;
    }
    TAV_TRACE(TAV_DBG_SD, "eMMC5.1 EXT CSD Byte[15]: 0x%x\n", mode);
    return (mode & 0x01) == want ? 0 : 1;
}

} // namespace

int mmc_enable_cmd_queue(cr* cr, card* card, int mode)
{
    sd_card* sd = sd_block(card);
    sd->sd_err_flag = 0;
    if (sd_switch_clock(cr, card) != 0) {
        sd->sd_err_flag |= SD_ERR_CLOCK;
        CR_FAIL(cr);
        return 1;
    }
    sd_card_cleanup(card);
    if (mode != 0) {
        TAV_TRACE(TAV_DBG_ERROR, "eMMC card, without sequential CQ Mode!\n");
        CR_FAIL(cr);
        return 1;
    }
    cr_wait_adma3_engine(cr); // kc51: a queued ADMA3 transfer still running ends first
    const int result = switch_queue(cr, card, SWITCH_CMDQ_ON, 1);
    if (result == 0) {
        sd->cq_mode = 0;
        TAV_TRACE(TAV_DBG_SD, "Enalbe eMMC5.1 CMD Queue Success\n");
        return 0;
    }
    if (result == -12)
        return result;
    TAV_TRACE(TAV_DBG_ERROR, "Enalbe eMMC5.1 CMD Queue Fail\n");
    CR_FAIL(cr);
    return 1;
}

int mmc_disable_cmd_queue(cr* cr, card* card, int after_error)
{
    sd_card* sd = sd_block(card);
    sd->sd_err_flag = 0;
    cr_wait_adma3_engine(cr); // kc51: a queued ADMA3 transfer still running ends first
    if (after_error) {
        const UCHAR stat1 = sd_queue_error_status(cr);
        if (sd_stop_transmission(card) != 0)
            sd->sd_err_flag |= SD_ERR_RSP;
        if (stat1 & 0xE0) {
            TAV_TRACE(TAV_DBG_SD, "MMC CRC error, tune clock!\n");
            sd->sd_err_flag |= SD_ERR_CRC;
        }
        if (!sd_card_present(cr)) {
            TAV_TRACE(TAV_DBG_SD, "No card exist, don't need to disable cmd queue\n");
            CR_FAIL(cr);
            return 1;
        }
    }
    const int result = switch_queue(cr, card, SWITCH_CMDQ_OFF, 0);
    if (result == 0) {
        sd->cq_mode = ULONG(-1);
        TAV_TRACE(TAV_DBG_SD, "Disalbe eMMC5.1 CMD Queue Success\n");
        return 0;
    }
    if (result == -12)
        return result;
    TAV_TRACE(TAV_DBG_ERROR, "Disalbe eMMC5.1 CMD Queue Fail\n");
    CR_FAIL(cr);
    return 1;
}
