// Vendor commands that report on the reader: device information (also polled by the
// card-detect thread), device status, the LED command and the failure-location dump.
#include "vendor.h"

#include "cards/ms.h"
#include "cards/sd.h"
#include "cm.h"
#include "cr.h"
#include "cr_led.h"
#include "failure_ring.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "scsi_layer.h"

namespace {

// Code for byte 13 of the device information. No card, a card without its class data and any class
// other than SD or MS all give 0x70.
UCHAR card_type_code(const card* card)
{
    if (card == nullptr || card->extra == nullptr)
        return 0x70;
    // class_id tells what extra points to, so it must be tested before each cast.
    if (card->class_id == CARD_CLASS_SD) {
        const auto* sd = static_cast<const sd_card*>(card->extra);
        // MMC is tested before the SD capacity. The two type bits add up independently: neither
        // gives 0x28, 0x200 alone 0x2A, 0x1000 alone 0x2C, both 0x2E.
        if (sd->sd_type & SD_TYPE_MMC)
            return UCHAR(((sd->sd_type & 0x200) ? 0x2A : 0x28) | ((sd->sd_type & 0x1000) ? 0x04 : 0));
        const bool hc = (sd->capacity_type & SD_CAP_HCXC) != 0;
        if (sd->sd_type & 0x100)
            return hc ? 0x26 : 0x22;
        return hc ? 0x24 : 0x20;
    }
    if (card->class_id == CARD_CLASS_MS) {
        const USHORT type = static_cast<const ms_card*>(card->extra)->ms_type;
        if ((type & 0xFF) != 1)
            return 0x30;
        // Both bits of 0x600 must be set for 0x3C; one alone still gives 0x38. A type of 0x0E01
        // has them and 0x800 as well, so it becomes 0x3D.
        return UCHAR(((type & 0x600) == 0x600 ? 0x3C : 0x38) | ((type & 0x800) ? 0x01 : 0));
    }
    return 0x70;
}

} // namespace

// Succeeds without a card too: byte 5 is then 7, bytes 9 and 12 are 0 and byte 13 is 0x70, so a
// poller learns of the absence from the reply. Identifiers go high byte first: device 0x1234 puts
// 0x12 in byte 2 and 0x34 in bytes 3 and 7.
int scsi_common_get_dev_info(cr* cr, srb* srb)
{
    const card* card = cm_locate_card(cr->cm, srb->lun);
    UCHAR reply[16] = {};
    reply[0] = UCHAR(cr->vendor_id >> 8);
    reply[1] = UCHAR(cr->vendor_id);
    reply[2] = UCHAR(cr->device_id >> 8);
    reply[3] = UCHAR(cr->device_id);
    reply[4] = srb->lun;
    reply[5] = card == nullptr ? 7 : card->class_id == CARD_CLASS_SD ? 2 : card->class_id == CARD_CLASS_MS ? 3 : 7;
    reply[6] = 1;
    reply[7] = UCHAR(cr->device_id);
    reply[8] = cr->ic_version;
    // An ejected card still counts here; byte 12 tells separately whether the card is ready.
    reply[9] = card != nullptr && (card->flags & (CARD_INSERTED | CARD_EJECTED)) ? 1 : 0;
    reply[10] = 0x01;
    reply[11] = 0x0C;
    reply[12] = card != nullptr && (card->flags & CARD_READY) ? 1 : 0;
    reply[13] = card_type_code(card);
    reply[14] = 0x78;
    reply[15] = 0x82;
    scsi_send_reply(reply, sizeof(reply), srb);
    return SCSI_OK;
}

