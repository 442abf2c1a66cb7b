// UHS-II error evaluation and recovery: the causes of a failed CCMD, SD-TRAN command or
// data transfer in the card's error bits, the reset of the UHS-II block, TRANS_ABORT, and
// the read/write ladder that changes duplex, PHY setting or speed range or leaves UHS-II.
#include <ids/kc_chips.h>

#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "core/tr_pcie.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "sd40.h"
#include "sd_modes.h"
#include "sd_protocol.h"

namespace {

// These limits apply to counters kept on the card, not to the attempts of one request.
constexpr ULONG HD_FAILURES_TO_FD = 8;
constexpr ULONG FD_FAILURES_FOR_PHY = 3;

// kc41a, kc42a and kc51 reset the block through SD40_RST_CTL bit 1 as well.
bool has_rst_ctl(cr* cr)
{
    return sd_chip_is(cr, ids::KC41A_DEVICE_ID) || sd_chip_is(cr, ids::KC42A_DEVICE_ID) ||
           sd_chip_is(cr, ids::KC51_DEVICE_ID);
}

// Chips with the extra control get that reset first, then the common one. Status registers that
// are still needed must be read before this call.
void reset_block(cr* cr)
{
    if (has_rst_ctl(cr))
        sd_wr_reg_field(cr, SD40_RST_CTL, 0x02, 0x02);
    sd_wr_reg_field(cr, SD40_CTRL, SD40_CTRL_RESET, SD40_CTRL_RESET);
}

// On kc51 this is the same engine reset that ends each DCMD. The other chips use bit 7 of
// REG_DMA_CFG.
void stop_dma(cr* cr)
{
    if (sd_chip_is(cr, ids::KC51_DEVICE_ID))
        sd_wr_reg_field(cr, SD40_KC51_ENGINE_RESET, SD40_KC51_ENGINES, SD40_KC51_ENGINES);
    else
        sd_wr_reg_field(cr, REG_DMA_CFG, 0x80, 0x80);
}

UCHAR rd(cr* cr, USHORT addr)
{
    UCHAR v = 0;
    sd_rd_reg(cr, addr, &v);
    return v;
}

// One message when the value is exactly one of the register's bits.
void print_single_bit(UCHAR value, const char* const names[8])
{
    // A value with two bits set, such as 0x06, prints nothing here, so the raw value the caller
    // traces is the one to rely on.
    for (int i = 0; i < 8; i++)
        if (value == (1u << i) && names[i] != nullptr)
            TAV_TRACE(TAV_DBG_SD, "%s\n", names[i]);
}

// The position in each table is the bit number: entry 2 belongs to the value 0x04. A null entry is
// a bit without a message.
constexpr const char* tmout0_names[8] = {"response fcreq timeout in read transaction", "broadcast CCMD response timeout",
                                         "CCMD or DCMD response timeout", "device init CCMD timeout",
                                         "lidel fcreq boot timeout", "lidle timeout", "active init timeout",
                                         "eidle STB timeout"};
constexpr const char* tmout1_names[8] = {"edb stat timeout of data burst", "fcrdy edb timeout of data burst",
                                         "fcreq fcrdy timeout", "stat fcreq timeout in write transaction", nullptr,
                                         nullptr, nullptr, nullptr};
constexpr const char* err_st_names[8] = {"response is NACK", "header error", "retry number expire when write",
                                         "header or frame or CRC error", "retry number expire when read",
                                         "link message recoverable err", "link message unrecoverable err",
                                         "link message mem err"};

// Uses the chip's own clearing routine where one is installed and the common one otherwise.
void sd40_clear_sd_error(cr* cr)
{
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->clear_error != nullptr)
        cr->sd_ops_prot->clear_error(cr);
    else
        sd_comm_clear_error(cr);
}

// The UHS-II reset rung: the chip's block reset, then the card reset.
int uhs2_reset_step(cr* cr, card* card)
{
    sd40_uninit_hw(cr, card);
    return sd_reset_card(cr, card);
}

} // namespace

