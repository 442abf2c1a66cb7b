// Bringing a Memory Stick PRO-family card up: the slot's power cycle, identification,
// the card controller's start-up, the 4- and 8-bit bus, the XC power class, and the clock
// choice, switch and tuning that every later command sequence uses.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_clock.h"
#include "core/cr_events.h"
#include "core/cr_regs.h"
#include "core/failure_ring.h"
#include "core/tr_pcie.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "ms_protocol.h"

namespace {

// Brings the card up in ms_reset_mspro, which repeats reset_flow and the attribute read until the
// bus width and the power class are settled. Each flow power-cycles the slot, identifies the card,
// waits for its controller and then sets the bus, first on the card and then on the host. What is
// learned collects in the bits of ms_type, which in turn choose ms_clock; ms_switch_clock applies
// that stored clock again for later commands. Many steps can be replaced through the ms_ops_prot
// slots, which MS_SLOT tests using the local cr, and fall back to the code here.
#define MS_SLOT(slot) (cr->ms_ops_prot != nullptr && cr->ms_ops_prot->slot != nullptr)

constexpr UCHAR TYPE_PRO = 1, TYPE_REFUSED = 2;
constexpr UCHAR IF_MODE_4BIT = 0, IF_MODE_8BIT = 7;
constexpr UCHAR SYS_PARAM_4BIT = 0x00, SYS_PARAM_8BIT = 0x40;
// With 100 ms between polls this allows about ten seconds for the start-up.
constexpr ULONG STARTUP_POLLS = 100;

bool is_pro(const ms_card* ms) { return (ms->ms_type & MS_TYPE_PRO_MASK) == MS_TYPE_PRO; }

// Callers take any result other than 0 as a missing card.
int detect(cr* cr)
{
    return cr->ops != nullptr && cr->ops->detect_card != nullptr ? cr->ops->detect_card(cr, CARD_CLASS_MS)
                                                                 : cr_common_detect_card(cr, CARD_CLASS_MS);
}

using host_slot = int (*ms_ops_prot::*)(struct cr*);

// Taking the slot as a pointer to member lets one function serve the 4-bit, 8-bit and timing
// steps. A slot function gets neither mask nor value; they matter only to the default register
// write.
int host_bus(cr* cr, host_slot slot, UCHAR mask, UCHAR value)
{
    if (cr->ms_ops_prot != nullptr && cr->ms_ops_prot->*slot != nullptr)
        return (cr->ms_ops_prot->*slot)(cr);
    return ms_set_cfg_bits(cr, mask, value);
}

// Up to three attempts of one byte into the system parameter register (the window of the
// identification is still set).
int write_sys_param(cr* cr, card* card, UCHAR value)
{
    // These writes rely on the write window set in identify. Setting another window between the
    // two would send the byte to a different card register.
    for (int i = 0; i < 3; i++)
        if (ms_write_bytes(cr, card, MS_TPC_WRITE_REG, 1, MS_NO_WAIT, &value, 1) == 0)
            return 0;
    CR_FAIL(cr);
    return 1;
}

// Fails for a card that is not of the PRO type. Setting legacy_allowed marks those failures where
// the type, category or class register held a value not handled here; type 2 and transfer errors
// leave it clear.
int identify(cr* cr, card* card, bool use_8bit)
{
    ms_card* ms = ms_block(card);
    // One call sets both windows: reads cover registers 0x02 to 0x07, and writes go to the system
    // parameter register that write_sys_param uses later.
    if (ms_set_rw_reg_addr(cr, card, 0x02, 6, MS_CARD_SYS_PARAM, 1) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    int i = 0;
    while (i < 3 && ms_transfer_tpc(cr, card, MS_MODE_READ_BYTES, MS_TPC_READ_REG, 6, MS_NO_WAIT) != 0)
        i++;
    if (i == 3) {
        CR_FAIL(cr);
        return 1;
    }
    UCHAR r[6] = {}; // registers 0x02-0x07
    if (ms_read_ppbuf(cr, r, 0, sizeof(r)) != 0)
        return 1;
    // The index is the register number less 2, so the type in r[2] is register 0x04.
    const UCHAR status0 = r[0], type = r[2], if_mode = r[3], category = r[4], cls = r[5];
    tav_trace(TAV_DBG_MS, "Type register: 0x%x\n", type);
    if (type != TYPE_PRO) {
        if (type != TYPE_REFUSED)
            ms->legacy_allowed = 1;
        CR_FAIL(cr);
        return 1;
    }
    tav_trace(TAV_DBG_MS, "Category register: 0x%x\n", category);
    if (category != 0) {
        ms->legacy_allowed = 1;
        CR_FAIL(cr);
        return 1;
    }
    tav_trace(TAV_DBG_MS, "Class register: 0x%x\n", cls);
    // Class 0 follows the card's write-protect bit, classes 1 to 3 are write-protected whatever
    // that bit says, and higher classes are refused.
    if (cls == 0) {
        if (status0 & 0x01)
            card_set_flag(card, CARD_WP);
        else
            card_clear_flag(card, CARD_WP);
    } else if (cls <= 3) {
        card_set_flag(card, CARD_WP);
    } else {
        ms->legacy_allowed = 1;
        CR_FAIL(cr);
        return 1;
    }
    ms->ms_type = USHORT((ms->ms_type & ~MS_TYPE_PRO_MASK) | MS_TYPE_PRO);
    tav_trace(TAV_DBG_MS, "IF Mode register: 0x%x\n", if_mode);
    // A card in mode 7 falls to the second branch when use_8bit is false and loses the upper type
    // bits, so the repeated flow stays on the 4-bit bus.
    if (if_mode == IF_MODE_8BIT && use_8bit)
        ms->ms_type |= MS_TYPE_8BIT_CAP;
    else if (if_mode == IF_MODE_4BIT || if_mode == IF_MODE_8BIT)
        ms->ms_type &= 0x0F;
    else {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

int read_int(cr* cr, card* card, UCHAR* value)
{
    for (int i = 0; i < 3; i++)
        if (ms_read_bytes(cr, card, MS_TPC_GET_INT, 1, MS_NO_WAIT, value, 1) == 0)
            return 0;
    CR_FAIL(cr);
    return 1;
}

// The card's controller signals the end of its start-up with CED; ERR with CMDNK is a
// card that works read-only, ERR alone a failed start.
int confirm_cpu_startup(cr* cr, card* card)
{
    for (ULONG polls = 0;; polls++) {
        // Checked on every poll, so that pulling the card ends the wait at once with its own error
        // code.
        if (detect(cr) != 0) {
            ms_block(card)->err_code = MS_ERR_NO_CARD;
            CR_FAIL(cr);
            return 1;
        }
        UCHAR v = 0;
        if (read_int(cr, card, &v) != 0)
            return 1;
        // Polls 0 to 100 each end in a 100 ms delay, about 10.1 seconds in all; the next one gives
        // up.
        if (polls > STARTUP_POLLS) {
            CR_FAIL(cr);
            return 1;
        }
        if (v & MS_INT_CED)
            break;
        tav_delay_ms(100);
    }
    UCHAR v = 0;
    // INT is read afresh once CED is seen, and ERR and CMDNK are judged from this second value.
    if (read_int(cr, card, &v) != 0)
        return 1;
    if (!(v & MS_INT_ERR))
        return 0;
    if (v & MS_INT_CMDNK) {
        // This overrides a cleared CARD_WP from identify.
        card_set_flag(card, CARD_WP);
        return 0;
    }
    CR_FAIL(cr);
    return 1;
}

int switch_8bit_bus(cr* cr, card* card)
{
    ms_card* ms = ms_block(card);
    // The card changes its width before the host does, while the 4-bit bus still carries the
    // write.
    if (write_sys_param(cr, card, SYS_PARAM_8BIT) != 0)
        return 1;
    if (host_bus(cr, &ms_ops_prot::set_host_8bit_bus, 0x98, 0x98) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    // Must be set before ms_set_init_para, which picks the 8-bit clock from this bit.
    ms->ms_type |= MS_TYPE_8BIT;
    if (ms_set_init_para(cr, card) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    // A test of the new bus: all three reads have to succeed, unlike the retry loops elsewhere,
    // where one success is enough.
    for (int i = 0; i < 3; i++)
        if (ms_transfer_tpc(cr, card, MS_MODE_READ_BYTES, MS_TPC_GET_INT, 1, MS_NO_WAIT) != 0) {
            CR_FAIL(cr);
            return 1;
        }
    return 0;
}

int prepare_reset(cr* cr, card* card)
{
    return MS_SLOT(prepare_reset) ? cr->ms_ops_prot->prepare_reset(cr, card)
                                  : ms_comm_prepare_reset(cr, card, nullptr, nullptr);
}

// One pass of power-up, identification, start-up and bus switch, at most three times
// when the parallel bus does not come up.
int reset_flow(cr* cr, card* card, bool use_8bit)
{
    ms_card* ms = ms_block(card);
    for (int pass = 0; pass < 3; pass++) {
        // The order is fixed: identify needs a powered card, and it sets the window for the later
        // parameter writes. A failure here ends the flow without another pass.
        if (prepare_reset(cr, card) != 0 || identify(cr, card, use_8bit) != 0 || confirm_cpu_startup(cr, card) != 0) {
            CR_FAIL(cr);
            return 1;
        }
        if (write_sys_param(cr, card, SYS_PARAM_4BIT) != 0) {
            // Only a failed 4-bit parameter write leads to another pass, and only while the card
            // is still in the slot.
            if (detect(cr) != 0) {
                ms->err_code = MS_ERR_NO_CARD;
                CR_FAIL(cr);
                return 1;
            }
            continue;
        }
        // The default writes set bit 4 and clear bit 3 for the 4-bit bus, then set bit 6 for the
        // timing.
        if (host_bus(cr, &ms_ops_prot::set_host_4bit_bus, 0x18, 0x10) != 0 ||
            host_bus(cr, &ms_ops_prot::set_host_bus_timing, 0x40, 0x40) != 0 || ms_set_init_para(cr, card) != 0) {
            CR_FAIL(cr);
            return 1;
        }
        if (is_pro(ms) && (ms->ms_type & MS_TYPE_8BIT_CAP) && cr->option.support_ms_8bit && use_8bit &&
            switch_8bit_bus(cr, card) != 0) {
            // Tells ms_reset_mspro that a second flow without the 8-bit bus is worth trying.
            ms->bus8_failed = 1;
            CR_FAIL(cr);
            return 1;
        }
        tav_trace(TAV_DBG_MS, "-->\n");
        return 0;
    }
    CR_FAIL(cr);
    return 1;
}

int msxc_chge_power(cr* cr, card* card, UCHAR power_class)
{
    ms_cleanup_work(cr, card);
    // The six bytes start at register 0x11, so the power class lands in 0x12.
    const UCHAR block[6] = {0x00, power_class, 0, 0, 0, 0};
    UCHAR r = 0;
    // The steps run in this order and stop at the first failure. CMDNK or ERR in the result means
    // the card did not take the class, and the caller then tries a lower one.
    if (ms_set_rw_reg_addr(cr, card, 0, 0, MS_CARD_DATA_COUNT, 6) != 0 ||
        ms_write_bytes(cr, card, MS_TPC_WRITE_REG, 6, MS_NO_WAIT, block, sizeof(block)) != 0 ||
        ms_set_cmd(cr, card, MS_CMD_POWER_CLASS, MS_WAIT_INT) != 0 || ms_get_trans_cfg(cr, &r) != 0 ||
        (r & (MS_RES_CMDNK | MS_RES_ERR))) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

} // namespace

int ms_comm_prepare_reset(cr* cr, card* card, void (*before_power)(struct cr*), void (*after_check)(struct cr*))
{
    ms_card* ms = ms_block(card);
    // Cleared on every pass, so nothing from an earlier card or attempt survives. With ms_type 0
    // the ms_set_init_para at the end picks the 1-bit clock by default.
    ms->ms_type = 0;
    ms->legacy_allowed = 0;
    ms->bus8_failed = 0;
    ms->format_running = 0;
    if (ms_power_off_card3v3(cr, card) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    // Keeps the slot unpowered for a quarter of a second before the clock, the pulls and the power
    // come back.
    tav_delay_ms(250);
    if (cr_enable_card_clk(cr, CARD_CLASS_MS) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    if (cr->asic_code != 0) {
        const int pulls =
            MS_SLOT(pull_ctrl_enable) ? cr->ms_ops_prot->pull_ctrl_enable(cr) : ms_comm_pull_ctl_enable(cr);
        if (pulls != 0) {
            CR_FAIL(cr);
            return 1;
        }
    } else {
        cr_wr_reg(cr, MS_REG_FPGA_PULL, 0x30, 0);
    }
    // The two optional hooks let a caller add its own steps just before power-on and after the
    // over-current check.
    if (before_power != nullptr)
        before_power(cr);
    if (cr_poweron_slot(cr, CARD_CLASS_MS) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    tav_delay_ms(150);
    // Read only after the 150 ms wait, with the power already on; any status bit fails the reset
    // and marks the slot's card.
    if (cr->option.ocp_en) {
        UCHAR status = 0;
        cr_get_ocp_stat(cr, &status);
        if (status != 0) {
            // The word struct is needed because the parameter named card hides the type.
            struct card* slot_card = cm_get_card(cr->cm, CARD_CLASS_MS);
            if (slot_card != nullptr)
                slot_card->fallback_flags |= 0x10;
            tav_trace(TAV_DBG_SD, "OCP! OCPSTAT:%#x\n", status);
            CR_FAIL(cr);
            return 1;
        }
    }
    if (after_check != nullptr)
        after_check(cr);
    cr_wr_reg(cr, REG_CARD_OE, MS_OE, MS_OE);
    cr_wr_reg(cr, MS_REG_CFG, 0xFF, cr->asic_code != 0 ? 0x00 : 0x80);
    cr_wr_reg(cr, REG_MS_TRANS_CFG, 0xFF, 0x00);
    cr_wr_reg(cr, MS_REG_STOP, 0x88, 0x88);
    if (ms_set_init_para(cr, card) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

int ms_reset_mspro(cr* cr, card* card)
{
    tav_trace(TAV_DBG_MS, "<--\n");
    ms_card* ms = ms_block(card);
    const option& o = cr->option;
    // Starts with the highest class enabled: msPwrClassEn 3 or 2 gives 2, 1 gives 1, and 0 skips
    // the power change.
    int c = (o.msPwrClassEn & 0x2) ? 2 : (o.msPwrClassEn & 0x1);
    for (;;) {
        if (reset_flow(cr, card, true) != 0) {
            // Only a failed switch to the 8-bit bus earns the second flow; every other failure is
            // final.
            if (!ms->bus8_failed || reset_flow(cr, card, false) != 0) {
                CR_FAIL(cr);
                return 1;
            }
        }
        if (ms_read_attr_info(cr, card) != 0) {
            CR_FAIL(cr);
            return 1;
        }
        // A card running on the 8-bit bus gets no power class change.
        if (is_pro(ms) && (ms->ms_type & (MS_TYPE_8BIT | MS_TYPE_8BIT_CAP)) == (MS_TYPE_8BIT | MS_TYPE_8BIT_CAP))
            c = 0;
        if (c == 0 || !is_pro(ms) || !(ms->ms_type & MS_TYPE_XC))
            break;
        tav_trace(TAV_DBG_MS, "power_class_en = 0x%x\n", o.msPwrClassEn);
        tav_trace(TAV_DBG_MS, "change_power_class = %d\n", c);
        // The class may have been lowered below an enabled one. With msPwrClassEn 2, a refused
        // class 2 becomes 1, whose bit is clear, and the reset ends successfully without a change.
        if (!(o.msPwrClassEn & (1u << (c - 1))))
            break;
        // Bits 3 and 4 of this byte cap the class: 0x08 gives 1, so a wanted 2 becomes 1, and 0
        // means no change at all.
        const int mode = (ms->sys_info[46] >> 3) & 0x3;
        tav_trace(TAV_DBG_MS, "power_class_mode = 0x%x\n", mode);
        c = c < mode ? c : mode;
        if (c == 0 || msxc_chge_power(cr, card, UCHAR(c)) == 0)
            break;
        // If class 1 is refused, c becomes 0 and the card is still reset once more before the loop
        // ends.
        c--; // a new reset flow with the lower class
    }
    if (ms_mg_set_tpc_para_sub(cr, card, 0, 0) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    // Reports 8-bit only when the card offers it and the switch succeeded, since MS_TYPE_8BIT is
    // set in switch_8bit_bus.
    card->interface_byte = UCHAR(
        is_pro(ms) && (ms->ms_type & (MS_TYPE_8BIT | MS_TYPE_8BIT_CAP)) == (MS_TYPE_8BIT | MS_TYPE_8BIT_CAP)
            ? MS_INTERFACE_8BIT
            : MS_INTERFACE_4BIT);
    tav_trace(TAV_DBG_MS, "-->\n");
    return 0;
}

// The register port compares a write's read-back with the whole value written, so the
// configuration's bits are written with the rest of the register as it stands.
int ms_set_cfg_bits(cr* cr, UCHAR mask, UCHAR value)
{
    UCHAR now = 0;
    if (cr_rd_reg(cr, MS_REG_CFG, &now) != 0)
        return 1;
    // With 0x48 in the register, mask 0x18 and value 0x10 write 0x50: bit 3 is cleared, bit 4 set
    // and the rest kept.
    return cr_wr_reg(cr, MS_REG_CFG, 0xFF, UCHAR((now & ~mask) | (value & mask)));
}

// Kind 0 writes a single zero byte to register 0x17. Any other kind writes six bytes from 0x11,
// with value last, in 0x16.
int ms_mg_set_tpc_para_sub(cr* cr, card* card, int kind, UCHAR value)
{
    tav_trace(TAV_DBG_MS, "<--\n");
    const int window = kind == 0 ? ms_set_rw_reg_addr(cr, card, 0, 0, MS_CARD_TPC_PARAM, 1)
                                 : ms_set_rw_reg_addr(cr, card, 0, 0, MS_CARD_DATA_COUNT, 6);
    if (window != 0) {
        CR_FAIL(cr);
        return 1;
    }
    const UCHAR block[6] = {0, 0, 0, 0, 0, value};
    const int r = kind == 0 ? ms_write_bytes(cr, card, MS_TPC_WRITE_REG, 1, MS_NO_WAIT, block, 1)
                            : ms_write_bytes(cr, card, MS_TPC_WRITE_REG, 6, MS_NO_WAIT, block, sizeof(block));
    if (r != 0) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

// The clock by card type. The 8-bit clock goes to a card that runs on the 8-bit bus
// (0x200); a card that only offers it (0x400) on a chip without the 8-bit bus keeps the
// 4-bit clock.
int ms_comm_set_init_para(cr* cr, card* card)
{
    ms_card* ms = ms_block(card);
    const option& o = cr->option;
    const bool asic = cr->asic_code != 0;
    // Tests the bit for the bus in use, so the clock stays at the 4-bit rate until switch_8bit_bus
    // has set it.
    if (is_pro(ms) && (ms->ms_type & MS_TYPE_8BIT))
        ms->ms_clock = asic ? o.asic_ms_hg_clk : o.fpga_clk_more[1];
    else if (is_pro(ms) || (ms->ms_type & MS_TYPE_LEGACY_4BIT))
        ms->ms_clock = asic ? o.Ms4BitClock : o.fpga_clk_more[2];
    else
        ms->ms_clock = asic ? o.asicMs1BitClk : o.fpgaMs1BitClk;
    if (cr_switch_clock(cr, card, int(ms->ms_clock)) != 0 || cr_select_card(cr, card) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

int ms_set_init_para(cr* cr, card* card)
{
    return MS_SLOT(set_init_para) ? cr->ms_ops_prot->set_init_para(cr, card) : ms_comm_set_init_para(cr, card);
}

// Applies ms_clock as it stands, so ms_set_init_para or the tuning must have stored a clock
// before.
int ms_switch_clock(cr* cr, card* card)
{
    if (cr_select_card(cr, card) != 0 || cr_switch_clock(cr, card, int(ms_block(card)->ms_clock)) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

// Each call lowers the clock one step, and the lower value stays in ms_clock until the parameters
// are set again. With an asic_code, 60 goes to 40, then 20, and stays there; without one, 6 goes
// to 5, then 3. At the lowest step the same clock is simply applied again.
int ms_auto_tune_clock(cr* cr, card* card)
{
    if (MS_SLOT(auto_tune_clock))
        return cr->ms_ops_prot->auto_tune_clock(cr, card);
    ms_card* ms = ms_block(card);
    if (cr->asic_code != 0) {
        if (ms->ms_clock > 30)
            ms->ms_clock -= 20;
    } else if (ms->ms_clock == 6) {
        ms->ms_clock = 5;
    } else if (ms->ms_clock == 5) {
        ms->ms_clock = 3;
    }
    return ms_switch_clock(cr, card);
}

// A legacy card onto its 4-bit parallel interface: system parameter 0x88, then the host.
int ms_switch_intf_mode_4bit(cr* cr, card* card)
{
    if (MS_SLOT(switch_intf_mode_4bit))
        return cr->ms_ops_prot->switch_intf_mode_4bit(cr, card);
    if (ms_set_rw_reg_addr(cr, card, 0, 0, MS_CARD_SYS_PARAM, 1) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    // The byte is placed in the chip's page buffer by hand, and the one-byte register write below
    // sends it from there.
    cr_wr_reg(cr, MS_REG_PAGE_BUFFER, 0xFF, 0x88);
    cr_wr_reg(cr, MS_REG_PAGE_BUFFER + 1, 0xFF, 0x00);
    // The host's bits change only after the card has taken its new mode: bits 1, 4 and 6 are set
    // and bit 3 is cleared.
    if (ms_transfer_tpc(cr, card, MS_MODE_WRITE_BYTES, MS_TPC_WRITE_REG, 1, MS_NO_WAIT) != 0 ||
        ms_set_cfg_bits(cr, 0x5A, 0x52) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}
