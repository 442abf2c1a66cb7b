// kc41 family UHS-II link operations: the dormant and hibernate states, the DLSM idle
// wait, power-control mode, N_FCU, the DEVICE_INIT bracket, the end of an open stream,
// one card quirk and the SDIO switch.
#include "core/cards/sd.h"
#include "core/cards/sd40.h"
#include "core/cards/sd_modes.h"
#include "core/cards/sd_protocol.h"
#include "core/cards/sd_stop_rules.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "core/tr_pcie.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "kc31_chip.h"
#include "kc41_chip.h"
#include "kc41_uhs2.h"

namespace {

// Runs the UHS-II link once it is set up: puts it to sleep and wakes it, switches its power mode,
// closes an open stream and applies chip and card exceptions. The dormant slot passes through
// kc41_dormant_request to a pair of enter and leave steps, which wrap the shared
// kc41_enter_dormant and kc41_wake_link in this family's power and PHY handling. Entry and exit
// mirror each other: PHY bits cleared after a successful entry are set again before the wake, and
// card power cut for hibernate is restored before the lanes start. The DLSM state in SD40_STATUS3
// decides whether the link has come back.
constexpr ULONG BATCH_TIMEOUT_MS = 100;
constexpr USHORT REG_CLK_CTL = 0xFC02;
constexpr UCHAR DLSM_IDLE = 0x28;
constexpr UCHAR STATUS3_DORMANT_FAILED = 0x02;
// Twenty polls with a 10 ms pause after each bound the idle wait at about 200 ms plus the register
// reads.
constexpr int DLSM_POLLS = 20;
constexpr ULONG DLSM_POLL_MS = 10;
constexpr UCHAR CARD_POWER_OFF = 0x03, CARD_POWER_HALF = 0x02;

// The mask is ANDed in first and the bits ORed after it, so 0xFFFF keeps the old value while bits
// are added, and phy_and adds none.
void phy_or(cr* cr, UCHAR reg, USHORT bits) { cr_update_phy16(cr, reg, 0xFFFF, bits); }
void phy_and(cr* cr, UCHAR reg, USHORT mask) { cr_update_phy16(cr, reg, mask, 0); }
bool kc41_late(cr* cr) { return kc41_is(cr, kc41_chip::kc41) && cr->ic_version >= 3; }

void kc41_cut_card_power(cr* cr) { sd_wr_reg_field(cr, REG_CARD_PWR_CTL, 0x03, CARD_POWER_OFF); }

// The PHY bits go down only after the link has entered the dormant state; on a failed entry they
// stay up, as the link may still be in use. The masks clear 0x0F04 in 0x9F and 0x000C in 0x86,
// exactly what leave_dormant sets again, so the two pairs must change together.
int enter_dormant(cr* cr, card* card, UCHAR payload)
{
    const int entered = kc41_enter_dormant(cr, card, payload, kc41_cut_card_power);
    if (entered == 0 && kc41_late(cr)) {
        phy_and(cr, 0x9F, 0xF0FB);
        phy_and(cr, 0x86, 0xFFF3);
    }
    return entered;
}

int leave_dormant(cr* cr, card* card)
{
    TAV_TRACE(TAV_DBG_SD, "Power on SD40\n");
    // These bits must be back before the lanes start in kc41_wake_link.
    if (kc41_late(cr)) {
        phy_or(cr, 0x9F, 0x0F04);
        phy_or(cr, 0x86, 0x000C);
    }
    UCHAR power = 0;
    cr_rd_reg(cr, REG_CARD_PWR_CTL, &power);
    TAV_TRACE(TAV_DBG_SD, "CARD_PWR_CTL: 0x%X\n", power);
    // The power field tells the two sleep states apart: it reads 3 after a hibernate entry cut the
    // power, and any other value means the card kept its supply and the ramp is skipped.
    if ((power & 0x03) == CARD_POWER_OFF) {
        TAV_TRACE(TAV_DBG_SD, "SD40 Power on\n");
        // Power returns in two stages, field 3 to 2 and then to 0, with 5 ms at the half stage and
        // 1 ms after full power before the link is touched.
        sd_wr_reg_field(cr, REG_CARD_PWR_CTL, 0x03, CARD_POWER_HALF);
        tav_stall_us(5000);
        sd_wr_reg_field(cr, REG_CARD_PWR_CTL, 0x03, 0x00);
        tav_stall_us(1000);
    }
    return kc41_wake_link(cr, card, nullptr);
}

// Tells the card its power mode first and the host second, so a card that refuses the write leaves
// the host's setting as it was. kc42_phy adds the PHY step of the variants that use kc42's entry
// point, kc41a among them.
int set_power_control_mode(card* card, UCHAR mode, bool kc42_phy)
{
    cr* cr = sd_cr(card);
    TAV_TRACE(TAV_DBG_SD, "SD40 Set Power Mode %#x\n", mode);
    if (kc41_late(cr)) {
        phy_or(cr, 0x90, 0x0010);
        phy_or(cr, 0x86, 0x0080);
    }
    if (cr->asic_code == 0 && mode == 1)
        cr_wr_reg(cr, SD40_TEIDL_REC_MIN, 0xFF, 0xFF);
    // The mode travels in the last of the four payload bytes.
    const UCHAR payload[4] = {0, 0, 0, mode};
    if (sd40_write_cfg_reg(card, SD40_CFG_GEN_SET, payload, 4) != 0) {
        TAV_TRACE(TAV_DBG_ERROR, "sd40 set power mode Fail\n");
        dump_all_sd40_register(cr);
        return KC31_FAIL(cr);
    }
    // Mask 0xFE keeps the host register's other bits; bit 0 takes the low bit of the mode.
    if (cr_update_sd40_cfg(cr, SD40_HOST_GEN_SET, 0xFE, UCHAR(mode & 1)) != 0)
        return KC31_FAIL(cr);
    if (kc42_phy && cr->asic_code != 0 && mode == 1) {
        phy_or(cr, 0xA1, 0x0008);
        phy_and(cr, 0x85, 0xDFFF);
    }
    return 0;
}

// kc41 IC 2: PHY bits held while the UHS-II block resets at the end of a stream.
void hold_phy_around_reset(cr* cr, bool on)
{
    // sd40_stop_stream receives this as a callback. Both directions touch the same three bits, and
    // the release waits 5 ms against 100 us for the hold.
    if (on) {
        phy_or(cr, 0x9E, 0x0002);
        phy_or(cr, 0x8A, 0x0002);
        phy_or(cr, 0x9F, 0x0004);
        tav_stall_us(100);
    } else {
        phy_and(cr, 0x9E, 0xFFFD);
        phy_and(cr, 0x8A, 0xFFFD);
        phy_and(cr, 0x9F, 0xFFFB);
        tav_stall_us(5000);
    }
}

} // namespace