void sd40_dump_st(cr* cr)
{
    TAV_TRACE(TAV_DBG_SD, "SD40_TRAN: 0x%X\n", rd(cr, SD40_TRAN));
    TAV_TRACE(TAV_DBG_SD, "SD40_STATUS0(TPSM/TBSM): 0x%X\n", rd(cr, SD40_STATUS0));
    TAV_TRACE(TAV_DBG_SD, "SD40_STATUS1(ERR/TSSM): 0x%X\n", rd(cr, SD40_STATUS1));
    TAV_TRACE(TAV_DBG_SD, "SD40_STATUS2(TX/RX_STAT): 0x%X\n", rd(cr, SD40_STATUS2));
    TAV_TRACE(TAV_DBG_SD, "SD40_STATUS3(DLSM): 0x%X\n", rd(cr, SD40_STATUS3));
    TAV_TRACE(TAV_DBG_SD, "SD40_STATUS4(LPBK/PKTRX): 0x%X\n", rd(cr, SD40_STATUS4));
    const UCHAR t0 = rd(cr, SD40_TMOUT_0);
    TAV_TRACE(TAV_DBG_SD, "SD40_TMOUT_0: 0x%X\n", t0);
    print_single_bit(t0, tmout0_names);
    const UCHAR t1 = rd(cr, SD40_TMOUT_1);
    TAV_TRACE(TAV_DBG_SD, "SD40_TMOUT_1: 0x%X\n", t1);
    // Bit 7 is masked off so that it cannot hide a single time-out bit: 0x81 still prints the
    // message of bit 0.
    print_single_bit(UCHAR(t1 & 0x7F), tmout1_names);
    const UCHAR err = rd(cr, SD40_ERR_ST);
    TAV_TRACE(TAV_DBG_SD, "SD40_ERR_ST: 0x%X\n", err);
    print_single_bit(err, err_st_names);
}

void dump_all_sd40_register(cr* cr)
{
    struct named_reg {
        USHORT addr;
        PCSTR name;
    };
    static constexpr named_reg block[] = {
        {SD40_TRAN, "SD40_TRAN"},       {SD40_CTRL, "SD40_CTRL"},         {SD40_STATUS0, "SD40_STATUS0"},
        {SD40_STATUS1, "SD40_STATUS1"}, {SD40_STATUS2, "SD40_STATUS2"},   {SD40_STATUS3, "SD40_STATUS3"},
        {SD40_STATUS4, "SD40_STATUS4"}, {SD40_DUMMY0, "SD40_Dummy0"},     {0xEC33, "SD40_Dummy1"},
        {SD40_MISC, "SD40_MISC"},       {SD40_TMOUT_0, "SD40_TMOUT_0"},   {SD40_TMOUT_1, "SD40_TMOUT_1"},
        {SD40_ERR_ST, "SD40_ERR_ST"},   {SD40_ARG0, "SD40_ARG0"},         {SD40_ARG1, "SD40_ARG1"},
        {SD40_ARG2, "SD40_ARG2"},       {SD40_ARG3, "SD40_ARG3"},         {SD40_ST_REG_2, "SD40_ST_REG_2"}};
    // The last packet received: header (2 bytes), argument (2) and payload (16).
    constexpr USHORT RX_FIRST = SD40_RX_HDR0, RX_BYTES = 20;
    static_assert(RX_FIRST == 0xEC17, "the received packet starts at its header");
    static constexpr named_reg card_side[] = {
        {0xE032, "SD40_LINK_SETTING_2"}, {0xE033, "SD40_LINK_SETTING_3"}, {0xFD69, "CARD_CLK_EN"},
        {0xFD5C, "CARD_SELECT"},         {0xFC02, "CLK_CTL"},             {REG_CARD_PWR_CTL, "CARD_PWR_CTL"},
        {0xFD60, "CARD_PULL_CTL1"},      {0xFD61, "CARD_PULL_CTL2"},      {0xFD62, "CARD_PULL_CTL3"},
        {0xFD63, "CARD_PULL_CTL4"}};
    TAV_TRACE(TAV_DBG_SD, "###Dump All Register!!!!\n");
    for (const named_reg& r : block) {
        const UCHAR v = rd(cr, r.addr);
        TAV_TRACE(TAV_DBG_SD, "%s: 0x%02x\n", r.name, v);
        if (r.addr != SD40_STATUS1)
            continue;
        // Bits 6:4 name the cause. Only a single one is spelled out, and a combination shows just
        // in the raw value above.
        const UCHAR cause = v & 0x70;
        if (cause == 0x10)
            TAV_TRACE(TAV_DBG_SD, "CRC error\n");
        else if (cause == 0x20)
            TAV_TRACE(TAV_DBG_SD, "frame error\n");
        else if (cause == 0x40)
            TAV_TRACE(TAV_DBG_SD, "header error\n");
    }
    // The received packet occupies 20 consecutive registers, 0xEC17 to 0xEC2A, so one loop covers
    // header, argument and payload.
    for (USHORT i = 0; i < RX_BYTES; i++)
        TAV_TRACE(TAV_DBG_SD, "SD40_RX[%u] (0x%04x): 0x%02x\n", i, RX_FIRST + i, rd(cr, USHORT(RX_FIRST + i)));
    for (const named_reg& r : card_side)
        TAV_TRACE(TAV_DBG_SD, "%s: 0x%02x\n", r.name, rd(cr, r.addr));
    TAV_TRACE(TAV_DBG_SD, "###Dump End!!!!\n");
}

