// The card commands initialisation sends, each one request on the SD engine.
#include "../chip/card_slot.h"
#include "../frame/pdx.h"
#include "sd_card.h"
#include "sd_regs.h"
#include "../frame/trace.h"

namespace {

// With the wait below, a card gets about one second to power up (100 tries of 10 ms), plus the
// time of the commands.
constexpr ULONG OP_COND_TRIES = 100;
constexpr ULONG OP_COND_WAIT_MS = 10;
constexpr ULONG OCR_BUSY = 0x80000000;   // power-up done
constexpr ULONG R1_APP_CMD = 1u << 5;
constexpr ULONG IF_COND_ARG = 0x1AA;
constexpr UCHAR IF_COND_PATTERN = 0xAA;
constexpr ULONG MMC_SWITCH_WRITE_BYTE = 0x03000000;
constexpr ULONG MMC_CMD_SET = 1;
constexpr ULONG BLOCK = 512;
constexpr ULONG SD_SWITCH_STATUS = 64;
constexpr ULONG SCR_SIZE = 8;
constexpr UCHAR SCR_SECURITY_SHIFT = 4; // SCR byte 1: DATA_STAT_AFTER_ERASE, SD_SECURITY, SD_BUS_WIDTHS
constexpr UCHAR SCR_SECURITY_MASK = 0x07;
constexpr ULONG BUS_TEST_SIZE = 8;

// The card address fills the upper 16 bits of the argument: 0x1234 becomes 0x12340000.
ULONG rca_arg(sd_host* sd) { return sd->scard.rca << 16; }

// Fills in one command without data and waits for it. A caller that needs the response passes its
// own command; otherwise the response is dropped with the local one.
ULONG send(sd_host* sd, ULONG opcode, ULONG arg, ULONG flags, mmc_command* out = nullptr)
{
    mmc_command local = {};
    mmc_command* cmd = out ? out : &local;
    cmd->opcode = opcode;
    cmd->arg = arg;
    cmd->flags = flags;
    const ULONG err = sd_wait_for_cmd(sd, cmd);
    if (err) {
        ERR_RECORD(sd->pdx);
        TRACE("sd_wait_for_cmd: %x, CMD%u, XXXXXXXXXXXXXXXX\n", err, static_cast<unsigned>(opcode));
    }
    return err;
}

// ACMD41 or CMD1 until the OCR's busy bit says the card is ready.
ULONG op_cond_loop(sd_host* sd, bool app, ULONG arg, ULONG* ocr)
{
    mmc_command cmd = {};
    for (ULONG i = 0; i < OP_COND_TRIES; ++i) {
        if (app) {
            // CMD55 covers just the one command after it, so it is repeated before every ACMD41.
            // The card has no address yet, hence the null card and RCA 0.
            const ULONG err = sd_app_cmd(sd, nullptr);
            if (err) {
                TRACE("sd_send_app_cmd: %x\n", err);
                *ocr = cmd.resp[0];
                return err;
            }
        }
        const ULONG err = send(sd, app ? 41 : 1, arg, MMC_RSP_R3, &cmd);
        *ocr = cmd.resp[0];
        if (err)
            return err;
        // A response of 0x80FF8000 ends the loop, while 0x00FF8000 means that the card is still
        // powering up and is asked again.
        if (cmd.resp[0] & OCR_BUSY)
            return 0;
        delay_ms(OP_COND_WAIT_MS);
    }
    return SD_ERR_TIMEOUT;
}

} // namespace

ULONG sd_block_pio(sd_host* sd, mmc_command* cmd, UCHAR* buffer, ULONG len, ULONG direction)
{
    // The data and request blocks live on this stack, so the request must be over when
    // sd_do_request returns; the errors are read from them right after.
    mmc_data data = {};
    data.blksz = len;
    data.blocks = 1;
    data.flags = direction;
    data.buffer = buffer;
    data.total = len;
    mmc_request srq = {};
    srq.cmd = cmd;
    srq.data = &data;
    // Old response words and an old error are cleared, so that a command used before cannot report
    // an earlier result.
    RtlZeroMemory(cmd->resp, sizeof(cmd->resp));
    cmd->error = 0;
    sd_do_request(sd, &srq);
    // The command's error is reported ahead of the data's, as a failed command makes the transfer
    // meaningless.
    if (cmd->error) {
        ERR_RECORD(sd->pdx);
        TRACE("cmd.error: %x, XXXXXXXXXXXXXXXX\n", cmd->error);
        return cmd->error;
    }
    if (data.error) {
        ERR_RECORD(sd->pdx);
        TRACE("data.error: %x, XXXXXXXXXXXXXXXX\n", data.error);
        return data.error;
    }
    return 0;
}

