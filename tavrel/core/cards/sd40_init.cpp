// UHS-II link initialisation: the chip's UHS-II set-up, DEVICE_INIT, ENUMERATE, the
// card's capabilities, the PHY, link and generic settings, N_FCU, Config Completion and
// the speed range, and the chip's last step. Chip differences go through the UHS-II
// slots of sd_ops_prot.
#include <ids/kc_chips.h>

#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "sd40.h"
#include "sd_protocol.h"

namespace {

// A packet that fails and a reply without the completion flag both use up one of these attempts.
constexpr ULONG DEVICE_INIT_ATTEMPTS = 30;
// Counted over the whole DEVICE_INIT run, not in a row, because a good reply does not reset the
// count.
constexpr ULONG DEVICE_INIT_FAILURES = 5;
constexpr ULONG DEVICE_INIT_GAP_MS = 100;
constexpr ULONG ENUMERATE_ATTEMPTS = 4;
// Bits 15:12 are left clear for the group number that the retry loop puts there. The reply's bits
// 11:8 are compared with the same 0xA that this value carries.
constexpr USHORT DEVICE_INIT_VALUE = 0x0AA8;
constexpr UCHAR DEVICE_INIT_CF = 0x08;
// Tested in option.dev_flags: when set, option.n_lss_dir replaces the negotiated high nibble of
// the LSS byte.
constexpr ULONG CONFIG_N_LSS_DIR = 1u << 19;
constexpr UCHAR RANGE_B = 0x40, RANGE_C = 0x80, RANGE_D = 0xC0;
// kc51: sd40_ctl bits 5:4 (ranges C and D) allow the N_EIDL byte of the PHY settings; the
// card's PHY and link-transaction major revisions qualify from revision 2 (bits 5:4 = 1).
constexpr ULONG SD40_CTL_EIDL = 0x30;
// The revision field is masked but not shifted, so revisions are compared in place: 0x10 and above
// qualify, 0x00 does not.
constexpr UCHAR REVISION_FIELD = 0x30, REVISION_2 = 0x10;
// kc51's electrical-idle minimums per speed range: TEIDL_REC_MIN (bits 6:0) and
// TEIDL_GAP_MIN (bits 7:2).
constexpr UCHAR TEIDL_REC_MASK = 0x7F, TEIDL_GAP_MASK = 0xFC;
// The values stand in register position, so TEIDL_GAP_D 0x20 is 8 in bits 7:2, TEIDL_GAP_C is 4
// and TEIDL_GAP_AB is 2.
constexpr UCHAR TEIDL_REC_D = 0x40, TEIDL_GAP_D = 0x20, TEIDL_REC_C = 0x20, TEIDL_GAP_C = 0x10, TEIDL_GAP_AB = 0x08;

bool kc51(cr* cr) { return sd_chip_is(cr, ids::KC51_DEVICE_ID); }

const sd_ops_prot* ops(cr* cr) { return cr->sd_ops_prot; }

// Used after the card has accepted the matching setting, so that a refused packet leaves the
// host's copy at the old value.
void set_host_cfg(cr* cr, USHORT offset, UCHAR value) { cr_wr_sd40_cfg(cr, offset, &value, 1); }

// Turns the result of a failed step into 1. The transport's negative code does not pass through
// it, so callers here test for non-zero only.
int fail(cr* cr)
{
    CR_FAIL(cr);
    return 1;
}

// DEVICE_INIT with the 16-bit value; the reply's first two payload bytes come back.
// A reply the card NAKed fails like a lost command (the block ends it in error).
int sd40_send_device_init(card* card, USHORT value, USHORT* reply)
{
    const sd_card* sd = sd_block(card);
    // The value goes out high byte first: 0x1AA8 becomes 1A A8 00 00. The packet call then returns
    // the reply in this same buffer, which is why it cannot be const.
    UCHAR payload[4] = {UCHAR(value >> 8), UCHAR(value), 0, 0};
    // The header's high byte is the node id with bit 7 set: 0x80 while the id is 0, 0x81 once it
    // is 1. The low byte comes from the link state.
    const int result = sd40_send_packet(card, USHORT((sd->sd40_dev_id | 0x80) << 8 | sd->sd40.hdr1),
                                        0x9000 | SD40_CMD_DEVICE_INIT, payload);
    *reply = USHORT(payload[0] << 8 | payload[1]);
    return result;
}

// Sends a zero payload and hands back byte 0 of the reply. The caller reads the node id from its
// upper nibble.
int sd40_enumerate_device(card* card, UCHAR* reply)
{
    const sd_card* sd = sd_block(card);
    TAV_TRACE(TAV_DBG_SD, "send ENUMERATE CCMD\n");
    UCHAR payload[4] = {};
    const int result =
        sd40_send_packet(card, USHORT((sd->sd40_dev_id | 0x80) << 8 | sd->sd40.hdr1), 0x9000 | SD40_CMD_ENUMERATE, payload);
    *reply = payload[0];
    return result;
}

// A chip's own DEVICE_INIT sequence replaces the common one completely. Both report success as 0.
int take_dev_init_process(cr* cr, card* card)
{
    if (ops(cr) != nullptr && ops(cr)->take_dev_init_process != nullptr)
        return ops(cr)->take_dev_init_process(card);
    return sd40_common_take_dev_init_process(card);
}

int sd40_take_enumeration_process(cr* cr, card* card)
{
    for (ULONG i = 0; i < ENUMERATE_ATTEMPTS; i++) {
        UCHAR reply = 0;
        // A packet that fails ends the enumeration at once. The repeats are only for replies that
        // arrive with another node id.
        if (sd40_enumerate_device(card, &reply) != 0) {
            TAV_TRACE(TAV_DBG_SD, "SD40 ENUMERATE CCMD Fail\n");
            return fail(cr);
        }
        // The upper nibble must be node 1, so a reply of 0x10 ends the loop. The rest of the
        // bring-up addresses the card by that id.
        if ((reply >> 4) == 1)
            break;
    }
    return 0;
}

// The host's capabilities from its image; a byte the port could not read fails the step
// (its zero would pass for the host's value) and leaves the record as it was.
int sd40_get_host_capabilities(cr* cr, sd40_state& s)
{
    UCHAR lanes = 0, lss = 0, caps = 0, eidl = 0, gap = 0, n = 0;
    // The chain stops at the first read that fails. Chips other than kc51 skip the two middle
    // reads, and their zero bytes are not stored below.
    const bool ok = cr_rd_sd40_cfg(cr, SD40_HOST_LANES, &lanes, 1) == 0 &&
                    cr_rd_sd40_cfg(cr, SD40_HOST_PHY_LSS, &lss, 1) == 0 &&
                    (!kc51(cr) || (cr_rd_sd40_cfg(cr, SD40_HOST_PHY_CAPS, &caps, 1) == 0 &&
                                   cr_rd_sd40_cfg(cr, SD40_HOST_EIDL_GAP, &eidl, 1) == 0)) &&
                    cr_rd_sd40_cfg(cr, SD40_HOST_DATA_GAP, &gap, 1) == 0 &&
                    cr_rd_sd40_cfg(cr, SD40_HOST_N_FCU, &n, 1) == 0;
    if (!ok)
        return fail(cr);
    s.host_lanes = lanes & 0x3F;
    if (lanes & 0x01)
        s.host_2l_hd = 1;
    s.host_lss = lss;
    if (kc51(cr)) {
        s.host_phy_rev = caps & REVISION_FIELD;
        s.host_eidl_gap = eidl & 0x0F;
    }
    s.host_data_gap = gap;
    // One byte cannot hold 256, so a register value of 0 stands for it. 0x40 is taken as 64.
    s.host_n_fcu = n ? n : 256;
    return 0;
}

// Reads three capability pairs of 8 bytes through one buffer, so the fields must be taken out
// before the next read overwrites it. A raw copy of each pair is kept as well. A failed read ends
// the step, with the fields of earlier pairs already stored.
int sd40_get_device_capabilitilies(cr* cr, card* card)
{
    sd40_state& s = sd_block(card)->sd40;
    UCHAR b[8] = {};
    TAV_TRACE(TAV_DBG_SD, "Get Generic Capabilities\n");
    if (sd40_read_cfg_reg(card, SD40_CFG_GEN_CAPS, b, 8) != 0) {
        TAV_TRACE(TAV_DBG_SD, "Get Generic Capabilities Fail\n");
        return fail(cr);
    }
    s.dev_lanes = b[6];
    if (b[6] & 0x01) {
        TAV_TRACE(TAV_DBG_SD, "Device is support 2L-HD mode.\n");
        s.dev_2l_hd = 1;
    }
    RtlCopyMemory(s.dev_gen_caps, b, 8);
    // Another application type is only traced. The bring-up goes on with the card.
    if ((b[5] & 0x07) != 1) {
        TAV_TRACE(TAV_DBG_SD, "SD40 application type: %x\n", b[5] & 0x07);
        TAV_TRACE(TAV_DBG_SD, "Device is not SD memory!\n");
    }
    TAV_TRACE(TAV_DBG_SD, "Get PHY Capabilities\n");
    if (sd40_read_cfg_reg(card, SD40_CFG_PHY_CAPS, b, 8) != 0) {
        TAV_TRACE(TAV_DBG_SD, "Get PHY Capabilities Fail\n");
        return fail(cr);
    }
    // Two limits share this byte: sd40_configure_phy negotiates the low and the high nibble
    // separately.
    s.dev_lss = b[3];
    sd_block(card)->sd40_hibernate = b[6] & 0x80;
    // On other chips these fields are not filled in here, and sd40_eidl_setting is not called for
    // them.
    if (kc51(cr)) {
        s.dev_qr_dormant = b[6] & 0x40;
        s.dev_phy_rev = b[7] & REVISION_FIELD;
        s.dev_eidl_gap = b[2] & 0x0F;
    }
    RtlCopyMemory(s.dev_phy_caps, b, 8);
    TAV_TRACE(TAV_DBG_SD, "dev hibernate support:%x\n", sd_block(card)->sd40_hibernate);
    TAV_TRACE(TAV_DBG_SD, "dev lss num:%x\n", s.dev_lss);
    if (kc51(cr)) {
        TAV_TRACE(TAV_DBG_SD, "dev phy major revision:%x\n", s.dev_phy_rev);
        TAV_TRACE(TAV_DBG_SD, "dev qr dormant support:%x\n", s.dev_qr_dormant);
        TAV_TRACE(TAV_DBG_SD, "dev n_eidl_recovery/gap:%x\n", s.dev_eidl_gap);
    }
    TAV_TRACE(TAV_DBG_SD, "Get LINK/TRAN Capabilities\n");
    if (sd40_read_cfg_reg(card, SD40_CFG_LINK_CAPS, b, 8) != 0) {
        TAV_TRACE(TAV_DBG_SD, "Get LINK/TRAN Capabilities Fail\n");
        return fail(cr);
    }
    s.dev_data_gap = b[3];
    // Same coding as the host's byte: 0 means 256. Without the translation, sd40_configure_n_fcu
    // would take the largest count for the smallest.
    s.dev_n_fcu = b[6] ? b[6] : 256;
    if (kc51(cr)) {
        s.dev_lt_rev = b[7] & REVISION_FIELD;
        TAV_TRACE(TAV_DBG_SD, "dev link tran major revision:%x\n", s.dev_lt_rev);
    }
    RtlCopyMemory(s.dev_link_caps, b, 8);
    return 0;
}

// kc51: the N_EIDL recovery/gap of the PHY settings, the larger of the two sides' nibbles
// when the options allow it and the card is of PHY and link-transaction revision 2 or
// later (the generation that has the field); 0 otherwise.
UCHAR sd40_eidl_setting(cr* cr, const sd40_state& s)
{
    // Either of the two option bits is enough, since the test is for non-zero. With both revisions
    // at 0x10, a card nibble of 3 and a host nibble of 5 give 5.
    if (!(cr->option.sd40_ctl & SD40_CTL_EIDL) || s.dev_phy_rev < REVISION_2 || s.dev_lt_rev < REVISION_2)
        return 0;
    return s.dev_eidl_gap > s.host_eidl_gap ? s.dev_eidl_gap : s.host_eidl_gap;
}

// Settles one LSS byte for both ends from the capabilities read before, so it must follow both
// capability steps. The card is written first and the host only when that worked, because the two
// ends must use the same values.
int sd40_configure_phy(cr* cr, card* card)
{
    sd40_state& s = sd_block(card)->sd40;
    TAV_TRACE(TAV_DBG_SD, "Config PHY setting\n");
    const UCHAR dev_syn = s.dev_lss & 0x0F, host_syn = s.host_lss & 0x0F;
    // The slower side decides, so the larger count wins, but a zero on either side gives zero
    // instead of the other side's count. With a card byte of 0x48 and a host byte of 0x84 the low
    // nibble is 8, the high nibble below is 0x80, and the LSS byte is 0x88.
    const UCHAR syn = dev_syn && host_syn ? (dev_syn > host_syn ? dev_syn : host_syn) : 0;
    UCHAR dir = 0;
    const UCHAR dev_dir = s.dev_lss & 0xF0, host_dir = s.host_lss & 0xF0;
    // The option wins over the negotiation, and the cast keeps just its low four bits. Without the
    // option, kc41 IC 0 stays at zero whatever the two sides report.
    if (cr->option.dev_flags & CONFIG_N_LSS_DIR)
        dir = UCHAR(cr->option.n_lss_dir << 4);
    else if (!(sd_chip_is(cr, ids::KC41_DEVICE_ID) && cr->ic_version == 0) && dev_dir && host_dir)
        dir = dev_dir > host_dir ? dev_dir : host_dir;
    const UCHAR lss = UCHAR(syn | dir);
    const UCHAR eidl = kc51(cr) ? sd40_eidl_setting(cr, s) : 0;
    const UCHAR payload[4] = {0, 0, eidl, lss};
    if (sd40_write_cfg_reg(card, SD40_CFG_PHY_SET_HI, payload, 4) != 0) {
        TAV_TRACE(TAV_DBG_SD, "Config PHY setting Fail\n");
        return fail(cr);
    }
    TAV_TRACE(TAV_DBG_SD, "Config PHY setting SUCCESS\n");
    set_host_cfg(cr, SD40_HOST_LSS_SET, lss);
    TAV_TRACE(TAV_DBG_SD, "Host and dev LSS configed to %#x\n", lss);
    if (kc51(cr)) {
        set_host_cfg(cr, SD40_HOST_EIDL_SET, eidl);
        TAV_TRACE(TAV_DBG_SD, "Host and dev EIDL_RECOVERY/GAP configed to %#x\n", eidl);
    }
    return 0;
}

int sd40_configure_generic(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    // The chip's slot, when present, stands in for the common routine. A failure ends the bring-up
    // before the duplex choice is made.
    if (cr->option.sd40_ctl & SD40_CTL_POWER_MODE_1) {
        const int r = ops(cr) != nullptr && ops(cr)->set_power_control_mode != nullptr
                          ? ops(cr)->set_power_control_mode(card, 1)
                          : sd40_comm_set_power_control_mode(card, 1);
        if (r != 0)
            return fail(cr);
    }
    // Both ends must report bit 0 of their lanes byte. The option alone does not select the mode.
    if ((cr->option.sd40_ctl & SD40_CTL_2L_HD) && (sd->sd40.host_lanes & 1) && (sd->sd40.dev_lanes & 1))
        sd->sd40_duplex = 0x40;
    // Tested last so that the fallback overrides the option when both apply.
    if (card->fallback_flags & SD_FB_UHS2_FD)
        sd->sd40_duplex = 0;
    return 0;
}

// Takes the smaller of the card's count and the option's limit. The function returns nothing, so a
// refused setting does not fail the initialisation: n_fcu then keeps the 1 that
// sd40_initialization gave it.
void sd40_configure_n_fcu(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    const ULONG limit = USHORT(cr->option.sd40_nfcu);
    const ULONG n = sd->sd40.dev_n_fcu < limit ? sd->sd40.dev_n_fcu : limit;
    TAV_TRACE(TAV_DBG_SD, "set N_FCU to %d\n", n);
    // Only powers of two from 2 to 256 are sent. A card count of 256 with a limit of 64 gives 64,
    // and 64 & 63 is 0. A limit of 48 gives 48 & 47 = 32, so the count remains 1, as it does for a
    // limit of 0.
    if (n >= 2 && n <= 256 && (n & (n - 1)) == 0) {
        const int r = ops(cr) != nullptr && ops(cr)->set_n_fcu != nullptr ? ops(cr)->set_n_fcu(card, USHORT(n))
                                                                          : sd40_comm_set_n_fcu(card, USHORT(n));
        if (r == 0) {
            TAV_TRACE(TAV_DBG_SD, "set N_FCU OK!\n");
            sd->n_fcu = USHORT(n);
        }
        return;
    }
    sd->n_fcu = 1;
    TAV_TRACE(TAV_DBG_SD, "N_FCU remain 1\n");
}

// Moves the link to range B by setting both ends and then taking the card through the dormant
// state. A card whose fallback flags hold it in range A is left alone.
void sd40_comm_configure_speed_range(cr* cr, card* card)
{
    if ((card->fallback_flags & SD_FB_UHS2_RANGE_A) || !(cr->option.sd40_ctl & SD40_CTL_RANGE_B))
        return;
    if (sd40_set_speed_range(card, RANGE_B) != 0)
        return;
    sd40_process_domant_state(cr, card, SD40_DORMANT_ENTER, 0);
    tav_delay_ms(10);
    // The range is recorded only after the card has woken in it.
    if (sd40_process_domant_state(cr, card, SD40_DORMANT_LEAVE, 3) == 0) {
        TAV_TRACE(TAV_DBG_SD, "SD40 switch to RangeB success\n");
        sd_block(card)->sd40.speed_range = RANGE_B;
    }
}

int link_bring_up(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    // DEVICE_INIT then goes out with header byte 0x81 instead of 0x80, because the header is built
    // from this id.
    if (cr->option.sd40_ctl & SD40_CTL_DEVICE_INIT_NO_CF)
        sd->sd40_dev_id = 1;
    // Read before any card command, since the PHY and link settings below are negotiated against
    // these values.
    if (sd40_get_host_capabilities(cr, sd->sd40) != 0)
        return fail(cr);
    TAV_TRACE(TAV_DBG_SD, "SD40 card DID:%d\n", sd->sd40_dev_id);
    if (take_dev_init_process(cr, card) != 0 || sd40_take_enumeration_process(cr, card) != 0)
        return fail(cr);
    // The enumeration mark: a card that took a node id is an SD card, so the mark is the
    // one the legacy identification leaves when ACMD41 answers ("no MMC"): should the rest
    // of the link or the legacy road fail, the reset does not try the card as an MMC.
    card->fallback_flags |= SD_FB_NO_MMC;
    // Must follow the enumeration, which runs with the id chosen before it. Headers built from
    // sd40_dev_id carry 0x81 from here on.
    sd->sd40_dev_id = 1;
    if (sd40_get_device_capabilitilies(cr, card) != 0 || sd40_configure_phy(cr, card) != 0)
        return fail(cr);
    const int link = ops(cr) != nullptr && ops(cr)->configure_link != nullptr ? ops(cr)->configure_link(card)
                                                                              : sd40_comm_configure_link(card);
    if (link != 0 || sd40_configure_generic(cr, card) != 0)
        return fail(cr);
    sd40_read_settings(card);
    return 0;
}

using chip_slot = int (*)(cr*, card*);

// An empty slot gives -1 and a slot's own result is passed on unchanged, so a caller can tell a
// missing step from a failed one.
int call_slot(cr* cr, card* card, chip_slot fn, const char* name)
{
    if (fn == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "%s was not defined\n", name);
        return -1;
    }
    return fn(cr, card);
}

} // namespace