// The dump comes first so that the trace shows the state at the failure and not the one after the
// reset. The DMA length is zeroed last, once the DMA has been stopped. The result is 0 in every
// case.
int sd40_clear_error(cr* cr)
{
    sd40_dump_st(cr);
    reset_block(cr);
    stop_dma(cr);
    TAV_TRACE(TAV_DBG_SD, "sd40 clear dma tc\n");
    for (USHORT i = 0; i < 4; i++)
        sd_wr_reg(cr, USHORT(REG_DMA_LEN0 + i), 0xFF, 0x00);
    return 0;
}

// The block is reset first so that it can take a new packet after the failed one. The abort is an
// ordinary native CCMD, so it clears sd_err_flag: a caller has to record its own error bits after
// this call. If the abort itself fails, process_error_4_ccmd does not send another, so the two
// cannot recurse.
int sd40_trans_abort(card* card)
{
    cr* cr = sd_cr(card);
    const sd_card* sd = sd_block(card);
    TAV_TRACE(TAV_DBG_SD, "send TRANS_ABORT\n");
    reset_block(cr);
    return sd40_send_packet(card, USHORT((sd->sd40_dev_id | 0x80) << 8 | sd->sd40.hdr1), 0x8000 | SD40_CMD_TRANS_ABORT,
                            nullptr);
}

int process_error_4_ccmd(card* card, int error)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    TAV_TRACE(TAV_DBG_SD, "!SD40 CMD Fail !!!!\n");
    dump_all_sd40_register(cr);
    // 4 stands for a transport time-out and 1 for any other failure.
    int result = 1;
    if (error == TR_TIMEOUT) {
        TAV_TRACE(TAV_DBG_SD, "!!Timeout\n");
        sd->sd40.link_err = 1;
        sd->sd_err_flag |= SD_ERR_NO_RSP;
        result = 4;
    }
    // These registers describe the failure only until sd40_clear_error resets the block below, so
    // any new check belongs above that call.
    if (rd(cr, SD40_TRAN) & SD40_TRAN_ERROR) {
        sd->sd_err_flag |= SD_ERR_RSP;
        if (rd(cr, SD40_ST_REG_2) & SD40_ST2_RETRY_EXPIRED) {
            TAV_TRACE(TAV_DBG_SD, "**Retry expire error!*\n");
            sd->sd40.link_err = 1;
        }
        if (rd(cr, SD40_TMOUT_0) & SD40_TMOUT0_RESPONSE) {
            TAV_TRACE(TAV_DBG_SD, "**CMD Response Timeout!*\n");
            sd->sd40.link_err = 1;
        }
        if (rd(cr, SD40_STATUS1) & SD40_STATUS1_ERRORS)
            sd->sd_err_flag |= SD_ERR_CRC;
        if (rd(cr, SD40_RX_ARG0) & SD40_RX_NAK)
            TAV_TRACE(TAV_DBG_SD, "!!CCMD NAK Fail\n");
    }
    sd40_clear_error(cr);
    return result;
}

int sd40_process_sdtran_ccmd_error(card* card, int error)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    TAV_TRACE(TAV_DBG_ERROR, "!SD40 SD-TRAN CMD Fail !\n");
    dump_all_sd40_register(cr);
    // Collected locally because sd40_trans_abort sends a packet and thereby clears sd_err_flag.
    // The bits are ORed into the card only at the end.
    UCHAR flags = 0;
    if (error == TR_TIMEOUT) {
        TAV_TRACE(TAV_DBG_ERROR, "****E-Timeout\n");
        sd->sd40.link_err = 1;
        sd40_clear_sd_error(cr);
        sd40_trans_abort(card);
        flags = SD_ERR_NO_RSP;
    } else {
        // Without the block's error bit there is no cause to record, and the transport's code goes
        // back unchanged.
        if (!(rd(cr, SD40_TRAN) & SD40_TRAN_ERROR))
            return error;
        TAV_TRACE(TAV_DBG_ERROR, "**SD40_TRANS_ERR\n");
        // The order decides the outcome: a CRC, frame or header error wins, then a NAK, which
        // returns without adding an error bit, and what remains counts as a response error. Only a
        // time-out in that last group marks the link as bad and aborts the transaction.
        if (rd(cr, SD40_STATUS1) & SD40_STATUS1_ERRORS) {
            flags = SD_ERR_CRC;
        } else {
            const UCHAR arg0 = rd(cr, SD40_RX_ARG0);
            if (arg0 & SD40_RX_NAK) {
                TAV_TRACE(TAV_DBG_ERROR, "Command NAK:%X\n", arg0);
                return error;
            }
            if (rd(cr, SD40_TMOUT_0) != 0) {
                sd->sd40.link_err = 1;
                sd40_trans_abort(card);
            }
            flags = SD_ERR_RSP;
        }
    }
    sd->sd_err_flag |= flags;
    return error;
}

