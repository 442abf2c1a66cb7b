// Dispatch of the vendor opcode 0xF0 and of its application commands, with the access
// check for the commands that reach the chip.
#include "vendor.h"

#include "cards/sd.h"
#include "cm.h"
#include "cr.h"
#include "failure_ring.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "scsi_layer.h"

namespace {

// Runs the chip's override when it fills the slot, else the core default.
int run_slot(cr* cr, srb* srb, app_cmd_fn app_ops::*slot, app_cmd_fn fallback)
{
    // The table pointer is tested before the member pointer is applied to it, because a chip may
    // have no app_ops at all. A missing table and an empty entry both end in the fallback, which
    // gets the same arguments.
    app_cmd_fn fn = cr->app_ops != nullptr ? cr->app_ops->*slot : nullptr;
    return (fn != nullptr ? fn : fallback)(cr, srb);
}

// Marks the LUN's card class for the next polling pass (reset or release).
int request_card_event(cr* cr, srb* srb, volatile LONG* bits)
{
    card* card = cm_locate_card(cr->cm, srb->lun);
    if (card == nullptr)
        return VENDOR_FAIL(cr, srb, SENSE_NO_MEDIUM);
    // The bit number is the card class, not the LUN, so LUNs with the same class share one bit.
    // Nothing is reset or released yet when the command reports success.
    tav_set_bit(ULONG(card->class_id), bits);
    return SCSI_OK;
}

} // namespace

// Always returns SCSI_FAIL_SENSE, so a handler can set the sense, record the place of the failure
// and return in one statement.
int vendor_fail(cr* cr, srb* srb, int sense, ULONG line, PCSTR function, PCSTR file)
{
    set_sense_type(cr, srb->lun, sense);
    cr_record_failure(cr, line, function, file);
    return SCSI_FAIL_SENSE;
}

// Judges by the first three command bytes alone: F0 10 1D gives TRUE, F0 10 12 gives FALSE. The
// list has to follow the cases in vendor_cmnd and app_cmd, since a chip command missing here would
// run without the privilege check.
BOOLEAN vendor_reaches_chip(const srb* srb)
{
    const UCHAR* c = srb->cmnd;
    if (c[0] != 0xF0)
        return FALSE;
    if (c[1] == 0x0D || c[1] == 0x0E)
        return TRUE;
    if (c[1] != 0x10)
        return FALSE;
    switch (c[2]) {
    case 0x06: case 0x16: // DMA test
    case 0x07: case 0x17: // PHY registers
    case 0x0D: case 0x1D: // host registers
    case 0x0E: case 0x1E: // configuration bytes
    case 0xE0:            // command batches
        return TRUE;
    default:
        return FALSE;
    }
}

// Covers everything vendor_reaches_chip names, plus application commands that change card state.
BOOLEAN vendor_needs_privilege(const srb* srb)
{
    if (vendor_reaches_chip(srb))
        return TRUE;
    // Opcode and group are tested again because FALSE from vendor_reaches_chip also covers other
    // commands, where byte 2 has another meaning.
    const UCHAR* c = srb->cmnd;
    if (c[0] != 0xF0 || c[1] != 0x10)
        return FALSE;
    switch (c[2]) {
    case 0x05:            // card variables: the card's clock and its reset decisions
    // The other two CSD codes, 0x41 and 0x70, go to the same scsi_rw_csd handler but need no
    // privilege.
    case 0x40: case 0x71: // CSD program
        return TRUE;
    default:
        return FALSE;
    }
}

