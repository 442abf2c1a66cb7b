// Sense records: one fixed-format record per LUN in the SCSI object, written by failing
// handlers and read (then cleared) by REQUEST SENSE.
#include "scsi_layer.h"

#include "cr.h"
#include "frame/trace.h"

namespace {

// Turns an internal sense type into a key, ASC and ASCQ by table lookup and stores them as a
// complete fixed-format record for one LUN. set_sense_type picks the table row and hands it to
// set_sense_data, which finds the storage through scsi_lun_sense and clears it before filling it.
// A new failure therefore replaces the previous one; nothing is queued.
struct sense_code {
    UCHAR key, asc, ascq;
};

// Key, ASC and ASCQ of each sense type; types above 16 mean no sense.
constexpr sense_code sense_codes[] = {
    {0x00, 0x00, 0x00}, {0x06, 0x28, 0x00}, {0x02, 0x3A, 0x00}, {0x05, 0x21, 0x00}, {0x05, 0x25, 0x00},
    {0x07, 0x27, 0x00}, {0x05, 0x24, 0x00}, {0x03, 0x11, 0x00}, {0x03, 0x0C, 0x02}, {0x02, 0x04, 0x04},
    {0x03, 0x31, 0x01}, {0x05, 0x6F, 0x02}, {0x05, 0x6F, 0x00}, {0x02, 0x30, 0x00}, {0x03, 0x0C, 0x00},
    {0x0B, 0x4E, 0x00}, {0x07, 0x11, 0x13},
};
// Rows are found by the numeric value of sense_type, so a new type needs its row at the same
// position. The assertion checks the number of rows, not their order.
static_assert(sizeof(sense_codes) / sizeof(sense_codes[0]) == SENSE_LOCKED + 1, "one entry per sense type");

} // namespace

PUCHAR scsi_lun_sense(cr* cr, UCHAR lun)
{
    if (cr == nullptr || cr->scsi == nullptr || lun >= SCSI_MAX_LUNS)
        return nullptr;
    return cr->scsi->sense[lun];
}

void set_sense_data(cr* cr, UCHAR lun, UCHAR response_code, UCHAR key, ULONG information, UCHAR asc, UCHAR ascq,
                    UCHAR sks_value, UCHAR field_value)
{
    PUCHAR record = scsi_lun_sense(cr, lun);
    if (record == nullptr) {
        tav_trace(TAV_DBG_ERROR, "no sense record for LUN %u\n", lun);
        return;
    }
    auto* s = reinterpret_cast<sense_data*>(record);
    RtlZeroMemory(s, sizeof(*s));
    s->response_code = response_code;
    s->key = key;
    scsi_put_be32(s->information, information);
    s->additional_length = 10;
    s->asc = asc;
    s->ascq = ascq;
    // Bit 0x80 marks the sense-key-specific bytes as valid. The 0x40 passed for
    // SENSE_INVALID_FIELD gives 0xC0, an error in the CDB, with the byte number in the last byte.
    if (sks_value != 0) {
        s->sks[0] = UCHAR(0x80 | sks_value);
        s->sks[2] = UCHAR(field_value & 0x0F);
    }
}

void set_sense_type(cr* cr, UCHAR lun, int type)
{
    const sense_code code = type >= 0 && type <= SENSE_LOCKED ? sense_codes[type] : sense_codes[SENSE_NONE];
    if (type == SENSE_INVALID_FIELD)
        set_sense_data(cr, lun, 0x70, code.key, 0, code.asc, code.ascq, 0x40, 1);
    else
        set_sense_data(cr, lun, 0x70, code.key, 0, code.asc, code.ascq, 0, 0);
}