int sd40_init_hw(cr* cr, card* card)
{
    return call_slot(cr, card, ops(cr) != nullptr ? ops(cr)->init_sd40_hw : nullptr, "sd40_init_hw");
}

int sd40_uninit_hw(cr* cr, card* card)
{
    return call_slot(cr, card, ops(cr) != nullptr ? ops(cr)->uninit_sd40_hw : nullptr, "sd40_uninit_hw");
}

// This slot takes a request and a payload, which chip_slot does not, so the test for an empty slot
// is made here instead of through call_slot.
int sd40_process_domant_state(cr* cr, card* card, int request, UCHAR payload)
{
    if (ops(cr) == nullptr || ops(cr)->process_sd40_dormant_state == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "%s was not defined\n", "sd40_process_domant_state");
        return -1;
    }
    return ops(cr)->process_sd40_dormant_state(card, request, payload);
}

// Repeats DEVICE_INIT until the card sets the completion flag. Lost packets and unfinished replies
// are handled apart: the former count towards an early end, the latter may raise the group number
// and are followed by a pause.
int sd40_common_take_dev_init_process(card* card)
{
    cr* cr = sd_cr(card);
    UCHAR gd = 0;
    ULONG failures = 0;
    for (ULONG i = 0; i < DEVICE_INIT_ATTEMPTS; i++) {
        USHORT reply = 0;
        // The group number fills bits 15:12: 0 sends 0x0AA8 and 1 sends 0x1AA8. The mask keeps it
        // in its nibble, so 16 would start again at 0.
        if (sd40_send_device_init(card, USHORT((gd & 0x0F) << 12 | DEVICE_INIT_VALUE), &reply) != 0) {
            TAV_TRACE(TAV_DBG_ERROR, "SD40 DEVICE_INIT CCMD Fail\n");
            // The fifth failure gives up long before the attempts run out. Earlier ones try again
            // at once with the same group number.
            if (++failures >= DEVICE_INIT_FAILURES)
                return fail(cr);
            continue;
        }
        if (reply & DEVICE_INIT_CF) {
            TAV_TRACE(TAV_DBG_SD, "CF' = 1\n");
            return 0;
        }
        TAV_TRACE(TAV_DBG_SD, "CF' = 0, retry: %d\n", i + 1);
        // The group number moves on only when the reply's bits 11:8 hold 0xA: 0x0AA0 raises it,
        // 0x00A0 repeats the same group.
        if (((reply >> 8) & 0x0F) == 0x0A)
            gd++;
        // The first retry goes out without a pause. A card that answers all 30 times without
        // completing costs 29 pauses, about 2.9 seconds.
        if (i != 0)
            tav_delay_ms(DEVICE_INIT_GAP_MS);
    }
    // A card that never completed DEVICE_INIT is not enumerated, whatever sd40_ctl says:
    // the link is not usable, and the UHS-II road falls back.
    TAV_TRACE(TAV_DBG_ERROR, "DEVICE_INIT retry times: %d\n", DEVICE_INIT_ATTEMPTS);
    return fail(cr);
}

