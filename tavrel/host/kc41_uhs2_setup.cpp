// kc41 family UHS-II set-up: the PHY patch of each chip, the UHS-II block's hardware
// patch with the PHY calibration and its hand-over, the SD40_STATUS3 link checks, the
// final set-up once the link runs, the block reset when the card goes, and the PHY test
// mode of the chip start.
#include "core/cards/sd.h"
#include "core/cards/sd40.h"
#include "core/cards/sd_protocol.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_pm.h"
#include "core/cr_regs.h"
#include "core/tr_pcie.h"
#include "frame/kernel_helpers.h"
#include "frame/pci_config.h"
#include "frame/trace.h"
#include "kc31_chip.h"
#include "kc41_chip.h"
#include "kc41_uhs2.h"

namespace {

// Brings the UHS-II block up, finishes its settings once the link runs and takes it down again.
// kc41_init_sd40_hw patches the PHY, powers and clocks the block, runs the calibration and checks
// through SD40_STATUS3 that the link became active. kc41_init_sd40_hw_m then uses the negotiated
// speed range and N_FCU from the card's record, so it must come after these are known.
// kc41_uninit_sd40_hw reverses the bits the other two set, and a separate entry prepares the PHY
// test mode. PHY registers are shared between the steps, which is why most later writes change
// single fields.
constexpr ULONG BATCH_TIMEOUT_MS = 100;
constexpr USHORT REG_CLK_CTL = 0xFC02, REG_CLK_DIV = 0xFC03, REG_EXTRA_CLK = 0xFC14, REG_PAD_LEVEL = 0xFE7C, REG_KC42A_AV12 = 0xFF77, REG_KC42A_SUPPLY = 0xFF73,
                 REG_HOST_CFG_LSS = 0xE00C, REG_HOST_CFG_DONE = 0xE027, REG_WRITE_SPEED_UP = 0xEC53,
                 REG_KC42_SPEED_UP = 0xFE55;
constexpr ULONG SD40_CTL_EARLY_RULES = 1u << 7;
constexpr ULONG SD40_CTL_FPGA_KEEP_86 = 1u << 20;
constexpr ULONG SD40_CTL_MISC_BIT2 = 1u << 22;
constexpr ULONG SD40_CTL_PHY_91 = 1u << 26;
constexpr ULONG SD40_CTL_PHY_81 = 1u << 27;
constexpr ULONG SD40_CTL_EXTRA_CLOCK = 1u << 30;
constexpr ULONG DEV_FLAG_MAX_READ_REQ = 1u << 28;
constexpr ULONG DEV_FLAG_WRITE_SPEED_UP = 1u << 30;
// The first three are values of the state field in bits 7:3; clock-ready is bit 2, outside that
// field, and can be tested apart from it.
constexpr UCHAR STATUS3_GOOD = 0x20, STATUS3_STB_L = 0x08, STATUS3_SYNC = 0x10, STATUS3_CLOCK_READY = 0x04;

transport* tr(cr* cr) { return cr->tr; }
constexpr USHORT REG_CARD_PULL_CTL2 = KC31_REG_SD_PULL_1;
// Queues a write only: nothing reaches the chip until tr_pcie_send_cmd, and tr_pcie_init_cmd must
// have opened the batch.
void add(cr* cr, USHORT addr, UCHAR mask, UCHAR value) { tr_pcie_add_cmd(tr(cr), HOST_CMD_WRITE, addr, mask, value); }

USHORT phy(cr* cr, UCHAR reg)
{
    USHORT v = 0;
    cr_rd_phy16(cr, reg, &v);
    return v;
}

// kc41 IC 0 does not read its UHS-II PHY back: `old` stands for the value.
USHORT phy_or_known(cr* cr, UCHAR reg, USHORT old) { return kc41_early_ic(cr) ? old : phy(cr, reg); }
// On kc41 IC 0 the new value is built from `old` instead of a read, so 0x2000 with an old value of
// 0x0080 writes 0x2080. Without `old` the register ends up holding just the given bits, so pass
// the known value if other bits must survive.
void phy_or(cr* cr, UCHAR reg, USHORT bits, USHORT old = 0) { cr_wr_phy16(cr, reg, USHORT(phy_or_known(cr, reg, old) | bits)); }
// Has no substitute for a read, so its callers here keep it away from kc41 IC 0.
void phy_and(cr* cr, UCHAR reg, USHORT mask) { cr_wr_phy16(cr, reg, USHORT(phy(cr, reg) & mask)); }

bool production(cr* cr) { return cr->asic_code != 0; }
bool special_phy(card* card) { return (card->fallback_flags & SD_FB_UHS2_ALT_PHY) != 0; }

// A chip with asic_code 0 gets at most one PHY write, and none if the option keeps 0x86. The
// production path mixes fixed values per chip with those in cr->phy, and the card's
// alternative-PHY flag changes 0x82 and 0x87.
int patch_sd40_phy(cr* cr, card* card)
{
    TAV_TRACE(TAV_DBG_SD, "******Patch PHY ***********\n");
    if (!production(cr))
        return (cr->option.sd40_ctl & SD40_CTL_FPGA_KEEP_86) ? 0 : cr_wr_phy16(cr, 0x86, 0x554D);
    const kc41_chip c = kc41_which(cr);
    const bool special = special_phy(card);
    const cr_phy_values& v = cr->phy;
    // Bit 14 of 0x9E starts cleared; kc42_check_sd40_status3 sets it once the link clock is ready.
    if (c != kc41_chip::kc41)
        phy_and(cr, 0x9E, 0xBFFF);
    cr_wr_phy16(cr, 0x85, c == kc41_chip::kc41 ? 0x2497 : c == kc41_chip::kc42 ? 0x0497 : 0x04DF);
    cr_wr_phy16(cr, 0x90, c == kc41_chip::kc41 ? 0x09C6 : 0x09F4);
    cr_wr_phy16(cr, 0x82, special ? v.r82_patch : v.r82);
    // This second write to 0x85 decides its value; the fixed one above holds only while 0x90 and
    // 0x82 are written.
    cr_wr_phy16(cr, 0x85, v.r85);
    USHORT r87 = v.r87;
    // The configured r87 stays unless a case here replaces it. kc41 from IC version 3 is replaced
    // even without the alternative-PHY flag, while the other chips need the flag.
    if (c == kc41_chip::kc41 && (special || cr->ic_version >= 3))
        r87 = 0x7469;
    else if (c == kc41_chip::kc42 && special)
        r87 = 0x6C69;
    else if (c != kc41_chip::kc41 && c != kc41_chip::kc42 && special)
        r87 = 0xEC69;
    cr_wr_phy16(cr, 0x87, r87);
    if (c != kc41_chip::kc41)
        phy_and(cr, 0x86, 0xFCFF);
    cr_wr_phy16(cr, 0x88, v.r88);
    cr_wr_phy16(cr, 0x92, v.r92);
    if (c == kc41_chip::kc41) {
        // Late kc41 differs by bit 1 in 0x8A and bit 2 in 0x9F, and gains bits 3:2 in 0x86. The
        // dormant entry clears the bits in 0x9F and 0x86 and the exit restores them.
        const bool late = cr->ic_version >= 3;
        cr_wr_phy16(cr, 0x8A, late ? 0x61CF : 0x61CD);
        cr_wr_phy16(cr, 0x9F, late ? 0xFF24 : 0xFF20);
        if (late)
            phy_or(cr, 0x86, 0x000C);
    } else if (c == kc41_chip::kc42) {
        phy_or(cr, 0x8B, 0x0008);
        phy_or(cr, 0xA1, 0x000C);
        phy_or(cr, 0x9F, 0x0004);
    } else {
        phy_or(cr, 0x8B, 0x0008);
        phy_or(cr, 0x9F, 0x0004);
        // The low five bits stay off until kc41_init_sd40_hw_m sets them at the end of the set-up.
        phy_and(cr, 0xA2, 0xFFE0);
    }
    return 0;
}

// The PHY's calibration result into the registers the link uses.
void save_auto_K(cr* cr)
{
    // The bit in 0x9D is held while the result is read and copied, and released before the last
    // write.
    set_phy_9d_bit(cr);
    const USHORT auto_k = phy(cr, 0x80);
    TAV_TRACE(TAV_DBG_SD, "auto_K:%#x\n", auto_k);
    // The result's upper field must land in bits 9:6 and sits one bit higher on kc41a and kc42a.
    // For 0x1450 they shift to 0x0145 and store 0x0140; the others shift to 0x028A and store
    // 0x0280.
    const USHORT shifted = kc41_is_a_variant(cr) ? USHORT(auto_k >> 4) : USHORT(auto_k >> 3);
    cr_wr_phy16(cr, 0x88, USHORT((phy(cr, 0x88) & ~0x03C0) | (shifted & 0x03C0)));
    // Here bits 7:4 of the result move to bits 9:6, the same on all chips: 0x50 becomes 0x0140.
    cr_wr_phy16(cr, 0x90, USHORT((phy(cr, 0x90) & ~0x03C0) | ((auto_k & 0x00F0) << 2)));
    phy_and(cr, 0x85, 0xFFFE);
    clear_phy_9d_bit(cr);
    phy_and(cr, 0x9E, 0xBFFF);
}

// The block's clock once the block is gated on: after 100 ms the clock runs (with the
// production chip's divider when `divider`), 10 ms to settle.
void start_block_clock(cr* cr, bool divider)
{
    tav_delay_ms(100);
    cr_wr_reg(cr, REG_CLK_CTL, 0xFF, 0x02);
    if (divider)
        sd_wr_reg_field(cr, REG_CLK_DIV, 0x0F, 0x03);
    tav_delay_ms(10);
}

// Power, clock gate and block selection go out in one batch, the clock starts after it, and
// calibration follows on the running clock. Chips with asic_code 0 stop once the clock runs.
int kc41_patch_sd40_hw(cr* cr)
{
    TAV_TRACE(TAV_DBG_SD, "Configure SD40 Reg.\n");
    const bool kc42a = kc41_is(cr, kc41_chip::kc42a);
    tr_pcie_init_cmd(tr(cr));
    if (production(cr)) {
        // kc42a takes the 1.2 V setting in a register of its own. On the others it shares the
        // pad-level register from bit 2 up: a value of 2 gives 0x08 | 0xE3 = 0xEB.
        if (kc42a) {
            add(cr, REG_KC42A_AV12, 0x07, UCHAR(cr->av12s_val & 7));
            add(cr, REG_KC42A_SUPPLY, 0x07, 0x07);
            add(cr, REG_PAD_LEVEL, 0xFF, 0x03);
        } else {
            add(cr, REG_PAD_LEVEL, 0xFF, UCHAR((cr->av12s_val << 2) | 0xE3));
        }
        add(cr, REG_CARD_PWR_CTL, 0x80, 0x80);
    }
    add(cr, REG_CARD_CLK_EN, 0x14, 0x10);
    add(cr, REG_CARD_SELECT, 0x07, 0x05);
    add(cr, SD40_TEIDL_REC_MIN, 0xFF, cr->stb_lh_time);
    add(cr, REG_HOST_CFG_LSS, 0xFF, 0x50);
    // 0x60 leaves the link stopped; the link check later writes 0x65 to start it.
    add(cr, SD40_CTRL, 0xFF, 0x60);
    add(cr, SD40_MISC, 0x04, (cr->option.sd40_ctl & SD40_CTL_MISC_BIT2) ? 0x04 : 0x00);
    if (tr_pcie_send_cmd(tr(cr), TR_CARD_CORE, BATCH_TIMEOUT_MS) != 0) {
        TAV_TRACE(TAV_DBG_ERROR, "Patch HW config fail\n");
        return KC31_FAIL(cr);
    }
    start_block_clock(cr, production(cr));
    if (!production(cr))
        return 0;
    if (kc41_is_a_variant(cr)) {
        if (cr->option.sd40_oobs_autok_en) {
            TAV_TRACE(TAV_DBG_SD, "Enable sd40 oobs auto_K\n");
            sd40_oobs_auto_K(cr);
        } else {
            TAV_TRACE(TAV_DBG_SD, "Disable sd40 oobs auto_K\n");
            // With the automatic calibration off, bits 9:8 of 0x86 are cleared and the top six
            // bits of 0x87 are set by hand. An earlier 0xEC69 becomes 0x0069 | 0xD800 = 0xD869.
            cr_update_phy16(cr, 0x86, 0xFCFF, 0);
            cr_update_phy16(cr, 0x87, 0x03FF, 0xD800);
        }
    }
    sd40_check_auto_K(cr);
    // kc41 below IC version 3 runs the calibration check but keeps the values patch_sd40_phy
    // wrote. This also keeps save_auto_K, which reads the PHY back, away from IC 0.
    if (kc41_is(cr, kc41_chip::kc41) && cr->ic_version < 3)
        return 0;
    save_auto_K(cr);
    if (kc41_is_a_variant(cr)) {
        // Bit 3 is cleared and set again, in this order, after the calibration values are in
        // place.
        phy_and(cr, 0x97, 0xFFF7);
        phy_or(cr, 0x97, 0x0008);
    }
    return 0;
}

// A failed check sets the time-out bit again on kc41 and kc42; kc41a and kc42a leave it
// cleared (the next link check clears it first in any case).
int status3_failed(cr* cr)
{
    kc41_trace_status3_failure(cr);
    if (!kc41_is_a_variant(cr))
        sd_wr_reg_field(cr, SD40_TMOUT_1, 0x80, 0x80);
    return KC31_FAIL(cr);
}

// The link check: the block starts the link and the data link state machine must reach
// its active state (SD40_STATUS3 bits 7:3 = 0x20).
int check_status3_batch(cr* cr, bool with_start)
{
    // With the start included, the start write and the state check go out in the same batch. A
    // check that does not match makes the send fail, which leads to status3_failed.
    tr_pcie_init_cmd(tr(cr));
    if (with_start)
        add(cr, SD40_CTRL, 0xFF, 0x65);
    tr_pcie_add_cmd(tr(cr), HOST_CMD_CHECK, SD40_STATUS3, 0xF8, STATUS3_GOOD);
    if (tr_pcie_send_cmd(tr(cr), TR_CARD_CORE, BATCH_TIMEOUT_MS) != 0)
        return status3_failed(cr);
    // Success turns bit 7 of SD40_TMOUT_1 on again after the link check cleared it.
    sd_wr_reg_field(cr, SD40_TMOUT_1, 0x80, 0x80);
    return 0;
}

int kc41_check_sd40_status3(cr* cr)
{
    TAV_TRACE(TAV_DBG_SD, "Check SD40_STATUS3\n");
    sd_wr_reg_field(cr, SD40_TMOUT_1, 0x80, 0x00);
    // Bit 2 goes on 2 us before the start. The start value 0x65 is the 0x60 from the set-up plus
    // this bit and start bit 0.
    sd_wr_reg_field(cr, SD40_CTRL, 0x04, 0x04);
    tav_stall_us(2);
    return check_status3_batch(cr, true);
}

// Unlike kc41's check, the start is written on its own, because PHY bit 14 of 0x9E has to be set
// between clock-ready and the check of the final state.
int kc42_check_sd40_status3(cr* cr)
{
    TAV_TRACE(TAV_DBG_SD, "Check SD40_STATUS3\n");
    sd_wr_reg_field(cr, SD40_TMOUT_1, 0x80, 0x00);
    sd_wr_reg_field(cr, SD40_CTRL, 0x04, 0x04);
    tav_stall_us(2);
    cr_wr_reg(cr, SD40_CTRL, 0xFF, 0x65);
    bool ready = false;
    // Up to 100 reads with 5 us between them give the clock about 500 us plus the time of the
    // reads.
    for (int i = 0; i < 100 && !ready; i++) {
        UCHAR s3 = 0;
        cr_rd_reg(cr, SD40_STATUS3, &s3);
        ready = (s3 & STATUS3_CLOCK_READY) != 0;
        if (!ready)
            tav_stall_us(5);
    }
    if (!ready)
        return KC31_FAIL(cr);
    if (production(cr))
        phy_or(cr, 0x9E, 0x4000);
    return check_status3_batch(cr, false);
}

} // namespace