ULONG sd_go_idle(sd_host* sd)
{
    const ULONG err = send(sd, 0, 0, MMC_RSP_NONE);
    // The card gets its millisecond even when the command failed.
    delay_ms(1);
    return err;
}

ULONG sd_send_if_cond(sd_host* sd)
{
    mmc_command cmd = {};
    const ULONG err = send(sd, 8, IF_COND_ARG, MMC_RSP_R1, &cmd);
    if (err)
        return err;
    // The card echoes the low byte of the argument: 0x1AA has to come back ending in AA. Another
    // value means that the card or the lines cannot be relied on.
    if (static_cast<UCHAR>(cmd.resp[0]) != IF_COND_PATTERN) {
        TRACE("result_pattern != test_pattern\n");
        return SD_ERR_PATTERN;
    }
    return 0;
}

ULONG sd_app_cmd(sd_host* sd, mmc_card* card)
{
    mmc_command cmd = {};
    const ULONG err = send(sd, 55, card ? card->rca << 16 : 0, MMC_RSP_R1, &cmd);
    if (err)
        return err;
    // The card confirms in bit 5 that it takes the next command as an application command: 0x120
    // passes, 0x100 does not.
    if (!(cmd.resp[0] & R1_APP_CMD)) {
        TRACE("cmd.resp[0]: %x\n", cmd.resp[0]);
        return SD_ERR_NO_APP;
    }
    return 0;
}

ULONG sd_send_app_op_cond(sd_host* sd, ULONG arg, ULONG* ocr) { return op_cond_loop(sd, true, arg, ocr); }

ULONG sd_send_op_cond(sd_host* sd, ULONG arg, ULONG* ocr) { return op_cond_loop(sd, false, arg, ocr); }

ULONG sd_all_send_cid(sd_host* sd)
{
    mmc_command cmd = {};
    const ULONG err = send(sd, 2, 0, MMC_RSP_R2, &cmd);
    // Copied only on success, so a failed read leaves the previous CID in place.
    if (!err)
        RtlCopyMemory(sd->cid, cmd.resp, sizeof(sd->cid));
    return err;
}

ULONG sd_set_relative_addr(sd_host* sd)
{
    mmc_command cmd = {};
    const ULONG err = send(sd, 3, rca_arg(sd), sd->scard.type == MMC_TYPE_MMC ? MMC_RSP_R1 : MMC_RSP_R1, &cmd);
    if (err)
        return err;
    // An SD card chooses its own address and returns it in the upper half of the response:
    // 0xB3680520 gives 0xB368. Later addressed commands use it through rca_arg.
    if (sd->scard.type == MMC_TYPE_SD)
        sd->scard.rca = cmd.resp[0] >> 16;
    else {
        ERR_RECORD(sd->pdx);
        TRACE("host->card.type: %x\n", sd->scard.type);
    }
    TRACE("host->card.rca: %x\n", sd->scard.rca);
    return 0;
}

ULONG sd_send_csd(sd_host* sd)
{
    mmc_command cmd = {};
    // CMD9 is accepted only while the card is not selected, so it has to be sent before
    // sd_select_card.
    const ULONG err = send(sd, 9, rca_arg(sd), MMC_RSP_R2, &cmd);
    if (!err)
        RtlCopyMemory(sd->scard.raw_csd, cmd.resp, sizeof(sd->scard.raw_csd));
    return err;
}

ULONG sd_select_card(sd_host* sd) { return send(sd, 7, rca_arg(sd), MMC_RSP_R1); }

ULONG sd_send_status(sd_host* sd, ULONG* status)
{
    // Zeroed first, because the response is handed out even when the command fails; callers have
    // to look at the return value before the status.
    mmc_command cmd = {};
    const ULONG err = send(sd, 13, rca_arg(sd), MMC_RSP_R1, &cmd);
    *status = cmd.resp[0];
    return err;
}