// The order matters: the card must get GO_DORMANT_STATE while the lanes still run, and power is
// cut only after they have stopped. A refused command returns before the host's side is changed.
int kc41_enter_dormant(cr* cr, card* card, UCHAR payload, sd40_cut_power cut_power)
{
    if (sd40_go_dormant_state(card, payload) != 0) {
        TAV_TRACE(TAV_DBG_ERROR, "Send GO_DORMANT_STATE CCMD Fail\n");
        return KC31_FAIL(cr);
    }
    // Bit 1 stops the lanes; kc41_wake_link later clears it and sets bit 0 in a single write.
    sd_wr_reg_field(cr, SD40_CTRL, 0x02, 0x02);
    tav_delay_ms(5);
    if (payload == SD40_DORMANT_PAYLOAD_HIBERNATE) {
        TAV_TRACE(TAV_DBG_SD, "SD40 Power off\n");
        cut_power(cr);
        tav_delay_ms(cr->option.sd40_hiber_pwr_off_delay);
    }
    UCHAR s3 = 0;
    cr_rd_reg(cr, SD40_STATUS3, &s3);
    TAV_TRACE(TAV_DBG_SD, "SD40_STATUS3(DLSM): 0x%X\n", s3);
    if (s3 & STATUS3_DORMANT_FAILED) {
        TAV_TRACE(TAV_DBG_ERROR, "***Entry dormant fail.\n");
        return KC31_FAIL(cr);
    }
    // A non-zero DLSM field in bits 7:3 brings extra steps on the block and its clock, in which
    // SD40_CTRL bit 6 goes low and high again. A status of 0x28 takes this path, 0x04 does not;
    // both end in success.
    if (s3 & 0xF8) {
        sd_wr_reg_field(cr, SD40_CTRL, 0x10, 0x10);
        sd_wr_reg_field(cr, REG_CLK_CTL, 0x03, 0x01);
        sd_wr_reg_field(cr, SD40_CTRL, 0x40, 0x00);
        sd_wr_reg_field(cr, SD40_CTRL, 0x40, 0x40);
        cr_wr_reg(cr, REG_CLK_CTL, 0xFF, 0x02);
    }
    return 0;
}

