// INQUIRY: the standard data of every child disk and the vital product data pages.
#include "scsi_layer.h"

#include "cards/sd.h"
#include "cm.h"
#include "cr.h"
#include "failure_ring.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"

namespace {

// Answers INQUIRY from fixed tables and strings, adjusted by the class of card ready on the LUN.
// The request is checked first, then one builder fills a zeroed local buffer and returns the
// reply's length, and that length goes to scsi_send_reply with the buffer. A ready SD card can
// lengthen page 0x83, while the Memory Stick marker appears only in the standard data.
constexpr ULONG INQUIRY_LEN = 96;
constexpr ULONG VPD80_LEN = 255;

// Laid over the reply buffer and sent as it is, so it holds only byte arrays and the asserts below
// pin its offsets.
struct inquiry_data {
    UCHAR head[8];
    char vendor[8];
    char product[16];
    char revision[4];
    UCHAR mg_marker[20];
    UCHAR reserved56[2];
    UCHAR version_descriptor[4];
    UCHAR reserved62[34];
};
static_assert(sizeof(inquiry_data) == INQUIRY_LEN, "standard INQUIRY data size");
static_assert(offsetof(inquiry_data, vendor) == 8 && offsetof(inquiry_data, product) == 16 &&
                  offsetof(inquiry_data, revision) == 32 && offsetof(inquiry_data, mg_marker) == 36 &&
                  offsetof(inquiry_data, version_descriptor) == 58,
              "standard INQUIRY data layout");

// Byte 3 counts the page codes that follow. The list has to match the pages that inquiry accepts.
constexpr UCHAR vpd00[] = {0x00, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83};
constexpr char serial[] = "2012062914345300";
constexpr char t10_vendor[] = "quenlo  ";
// The maker's IEEE company identifier in the EUI-64 designator.
constexpr UCHAR eui64[8] = {0x00, 0x1F, 0x7A, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Advances the caller's pointer, so successive calls append. Text is copied by count, which leaves
// out its terminating zero.
void put(PUCHAR& at, const void* data, ULONG length)
{
    RtlCopyMemory(at, data, length);
    at += length;
}

void put_header(PUCHAR& at, UCHAR a, UCHAR b, UCHAR c, UCHAR d)
{
    const UCHAR h[4] = {a, b, c, d};
    put(at, h, 4);
}

ULONG build_vpd80(PUCHAR out)
{
    PUCHAR at = out;
    // The length byte 0xFB is 251, the page's 255 bytes less this header. They are 4 of header, 16
    // of serial and 235 spaces.
    put_header(at, 0x00, 0x80, 0x00, 0xFB);
    put(at, serial, 16);
    RtlFillMemory(at, VPD80_LEN - 20, 0x20);
    return VPD80_LEN;
}

ULONG build_vpd83(PUCHAR out, bool long_form)
{
    PUCHAR at = out;
    if (long_form) {
        // The length must equal the designators below: 13 + 28 + 12 + 12 = 65, or 0x41. The short
        // form lacks the first one and gives 52, or 0x34. Adding or resizing a designator means
        // changing both.
        put_header(at, 0x00, 0x83, 0x00, 0x41);
        put_header(at, 0xF2, 0x10, 0x00, 0x09);
        put(at, "GAMMA-CPS", 9);
    } else {
        put_header(at, 0x00, 0x83, 0x00, 0x34);
    }
    put_header(at, long_form ? 0xF2 : 0x02, 0x01, 0x00, 0x18);
    put(at, t10_vendor, 8);
    put(at, serial, 16);
    put_header(at, long_form ? 0xF1 : 0x01, 0x02, 0x00, 0x08);
    put(at, eui64, 8);
    put_header(at, long_form ? 0xF2 : 0x03, 0x08, 0x00, 0x08);
    put(at, t10_vendor, 8);
    return ULONG(at - out);
}

// The MagicGate formatter marker goes into the standard data of the Memory Stick LUN.
bool formatter_marker(cr* cr, UCHAR lun, int ready_class)
{
    const option& o = cr->option;
    // The second nibble of the map is the Memory Stick's LUN: a map of 0x210 gives 1.
    const ULONG ms_lun = (cr->group.lun_map >> 4) & 0xF;
    tav_trace(TAV_DBG_SCSI,
              "mspro_formatter_enable: %d, lun_mode: %d, card_spt_map: 0x%x\ncard_lun_map: 0x%x, pro_formatter_flag: 0x%02x\n",
              o.mspro_formatter_enable, o.lun_mode, o.card_spt_map, cr->group.lun_map, ready_class);
    if (!o.mspro_formatter_enable || !(o.card_spt_map & 0x2))
        return false;
    // In mode 0 any LUN may carry the marker, in mode 1 only the Memory Stick's own, in other
    // modes none.
    if (!(o.lun_mode == 0 || (o.lun_mode == 1 && lun == ms_lun)))
        return false;
    // A negative class, meaning no ready card, still gets the marker; a ready card of another
    // class suppresses it.
    return ready_class == CARD_CLASS_MS || ready_class < 0;
}

ULONG build_standard(cr* cr, UCHAR lun, int ready_class, PUCHAR out)
{
    auto* d = reinterpret_cast<inquiry_data*>(out);
    // The fifth byte, 0x5B, counts the bytes after itself: 96 - 5 = 91. It must change with
    // INQUIRY_LEN.
    const UCHAR head[8] = {0x00, 0x8D, 0x06, 0x02, 0x5B, 0x02, 0x00, 0x00};
    RtlCopyMemory(d->head, head, 8);
    RtlCopyMemory(d->vendor, "Generic-", 8);
    RtlCopyMemory(d->product, "SD/MemoryStick  ", 16);
    RtlCopyMemory(d->revision, "1.00", 4);
    if (formatter_marker(cr, lun, ready_class)) {
        RtlCopyMemory(d->mg_marker, "MEMORYSTICK-MG", 14);
        // These 6 bytes after the 14 of text fill the 20-byte field. Without the marker it stays
        // zero from the caller's buffer.
        const UCHAR tail[6] = {0x0B, 0x00, 0x00, 0x20, 0x20, 0x20};
        RtlCopyMemory(d->mg_marker + 14, tail, 6);
    }
    const UCHAR versions[4] = {0x04, 0x60, 0x04, 0xC0};
    RtlCopyMemory(d->version_descriptor, versions, 4);
    return INQUIRY_LEN;
}

} // namespace

int inquiry(cr* cr, srb* srb)
{
    const UCHAR evpd = srb->cmnd[1] & 0x01;
    const UCHAR page = srb->cmnd[2];
    const int ready_class = cm_get_ready_class_by_lun(cr->cm, srb->lun);
    const sd_card* sd = nullptr;
    if (ready_class == CARD_CLASS_SD) {
        card* c = cm_get_card(cr->cm, CARD_CLASS_SD);
        sd = c != nullptr ? static_cast<const sd_card*>(c->extra) : nullptr;
    }
    // A page code without the EVPD bit is refused too: page 0x80 with the bit clear ends here.
    if ((!evpd && page != 0) || (evpd && page != 0x00 && page != 0x80 && page != 0x83)) {
        set_sense_type(cr, srb->lun, SENSE_INVALID_FIELD);
        CR_FAIL(cr);
        return SCSI_FAIL_SENSE;
    }
    // An empty buffer fails without new sense data, unlike the refused page above.
    if (srb->request_bufflen == 0) {
        CR_FAIL(cr);
        return SCSI_FAIL_NO_SENSE;
    }
    // Sized for page 0x80, the longest reply, so a builder that grows past 255 bytes needs a
    // larger buffer.
    UCHAR reply[VPD80_LEN] = {};
    ULONG length;
    if (!evpd)
        length = build_standard(cr, srb->lun, ready_class, reply);
    else if (page == 0x00)
        length = (RtlCopyMemory(reply, vpd00, sizeof(vpd00)), ULONG(sizeof(vpd00)));
    else if (page == 0x80)
        length = build_vpd80(reply);
    else
        length = build_vpd83(reply, sd != nullptr && sd->ge_present);
    // The residue counts what was not sent: caller bytes beyond the reply are not data.
    scsi_send_reply(reply, length, srb);
    return SCSI_OK;
}