// Sorts the failure for the trace and changes no register; the caller gets the raw status byte.
UCHAR kc41_trace_status3_failure(cr* cr)
{
    UCHAR s3 = 0;
    cr_rd_reg(cr, SD40_STATUS3, &s3);
    if (s3 == STATUS3_STB_L)
        TAV_TRACE(TAV_DBG_ERROR, "SD40_STATUS3:STB.L Fail!\n");
    else if (s3 == STATUS3_SYNC)
        TAV_TRACE(TAV_DBG_ERROR, "SD40_STATUS3:SYNC Fail!\n");
    else
        TAV_TRACE(TAV_DBG_ERROR, "Check SD40_STATUS3 Fail!\n");
    return s3;
}

bool kc41_early_ic(cr* cr) { return kc41_is(cr, kc41_chip::kc41) && cr->ic_version == 0; }

// Settles the card's streaming flags first, then patches the PHY, sets up the block and checks the
// link. The steps build on each other, so the first failure ends the set-up.
int kc41_init_sd40_hw(cr* cr, card* card)
{
    const kc41_chip c = kc41_which(cr);
    // kc41 up to IC version 2 starts with streaming barred; kc41_patch_TOSHIBA may lift that for
    // one card, and needs the write-after-large flag chosen here to do so.
    if (c == kc41_chip::kc41 && cr->ic_version <= 2) {
        card->fallback_flags2 |= SD40_RW_NO_STREAM;
        if (cr->option.sd40_ctl & SD40_CTL_EARLY_RULES)
            card->fallback_flags2 |= SD40_RW_WRITE_AFTER_LARGE;
        else
            card->fallback_flags2 &= ~SD40_RW_WRITE_AFTER_LARGE;
    } else {
        card->fallback_flags2 &= ~SD40_RW_WRITE_AFTER_LARGE;
    }
    // An unknown chip is refused here, before the first register write.
    if (c == kc41_chip::other || patch_sd40_phy(cr, card) != 0 || kc41_patch_sd40_hw(cr) != 0)
        return KC31_FAIL(cr);
    if ((c == kc41_chip::kc41 ? kc41_check_sd40_status3(cr) : kc42_check_sd40_status3(cr)) != 0)
        return KC31_FAIL(cr);
    if (cr->option.sd40_ctl & SD40_CTL_PHY_TEST) {
        TAV_TRACE(TAV_DBG_SD, "PHY Test mode\n");
        // The link has passed its check; writing 0x60 takes the start bits away again and leaves
        // the block on.
        cr_wr_reg(cr, SD40_CTRL, 0xFF, 0x60);
    }
    if (!production(cr))
        return 0;
    if (cr->option.sd40_ctl & SD40_CTL_EXTRA_CLOCK) {
        TAV_TRACE(TAV_DBG_CHIP, "SD40 using extra clock\n");
        phy_or(cr, 0x9E, 0x0480, 0x0080);
        sd_wr_reg_field(cr, REG_EXTRA_CLK, 0x04, 0x04);
    }
    // For kc41 IC 0 the assumed old value is 0x0080, so 0x2080 is written.
    phy_or(cr, 0x9E, 0x2000, 0x0080);
    return c == kc41_chip::kc41 ? kc41_config_eidle_deglitch(cr) : kc42_config_eidle_deglitch(cr);
}