int kc41_wake_link(cr* cr, card* card, sd40_after_idle after_idle)
{
    // Bit 7 of SD40_TMOUT_1 is off while the lanes are started and goes on again right after.
    sd_wr_reg_field(cr, SD40_TMOUT_1, 0x80, 0x00);
    sd_wr_reg_field(cr, SD40_CTRL, 0x03, 0x01);
    sd_wr_reg_field(cr, SD40_TMOUT_1, 0x80, 0x80);
    tav_delay_ms(5);
    const int idle = kc41_wait_dlsm_idle(cr);
    // Without an idle link neither the chip's after_idle step nor the error check runs, and the
    // caller gets the wait's own code.
    if (idle != 0)
        return idle;
    if (after_idle != nullptr)
        after_idle(cr, card);
    transport* tr = cr->tr;
    tr_pcie_init_cmd(tr);
    tr_pcie_add_cmd(tr, HOST_CMD_READ, SD40_STATUS1, 0, 0);
    tr_pcie_add_cmd(tr, HOST_CMD_READ, SD40_TMOUT_0, 0, 0);
    tr_pcie_add_cmd(tr, HOST_CMD_READ, SD40_TMOUT_1, 0, 0);
    // The link is already known to be idle, so a failed read of the error registers does not fail
    // the wake.
    if (tr_pcie_send_cmd(tr, TR_CARD_CORE, BATCH_TIMEOUT_MS) != 0) {
        TAV_TRACE(TAV_DBG_SD, "send cmd fail\n");
        return 0;
    }
    // The replies start at index 1 of the buffer and follow the order in which the reads were
    // queued. Of TMOUT_1 only the low four bits count as errors below, since bit 7 was set above
    // on purpose.
    const UCHAR* v = tr_pcie(tr)->cmd_buf + 1;
    TAV_TRACE(TAV_DBG_SD, "exit dormant: STATUS1 0x%X TMOUT_0 0x%X TMOUT_1 0x%X\n", v[0], v[1], v[2]);
    // The link is idle again: error bits left from the wake are only traced. The next
    // command shows whether the card still answers, and its own recovery takes over if not.
    if ((v[0] & SD40_STATUS1_ERRORS) || v[1] || (v[2] & 0x0F)) {
        TAV_TRACE(TAV_DBG_ERROR, "****Exit dormant Fail!\n");
        TAV_TRACE(TAV_DBG_ERROR, "SD40_STATUS1: 0x%X\n", v[0]);
        TAV_TRACE(TAV_DBG_ERROR, "SD40_TMOUT_0: 0x%X\n", v[1]);
        TAV_TRACE(TAV_DBG_ERROR, "SD40_TMOUT_1: 0x%X\n", v[2]);
    }
    return 0;
}