// A LUN without a card record fails without a new sense record (the status of nothing
// is no error of the LUN). Byte 23 carries the SD card's lock state: forced erase done by
// the relay (0x01), locked (0x02), password set (0x04).
int scsi_common_get_dev_sts(cr* cr, srb* srb)
{
    const card* card = cm_locate_card(cr->cm, srb->lun);
    if (card == nullptr)
        return SCSI_FAIL_NO_SENSE;
    // Stays null for other classes, so their lock bits read as 0.
    const sd_card* sd = card->class_id == CARD_CLASS_SD ? static_cast<const sd_card*>(card->extra) : nullptr;
    const UCHAR lock = sd != nullptr ? sd->sd_lock_status : 0;
    UCHAR reply[32] = {};
    const UCHAR v = UCHAR(cr->ic_version & 0x0F);
    // The low four version bits fill both halves of the byte: version 3 gives 0x33.
    reply[0] = UCHAR(v | v << 4);
    reply[2] = cr->hw_option ? 0x10 : 0x00;
    reply[3] = 0x14;
    reply[4] = 0x0A;
    reply[5] = 0x05;
    reply[6] = 0x15;
    reply[7] = UCHAR(((card->flags & CARD_WP) ? 0x20 : 0) | ((lock & SD_LOCK_LOCKED) ? 0x40 : 0));
    // Byte 8 stays 0 unless ocp_en is set. Bits 1 and 2 of ocp_stat move down to bits 0 and 1, so
    // 0x06 is reported as 3.
    if (cr->option.ocp_en)
        reply[8] = UCHAR((cr->ocp_stat >> 1) & 0x03);
    // 0x80 is set for every SD card, which tells an unlocked one (0x80) from another class (0). A
    // locked card with a password gives 0x86.
    if (card->class_id == CARD_CLASS_SD)
        reply[23] = UCHAR(0x80 | (sd->cprm_force_erase ? 0x01 : 0) | ((lock & SD_LOCK_LOCKED) ? 0x02 : 0) |
                          ((lock & SD_LOCK_PWD_SET) ? 0x04 : 0));
    reply[24] = 0x8A;
    reply[26] = 0x28;
    reply[31] = 0x01;
    tav_trace(TAV_DBG_SCSI, "status[0x17] = 0x%x\n", reply[23]);
    scsi_send_reply(reply, sizeof(reply), srb);
    return SCSI_OK;
}

// A nonzero mode hands the LED to the host: automatic blinking is disabled first, then value
// switches the LED on or off. Mode 0 only clears the host flag and ignores value.
int scsi_set_led(cr* cr, srb* srb)
{
    const UCHAR mode = srb->cmnd[4];
    const UCHAR value = srb->cmnd[5];
    tav_trace(TAV_DBG_SCSI, "led_mode:%d,led_val:%d\n", mode, value);
    if (mode != 0) {
        tav_set_bit(PM_EVENT_HOST_LED, &cr->pm_event);
        cr_disable_auto_blink(cr);
        if (value != 0)
            cr_turn_on_led(cr);
        else
            cr_turn_off_led(cr);
    } else {
        tav_clear_bit(PM_EVENT_HOST_LED, &cr->pm_event);
    }
    static const UCHAR reply[2] = {0x55, 0x55};
    scsi_send_reply(reply, sizeof(reply), srb);
    return SCSI_OK;
}

int trace_msg_cmd(cr* cr, srb* srb)
{
    // The buffer must hold the whole dump; a smaller one is refused before any memory is
    // allocated.
    if (srb->request_bufflen < TRACE_MSG_DUMP_SIZE || srb->request_buffer == nullptr)
        return VENDOR_FAIL(cr, srb, SENSE_READ_ERROR);
    // Zeroed, so bytes that trace_msg does not fill go out as 0 and not as old pool contents.
    auto* dump = static_cast<PUCHAR>(tav_alloc_pool_zeroed(LONG(TRACE_MSG_DUMP_SIZE)));
    if (dump == nullptr) {
        CR_FAIL(cr);
        return SCSI_FAIL_NO_SENSE;
    }
    trace_msg(cr, dump, srb->cmnd[2]);
    scsi_send_reply(dump, TRACE_MSG_DUMP_SIZE, srb);
    tav_free_pool(dump);
    return SCSI_OK;
}