int kc41_init_sd40_hw_m(cr* cr, card* card)
{
    const sd_card* sd = sd_block(card);
    const kc41_chip c = kc41_which(cr);
    const ULONG ctl = cr->option.sd40_ctl;
    // In this speed range bits 3:1 of 0x90 are set anew: binary 011 for the alternative PHY, else
    // those of r90. The rest is read back and kept, because save_auto_K may have put calibration
    // into bits 9:6. For example, 0x09F4 becomes 0x09F6 with the alternative PHY. kc41 IC 0 cannot
    // be read back and gets a whole value.
    if (production(cr) && sd->sd40.speed_range == 0x40) {
        if (special_phy(card))
            cr_wr_phy16(cr, 0x90, kc41_early_ic(cr) ? USHORT(0x09C6) : USHORT((phy(cr, 0x90) & 0xFFF7) | 0x0006));
        else
            cr_wr_phy16(cr, 0x90, kc41_early_ic(cr) ? cr->phy.r90 : USHORT((phy(cr, 0x90) & 0xFFF1) | (cr->phy.r90 & 0x000E)));
    }
    if (production(cr) && (ctl & SD40_CTL_PHY_91))
        cr_wr_phy16(cr, 0x91, USHORT((phy_or_known(cr, 0x91, 0x0046) & 0x3F8F) | cr->option.sd40_phy_opt));
    if (production(cr) && (ctl & SD40_CTL_PHY_81))
        phy_or(cr, 0x81, 0x4000, 0);
    const bool speed_up = (cr->option.dev_flags & DEV_FLAG_WRITE_SPEED_UP) != 0;
    const USHORT n_fcu = sd->sd40.n_fcu_set[0];
    // Bit 5 of SD40_MISC is cleared for an N_FCU of 64, and on kc41a for 16 too; other values set
    // it. 16 on kc42 therefore sets the bit and skips the write speed-up.
    if (n_fcu == 64) {
        sd_wr_reg_field(cr, SD40_MISC, 0x20, 0x00);
        // The speed-up takes three registers on kc42 and one on kc42a. kc41_uninit_sd40_hw undoes
        // the same sets, so a change here needs its counterpart there.
        if (speed_up && c == kc41_chip::kc42) {
            sd_wr_reg_field(cr, REG_WRITE_SPEED_UP, 0x02, 0x02);
            sd_wr_reg_field(cr, REG_RBCTL, 0x10, 0x10);
            sd_wr_reg_field(cr, REG_KC42_SPEED_UP, 0x10, 0x00);
        } else if (speed_up && c == kc41_chip::kc42a) {
            sd_wr_reg_field(cr, REG_WRITE_SPEED_UP, 0x02, 0x02);
        }
    } else if (c == kc41_chip::kc41a && n_fcu == 16) {
        sd_wr_reg_field(cr, SD40_MISC, 0x20, 0x00);
        if (speed_up)
            sd_wr_reg_field(cr, REG_WRITE_SPEED_UP, 0x02, 0x02);
    } else {
        sd_wr_reg_field(cr, SD40_MISC, 0x20, 0x20);
    }
    const int mrrs = (cr->option.dev_flags & DEV_FLAG_MAX_READ_REQ) != 0;
    TAV_TRACE(TAV_DBG_SD, "check flag EN_PCIE_MAX_READ_REQ_SIZE return %d\n", mrrs);
    // The larger read request size needs the option flag and a result of exactly 1 from the check.
    if (mrrs && cr_check_set_max_read_req_size() == 1) {
        TAV_TRACE(TAV_DBG_SD, "set max read requset size\n");
        cr_set_max_read_req_size(cr, TAV_PCIE_MAX_READ_REQ_4096);
    }
    if (production(cr) && c != kc41_chip::kc41)
        phy_or(cr, 0xA2, 0x001F);
    return 0;
}