// Two failures are kept apart: a register read that fails ends the wait at once through KC31_FAIL,
// while a link that never gets idle uses up the polls and gives TR_TIMEOUT.
int kc41_wait_dlsm_idle(cr* cr)
{
    TAV_TRACE(TAV_DBG_SD, "Check DLSM_IDLE status\n");
    for (int i = 0; i < DLSM_POLLS; i++) {
        UCHAR s3 = 0;
        if (cr_rd_reg(cr, SD40_STATUS3, &s3) != 0)
            return KC31_FAIL(cr);
        // The low three bits are not part of the state, so 0x2C counts as idle just like 0x28.
        if ((s3 & 0xF8) == DLSM_IDLE) {
            TAV_TRACE(TAV_DBG_SD, "Now in DLSM_IDLE\n");
            return 0;
        }
        tav_delay_ms(DLSM_POLL_MS);
    }
    TAV_TRACE(TAV_DBG_ERROR, "Wait DLSM_IDLE fail\n");
    return TR_TIMEOUT;
}

// The payload matters to the enter step alone, where it chooses between dormant and hibernate.
int kc41_dormant_request(card* card, int request, UCHAR payload, const kc41_dormant_steps& steps)
{
    cr* cr = sd_cr(card);
    if (request == SD40_DORMANT_ENTER)
        return steps.enter(cr, card, payload);
    if (request == SD40_DORMANT_LEAVE)
        return steps.leave(cr, card);
    tav_delay_ms(5);
    return 0;
}

int kc41_process_sd40_dormant_state(card* card, int request, UCHAR payload)
{
    return kc41_dormant_request(card, request, payload, {enter_dormant, leave_dormant});
}

int kc41_sd40_set_power_control_mode(card* card, UCHAR mode) { return set_power_control_mode(card, mode, false); }
int kc42_sd40_set_power_control_mode(card* card, UCHAR mode) { return set_power_control_mode(card, mode, true); }

int kc41_dev_init_bracketed(card* card, bool bracket)
{
    cr* cr = sd_cr(card);
    // The bit is cleared again whatever the initialisation returns, so a failed attempt does not
    // leave it set.
    if (bracket)
        sd_wr_reg_field(cr, SD40_DUMMY0, 0x80, 0x80);
    const int result = sd40_common_take_dev_init_process(card);
    if (bracket)
        sd_wr_reg_field(cr, SD40_DUMMY0, 0x80, 0x00);
    return result;
}

int kc41_sd40_take_dev_init_process(card* card)
{
    cr* cr = sd_cr(card);
    // The bracket applies to kc41 at IC version 4 exactly, to kc41a and kc42a at all versions, and
    // to kc42 from version 1 on.
    const kc41_chip c = kc41_which(cr);
    return kc41_dev_init_bracketed(card, (c == kc41_chip::kc41 && cr->ic_version == 4) || kc41_is_a_variant(cr) ||
                                             (c == kc41_chip::kc42 && cr->ic_version != 0));
}

int kc41_sd40_set_n_fcu(card* card, USHORT n_fcu)
{
    TAV_TRACE(TAV_DBG_SD, "kc41 Set N_FCU CCMD Test\n");
    // Up to IC version 3 the value 2 replaces what was read, while the host bits still come from
    // the read value. With 5 read, version 3 gives 2 and host bits 1; version 4 gives 5 and host
    // bits 1.
    return sd40_write_n_fcu(card, n_fcu, [](cr* cr, USHORT, UCHAR read, UCHAR* byte1, UCHAR* host_bits) {
        *byte1 = cr->ic_version <= 3 ? 2 : read;
        *host_bits = read & 0x03;
    });
}

