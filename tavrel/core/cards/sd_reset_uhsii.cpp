// The UHS-II identification road: the link initialisation, then the SD identification
// over SD-TRAN (CMD8, ACMD41, CID, RCA, CSD, selection), the SCR, the lock state, the
// power-limit switch and the status checks.
#include <ids/kc_chips.h>

#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "host/thermal_sdr50.h"
#include "sd40.h"
#include "sd_modes.h"
#include "sd_protocol.h"
#include "sd_registers.h"

namespace {

constexpr UCHAR WIDTH_4BIT = 1;

int failed(cr* cr, int result)
{
    CR_FAIL(cr);
    return result;
}

int sd_do_init_sd40(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    if (sd40_initialization(cr, card) == 0) {
        // The PHY test mode holds the lanes for a tester: no card is initialised on them,
        // and no other bus is tried for it.
        if (cr->option.sd40_ctl & SD40_CTL_PHY_TEST) {
            TAV_TRACE(TAV_DBG_SD, "SD40 PHY test mode: no card initialisation\n");
            return failed(cr, SD_ROAD_GIVE_UP);
        }
        sd->sd_type |= SD_TYPE_SD40 | SD_TYPE_SD40_LINK;
        sd->capacity_type = SD_CAP_HCXC;
        thermal_block(cr)->sd_speed_marks |= SD_SPEED_MARK_UHS2_DONE;
        return 0;
    }
    TAV_TRACE(TAV_DBG_SD, "SD40 Init Fail\n");
    sd->sd_type = 0;
    sd40_uninit_hw(cr, card);
    return failed(cr, 1);
}

// The SD identification over SD-TRAN.
int sd_do_reset_uhsii_card(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    tav_delay_ms(20);
    sd_verify_if_conf(cr, card);
    if (sd_verify_op_conf(cr, card) != 0) {
        if (!sd_card_present(cr)) {
            sd->sd_err_flag |= SD_ERR_NO_CARD;
            return failed(cr, SD_ROAD_GIVE_UP);
        }
        return failed(cr, 1);
    }
    TAV_TRACE(TAV_DBG_SD, "support_1v8 = %d\n", sd->support_1v8);
    if (sd_all_send_cid(card, sd->raw_cid) != 0)
        return failed(cr, 1);
    TAV_TRACE(TAV_DBG_SD, "CID Response:\n");
    if (sd_asign_relative_addr(card) != 0)
        return failed(cr, 1);
    if (sd_check_csd(cr, card, 1) != 0 || sd_select_card(cr, card, 1) != 0)
        return failed(cr, 1);
    return 0;
}

} // namespace

int sd_switch_power_limit_uhsii(cr* cr, card* card, UCHAR width, const UCHAR* functions, ULONG count)
{
    sd_card* sd = sd_block(card);
    if (sd_check_switch_mode(cr, card, 0, 0, 0, width) != 0)
        return failed(cr, 1);
    int function = -1;
    for (ULONG i = 0; i < count && function < 0 && !(card->fallback_flags & SD_FB_UHS2_KEEP_CURRENT); i++)
        if (sd->func_group4_mask & (1u << functions[i]))
            function = functions[i];
    if (function < 0) {
        TAV_TRACE(TAV_DBG_SD, "Keep the dafault value of func_group_4\n");
        return 0;
    }
    TAV_TRACE(TAV_DBG_SD, "SD_FUNC_GROUP_4: func_to_switch = 0x%02x\n", function);
    int switched = 0;
    const int result = sd_comm_check_switch(cr, card, 4, function, width, &switched);
    if (result != 0 && (sd->sd_err_flag & SD_ERR_NO_CARD))
        return failed(cr, 1);
    sd_apply_switch_setting(cr);
    TAV_TRACE(TAV_DBG_SD, "Switch power limit finished! (%d)\n", result);
    return 0;
}

int sd_comm_switch_function_uhsii(cr* cr, card* card, UCHAR width)
{
    static constexpr UCHAR power_limit[] = {1};
    return sd_switch_power_limit_uhsii(cr, card, width, power_limit, 1);
}