void kc41_reset_speed_range(cr* cr, card* card)
{
    // Mask 0x3F keeps bits 5:0 and zeroes the range in bits 7:6. The record has to follow the
    // host, since kc41_init_sd40_hw_m tests it for 0x40.
    cr_update_sd40_cfg(cr, SD40_HOST_RANGE, 0x3F, 0);
    sd_block(card)->sd40.speed_range = 0;
    TAV_TRACE(TAV_DBG_SD, "***Reset SD40 Module***\n");
}

// Takes the block down in roughly the reverse order: the write speed-up and speed range go back
// first, then one batch stops the clock, resets the block and returns selection, pads and power,
// and the PHY bits come last.
int kc41_uninit_sd40_hw(cr* cr, card* card)
{
    const kc41_chip c = kc41_which(cr);
    sd_wr_reg_field(cr, REG_CARD_CLK_EN, 0x14, 0x10);
    if (cr->option.dev_flags & DEV_FLAG_WRITE_SPEED_UP) {
        if (c == kc41_chip::kc42) {
            sd_wr_reg_field(cr, REG_WRITE_SPEED_UP, 0x02, 0x00);
            sd_wr_reg_field(cr, REG_RBCTL, 0x10, 0x00);
            sd_wr_reg_field(cr, REG_KC42_SPEED_UP, 0x10, 0x10);
        } else if (kc41_is_a_variant(cr)) {
            sd_wr_reg_field(cr, REG_WRITE_SPEED_UP, 0x02, 0x00);
        }
    }
    kc41_reset_speed_range(cr, card);
    // kc41_sd40_set_power_control_mode sets this bit 4 on late kc41 chips.
    if (c == kc41_chip::kc41 && cr->ic_version >= 3)
        phy_and(cr, 0x90, 0xFFEF);
    tr_pcie_init_cmd(tr(cr));
    add(cr, REG_CLK_CTL, 0x03, 0x01);
    if (kc41_is_a_variant(cr))
        add(cr, SD40_RST_CTL, 0x02, 0x02);
    add(cr, SD40_CTRL, 0x80, 0x80);
    add(cr, SD40_CTRL, 0x78, 0x18);
    add(cr, REG_HOST_CFG_DONE, 0x80, 0x00);
    // Clock enable goes from 0x10 to 0x04 and the selection from 5 to 2, leaving the UHS-II values
    // that kc41_patch_sd40_hw wrote.
    add(cr, REG_CARD_CLK_EN, 0x14, 0x04);
    add(cr, REG_CARD_SELECT, 0x07, 0x02);
    add(cr, REG_PAD_LEVEL, 0x03, 0x00);
    add(cr, REG_CARD_PWR_CTL, 0x80, 0x00);
    if (tr_pcie_send_cmd(tr(cr), TR_CARD_CORE, BATCH_TIMEOUT_MS) != 0)
        return KC31_FAIL(cr);
    if (production(cr) && c != kc41_chip::kc41) {
        // Bit 3 of 0x8B came from patch_sd40_phy and the low five bits of 0xA2 from
        // kc41_init_sd40_hw_m; kc41 was given neither.
        phy_and(cr, 0x8B, 0xFFF7);
        phy_and(cr, 0xA2, 0xFFE0);
    }
    return 0;
}

