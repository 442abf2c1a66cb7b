// Memory Stick card initialisation: the slot brought up, the card's type
// read and decoded, and the PRO family brought to its widest bus with its
// system information read; the initialisation step of a newly inserted card.
#include "../chip/card_slot.h"
#include "../frame/general.h"
#include "ms_host.h"
#include "ms_regs.h"
#include "../frame/pdx.h"
#include "../pnp/pnp_pdo.h"
#include "../frame/trace.h"

namespace {

// The ready wait in ms_init_mspro_card is bounded by the product of these two: 100 polls of 100 ms
// each, about 10 seconds plus the transfers themselves.
constexpr ULONG PRO_READY_POLLS = 100;
constexpr ULONG PRO_READY_POLL_MS = 100;
constexpr UCHAR TYPE_PRO = 0x01, TYPE_LEGACY = 0x00, TYPE_LEGACY_ALT = 0xFF;
constexpr UCHAR REG5_PRO_HG = 0x07;

// Registers 0x02..0x07 as read into resp.
struct ms_id_regs {
    UCHAR status0;
    UCHAR status1;
    UCHAR type;
    UCHAR reg5;
    UCHAR category;
    UCHAR class_;
};
static_assert(sizeof(ms_id_regs) == 6, "ms_id_regs layout");

enum class decoded { ok, rejected };

// The type table: sets bMsType (and the legacy read-only flag) or rejects the card.
decoded decode_type(ms* ms, const ms_id_regs& r)
{
    ms_card_info& c = ms->mcard;
    // For a PRO type the category must be 0 and the class alone picks the kind. Class 0x02, for
    // example, gives MS_TYPE_PRO | MS_TYPE_READ_ONLY, while class 0x82 gives MS_TYPE_READ_ONLY
    // without the PRO bit. Classes outside the listed values reject the card.
    if (r.type == TYPE_PRO) {
        if (r.category != 0)
            return decoded::rejected;
        if (r.class_ == 0x00)
            c.bMsType = MS_TYPE_PRO;
        else if (r.class_ >= 0x01 && r.class_ <= 0x03)
            c.bMsType = MS_TYPE_PRO | MS_TYPE_READ_ONLY;
        else if (r.class_ == 0x80)
            c.bMsType = 0;
        else if (r.class_ >= 0x81 && r.class_ <= 0x83) {
            TRACE("MEMORY_STICK_ROM ......\n");
            c.bMsType = MS_TYPE_READ_ONLY;
        } else
            return decoded::rejected;
        // Added on top of whatever the class gave; ms_init_mspro_card looks at this bit before it
        // tries the 8-bit bus.
        if (r.reg5 == REG5_PRO_HG)
            c.bMsType |= MS_TYPE_HG;
        return decoded::ok;
    }
    // Type and category must show the same pattern, 0x00/0x00 or 0xFF/0xFF; a mixed pair is
    // rejected.
    const bool zeros = r.type == TYPE_LEGACY && r.category == 0x00;
    const bool ones = r.type == TYPE_LEGACY_ALT && r.category == 0xFF;
    if (!zeros && !ones)
        return decoded::rejected;
    // The read-only classes are taken with either pattern, so 0xFF/0xFF with class 0x02 is a
    // read-only card.
    if (r.class_ >= 0x01 && r.class_ <= 0x03) {
        c.bMsType = MS_TYPE_READ_ONLY;
        c.flags0 |= MS_CARD_WRITE_PROTECTED;
        return decoded::ok;
    }
    // The writable class has to repeat the pattern of type and category: 0x00/0x00 with class 0xFF
    // falls through to the rejection.
    if ((zeros && r.class_ == 0x00) || (ones && r.class_ == 0xFF)) {
        c.bMsType = 0;
        return decoded::ok;
    }
    return decoded::rejected;
}

// Waits at the 1-bit clock until GET_INT reports CED, then raises the bus width step by step and
// ends with the system information read. It expects init_attempt to have decoded the type and set
// the write-protect flag already, because it may override both. Returns 0 or the failure.
ULONG ms_init_mspro_card(ms* ms)
{
    ms_card_info& c = ms->mcard;
    ms_set_clock(ms, ms->ext.uMsExtPro1BitClock);
    ULONG i = 0;
    // The loop ends on CED, on removal or when the polls run out, and the checks below tell these
    // apart. CED on the last poll breaks with i at 99, so it does not count as a timeout.
    for (; i < PRO_READY_POLLS && ms->card_inserted; ++i) {
        delay_ms(PRO_READY_POLL_MS);
        if (ms_tpc_read(ms, 1, ms_tpc::GET_INT))
            return 1;
        if (ms->resp[0] & MS_GETINT_CED)
            break;
    }
    if (!ms->card_inserted) {
        TRACE("No card is inserted .................\n");
        return 1;
    }
    if (i == PRO_READY_POLLS) {
        ERR_RECORD(ms->pdx);
        TRACE("MS Pro initial timeout, XXXXXXXXXXXXXXXX\n");
        return 1;
    }
    // Reads the interrupt byte afresh, so the ERR and CMDNK tests below work on a value taken
    // after CED was seen.
    if (ms_tpc_read(ms, 1, ms_tpc::GET_INT))
        return 1;
    // ERR alone is a media error and ends the attempt. ERR together with CMDNK lets the card go
    // on, but write-protected.
    if (ms->resp[0] & MS_GETINT_ERR) {
        if (!(ms->resp[0] & MS_GETINT_CMDNK)) {
            ERR_RECORD(ms->pdx);
            TRACE("Media Error, XXXXXXXXXXXXXXXX\n");
            return 1;
        }
        c.flags0 |= MS_CARD_WRITE_PROTECTED;
        // A plain assignment, not an OR: an HG bit from decode_type is dropped, and the 8-bit step
        // below is then skipped.
        c.bMsType = MS_TYPE_PRO | MS_TYPE_READ_ONLY;
    }
    // With the 1-bit setting forced, the width and clock stay as they are and only the system
    // information is read.
    if (!ms->ext.uMsExtProForce1Bit) {
        // The mode is switched before the clock, so a failed switch returns with the slower
        // width's clock still set.
        ULONG err = msi_set_if_mode(ms, MS_IF_PRO_4BIT);
        if (err)
            return err;
        ms_set_clock(ms, ms->ext.uMsExtPro4BitClock);
        if ((c.bMsType & MS_TYPE_HG) && !ms->ext.uMsExtProNo8Bit && !c.bMsProInit8BitErr) {
            err = msi_set_if_mode(ms, MS_IF_PRO_8BIT);
            if (err)
                return err;
            ms_set_clock(ms, ms->ext.uMsExtPro8BitClock);
            if (msi_pro_get_sys_info(ms) == 0)
                return 0;
            // The retry of ms_init_card stays at 4 bit.
            c.bMsProInit8BitErr = 1;
            return 1;
        }
    }
    return msi_pro_get_sys_info(ms);
}

// Clears what an attempt learnt, keeping the 8-bit failure mark.
void clear_card_info(ms* ms)
{
    const UCHAR keep = ms->mcard.bMsProInit8BitErr;
    // Must come before the zeroing: mcard holds the table's pointer, which would otherwise be
    // lost.
    msi_free_trans_table(ms);
    RtlZeroMemory(&ms->mcard, sizeof(ms->mcard));
    ms->mcard.bMsProInit8BitErr = keep;
    ms->over_current = 0;
}

// One attempt: 0, or 1 after a failure (over_current tells an over-current).
ULONG init_attempt(ms* ms)
{
    fdo_pdx* pdx = ms->pdx;
    ms_card_active_ctrl(ms, 1);
    if (pdx->dev_is_pq50)
        chip_write8(ms->ioaddr, pq::REG_MS_INIT_CLK_DELAY, static_cast<UCHAR>(ms->ext.uMsExtInitClkDelay));
    ms_reset(ms);
    ms_power_on(ms);
    TRACE("CARD_POWER: %x\n", chip_read8(ms->ioaddr, pq::REG_SLOT_POWER));
    chip_write8(ms->ioaddr, pq::REG_HW_TIMEOUT, static_cast<UCHAR>(ms->ext.uMsExtHwTimeOutCnt));
    // Tested only after the power-on. clear_card_info has reset the flag beforehand, so an
    // over-current of an earlier initialisation does not end this attempt.
    if (ms->over_current) {
        TRACE("Over Current\n");
        return 1;
    }
    // Each attempt starts serial again, since the one before may have failed after a switch to 4
    // or 8 bit.
    chip_write8(ms->ioaddr, pq::REG_MS_BUS_WIDTH, pq::MS_BUS_SERIAL);
    ms_set_clock(ms, ms->ext.uMsExtClock);
    if (msi_read_reg(ms, MS_REG_STATUS0, sizeof(ms_id_regs)))
        return 1;
    ms_id_regs r;
    RtlCopyMemory(&r, ms->resp, sizeof(r));
    if (decode_type(ms, r) == decoded::rejected) {
        TRACE("type %x category %x class %x: not a card this driver takes\n", r.type, r.category, r.class_);
        return 1;
    }
    ms_card_info& c = ms->mcard;
    // The status bit and the read-only type end in the same state, with flag and type bit both
    // set. A writable PRO card with the status bit on therefore becomes MS_TYPE_PRO |
    // MS_TYPE_READ_ONLY.
    if ((r.status0 & MS_STATUS0_WP) || (c.bMsType & MS_TYPE_READ_ONLY)) {
        c.flags0 |= MS_CARD_WRITE_PROTECTED;
        c.bMsType |= MS_TYPE_READ_ONLY;
    } else {
        c.flags0 &= ~MS_CARD_WRITE_PROTECTED;
    }
    // card_type is written only once the initialisation of its kind has succeeded.
    if (!(c.bMsType & MS_TYPE_PRO_FAMILY)) {
        if (ms_init_ms_card(ms))
            return 1;
        ms->card_type = MS_CARD_TYPE_LEGACY;
        return 0;
    }
    if (ms_init_mspro_card(ms))
        return 1;
    ms->card_type = MS_CARD_TYPE_PRO;
    return 0;
}

} // namespace