ULONG sd_app_send_scr(sd_host* sd)
{
    ULONG err = sd_app_cmd(sd, &sd->scard);
    if (err)
        return err;
    UCHAR scr[SCR_SIZE] = {};
    mmc_command cmd = {};
    cmd.opcode = 51;
    cmd.flags = MMC_RSP_R1;
    err = sd_block_pio(sd, &cmd, scr, sizeof(scr), MMC_DATA_READ);
    if (err)
        return err;
    // The upper four bits are the structure version, and only 0 is accepted: 0x02 passes, 0x12 is
    // refused. The card fields are not touched before this test.
    if (scr[0] > 15) {
        ERR_RECORD(sd->pdx);
        TRACE("scr_struct: %x, XXXXXXXXXXXXXXXX\n", scr[0]);
        return SD_ERR_INVALID;
    }
    sd->scard.scr_sda_vsn = scr[0] & 0x0F;
    sd->scard.scr_bus_widths = scr[1] & 0x0F;
    // For a second byte of 0xB5 the widths are 5 and the security field is 3; the mask removes the
    // top bit, which belongs to another field.
    sd->scard.scr_security = (scr[1] >> SCR_SECURITY_SHIFT) & SCR_SECURITY_MASK;
    TRACE("scr->sda_vsn: %x\n", sd->scard.scr_sda_vsn);
    TRACE("scr->bus_widths: %x\n", sd->scard.scr_bus_widths);
    return 0;
}

ULONG sd_app_set_bus_width(sd_host* sd, ULONG width)
{
    // Without CMD55 in front, an SD card would take CMD6 as the function switch that sd_sd_switch
    // sends.
    const ULONG err = sd_app_cmd(sd, &sd->scard);
    if (err)
        return err;
    return send(sd, 6, width, MMC_RSP_R1);
}

ULONG sd_sd_switch(sd_host* sd, ULONG mode, ULONG group, ULONG value, UCHAR* status)
{
    // Each group has four bits of the argument, and 0xF leaves a group unchanged. Switching group
    // 1 to 1 gives 0x80FFFFF1, group 4 to 1 gives 0x80FF1FFF. Groups count from 1; 0 would wrap
    // the shift. The status buffer must hold 64 bytes.
    const ULONG shift = (group - 1) * 4;
    ULONG arg = (mode ? 0x80FFFFFFu : 0x00FFFFFFu) & ~(0xFu << shift);
    arg |= (value & 0xF) << shift;
    mmc_command cmd = {};
    cmd.opcode = 6;
    cmd.arg = arg;
    cmd.flags = MMC_RSP_R1;
    return sd_block_pio(sd, &cmd, status, SD_SWITCH_STATUS, MMC_DATA_READ);
}

ULONG sd_set_blksize(sd_host* sd) { return send(sd, 16, BLOCK, MMC_RSP_R1); }

ULONG sd_switch(sd_host* sd, ULONG index, ULONG value)
{
    // Index 183 with value 2 gives 0x03B70201. The R1B response type allows for the card staying
    // busy while it carries out the switch.
    return send(sd, 6, MMC_SWITCH_WRITE_BYTE | index << 16 | value << 8 | MMC_CMD_SET, MMC_RSP_R1B);
}

