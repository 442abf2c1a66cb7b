// Vendor commands that report on the card of a LUN: its information reply (capacity
// class, speed functions, command queue and cache, bus speed, current limit), its bus
// width and its SD registers. Every reply is built zeroed and sent cut to its own size
// and to the caller's buffer; the residue counts what was not sent.
#include "vendor.h"

#include "cards/ms.h"
#include "cards/sd.h"
#include "cm.h"
#include "cr.h"
#include "frame/trace.h"
#include "scsi_layer.h"

namespace {

constexpr ULONGLONG SDHC_MAX_SECTORS = 0x4000000;

const sd_card* sd_of(const card* card) { return static_cast<const sd_card*>(card->extra); }

// 8 SDUC, 4 SDXC (high capacity beyond 32 GiB), 2 SDHC, 1 standard capacity.
UCHAR capacity_class(const card* card)
{
    const ULONG type = sd_of(card)->capacity_type;
    if (type & SD_CAP_UC)
        return 8;
    if (type & SD_CAP_HCXC)
        return card->capacity > SDHC_MAX_SECTORS ? 4 : 2;
    return 1;
}

// The fastest bus speed mode the card runs.
UCHAR bus_speed(ULONG sd_type)
{
    static const struct {
        ULONG type_bit;
        UCHAR code;
    } speeds[] = {{SD_TYPE_DDR200, 0x80}, {SD_TYPE_DDR50, 0x10}, {SD_TYPE_SDR104, 0x08},
                  {SD_TYPE_SDR50, 0x04},  {SD_TYPE_HS, 0x02}};
    for (const auto& s : speeds)
        if (sd_type & s.type_bit)
            return s.code;
    return 0x01;
}

// The LUN's card when it is ready and of the SD class (or a Memory Stick, when `ms_too`);
// else the failure of what is missing (no ready card: no medium; a card of another class:
// read error), recorded at the caller's location.
const card* ready_sd_card(cr* cr, srb* srb, int* result, ULONG line, PCSTR function, bool ms_too = false)
{
    const card* card = cm_locate_card(cr->cm, srb->lun);
    int sense = SENSE_NONE;
    if (card == nullptr || !(card->flags & CARD_READY))
        sense = SENSE_NO_MEDIUM;
    else if (card->class_id != CARD_CLASS_SD && !(ms_too && card->class_id == CARD_CLASS_MS))
        sense = SENSE_READ_ERROR;
    if (sense == SENSE_NONE)
        return card;
    *result = vendor_fail(cr, srb, sense, line, function, __FILE__);
    return nullptr;
}

// A UHS-II card's reply: its capability and setting register images as the link set-up
// read them (eight bytes each, bits 63:56 first).
void sd40_card_info(const card* card, UCHAR reply[32])
{
    const sd_card* sd = sd_of(card);
    const sd40_state& s = sd->sd40;
    reply[0] = reply[16] = capacity_class(card);
    reply[1] = s.dev_gen_caps[5];
    reply[2] = s.dev_gen_caps[6];
    reply[4] = UCHAR(0x20 | ((s.dev_gen_caps[6] & 0x01) ? 0x40 : 0));
    reply[5] = s.dev_phy_caps[3];
    reply[6] = s.dev_phy_caps[6];
    reply[7] = s.dev_phy_caps[7];
    for (int i = 0; i < 5; i++)
        reply[9 + i] = s.dev_link_caps[3 + i];
    reply[17] = s.gen_settings[0];
    reply[18] = s.gen_settings[6];
    reply[19] = s.gen_settings[7];
    reply[20] = sd->sd40_duplex == 0x40 ? 0x40 : 0x20;
    reply[21] = s.phy_settings[3];
    reply[23] = s.phy_settings[7];
    for (int i = 0; i < 4; i++)
        reply[25 + i] = s.link_settings[3 + i];
}

} // namespace

