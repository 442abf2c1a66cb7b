// The "sd" class reset: rebuild the SD block, find out whether the slot holds an SD or an
// MMC card, identify it on the road that applies, and leave the host at the card's clock
// and timing with 512-byte blocks.
#include <ids/kc_chips.h>

#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_pm.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "sd40.h"
#include "sd_modes.h"
#include "sd_protocol.h"

namespace {

constexpr ULONG CAP_MMC = 0x0007;
constexpr ULONG CAP_SD_LEGACY = 0x0F00;
constexpr ULONG CAP_SD_ANY = 0x8F00;
constexpr ULONG CAP_UHS2 = 0x8000;

int set_byte_count_per_blk(cr* cr, ULONG count)
{
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->set_byte_count_per_blk != nullptr)
        return cr->sd_ops_prot->set_byte_count_per_blk(cr, count);
    return sd_comm_set_byte_count_per_blk(cr, count);
}

void sd_set_uhs_cfg(cr* cr, card* card)
{
    const ULONG t = sd_block(card)->sd_type;
    if (sd_is_uhs1(t) || mmc_in_mode(t, SD_TYPE_MMC_DDR52)) {
        sd_wr_reg(cr, SD_REG_CFG3, 0x10, 0x10);
        sd_wr_reg(cr, 0xFDB8, 0x07, 0x07);
    }
}

int sd_reset_sd_first(cr* cr, card* card)
{
    const int result = sd_reset_sd(cr, card);
    if (result == 0)
        return 0;
    // A failed UHS-II attempt is not a card that might be MMC: the core's next attempt runs
    // with the marks the attempt left (the legacy bus, or UHS-II once more).
    if (card->fallback_flags & SD_FB_UHS2_FAILED) {
        card->fallback_flags &= ~SD_FB_UHS2_FAILED;
        return CR_NOT_IMPLEMENTED;
    }
    if (cr->option.sd40_ctl & 0x80000) {
        TAV_TRACE(TAV_DBG_SD, "*****SD reset fail, return directly\n");
        return CR_NOT_IMPLEMENTED;
    }
    if (sd_block(card)->sd_err_flag & SD_ERR_NO_CARD)
        return CR_NOT_IMPLEMENTED;
    if (sd_change_bank_voltage(cr, 0) != 0)
        return CR_NOT_IMPLEMENTED;
    return sd_reset_mmc(cr, card);
}

// A card identified with another CID than the last card identified in the slot is another
// medium even where no removal was seen in between (exchanged while the system slept): the
// disk is told once with a unit attention, so it does not keep what it cached of the old
// card's contents.
void note_identity(card* card, const UCHAR (&cid)[16])
{
    static_assert(sizeof(card->last_identity) == sizeof(cid), "the slot keeps a whole CID");
    bool held_one = false;
    for (UCHAR b : card->last_identity)
        held_one = held_one || b != 0;
    if (held_one && RtlCompareMemory(card->last_identity, cid, sizeof(cid)) != sizeof(cid)) {
        TAV_TRACE(TAV_DBG_SD, "Another card than before, report the medium change\n");
        card_set_flag(card, CARD_MEDIUM_CHANGED);
    }
    RtlCopyMemory(card->last_identity, cid, sizeof(cid));
}

} // namespace

int sd_reset_sd(cr* cr, card* card)
{
    const ULONG capability = sd_capability(cr);
    if (!(capability & CAP_SD_ANY) || (card->fallback_flags & (SD_FB_NO_SD | SD_FB_OCP)))
        return CR_NOT_IMPLEMENTED;
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->reset_sd != nullptr)
        return cr->sd_ops_prot->reset_sd(cr, card);
    if ((capability & CAP_UHS2) && !(card->fallback_flags & SD_FB_NO_UHS2)) {
        const int result = sd_reset_uhsii_card(cr, card);
        if (result == 0)
            return 0;
        // The marks of a failed UHS-II attempt: the next attempt tries UHS-II once more
        // with the alternate PHY setting, or runs on the legacy bus.
        if (!(cr->option.sdCtrl & 0x80))
            card->fallback_flags |= SD_FB_UHS2_FAILED;
        sd40_uninit_hw(cr, card);
        if (result == int(SD_ROAD_GIVE_UP))
            return result;
        if (card->reset_attempt < 1 && cr->option.sd40_initial_retry_enable)
            card->fallback_flags |= SD_FB_UHS2_ALT_PHY;
        else
            card->fallback_flags |= SD_FB_NO_UHS2;
        return result;
    }
    if ((capability & CAP_SD_LEGACY) == 0x100)
        card->fallback_flags |= SD_FB_NO_UHS1;
    if (!(capability & CAP_SD_LEGACY))
        return CR_NOT_IMPLEMENTED;
    return sd_reset_legacy_card(cr, card);
}

int sd_reset_mmc(cr* cr, card* card)
{
    if (!(sd_capability(cr) & CAP_MMC) || (card->fallback_flags & (SD_FB_NO_MMC | SD_FB_OCP)))
        return CR_NOT_IMPLEMENTED;
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->reset_mmc != nullptr)
        return cr->sd_ops_prot->reset_mmc(cr, card);
    return sd_comm_reset_mmc(cr, card);
}