ULONG sd_mmc_check_bus(sd_host* sd)
{
    // The host starts at the full width so that the pattern goes out on all eight lines; the reply
    // then shows which of them are connected.
    sd_set_bus_mode(sd, pq::SD_BUS_8_BIT_MODE);
    // BUS_TEST_W: one block starting 55 AA. The block is as long as the widest
    // bus under test (8 bytes), as the MMC standard has it: a card takes no
    // longer bus-test block.
    UCHAR block[BUS_TEST_SIZE] = {};
    block[0] = 0x55;
    block[1] = 0xAA;
    mmc_command w = {};
    w.opcode = 19;
    w.flags = MMC_RSP_R1;
    mmc_data data = {};
    data.blksz = BUS_TEST_SIZE;
    data.blocks = 1;
    data.flags = MMC_DATA_WRITE;
    data.buffer = block;
    data.total = BUS_TEST_SIZE;
    mmc_request srq = {};
    srq.cmd = &w;
    srq.data = &data;
    sd_clk_select_write_bit(sd, 1);
    sd_do_request(sd, &srq);
    chip_write8(sd->ioaddr, pq::REG_SD_DATA_XFER_CTRL, pq::SD_DATA_WRITE);
    // Only a command error ends the test here; how well the pattern arrived is judged from the
    // reply.
    if (w.error) {
        ERR_RECORD(sd->pdx);
        TRACE("cmd.error: %x, XXXXXXXXXXXXXXXX\n", w.error);
        return w.error;
    }
    // BUS_TEST_R: the block, then one more read of the data port for the reply.
    sd_clk_select_write_bit(sd, 0);
    mmc_command r = {};
    r.opcode = 14;
    r.flags = MMC_RSP_R1;
    UCHAR reply[BUS_TEST_SIZE] = {};
    const ULONG err = sd_block_pio(sd, &r, reply, BUS_TEST_SIZE, MMC_DATA_READ);
    // A data error does not end the test, since narrower wiring can spoil the block; the value
    // read from the port decides.
    if (r.error)
        return err;
    const ULONG resp = chip_read32(sd->ioaddr, pq::REG_DATA_PORT);
    const UCHAR b0 = static_cast<UCHAR>(resp), b1 = static_cast<UCHAR>(resp >> 8);
    TRACE("resp: %x, buf[0]: %x, buf[1]: %x\n", resp, b0, b1);
    // reg is the host's register value and ext the matching value for the card's bus width byte:
    // 0, 1 or 2 for 1, 4 or 8 bits.
    UCHAR reg = pq::SD_BUS_8_BIT_MODE;
    ULONG ext = 2;
    // A card answers with each driven bit inverted, so 55 AA returns as AA 55 on eight lines. FA
    // F5 is right only in the low halves and gives 4 bits; FE F5 already fails on the lower four
    // lines and gives 1 bit.
    if ((b0 & 0x0F) != 0x0A || (b1 & 0x0F) != 0x05) {
        TRACE("1 bit mode\n");
        reg = pq::SD_BUS_1_BIT_MODE, ext = 0;
    } else if (b0 != 0xAA || b1 != 0x55) {
        TRACE("4 bit mode\n");
        reg = pq::SD_BUS_4_BIT_MODE, ext = 1;
    } else if (sd->ext.uSdExtMmcForce4Bit) {
        TRACE("8 bit mode force to 4 bit mode\n");
        reg = pq::SD_BUS_4_BIT_MODE, ext = 1;
    } else {
        TRACE("8 bit mode\n");
    }
    // Tested last, so it overrides both the measured width and the 4-bit setting.
    if (sd->ext.uSdExtMmcForce1Bit) {
        TRACE("Force to 1 bit mode\n");
        reg = pq::SD_BUS_1_BIT_MODE, ext = 0;
    }
    // The card is switched first, and the host follows only once the card has accepted the new
    // width.
    const ULONG sw = sd_switch(sd, 183, ext);
    if (sw) {
        TRACE("sd_switch: %x\n", sw);
        return sw;
    }
    sd_set_bus_mode(sd, reg);
    return 0;
}

ULONG sd_send_ext_csd(sd_host* sd)
{
    mmc_card& card = sd->scard;
    // Cards before version 4 have no EXT_CSD. That counts as success, and the capacity from the
    // CSD stays in use.
    if (card.csd.mmca_vsn < 4) {
        ERR_RECORD(sd->pdx);
        TRACE("card->csd.mmca_vsn < CSD_SPEC_VER_4: %x,\n", card.csd.mmca_vsn);
        return 0;
    }
    UCHAR ext[BLOCK] = {};
    mmc_command cmd = {};
    // The same opcode is the interface condition check in sd_send_if_cond; for an MMC card it
    // reads a 512-byte block.
    cmd.opcode = 8;
    cmd.flags = MMC_RSP_R1;
    const ULONG err = sd_block_pio(sd, &cmd, ext, BLOCK, MMC_DATA_READ);
    if (err)
        return err;
    const UCHAR rev = ext[192];
    if (rev > 2) {
        ERR_RECORD(sd->pdx);
        TRACE("ext_csd_struct > 2, %x\n", rev);
    }
    // The sector count is little-endian: bytes 00 00 E9 00 give 0x00E90000, or 15269888 sectors. A
    // nonzero count replaces the CSD capacity and marks the card as block-addressed; zero leaves
    // both alone.
    if (rev >= 2) {
        card.ext_csd_sectors =
            ULONG(ext[212]) | ULONG(ext[213]) << 8 | ULONG(ext[214]) << 16 | ULONG(ext[215]) << 24;
        TRACE("ext_csd.sectors: %x\n", card.ext_csd_sectors);
        if (card.ext_csd_sectors) {
            card.csd.capacity = card.ext_csd_sectors;
            card.state |= MMC_STATE_BLOCKADDR;
        }
    }
    const UCHAR type = ext[196];
    TRACE("ext_csd[EXT_CSD_CARD_TYPE]: %x\n", type);
    // The type selects one of the two clocks configured in the host. With a value not listed here
    // the maximum clock keeps its earlier value, and the call still succeeds.
    if (type == 1) {
        TRACE("26 MHz ...\n");
        card.ext_csd_hs_max_dtr = sd->mmc26_clk;
    } else if (type == 3) {
        TRACE("52 MHz ...\n");
        card.ext_csd_hs_max_dtr = sd->mmc52_clk;
    } else {
        ERR_RECORD(sd->pdx);
        TRACE("card is mmc v4 but doesn't support any high-speed modes\n");
    }
    return 0;
}