// The PHY test mode: the UHS-II PHY in its test set-up and the block powered, gated on and
// clocked with its link stopped (SD40_CTRL 0x60), for a tester on the lanes. No card is
// initialised while it is on (the UHS-II layer stops after the hardware set-up).
int kc41_sd40_phy_test(cr* cr)
{
    TAV_TRACE(TAV_DBG_INFO, "*****SD40 PHY Test Mode**********\n");
    TAV_TRACE(TAV_DBG_INFO, "******Patch PHY ***********\n");
    cr_wr_phy16(cr, 0x86, 0x554F);
    cr_wr_phy16(cr, 0x90, 0x09A8);
    cr_wr_phy16(cr, 0x91, 0x0041);
    cr_wr_phy16(cr, 0x87, 0x7C63);
    // The outcome of this last PHY write decides for the group, and the block is not powered if it
    // fails.
    if (cr_wr_phy16(cr, 0x08, 0x4FE4) != 0) {
        TAV_TRACE(TAV_DBG_ERROR, "******PHY config fail***********\n");
        return KC31_FAIL(cr);
    }
    cr_comm_force_power_on(cr, 0x03);
    // 0xEB equals the normal set-up's pad value for a 1.2 V setting of 2; kc42a keeps that setting
    // in another register and is left out.
    if (!kc41_is(cr, kc41_chip::kc42a))
        cr_wr_reg(cr, REG_PAD_LEVEL, 0xFF, 0xEB);
    cr_wr_reg(cr, REG_CARD_PULL_CTL2, 0xFF, 0x50);
    sd_wr_reg_field(cr, REG_CARD_PWR_CTL, 0x80, 0x80);
    sd_wr_reg_field(cr, REG_CARD_CLK_EN, 0x14, 0x10);
    sd_wr_reg_field(cr, REG_CARD_SELECT, 0x07, 0x05);
    cr_wr_reg(cr, SD40_CTRL, 0xFF, 0x60);
    sd_wr_reg_field(cr, SD40_MISC, 0x04, 0x04);
    // Clears the whole register, bit 7 included, where the link checks change that bit alone.
    cr_wr_reg(cr, SD40_TMOUT_1, 0xFF, 0x00);
    start_block_clock(cr, false);
    TAV_TRACE(TAV_DBG_INFO, "******PHY Test mode***********\n");
    // The stopped-link value is written once more now that the block's clock is running.
    cr_wr_reg(cr, SD40_CTRL, 0xFF, 0x60);
    return 0;
}