// Sends the command and returns the packet's result as it is, without an entry in the failure
// ring. Moving the host side along with the card is not done here.
int sd40_go_dormant_state(card* card, UCHAR payload)
{
    const sd_card* sd = sd_block(card);
    TAV_TRACE(TAV_DBG_SD, "send GO_DORMANT_STATE\n");
    UCHAR p[4] = {payload, 0, 0, 0};
    return sd40_send_packet(card, USHORT((sd->sd40_dev_id | 0x80) << 8 | sd->sd40.hdr1), 0x9000 | SD40_CMD_GO_DORMANT, p);
}

// Sets the range in the card, then in the host, then the kc51 idle times that belong to it. It
// does not make the dormant passage and does not record speed_range.
// sd40_comm_configure_speed_range does both after this returns 0.
int sd40_set_speed_range(card* card, UCHAR range)
{
    cr* cr = sd_cr(card);
    const UCHAR rd_emp = cr->option.sd40_rd_emp_lv_sel, rc_emp = cr->option.sd40_rc_emp_lv_sel;
    TAV_TRACE(TAV_DBG_SD, "Send set speed range CCMD\n");
    TAV_TRACE(TAV_DBG_SD, "range: %#x\n", range);
    TAV_TRACE(TAV_DBG_SD, "sd40_rd_emp_lv_sel: %#x\n", rd_emp);
    TAV_TRACE(TAV_DBG_SD, "sd40_rc_emp_lv_sel: %#x\n", rc_emp);
    UCHAR emp = 0;
    // The emphasis level sits in the upper nibble of payload byte 2: level 3 becomes 0x30. It
    // stays 0 for the lower ranges and on other chips.
    if (kc51(cr) && range == RANGE_D)
        emp = UCHAR(rd_emp << 4);
    else if (kc51(cr) && range == RANGE_C)
        emp = UCHAR(rc_emp << 4);
    const UCHAR payload[4] = {0, 0, emp, range};
    if (sd40_write_cfg_reg(card, SD40_CFG_PHY_SET, payload, 4) != 0) {
        TAV_TRACE(TAV_DBG_SD, "Send set speed range CCMD Fail!!\n");
        return fail(cr);
    }
    set_host_cfg(cr, SD40_HOST_RANGE, range);
    if (kc51(cr)) {
        // The higher ranges need longer electrical-idle recovery and gap on the host side.
        UCHAR rec = cr->stb_lh_time, gap = TEIDL_GAP_AB;
        if (range == RANGE_D) {
            rec = TEIDL_REC_D;
            gap = TEIDL_GAP_D;
        } else if (range == RANGE_C) {
            rec = TEIDL_REC_C;
            gap = TEIDL_GAP_C;
        }
        // The mask of sd_wr_reg_field names the bits to write, the reverse of the keep mask that
        // cr_update_sd40_cfg takes.
        sd_wr_reg_field(cr, SD40_TEIDL_REC_MIN, TEIDL_REC_MASK, rec);
        sd_wr_reg_field(cr, SD40_TEIDL_GAP_MIN, TEIDL_GAP_MASK, gap);
        TAV_TRACE(TAV_DBG_SD, "teidl_rec_min: %#x, teidl_gap_min: %#x\n", rec, gap);
    }
    sd40_read_settings(card);
    return 0;
}

