// The eMMC volatile write cache: switched on at the end of the MMC identification, flushed
// before anything power-cycles the card. Each operation writes one EXT_CSD byte with CMD6
// and reads EXT_CSD back to confirm it.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "sd_modes.h"
#include "sd_protocol.h"

namespace {

constexpr ULONG SWITCH_CACHE_ON = 0x03210100;
constexpr ULONG SWITCH_FLUSH = 0x03200100;

// CMD6 without SWITCH_ERROR, then EXT_CSD byte `index` into *value: 0, 1 (switch or read
// failed) or -12 (no memory). The buffer is freed on every path.
int switch_and_read_back(card* card, ULONG arg, ULONG index, UCHAR* value)
{
    UCHAR rsp[5] = {};
    if (sd_mmc_switch(card, arg, rsp) != 0 || (rsp[4] & 0x80))
        return 1;
    PUCHAR ext = static_cast<PUCHAR>(tav_alloc_buffer(512));
    if (ext == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "Can't alloc Mem\n");
        return -12;
    }
    const int read = mmc_get_ext_csd(card, ext, 512);
    *value = ext[index];
    tav_free_pool(ext);
    if (read != 0) {
        CR_FAIL(sd_cr(card));
        return 1;
    }
    return 0;
}

} // namespace

int mmc_enable_cache(card* card)
{
    cr* cr = sd_cr(card);
    UCHAR ctrl = 0;
    const int result = cr->option.cq_cache_enable == 1 ? switch_and_read_back(card, SWITCH_CACHE_ON, 33, &ctrl) : 1;
    if (result == -12)
        return result;
    if (result == 0) {
        TAV_TRACE(TAV_DBG_SD, "eMMC5.1 EXT CSD Byte[33]: 0x%x\n", ctrl);
        if (ctrl & 0x01) {
            sd_block(card)->cache_on = 1;
            TAV_TRACE(TAV_DBG_SD, "Enable eMMC5.1 CACHE Success!\n");
            return 0;
        }
    }
    TAV_TRACE(TAV_DBG_SD, "=>>eMMC CACHE Enable Fail!\n");
    return 1;
}

int mmc_flush_cache(cr* cr, card* card)
{
    if (!sd_card_present(cr) || (cr->release_map & (1u << CARD_CLASS_SD))) {
        TAV_TRACE(TAV_DBG_SD, "No card exist, don't need to flush cache.\n");
        CR_FAIL(cr);
        return 1;
    }
    UCHAR flush = 0;
    if (cr->option.cq_cache_enable == 1)
        cr_wait_adma3_engine(cr);
    const int result = cr->option.cq_cache_enable == 1 ? switch_and_read_back(card, SWITCH_FLUSH, 32, &flush) : 1;
    if (result == -12)
        return result;
    if (result == 0) {
        TAV_TRACE(TAV_DBG_SD, "eMMC5.1 EXT CSD Byte[32]: 0x%x\n", flush);
        if (!(flush & 0x01)) {
            TAV_TRACE(TAV_DBG_SD, " eMMC5.1 CACHE Flush Success!\n");
            return 0;
        }
    }
    TAV_TRACE(TAV_DBG_SD, "=>>MMC CACHE Flush Fail!\n");
    return 1;
}

// Before a reset that power-cycles the card: acknowledged writes still in the card's (MMC or SD) cache
// would be lost, so the cache is flushed first and a failed flush is reported. A status
// read goes first: the failure that calls for the reset may have left an error of its
// last command (a CMD12 outside a transfer) that the card reports in its next response.
int sd_flush_before_power_cycle(cr* cr, card* card)
{
    const sd_card* sd = sd_block(card);
    if (!sd->cache_on)
        return 0;
    sd_cmd13(card);
    const int result = sd_is_mmc(sd->sd_type) ? mmc_flush_cache(cr, card) : sd_flush_cache(cr, card);
    if (result != 0) {
        TAV_TRACE(TAV_DBG_ERROR, "cache flush before the card reset failed (%d)\n", result);
        CR_FAIL(cr);
    }
    return result;
}