// Repeats init_attempt from a powered-off slot until it succeeds, the card is gone, an
// over-current shows or the retries are used up. Returns 0, or 1 on failure with the slot powered
// off, except when the card type is disabled, where the slot is left alone.
ULONG ms_init_card(ms* ms)
{
    fdo_pdx* pdx = ms->pdx;
    if (ms->ext.uMsExtDisableMs) {
        TRACE("uMsExtDisableMs\n");
        return 1;
    }
    ms_format_interrupted(ms, "the card is initialised again");
    clear_card_info(ms);
    chip_write8(ms->ioaddr, pq::REG_SD_SIGNAL_18V, 0);
    ms_power_off(ms);
    for (ULONG retry = 0;;) {
        if (!ms->card_inserted) {
            TRACE("Ms card is removed\n");
            ms_update_media_card(ms);
        } else if (init_attempt(ms) == 0) {
            ms_update_media_card(ms);
            ms->led_state = 2;
            return 0;
        }
        ERR_RECORD(pdx);
        TRACE("ms_init_card: attempt %u failed, XXXXXXXXXXXXXXXX\n", static_cast<unsigned>(retry));
        ++retry;
        ms_power_off(ms);
        // An over-current is not retried. The flag stays set for the caller because
        // clear_card_info runs only before another attempt.
        if (ms->over_current)
            return 1;
        // retry is already incremented here, so a uMsExtInitRetry of 3 allows four attempts.
        if (!ms->card_inserted || retry > ms->ext.uMsExtInitRetry) {
            ms->led_state = 2;
            return 1;
        }
        clear_card_info(ms);
    }
}

// Runs ms_init_card under the remove lock, which is released on every path after it was taken.
// ms_is_in_init_card is set for exactly the duration of that call.
void ms_tasklet_card_init_wi(fdo_pdx* pdx)
{
    ms* ms = pdx->ms;
    TRACE("ms_tasklet_card_init_wi ===>\n");
    if (!NT_SUCCESS(acquire_removelock(&pdx->RemoveLock))) {
        ERR_RECORD(pdx);
        TRACE("acquire_removelock, XXXXXXXXXXXXXXXX\n");
        return;
    }
    ms->ms_is_in_init_card = 1;
    const ULONG err = ms_init_card(ms);
    ms->ms_is_in_init_card = 0;
    if (err) {
        TRACE("ms_init_card: %x\n", err);
    } else if (pdx->ext.uExtRtMode) {
        // The child has to exist before the bus relations are invalidated, as the PnP manager
        // answers by querying them again.
        if (NT_SUCCESS(create_child(pdx, pdx->ext.uExtMsLun)))
            IoInvalidateDeviceRelations(pdx->PciPdo, BusRelations);
    }
    release_removelock(&pdx->RemoveLock);
    TRACE("ms_tasklet_card_init_wi <===\n");
}