int sd40_comm_set_power_control_mode(card* card, UCHAR mode)
{
    cr* cr = sd_cr(card);
    TAV_TRACE(TAV_DBG_SD, "SD40 Set Power Mode %#x\n", mode);
    const UCHAR payload[4] = {0, 0, 0, mode};
    if (sd40_write_cfg_reg(card, SD40_CFG_GEN_SET, payload, 4) != 0) {
        TAV_TRACE(TAV_DBG_SD, "sd40 set power mode Fail\n");
        dump_all_sd40_register(cr);
        return fail(cr);
    }
    // 0xFE is the mask of bits to keep, so only bit 0 of the host's byte is replaced by the mode.
    if (cr_update_sd40_cfg(cr, SD40_HOST_GEN_SET, 0xFE, mode) != 0)
        return fail(cr);
    return 0;
}

// Changes N_FCU in the card and then in the host. The link settings are read first because
// `choose` may need to carry byte 1 over. A failed read returns before either end is written.
int sd40_write_n_fcu(card* card, USHORT n_fcu, sd40_n_fcu_byte1 choose)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    UCHAR now[4] = {};
    if (sd40_read_cfg_reg(card, SD40_CFG_LINK_SET, now, 4) != 0) {
        TAV_TRACE(TAV_DBG_ERROR, "read CFG register fail!\n");
        return fail(cr);
    }
    UCHAR b1 = 0, host_bits = 0;
    choose(cr, n_fcu, now[1], &b1, &host_bits);
    // The cast turns 256 into 0, which is how the capability bytes code 256 too.
    const UCHAR payload[4] = {0x20, b1, UCHAR(n_fcu), 0};
    if (sd40_write_cfg_reg(card, SD40_CFG_LINK_SET, payload, 4) != 0) {
        TAV_TRACE(TAV_DBG_ERROR, "set N_FCU fail!!\n");
        return fail(cr);
    }
    set_host_cfg(cr, SD40_HOST_N_FCU_SET, UCHAR(n_fcu));
    // Bits 7:2 must survive, since this byte also holds part of the host's block length in bits
    // 7:4.
    if (cr_update_sd40_cfg(cr, SD40_HOST_BLKLEN_LO, 0xFC, host_bits) != 0)
        return fail(cr);
    // Recorded last, so the two entries change only when both ends have taken the new count.
    sd->sd40.n_fcu_set[0] = sd->sd40.n_fcu_set[1] = n_fcu;
    return 0;
}