// Returns 1 only when the option forbids recovery, with the retries set to 0. Every other path
// ends with 0, even if CMD12 failed, and failures are then found in sd_err_flag.
int sd40_process_transfer_error(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    if (cr->option.sd40_ctl & SD40_CTL_NO_RECOVERY) {
        card->rw_retry = 0;
        TAV_TRACE(TAV_DBG_SD, "SD40 RW error, Skip all...\n");
        CR_FAIL(cr);
        return 1;
    }
    // A prepared read or write may still have the host engines running, so they are stopped before
    // the block is reset. The barriers keep the register writes in this order.
    if (sd->seq_state == SD_SEQ_PRE_READ || sd->seq_state == SD_SEQ_PRE_WRITE) {
        cr_host_write(cr, HOST_CMD_CTRL, cr_host_read(cr, HOST_CMD_CTRL) | HOST_ENGINE_STOP);
        KeMemoryBarrier();
        cr_host_write(cr, HOST_DATA_CTRL, cr_host_read(cr, HOST_DATA_CTRL) | HOST_ENGINE_STOP);
        KeMemoryBarrier();
        sd40_dump_st(cr);
        reset_block(cr);
        sd40_clear_sd_error(cr);
        stop_dma(cr);
        sd_wr_reg_field(cr, REG_SEQ_STREAM, 0x01, 0x00);
        // Writes the enable mask without bit 30, while cr->int_enable itself keeps its value.
        cr_host_write(cr, HOST_BIER, cr->int_enable & ~0x40000000u);
        KeMemoryBarrier();
    }
    // No error bit means the UHS-II block saw no fault of its own, so clearing it and closing an
    // open stream is enough. Neither TRANS_ABORT nor CMD13 is sent here.
    if (!(rd(cr, SD40_TRAN) & SD40_TRAN_ERROR)) {
        TAV_TRACE(TAV_DBG_SD, "sd_card->tmode: 0x%X\n", sd->tmode);
        sd40_clear_error(cr);
        // The open stream is ended here: a transfer without its own length stays open on
        // the card until CMD12 (the legacy cleanup leaves UHS-II streams alone).
        if (!(sd->tmode & 0x20) && sd->seq_state != SD_SEQ_NONE) {
            // The bit is set after the command has run, as a packet sent later would clear it.
            if (sd_stop_transmission(card) != 0)
                sd->sd_err_flag |= SD_ERR_RSP;
            sd->seq_state = SD_SEQ_NONE;
        }
        return 0;
    }
    TAV_TRACE(TAV_DBG_SD, "SD40_TRAN error.\n");
    // All five status registers are captured before sd40_clear_error resets the block, and the
    // decisions below use these copies.
    const UCHAR t0 = rd(cr, SD40_TMOUT_0), t1 = rd(cr, SD40_TMOUT_1), st2 = rd(cr, SD40_ST_REG_2),
                err = rd(cr, SD40_ERR_ST);
    const UCHAR status1 = rd(cr, SD40_STATUS1);
    sd40_clear_error(cr);
    sd_wr_reg_field(cr, SD40_BUSY_CTL, SD40_BUSY_MASK, 0);
    // The causes are kept aside while CMD12 and CMD13 run (every packet sent clears the
    // card's error bits) and recorded after them, so the ladder sees them: a CRC, frame or
    // header error for its duplex and PHY rungs, a failed CMD12 as a response error.
    UCHAR causes = (status1 & SD40_STATUS1_ERRORS) ? SD_ERR_CRC : 0;
    // Only the low four bits of the second time-out register count, the same four that have a
    // message in tmout1_names.
    if (t0 || (t1 & 0x0F) || (st2 & SD40_ST2_RETRY_EXPIRED)) {
        TAV_TRACE(TAV_DBG_SD, "TRANS_ABORT. val: 0x%X,0x%X,0x%X\n", t0, t1, st2);
        sd->sd40.link_err = 1;
        sd40_trans_abort(card);
    }
    // CMD12 is skipped when the card answered with a NAK. CMD13 follows in both cases, and its
    // result is not used.
    if (!(err & SD40_ERR_NAK)) {
        TAV_TRACE(TAV_DBG_SD, "Send CMD12.\n");
        if (sd_stop_transmission(card) != 0)
            causes |= SD_ERR_RSP;
        else
            TAV_TRACE(TAV_DBG_SD, "Send CMD12 OK\n");
    }
    sd_cmd13(card);
    sd->sd_err_flag |= causes;
    sd->seq_state = SD_SEQ_NONE;
    return 0;
}