int sd_take_identified_card(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    if (sd_set_cfg1_mode(cr, 0) != 0)
        return 1;
    set_byte_count_per_blk(cr, 512);
    card->capacity = sd->capacity;
    if (sd_set_init_para(cr, card) != 0)
        return 1;
    sd_set_uhs_cfg(cr, card);
    TAV_TRACE(TAV_DBG_SD, "sd_card->sd_type = 0x%x\n", sd->sd_type);
    TAV_TRACE(TAV_DBG_SD, "SD capacity: 0x%I64X\n", sd->capacity);
    const bool afifo = (sd_chip_is(cr, ids::KC32_DEVICE_ID) &&
                        (sd_in_mode(sd->sd_type, SD_TYPE_SDR104) || sd_in_mode(sd->sd_type, SD_TYPE_DDR200))) ||
                       (sd_chip_is(cr, ids::KC53_DEVICE_ID) && sd_in_mode(sd->sd_type, SD_TYPE_DDR200));
    if (cr->option.fifo_rst_en && afifo) {
        TAV_TRACE(TAV_DBG_SD, "KC32 AFIFO rst after card rst done!\n");
        sd_wr_reg(cr, SD_REG_CFG1, 0x10, 0x00);
    }
    return 0;
}

int sd_reset_card(cr* cr, card* card)
{
    cr->adma3_active = 0;
    if (sd_chip_is(cr, ids::KC53_DEVICE_ID) || sd_chip_is(cr, ids::KC32_DEVICE_ID)) {
        const int powered = cr->pm_ops != nullptr && cr->pm_ops->force_power_on != nullptr
                                ? cr->pm_ops->force_power_on(cr, 1)
                                : cr_comm_force_power_on(cr, 1);
        if (powered != 0) {
            TAV_TRACE(TAV_DBG_SD, "SSC power on fail\n");
            CR_FAIL(cr);
            return 1;
        }
        tav_stall_us(200);
        // Card power on. Bit 5 of the same register marks a bank switch and stays set
        // once the slot ran at 1.8 V; the write carries it.
        if (sd_wr_reg_field(cr, 0xFD50, 0x0F, 0x00) != 0) {
            CR_FAIL(cr);
            return 1;
        }
    }
    sd_card* sd = sd_block(card);
    RtlZeroMemory(sd, sizeof(*sd));
    sd->tx_phase = SD_PHASE_AFTER_RESET;
    sd->rx_phase = SD_PHASE_AFTER_RESET;
    card->capacity = 0;
    card_clear_flag(card, CARD_LOCKED_A);
    TAV_TRACE(TAV_DBG_SD, "SD capability:%#x\n", sd_capability(cr));
    TAV_TRACE(TAV_DBG_SD, "SD reset flags:%#x\n", card->fallback_flags);

    int result = 1;
    if (!sd_card_present(cr)) {
        TAV_TRACE(TAV_DBG_SD, "SD card not exist\n");
        sd->sd_err_flag |= SD_ERR_NO_CARD;
        CR_FAIL(cr);
    } else if (cr_enable_card_clk(cr, CARD_CLASS_SD) != 0) {
        CR_FAIL(cr);
    } else {
        if (cr->option.sdCtrl & 0x80) {
            result = sd_reset_mmc(cr, card);
            if (result != 0 && (sd->sd_err_flag & SD_ERR_NO_CARD)) {
                result = CR_NOT_IMPLEMENTED;
            } else if (result != 0) {
                result = sd_reset_sd(cr, card);
                if (result != 0)
                    sd_change_bank_voltage(cr, 0);
            }
        } else {
            result = sd_reset_sd_first(cr, card);
        }
        if (result != 0)
            CR_FAIL(cr);
        else
            result = sd_take_identified_card(cr, card);
    }
    // A card identified while locked refuses its data commands until it is unlocked: the
    // core answers for it (data protect) instead of sending it reads and writes.
    if (result == 0 && (sd->sd_lock_status & SD_LOCK_LOCKED))
        card_set_flag(card, CARD_LOCKED_A);
    if (result == 0)
        note_identity(card, sd->raw_cid);
    cr->adma3_active = cr->adma3_allowed;
    return result;
}

int sd_reset_mmc_only(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    sd->sd_type = 0;
    sd->seq_state = SD_SEQ_NONE;
    sd->ready_for_data = 0;
    card->capacity = 0;
    sd->sd_switch_fail = 0;
    sd->sd_lock_status = 0;
    sd->sd_lock_status2 = 0;
    if (cr_enable_card_clk(cr, CARD_CLASS_SD) != 0 || sd_init_power(cr) != 0 || sd_reset_mmc(cr, card) != 0 ||
        sd_set_cfg1_mode(cr, 0) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    sd_wr_reg(cr, SD_REG_BYTE_CNT_L, 0xFF, 0x00);
    sd_wr_reg(cr, SD_REG_BYTE_CNT_H, 0xFF, 0x02);
    if (sd_set_init_para(cr, card) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    sd_set_uhs_cfg(cr, card);
    TAV_TRACE(TAV_DBG_SD, "In reset_mmc_only, sd_card->sd_type = 0x%x\n", sd->sd_type);
    return 0;
}