int scsi_get_card_info(cr* cr, srb* srb)
{
    const card* card = cm_locate_card(cr->cm, srb->lun);
    if (card == nullptr)
        return SCSI_FAIL_NO_SENSE;
    UCHAR reply[32] = {};
    if (card->class_id == CARD_CLASS_SD) {
        const sd_card* sd = sd_of(card);
        if ((sd->sd_type & (SD_TYPE_SD40 | SD_TYPE_MMC)) == SD_TYPE_SD40) {
            sd40_card_info(card, reply);
            scsi_send_reply(reply, sizeof(reply), srb);
            return SCSI_OK;
        }
        const option& o = cr->option;
        const bool mmc = (sd->sd_type & SD_TYPE_MMC) != 0;
        const UCHAR cap = mmc ? ((sd->sd_type & SD_TYPE_MMC_SECTOR) ? 1 : 0) : capacity_class(card);
        reply[0] = reply[16] = cap;
        reply[3] = UCHAR((sd->cq_support ? 0x80 : 0) | (sd->cache_support ? 0x40 : 0));
        const bool cq_on = mmc ? o.cq_rand_enable != 0 : (o.cq_rand_enable || o.cq_seq_enable);
        reply[19] = UCHAR((sd->cq_support && cq_on ? 0x80 : 0) | (sd->cache_support && o.cq_cache_enable ? 0x40 : 0));
        if (!mmc) {
            reply[4] = UCHAR(sd->func_group1_mask | ((sd->func_group2_mask & 0x4000) ? 0x80 : 0));
            reply[5] = UCHAR(sd->func_group2_mask);
            reply[6] = sd->func_group3_mask;
            reply[7] = sd->func_group4_mask;
            reply[20] = bus_speed(sd->sd_type);
            static const UCHAR limits[] = {1, 2, 4, 8};
            reply[23] = sd->sd_current_limit < 4 ? limits[sd->sd_current_limit] : 0;
        }
    }
    scsi_send_reply(reply, sizeof(reply), srb);
    return SCSI_OK;
}

// Bus width codes: 0 one line, 1 four, 2 eight. A Memory Stick's come from the interface
// its reset chose: the serial bus, the 4-bit or the 8-bit parallel bus.
int get_card_bus_width(cr* cr, srb* srb)
{
    int result = SCSI_FAIL_SENSE;
    const card* card = ready_sd_card(cr, srb, &result, __LINE__, __func__, true);
    if (card == nullptr)
        return result;
    UCHAR reply[32] = {};
    if (card->class_id == CARD_CLASS_MS)
        reply[0] = card->interface_byte == MS_INTERFACE_8BIT ? 2 : card->interface_byte == MS_INTERFACE_4BIT ? 1 : 0;
    else
        reply[0] = sd_of(card)->bus_width;
    scsi_send_reply(reply, sizeof(reply), srb);
    return SCSI_OK;
}

// Register types: 0 CSD, 1 CID, 3 RCA (its four bytes as the driver keeps them, least
// significant first: the published address in the upper half), 4 SCR. OCR (2), the
// extended CSD (5) and anything else are not kept.
int get_sd_reg(cr* cr, srb* srb)
{
    int result = SCSI_FAIL_SENSE;
    const card* card = ready_sd_card(cr, srb, &result, __LINE__, __func__);
    if (card == nullptr)
        return result;
    const sd_card* sd = sd_of(card);
    const UCHAR type = srb->cmnd[2];
    UCHAR rca[4];
    for (int i = 0; i < 4; i++)
        rca[i] = UCHAR(sd->rca >> (8 * i));
    const UCHAR* reg = nullptr;
    ULONG size = 0;
    switch (type) {
    case 0: reg = sd->raw_csd; size = sizeof(sd->raw_csd); break;
    case 1: reg = sd->raw_cid; size = sizeof(sd->raw_cid); break;
    case 3: reg = rca; size = sizeof(rca); break;
    case 4: reg = sd->raw_scr; size = sizeof(sd->raw_scr); break;
    case 2: tav_trace(TAV_DBG_SCSI, "OCR is not support!\n"); break;
    case 5: tav_trace(TAV_DBG_SCSI, "Ext CSD is not support!\n"); break;
    default: tav_trace(TAV_DBG_SCSI, "regtpye: %x is not support!\n", type); break;
    }
    if (reg == nullptr)
        return VENDOR_FAIL(cr, srb, SENSE_FORMAT_FAILED);
    scsi_send_reply(reg, size, srb);
    return SCSI_OK;
}