int sd40_comm_set_n_fcu(card* card, USHORT n_fcu)
{
    TAV_TRACE(TAV_DBG_SD, "Set N_FCU CCMD Test\n");
    // At 64 byte 1 is cleared. For other counts the card's present byte is written back, so a read
    // of 0x02 gives 0x02 to the card and 2 to the host's low bits.
    return sd40_write_n_fcu(card, n_fcu, [](cr*, USHORT n, UCHAR read, UCHAR* byte1, UCHAR* host_bits) {
        *byte1 = n == 64 ? 0 : read;
        *host_bits = *byte1 & 0x03;
    });
}

int sd40_comm_configure_link(card* card)
{
    cr* cr = sd_cr(card);
    const sd40_state& s = sd_block(card)->sd40;
    TAV_TRACE(TAV_DBG_SD, "Config Link/Tran setting\n");
    UCHAR gap = s.dev_data_gap;
    // The larger gap wins, except that a card reporting 0 keeps 0 whatever the host needs.
    if (gap != 0 && gap < s.host_data_gap)
        gap = s.host_data_gap;
    // A gap of 2 is not used: a card with 1 and a host with 2 end up at 3.
    if (gap == 2)
        gap = 3;
    const UCHAR payload[4] = {0, 0, 0, gap};
    if (sd40_write_cfg_reg(card, SD40_CFG_LINK_SET_HI, payload, 4) != 0) {
        TAV_TRACE(TAV_DBG_SD, "Config Link/Tran setting Fail\n");
        return fail(cr);
    }
    TAV_TRACE(TAV_DBG_SD, "Config Link/Tran setting SUCCESS\n");
    set_host_cfg(cr, SD40_HOST_GAP_SET, gap);
    TAV_TRACE(TAV_DBG_SD, "Host and dev gap configed to %#x\n", gap);
    return 0;
}

