// The identity store of the card-status steps (see card_identity.h).
#include "card_identity.h"

#include "config/device_parameters.h"
#include "core/cards/ms.h"
#include "core/cards/sd.h"
#include "core/cm.h"
#include "frame/device_ext.h"
#include "frame/trace.h"

namespace {

// The two families use different non-zero values, so a mark also tells them apart; a card without
// write protection gives 0 in both.
constexpr UCHAR WP_MARK_SD = 4;
constexpr UCHAR WP_MARK_MS = 8;

} // namespace

// The kind of identity follows the class of the card record it is read from: the child's
// shown card type may still be a former card's, and its kind read from this record would
// take bytes of another card family's layout for an identity.
bool tav_card_identity(const card* c, PUCHAR id, PUCHAR mark)
{
    // A non-null result settles the card as a Memory Stick, and only then does the SD test below
    // get its turn.
    if (const UCHAR* ms_id = ms_card_identity(c)) {
        RtlCopyMemory(id, ms_id, TAV_CARD_ID_LEN);
        *mark = (c->flags & CARD_WP) ? WP_MARK_MS : 0;
        return true;
    }
    // Without its extra data an SD-class card has no CID to copy; id and mark stay untouched, so
    // callers must check the result first.
    if (c->class_id != CARD_CLASS_SD || c->extra == nullptr)
        return false;
    RtlCopyMemory(id, static_cast<const sd_card*>(c->extra)->raw_cid, TAV_CARD_ID_LEN);
    *mark = (c->flags & CARD_WP) ? WP_MARK_SD : 0;
    return true;
}

bool tav_identity_stored(const fdx* fdx, UCHAR lun)
{
    // One non-zero byte is enough. The write-protect mark is not looked at, so a mark alone never
    // counts as a stored identity.
    for (ULONG i = 0; i < TAV_CARD_ID_LEN; i++)
        if (fdx->Io.DiskId[lun][i] != 0)
            return true;
    return false;
}

bool tav_identity_equal(const fdx* fdx, UCHAR lun, const UCHAR* id, UCHAR mark)
{
    // RtlCompareMemory returns the number of leading bytes that match, so only the full length
    // means equal. The mark counts too: the same SD card with write protection newly on gives 4
    // against a stored 0 and is taken for another card.
    return RtlCompareMemory(id, fdx->Io.DiskId[lun], TAV_CARD_ID_LEN) == TAV_CARD_ID_LEN &&
           mark == fdx->Io.DiskIdWpMark[lun];
}

void tav_store_identity(fdx* fdx, UCHAR lun, const UCHAR* id, UCHAR mark)
{
    RtlCopyMemory(fdx->Io.DiskId[lun], id, TAV_CARD_ID_LEN);
    fdx->Io.DiskIdWpMark[lun] = mark;
}

void tav_forget_identity(fdx* fdx, UCHAR lun)
{
    RtlZeroMemory(fdx->Io.DiskId[lun], TAV_CARD_ID_LEN);
    fdx->Io.DiskIdWpMark[lun] = 0;
}

// With no card, or one of another class, sd is null and every field becomes 0, which turns the
// command queue off.
void tav_set_cq_support(fdx* fdx, const card* c)
{
    const Device_Parameters* p = fdx->CurrentPara;
    const sd_card* sd = c != nullptr && c->class_id == CARD_CLASS_SD ? static_cast<const sd_card*>(c->extra) : nullptr;
    KIRQL irql;
    // All fields change under one hold of the lock, so a reader that takes it never sees one
    // card's depth with another's support.
    KeAcquireSpinLock(&fdx->IoQueueLock, &irql);
    card_cq_info& cq = fdx->card_cq_info;
    cq.sdCqSupport = sd != nullptr ? sd->cq_support : 0;
    cq.sdCqDepth = sd != nullptr ? sd->cq_depth : 0;
    cq.sdCacheSupport = sd != nullptr ? sd->cache_support : 0;
    // Reading sd here relies on the test before it: sdCqSupport is non-zero only when sd is not
    // null. An MMC card gets no sequential queueing but may still get random queueing.
    cq.sdCqSeqSupport = cq.sdCqSupport != 0 && !(sd->sd_type & SD_TYPE_MMC) && p->cq_seq_enable ? 1 : 0;
    cq.sdCqRandSupport = cq.sdCqSupport != 0 && p->cq_rand_enable ? 1 : 0;
    cq.sdCqLastDir = 0;
    cq.sdCqPreLastLba = 0;
    cq.sdCqPreLastSec = 0;
    KeReleaseSpinLock(&fdx->IoQueueLock, irql);
    if (sd != nullptr) {
        TAV_TRACE(TAV_DBG_CQ, "sdCacheSupport=%d\n", sd->cache_support);
        TAV_TRACE(TAV_DBG_CQ, "sdCqSupport=%d\n", cq.sdCqSupport);
        TAV_TRACE(TAV_DBG_CQ, "sdCqDepth=%d\n", sd->cq_depth);
    }
}

void tav_forget_card(fdx* fdx, UCHAR lun)
{
    tav_forget_identity(fdx, lun);
    // card_cq_info is kept once per reader, not per LUN, so this resets it whichever LUN is
    // passed.
    tav_set_cq_support(fdx, nullptr);
}

void tav_clear_lun_card_flags(fdx* fdx, UCHAR lun)
{
    fdx->CardEjected[lun] = 0;
    fdx->CardRemoved[lun] = 0;
    if (fdx->CurrentPara->diffSTCAfterSuspend)
        tav_forget_card(fdx, lun);
}
