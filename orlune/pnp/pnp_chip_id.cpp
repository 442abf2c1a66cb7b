// Chip identification and the chip flags the rest of the driver tests.
#include "../chip/general_regs.h"
#include "pnp_chip_id.h"
#include "pnp_chip_options.h"
#include "../frame/trace.h"

NTSTATUS pnp_identify_chip(fdo_pdx* pdx)
{
    // One register serves both reads: the selector written first decides what the next read
    // returns, so each write must stay directly before its read.
    chip_write8(pdx->ioaddr, pq::REG_CHIP_ID, pq::CHIP_ID_SELECT_VERSION);
    const UCHAR version = chip_read8(pdx->ioaddr, pq::REG_CHIP_ID);
    chip_write8(pdx->ioaddr, pq::REG_CHIP_ID, pq::CHIP_ID_SELECT_CODE);
    const UCHAR id = chip_read8(pdx->ioaddr, pq::REG_CHIP_ID);
    TRACE("chip id %x, version %x\n", id, version);
    // All ones is what a reader that has gone reads: no identity to trust.
    if (id == pq::READER_GONE || version == pq::READER_GONE) {
        ERR_RECORD(pdx);
        TRACE("pnp_identify_chip: the reader reads all ones, XXXXXXXXXXXXXXXX\n");
        return STATUS_NO_SUCH_DEVICE;
    }
    // Stored only once both reads have passed, so a reader that has gone leaves the earlier
    // identity in place.
    pdx->dev_chip_version = version;
    pdx->dev_chip_id = id;

    fdo_settings& ext = pdx->ext;
    bool known = true;
    switch (id) {
    case pq::CHIP_PQ10:
        ext.uExtSignalCtrl = 0;
        break;
    case pq::CHIP_PQ20:
        pdx->dev_is_pq20 = 1;
        pdx->dev_is_pq20_family = 1;
        break;
    case pq::CHIP_PQ50:
        pdx->dev_is_pq20_family = 1;
        pdx->dev_is_pq50 = 1;
        if (version == pq::PQ50_STEP_SHUTTLE) {
            pdx->dev_is_pq50_shuttle = 1;
        } else {
            pdx->dev_is_pq50_mp = 1;
            // Fills bBiosChipSetting, from which InitChipFunOption later takes option bits, so it
            // must have run by then.
            PciGetBiosSetting(pdx);
            // A8 gets neither of the two parts below, B8 gets the card-status flag alone, and the
            // other steps in this branch also have their capability byte read.
            if (version != pq::PQ50_STEP_A8)
                pdx->dev_is_pq50_cardstatus_to_ec = 1;
            if (version != pq::PQ50_STEP_A8 && version != pq::PQ50_STEP_B8) {
                pdx->bChipCapability = chip_read8(pdx->ioaddr, pq::REG_CHIP_CAPABILITY);
                if (pdx->bChipCapability & pq::CHIP_CAP_BYPASS_ASPM_FUN)
                    pdx->AspmBypassValue |= 0x01;
            }
        }
        break;
    default:
        known = false;
        break;
    }
    if (!known && ext.uExtChkDeviceId) {
        ERR_RECORD(pdx);
        TRACE("pnp_identify_chip: unknown chip %x, XXXXXXXXXXXXXXXX\n", id);
        return STATUS_UNSUCCESSFUL;
    }
    if (pdx->dev_is_pq20_family) {
        pdx->bAdmaEnable = ext.uExtPq20DisableADma ? 0 : 1;
        // Page counting goes off only together with ADMA: uExtPq20DisablePageCnt set while ADMA
        // stays on still gives 1, and both disable settings set give 0.
        pdx->bPageCntEnable = (ext.uExtPq20DisablePageCnt && !pdx->bAdmaEnable) ? 0 : 1;
        pdx->bAutoLedEnable = ext.uExtPq20DisableAutoLed ? 0 : 1;
    }
    return STATUS_SUCCESS;
}
