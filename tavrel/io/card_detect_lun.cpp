// The card-detect thread's decision for one LUN. Unlike the card-status pass, the thread
// reads the record through the request road, keeps the host's ejected and removed marks
// itself (a mark of 1 turns into 2 once the change is reported, so the child is asked away
// once and not every cycle), captures the identity of a card only while its child shows it,
// and reads the disk's partition offset before it writes the icon.
#include "card_detect_steps.h"
#include "card_identity.h"
#include "card_status.h"
#include "card_status_steps.h"

#include "config/device_parameters.h"
#include "config/drive_icons.h"
#include "config/friendly_name.h"
#include "core/cm.h"
#include "core/cr.h"
#include "frame/device_ext.h"
#include "frame/dispatch.h"
#include "frame/trace.h"

namespace {

constexpr UCHAR MARK_SET = 1, MARK_REPORTED = 2;

// The child shows a medium and the record says the card is present and ready.
bool shown_and_ready(const pdx* p, const UCHAR* r)
{
    return p->CardLogicalExist && r[STATUS_READY] && p->CardPhysicalExist && r[STATUS_PRESENT];
}

void take_medium(PUCHAR r)
{
    r[STATUS_READY] = 0;
    r[STATUS_PRESENT] = 0;
}

// Another card of the same kind: its identity differs from the stored one. The first
// identity seen is stored without a change.
void check_identity(fdx* fdx, UCHAR lun, const card* c, PUCHAR r)
{
    UCHAR id[TAV_CARD_ID_LEN];
    UCHAR mark = 0;
    if (!tav_card_identity(c, id, &mark) || tav_identity_equal(fdx, lun, id, mark))
        return;
    TAV_TRACE(TAV_DBG_PNP, "In tav_carddetect_thread, print cid\n");
    if (tav_identity_stored(fdx, lun)) {
        take_medium(r);
        TAV_TRACE(TAV_DBG_PNP, "In tav_carddetect_thread,detect card is change \n");
    }
    tav_store_identity(fdx, lun, id, mark);
}

void record_removal(fdx* fdx, UCHAR lun, PCSTR which)
{
    TAV_TRACE(TAV_DBG_PNP, "In tav_carddetect_thread Lun%i to remove%s,old pdo is 0x%p\n", lun, which, fdx->ChildPdo[lun]);
    fdx->Io.LunChanges[lun].action = LUN_CHANGE_REMOVE;
    fdx->Io.LunChanges[lun].old_pdo = fdx->ChildPdo[lun];
    if (fdx->CurrentPara->diffSTCAfterSuspend)
        tav_forget_card(fdx, lun);
}

void report_mark(UCHAR* mark)
{
    if (*mark == MARK_SET)
        *mark = MARK_REPORTED;
}

// Whether the medium came or went; the change record of the LUN.
bool decide(fdx* fdx, UCHAR lun, pdx* p, const UCHAR* r)
{
    UCHAR& ejected = fdx->CardEjected[lun];
    UCHAR& removed = fdx->CardRemoved[lun];
    const bool marked = ejected == MARK_SET || removed == MARK_SET;
    if (p->CardPhysicalExist == r[STATUS_PRESENT] && p->CardLogicalExist == r[STATUS_READY] && !marked)
        return false;
    if (p->CardLogicalExist && !r[STATUS_READY]) {
        // A child the host took its medium from is no longer reported anyway.
        if (ejected == 0 && removed == 0)
            record_removal(fdx, lun, "");
    } else if (!p->CardLogicalExist && r[STATUS_READY]) {
        TAV_TRACE(TAV_DBG_PNP, "In tav_carddetect_thread Lun%i to add\n", lun);
        fdx->Io.LunChanges[lun].action = LUN_CHANGE_ADD;
    } else if (marked && p->CardPhysicalExist) {
        record_removal(fdx, lun, " 1");
    }
    TAV_TRACE(TAV_DBG_PNP,
              "For Lun%i, CardPhysicalExist %i, ReadStatusResult[9] %i, CardEjected %i, CardRemoved %i,"
              "CardLogicalExist %i,ReadStatusResult[12] %i\n",
              lun, p->CardPhysicalExist, r[STATUS_PRESENT], ejected, removed, p->CardLogicalExist, r[STATUS_READY]);
    p->CardPhysicalExist = r[STATUS_PRESENT];
    report_mark(&ejected);
    report_mark(&removed);
    return true;
}

// The child's medium and shown type follow the record; TRUE when its shell state is due.
bool follow_record(fdx* fdx, pdx* p, const UCHAR* r, UCHAR type)
{
    if (p->CardLogicalExist == r[STATUS_READY] && p->ShownCardType == type && p->CardIconSettedSuccessfull)
        return false;
    const Device_Parameters* paras = fdx->CurrentPara;
    p->CardIconSettedSuccessfull = 0;
    p->CardLogicalExist = r[STATUS_READY];
    p->CardPhysicalExist = r[STATUS_PRESENT];
    if (!paras->icon)
        return false;
    p->ShownCardType = type;
    return (p->CardLogicalExist || !paras->mac) && p->DeviceState == Working;
}

} // namespace

tav_detect_outcome tav_carddetect_lun(fdx* fdx, UCHAR lun, PUCHAR r)
{
    tav_detect_outcome out = {};
    pdx* p = tav_pdx(fdx->ChildPdo[lun]);
    const Device_Parameters* paras = fdx->CurrentPara;
    const card* c = fdx->cr != nullptr ? cm_locate_card(fdx->cr->cm, lun) : nullptr;
    // An ejected card no longer counts as present here.
    if (p->CardPhysicalExist && c != nullptr)
        r[STATUS_PRESENT] = (c->flags & CARD_INSERTED) ? 1 : 0;
    const UCHAR type = tav_card_type_from_status(fdx, lun, r[STATUS_KIND]);
    if (shown_and_ready(p, r) && p->ShownCardType != type && paras->mac && paras->icon) {
        TAV_TRACE(TAV_DBG_PNP, "In tav_carddetect_thread, card replaced during sus or hib,modify read status result\n");
        take_medium(r);
        out.exchanged = true;
    }
    if (paras->diffSTCAfterSuspend && shown_and_ready(p, r) && c != nullptr)
        check_identity(fdx, lun, c, r);
    out.changed = decide(fdx, lun, p, r);
    if (!p->CardPhysicalExist)
        tav_clear_lun_card_flags(fdx, lun);
    out.show = follow_record(fdx, p, r, type);
    return out;
}

void tav_carddetect_show(fdx* fdx, PDEVICE_OBJECT child)
{
    pdx* p = tav_pdx(child);
    // The child may have been removed while the token was free.
    if (p->ParentFdo == nullptr || p->DeviceState != Working)
        return;
    tav_refresh_icon_label(child);
    if (!fdx->CurrentPara->mac)
        tav_set_pdo_friendlyname(p);
}
