/*
 * Checks three option values independently and replaces an unacceptable one with a fixed default,
 * so the others keep their settings.
 */
#include "card_priorities.h"

#include "core/cm.h"
#include "core/cr.h"
#include "frame/trace.h"

void chip_check_card_priorities(option& o)
{
    if (!check_sd_speed_prior(o.SdSpeedPrior))
        o.SdSpeedPrior = 0x01040203;
    TAV_TRACE(TAV_DBG_CHIP, "sd_speed_prior = 0x%08x\n", o.SdSpeedPrior);
    for (int i = 0; i < 4; i++) {
        // One byte above 3 rejects the whole word: 0x00040203 becomes 0x00010203.
        if (UCHAR(o.SdCurrentPrior >> (8 * i)) > 3) {
            o.SdCurrentPrior = 0x00010203;
            break;
        }
    }
    TAV_TRACE(TAV_DBG_CHIP, "sd_current_prior = 0x%08x\n", o.SdCurrentPrior);
    if (o.mmcDdrTxPhase > 31)
        o.mmcDdrTxPhase = 0;
}