// Each call takes one step down and returns the result of the card reset, or 0 where none is
// needed. The fallback flags stay on the card, so the next initialisation can pick the reduced
// mode.
int sd_process_rw_fail_uhsii(card* card)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    const bool hd = sd->sd40_duplex == 0x40;
    const ULONG attempt = ULONG(card->rw_attempt);
    // Half and full duplex failures are counted apart, since the first count forces full duplex
    // and the second limits the PHY rung.
    if (hd)
        card->sd40_hd_failures++;
    else
        card->sd40_fd_failures++;
    if (sd->sd_err_flag & SD_ERR_CRC) {
        // A CRC error in half duplex only switches the duplex setting, without a reset. The same
        // error in full duplex gives up UHS-II at once.
        if (hd) {
            sd->sd40_duplex = 0;
            return 0;
        }
        card->fallback_flags |= SD_FB_NO_UHS2;
        return uhs2_reset_step(cr, card);
    }
    if (sd->sd_err_flag & SD_ERR_STOP) {
        TAV_TRACE(TAV_DBG_SD, "Forbit UHSII unspecified len mode\n");
        // After a stop error, transfers without a length are ruled out and UHS-II itself is kept.
        card->fallback_flags2 |= SD40_RW_NO_STREAM;
        return uhs2_reset_step(cr, card);
    }
    // From the eighth half duplex failure on, the PHY rung is passed over even on a first attempt,
    // and control drops to the full duplex step at the end.
    if (ULONG(card->sd40_hd_failures) >= HD_FAILURES_TO_FD && hd) {
        TAV_TRACE(TAV_DBG_SD, "UHSII HD RW fail number:%d\n", card->sd40_hd_failures);
        TAV_TRACE(TAV_DBG_SD, "Down to FD mode.\n");
    } else if ((attempt == 0 || (attempt == 1 && (card->fallback_flags2 & SD40_RW_NO_STREAM))) &&
               ULONG(card->sd40_fd_failures) <= FD_FAILURES_FOR_PHY) {
        TAV_TRACE(TAV_DBG_SD, "UHSII HD RW fail number:%d\n", card->sd40_hd_failures);
        TAV_TRACE(TAV_DBG_SD, "UHSII FD RW fail number:%d\n", card->sd40_fd_failures);
        TAV_TRACE(TAV_DBG_SD, "Patch Special UHSII PHY\n");
        // Reached on the first attempt, or on the second once streams are ruled out, while full
        // duplex has failed at most three times. An attempt 0 failure in half duplex lands here,
        // and attempt 1 without the stream flag goes on to full duplex.
        card->fallback_flags |= SD_FB_UHS2_ALT_PHY;
        if (sd_chip_is(cr, ids::KC51_DEVICE_ID)) {
            TAV_TRACE(TAV_DBG_SD, "go to range B\n");
            card->fallback_flags |= SD_FB_UHS2_NO_RANGE_CD;
        }
        return uhs2_reset_step(cr, card);
    } else if (hd) {
        TAV_TRACE(TAV_DBG_SD, "Down to FD mode.\n");
    } else {
        // Full duplex is the last UHS-II rung, so a failure that no longer qualifies for the PHY
        // change leaves UHS-II.
        TAV_TRACE(TAV_DBG_SD, "UHSII FD RW fail number:%d\n", card->sd40_fd_failures);
        TAV_TRACE(TAV_DBG_SD, "Down to UHSI.\n");
        card->fallback_flags |= SD_FB_NO_UHS2;
        return uhs2_reset_step(cr, card);
    }
    // Both half duplex branches meet here. The alternative PHY flag is dropped as full duplex is
    // requested, so the new mode starts with the normal PHY setting and can still try the other
    // one later.
    card->fallback_flags = (card->fallback_flags & ~SD_FB_UHS2_ALT_PHY) | SD_FB_UHS2_FD;
    return uhs2_reset_step(cr, card);
}