// Closes the host's side of a stream first and the card's transfer second. A failed buffer wait is
// held in rb so that the card is still stopped, and is returned only when the stop itself
// succeeded.
int kc41_sd_stop_sequential(card* card, cr* cr)
{
    sd_card* sd = sd_block(card);
    TAV_TRACE(TAV_DBG_SD, "rw_mode:%#x, prev_dir:%#x\n", sd->seq_state, sd->last_dir);
    int rb = 0;
    // A stream is open only when the pre-read or pre-write state agrees with the direction of the
    // last transfer.
    if ((sd->seq_state == SD_SEQ_PRE_READ && sd->last_dir == SD_DIR_READ) ||
        (sd->seq_state == SD_SEQ_PRE_WRITE && sd->last_dir == SD_DIR_WRITE)) {
        rb = wait_rb_complete(card);
        sd->sd40_seq_sectors = 0;
        sd_wr_reg_field(cr, REG_SEQ_STREAM, 0x01, 0x00);
        // The PHY hold needs kc41 at IC version 2, the card flag that kc41_init_sd40_hw sets and
        // the option bit; otherwise a null callback leaves the PHY alone.
        const bool phy_hold = kc41_is(cr, kc41_chip::kc41) && cr->ic_version == 2 &&
                              (card->fallback_flags2 & SD40_RW_WRITE_AFTER_LARGE) &&
                              (cr->option.sd40_ctl & SD40_CTL_EARLY_IC_RULES);
        sd40_stop_stream(cr, card, phy_hold ? hold_phy_around_reset : nullptr);
    }
    if (sd_stop_status_before(sd))
        sd_cmd13(card);
    const int stopped = sd_end_open_transfer(card);
    if (stopped != 0 && sd->seq_state != SD_SEQ_NONE)
        return stopped; // CMD12 failed
    const int result = stopped;
    // On UHS-II a last transfer below 128 sectors asks for a status read as well, so 127 brings
    // CMD13 and 128 leaves it to the general rule.
    if (sd_stop_status_after(sd) || (sd_is_uhs2(sd->sd_type) && sd->last_sec_cnt < 128))
        sd_cmd13(card);
    if (result == 0 && rb != 0) {
        TAV_TRACE(TAV_DBG_SD, "Wait TPSM and RB complete fail\n");
        return rb;
    }
    return result;
}

// RtlCompareMemory returns the number of matching bytes, so all six leading CID bytes must agree.
// The card flag is also required; the option then decides whether streaming is allowed or barred
// for this card.
int kc41_patch_TOSHIBA(cr* cr, card* card)
{
    static constexpr UCHAR quirk_cid[] = {0x02, 'T', 'M', 'X', 'A', '0'};
    const sd_card* sd = sd_block(card);
    if (RtlCompareMemory(sd->raw_cid, quirk_cid, sizeof(quirk_cid)) != sizeof(quirk_cid) ||
        !(card->fallback_flags2 & SD40_RW_WRITE_AFTER_LARGE))
        return 0;
    TAV_TRACE(TAV_DBG_SD, "PATCH for TOSHIBA UHSII card\n");
    if (cr->option.sd40_ctl & SD40_CTL_EARLY_IC_RULES)
        card->fallback_flags2 &= ~SD40_RW_NO_STREAM;
    else
        card->fallback_flags2 |= SD40_RW_NO_STREAM;
    return 0;
}

void kc41_switch_to_sdio(cr* cr)
{
    UCHAR a = 0, b = 0;
    cr_rd_reg(cr, 0xF034, &a);
    cr_rd_reg(cr, 0xF038, &b);
    // Both readings must reach 0x40, otherwise neither the flag nor the registers change.
    if (a < 0x40 || b < 0x40)
        return;
    cr->sdio_switched = 1;
    sd_wr_reg_field(cr, KC41_REG_SDIO, 0x03, 0x03);
    sd_wr_reg_field(cr, 0xFE75, 0x06, 0x06);
}