int sd_reset_uhsii_card(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    TAV_TRACE(TAV_DBG_SD, "%s\n", __func__);
    // After a relayed unlock the identification goes on from where the lock stopped it,
    // on the link as it runs: a power cycle would lock the card again and drop the link.
    const bool reinit = (sd->sd_lock_status & SD_LOCK_REINIT) != 0;
    sd->sd_type = reinit ? (sd->sd_type & (SD_TYPE_SD40 | SD_TYPE_SD40_LINK)) : 0;
    card->fallback_flags |= SD_FB_UHS2_ROAD;
    if (sd_chip_is(cr, ids::KC51_DEVICE_ID) && cr->asic_code == 0)
        sd_wr_reg(cr, 0xFC20, 0xFF, 0x00);
    if (!reinit) {
        if (sd_init_power(cr) != 0)
            return failed(cr, 1);
        const int prepared = cr->sd_ops_prot != nullptr && cr->sd_ops_prot->prepare_reset != nullptr
                                 ? cr->sd_ops_prot->prepare_reset(cr, card)
                                 : sd_comm_prepare_reset(cr, card);
        const int linked = prepared != 0 ? 1 : sd_do_init_sd40(cr, card);
        if (linked != 0)
            return failed(cr, linked);
        // The card is identified over SD-TRAN whatever sd40_ctl says: without its RCA and
        // CSD it would reach the disk with address 0 and capacity 0.
        TAV_TRACE(TAV_DBG_SD, "****Go SD40 Legacy way\n");
        const int identified = sd_do_reset_uhsii_card(cr, card);
        if (identified != 0)
            return failed(cr, identified);
    }
    // The lock state first: a locked card answers no SCR read, and stays on the link
    // locked until a relayed unlock goes on from here.
    if (sd_update_lock_status(cr, card) != 0)
        return failed(cr, 1);
    if (sd->sd_lock_status & SD_LOCK_LOCKED) {
        sd->sd_lock_status |= SD_LOCK_1BIT | SD_LOCK_PWD_SET;
        return 0;
    }
    if (sd_get_raw_scr(cr, card, WIDTH_4BIT) != 0)
        return failed(cr, 1);
    if (!reinit)
        sd->sd_lock_status &= UCHAR(~SD_LOCK_PWD_SET);
    const sd_ops_prot* ops = cr->sd_ops_prot;
    const int switched = ops != nullptr && ops->switch_function_uhsii != nullptr
                             ? ops->switch_function_uhsii(cr, card, 0)
                             : sd_comm_switch_function_uhsii(cr, card, 0);
    if (switched != 0) {
        TAV_TRACE(TAV_DBG_SD, "UHS-II switch power fail\n");
        return failed(cr, 1);
    }
    TAV_TRACE(TAV_DBG_SD, "UHS-II switch power success\n");
    if (!sd_csd_has_switch_class(sd->raw_csd))
        sd->switch_done = 1;
    sd->sd_lock_status &= UCHAR(~SD_LOCK_1BIT);
    if (sd_check_wp_state(cr, card) != 0)
        return failed(cr, 1);
    sd->identified = 1;
    const UCHAR hi = 0x20;
    if (cr_update_sd40_cfg(cr, SD40_HOST_BLKLEN_LO, 0x0F, 0) != 0 || cr_wr_sd40_cfg(cr, SD40_HOST_BLKLEN_HI, &hi, 1) != 0)
        return failed(cr, 1);
    if (reinit) {
        if (ops != nullptr && ops->set_blk_count != nullptr)
            ops->set_blk_count(cr, 512);
        else
            sd_comm_set_blk_count(cr, 512);
    }
    if (ops != nullptr && ops->patch_TOSHIBA != nullptr)
        ops->patch_TOSHIBA(cr, card);
    if (sd_check_cprm_state(cr, card) != 0)
        return failed(cr, 1);
    if (sd_cmd_support(card, 48))
        sd_init_extr_param(cr, card);
    return 0;
}