// The privilege check comes before the switch, so no handler starts for a refused command. A
// refusal gives the same sense as an unknown command. Byte 0 is not tested here: the caller must
// pass only 0xF0 commands, as the check answers FALSE for other opcodes.
int vendor_cmnd(cr* cr, srb* srb)
{
    if (vendor_needs_privilege(srb) && !srb->privileged) {
        tav_trace(TAV_DBG_ERROR, "vendor command %02x %02x refused to an unprivileged caller\n", srb->cmnd[1],
                  srb->cmnd[2]);
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    }
    switch (srb->cmnd[1]) {
    case 0x09:
        return run_slot(cr, srb, &app_ops::get_dev_info, scsi_common_get_dev_info);
    case 0x0A:
        return scsi_set_led(cr, srb);
    case 0x0D:
        return run_slot(cr, srb, &app_ops::rd_mem, scsi_common_rd_mem);
    case 0x0E:
        return run_slot(cr, srb, &app_ops::wr_mem, scsi_common_wr_mem);
    case 0x10:
        return app_cmd(cr, srb);
    case 0x13:
        return get_card_bus_width(cr, srb);
    case 0x14:
        return get_sd_reg(cr, srb);
    case 0x18:
        return trace_msg_cmd(cr, srb);
    default:
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    }
}

// Second dispatch level, on byte 2. It makes no privilege check of its own and relies on the one
// vendor_cmnd has made.
int app_cmd(cr* cr, srb* srb)
{
    switch (srb->cmnd[2]) {
    case 0x05:
        return scsi_set_card_var(cr, srb);
    case 0x06:
    case 0x16:
        return run_slot(cr, srb, &app_ops::dma_rb, scsi_common_dma_rb);
    case 0x07:
        return run_slot(cr, srb, &app_ops::wr_phy_reg, scsi_common_wr_phy_reg);
    case 0x0A:
    case 0x1A:
        // Set before read_write is called, so the flag is settled when the transfer starts. Both
        // codes take this path, and the direction is not chosen here.
        cr->adma3_active = cr->adma3_allowed;
        return read_write(cr, srb);
    case 0x0D:
        return run_slot(cr, srb, &app_ops::wr_host_reg, scsi_common_wr_host_reg);
    case 0x0E:
        return run_slot(cr, srb, &app_ops::wr_cfg_byte, scsi_common_wr_cfg_byte);
    case 0x10:
        return run_slot(cr, srb, &app_ops::get_dev_sts, scsi_common_get_dev_sts);
    case 0x12:
        return scsi_get_card_info(cr, srb);
    case 0x15:
        return scsi_get_card_var(cr, srb);
    case 0x17:
        return run_slot(cr, srb, &app_ops::rd_phy_reg, scsi_common_rd_phy_reg);
    case 0x1D:
        return run_slot(cr, srb, &app_ops::rd_host_reg, scsi_common_rd_host_reg);
    case 0x1E:
        return run_slot(cr, srb, &app_ops::rd_cfg_byte, scsi_common_rd_cfg_byte);
    case 0x27:
        return run_slot(cr, srb, &app_ops::set_chip_mode, scsi_common_set_chip_mode);
    case 0x31:
    case 0x32:
        // There is no core default for this slot, so run_slot cannot serve it. Without the
        // callback the result is -1 and no sense is set here.
        if (cr->app_ops != nullptr && cr->app_ops->app_sd40_rw_partial_bytes != nullptr)
            return cr->app_ops->app_sd40_rw_partial_bytes(cr, srb);
        DbgPrint("%s: app_sd40_rw_partial_bytes callback is notimplemented\n", cr->chip_name);
        return -1;
    case 0x33:
        return request_card_event(cr, srb, &cr->need_reset);
    case 0x34:
        return request_card_event(cr, srb, &cr->removed);
    case 0x62:
        if (srb->cmnd[3] != 0x02 && srb->cmnd[3] != 0x10)
            return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
        return scsi_set_sd_speed_prior(cr, srb);
    case 0xE0:
        // Only 0x41 to 0x44 pass; 0x45, for example, fails here without setting sense, unlike the
        // bad subcode of 0x62 above.
        if (srb->cmnd[3] < 0x41 || srb->cmnd[3] > 0x44)
            return SCSI_FAIL_NO_SENSE;
        return run_slot(cr, srb, &app_ops::suit_rw_mem_cmd_buf, scsi_common_suit_rw_mem_cmd_buf);
    case 0x40:
    case 0x41:
    case 0x70:
    case 0x71:
        return scsi_rw_csd(cr, srb);
    default:
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    }
}
