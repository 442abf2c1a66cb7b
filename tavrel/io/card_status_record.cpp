// The card status record of a LUN and the card type code derived from it.
#include "card_status.h"

#include "config/card_type_codes.h"
#include "config/device_parameters.h"
#include "core/cards/sd.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/scsi_layer.h"
#include "core/vendor.h"
#include "frame/device_ext.h"

namespace {

// Byte 13 of the record: the card kind's family in the high nibble.
constexpr UCHAR KIND_FAMILY = 0xF0;
constexpr UCHAR KIND_MMC = 0x08;       // SD family: MMC or eMMC; Memory Stick family: PRO
constexpr UCHAR KIND_HIGH_CAPACITY = 0x04;

// The icon group that tells SDHC from SDXC, and the capacity between them (32 GiB).
constexpr UCHAR ICON_GROUP_SDXC = 4;
constexpr ULONGLONG SDHC_MAX_SECTORS = 0x4000000;

} // namespace

void tav_build_card_status(cr* cr, UCHAR lun, PUCHAR buffer, ULONG length)
{
    // The record is the vendor device-information reply: the core's handler builds it.
    UCHAR cdb[16] = {0xF0, 0x09};
    srb s;
    RtlZeroMemory(&s, sizeof(s));
    s.cmnd = cdb;
    s.cdb_len = 6;
    s.lun = lun;
    s.request_buffer = buffer;
    s.request_bufflen = length < TAV_CARD_STATUS_LEN ? length : TAV_CARD_STATUS_LEN;
    s.resid = LONG(s.request_bufflen);
    s.data_dir = DATA_FROM_DEVICE;
    scsi_common_get_dev_info(cr, &s);
}

UCHAR tav_card_type_from_status(fdx* fdx, UCHAR lun, UCHAR kind)
{
    card* c = fdx->cr != nullptr ? cm_locate_card(fdx->cr->cm, lun) : nullptr;
    if (c == nullptr)
        return TYPE_NONE;
    switch (kind & KIND_FAMILY) {
    case 0x00:
        return TYPE_CF;
    case 0x10:
        return TYPE_SM;
    case 0x20:
        if (kind & KIND_MMC)
            return TYPE_MMC;
        if (fdx->CurrentPara->iconGroup == ICON_GROUP_SDXC && (kind & KIND_HIGH_CAPACITY))
            return c->capacity > SDHC_MAX_SECTORS ? TYPE_SDXC : TYPE_SDHC;
        return TYPE_SD;
    case 0x30:
        return (kind & KIND_MMC) ? TYPE_MS_PRO : TYPE_MS;
    case 0x40:
        return TYPE_XD;
    case 0x50:
        return TYPE_NAND;
    case 0x60:
    case 0x70:
        return TYPE_COMBO;
    default:
        return TYPE_NONE;
    }
}