// Marks the configuration as complete in the card and then in the host. The value reaches the card
// as given, but the host's bit 7 and cfg_complete are set for exactly 0x80 and cleared for
// anything else.
int sd40_set_configuration_complete(cr* cr, card* card, UCHAR value)
{
    TAV_TRACE(TAV_DBG_SD, "******Send Set Config Completion***********\n");
    TAV_TRACE(TAV_DBG_SD, "*cfg_ok: %d\n", value);
    const UCHAR payload[4] = {value, 0, 0, 0};
    if (sd40_write_cfg_reg(card, SD40_CFG_GEN_SET_HI, payload, 4) != 0) {
        TAV_TRACE(TAV_DBG_SD, "Send Set Config Completion Fail\n");
        return fail(cr);
    }
    if (cr_update_sd40_cfg(cr, SD40_HOST_CFG_DONE, 0x7F, value == 0x80 ? 0x80 : 0) != 0)
        return fail(cr);
    sd_block(card)->sd40.cfg_complete = value == 0x80 ? 0x80 : 0;
    return 0;
}

// Runs the whole road from a cleared state to a configured link. The order matters: the chip must
// be set up before the first packet, the capabilities known before N_FCU is chosen, and N_FCU
// settled before completion is announced.
int sd40_initialization(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    TAV_TRACE(TAV_DBG_SD, "%s.....\n", __func__);
    // Negotiated values of an earlier card or attempt must not leak into this one, for example a
    // device N_FCU when the link commands are skipped.
    RtlZeroMemory(&sd->sd40, sizeof(sd->sd40));
    sd->sd40_hibernate = 0;
    sd->sd40_dormant_mode = SD40_AWAKE;
    sd->sd40_dev_id = 0;
    sd->n_fcu = 1;
    const ULONG ctl = cr->option.sd40_ctl;
    // Returns 1 without an entry in the failure ring, because the option asked for it and no step
    // failed.
    if (ctl & SD40_CTL_NO_INIT) {
        TAV_TRACE(TAV_DBG_SD, "Ignore sd40 initialization\n");
        sd->sd40_dev_id = 1;
        return 1;
    }
    if (sd40_init_hw(cr, card) != 0) {
        dump_all_sd40_register(cr);
        return fail(cr);
    }
    // Success without a single card command from this function. N_FCU stays 1 and the capacity
    // type is not set.
    if (ctl & SD40_CTL_PHY_TEST)
        return 0;
    tav_delay_ms(10);
    if (ctl & SD40_CTL_SKIP_LINK_CMDS)
        TAV_TRACE(TAV_DBG_SD, "Ignore SD40 Init CMD.....\n");
    else if (link_bring_up(cr, card) != 0)
        return 1;
    // Repeated for the road that skips link_bring_up, where the id would still be 0.
    sd->sd40_dev_id = 1;
    // When the link commands were skipped the card's count has not been read. If it is still 0
    // from the clear above, the minimum is 0 and N_FCU remains 1.
    sd40_configure_n_fcu(cr, card);
    // In power mode 1, bit 7 is off only while completion is sent. It is set again below whether
    // or not that succeeded.
    if (ctl & SD40_CTL_POWER_MODE_1)
        sd_wr_reg_field(cr, SD40_TMOUT_1, 0x80, 0x00);
    if (sd40_set_configuration_complete(cr, card, 0x80) == 0)
        TAV_TRACE(TAV_DBG_SD, "SD40 config success\n");
    if (ctl & SD40_CTL_POWER_MODE_1)
        sd_wr_reg_field(cr, SD40_TMOUT_1, 0x80, 0x80);
    // The speed range comes after completion. Its result is not looked at, so a card that does not
    // change range still completes the initialisation.
    if (ops(cr) != nullptr && ops(cr)->configure_speed_range != nullptr)
        ops(cr)->configure_speed_range(card);
    else
        sd40_comm_configure_speed_range(cr, card);
    // This last chip step is optional: an empty slot is passed over, while an empty init_sd40_hw
    // slot ends the initialisation.
    if (ops(cr) != nullptr && ops(cr)->init_sd40_hw_m != nullptr)
        ops(cr)->init_sd40_hw_m(cr, card);
    sd->capacity_type = SD_CAP_HCXC;
    TAV_TRACE(TAV_DBG_SD, "SD40 Init Success!!!\n");
    TAV_TRACE(TAV_DBG_SD, "SD40_RW_CM_TRAN: %x\n", ctl & SD40_CTL_NATIVE_RW);
    return 0;
}
