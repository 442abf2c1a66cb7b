// Appending ADMA3 command descriptors to the transport's open chain.
#include "sd_adma3.h"

#include "core/cr.h"
#include "core/tr_pcie.h"
#include "core/tr_pcie_desc.h"
#include "frame/trace.h"

bool sd_adma3_add_desc(cr* cr, ULONG header, const sd_adma3_desc& d)
{
    transport* tr = cr->tr;
    // The room test comes first, so in a full area the short circuit skips the header as well and
    // the chain stays as it was.
    if (ADMA3_CMD_AREA + tr_pcie(tr)->adma3_offset + sizeof(adma3_cmd_desc) > DESC_AREA_SIZE ||
        !tr_pcie_add_adma3_desc_header(tr, header)) {
        TAV_TRACE(TAV_DBG_ERROR, "ADMA3 chain longer than its area, refused\n");
        return false;
    }
    UCHAR b[sizeof(adma3_cmd_desc)] = {};
    b[5] = 0x02; // block length 512
    b[8] = d.command;
    b[9] = d.response;
    b[10] = UCHAR(d.blocks);
    b[11] = UCHAR(d.blocks >> 8);
    for (int i = 0; i < 4; i++)
        b[12 + i] = UCHAR(d.argument >> (24 - 8 * i));
    // The byte count goes in least significant byte first, the reverse of the argument above: 8
    // blocks give 4096 = 0x1000, so b[17] is 0x10 and the other three are 0. Even 65535 blocks
    // stay within 32 bits.
    const ULONG bytes = ULONG(d.blocks) * 512;
    for (int i = 0; i < 4; i++)
        b[16 + i] = UCHAR(bytes >> (8 * i));
    b[20] = d.control;
    b[21] = d.width;
    b[22] = d.mode;
    b[23] = d.sg;
    for (ULONG i = 0; i < sizeof(b); i++)
        tr_pcie_add_adma3_cmd(tr, i, b[i]);
    tr_pcie_adma3_update_offset(tr, sizeof(adma3_cmd_desc));
    return true;
}
