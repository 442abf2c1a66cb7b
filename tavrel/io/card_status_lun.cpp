// The per-LUN steps of the card-status pass: type and identity changes, the add or remove
// decision, and the child's state.
#include "card_status_steps.h"
#include "card_identity.h"

#include "config/device_parameters.h"
#include "config/drive_icons.h"
#include "config/friendly_name.h"
#include "core/cm.h"
#include "core/cr.h"
#include "frame/device_ext.h"
#include "frame/trace.h"

// Compares each child's remembered medium state with the record in ReadStatusResult and turns the
// difference into an entry in LunChanges and new child state. The steps share that record and must
// run in order: type check, identity check, decision, child update. When a check finds another
// card behind a child that still shows a medium, it zeroes the record's ready and present bytes,
// so the decision sees a plain removal. The decision leaves CardLogicalExist alone, because the
// last step still compares it with the record.
static_assert(TAV_IO_LUNS == TAV_MAX_CHILDREN, "the card-status update keeps one entry per child");

namespace {

// There is no null check: the pass skips a LUN without a child before it calls these steps.
pdx* child_of(fdx* fdx, UCHAR lun) { return static_cast<pdx*>(fdx->ChildPdo[lun]->DeviceExtension); }
UCHAR lun_bit(UCHAR lun) { return UCHAR(1u << lun); }

void record(fdx* fdx, UCHAR lun, UCHAR action, PDEVICE_OBJECT old_pdo)
{
    fdx->Io.LunChanges[lun].action = action;
    fdx->Io.LunChanges[lun].old_pdo = old_pdo;
}

// The old child's pointer is kept because tav_wait_macdes_state takes the removal as done once
// ChildPdo[lun] differs from it.
void record_removal(fdx* fdx, UCHAR lun)
{
    TAV_TRACE(TAV_DBG_PNP, "In tav_update_carddetect_status Lun%i to remove, old pdo is 0x%p\n", lun,
              fdx->ChildPdo[lun]);
    record(fdx, lun, LUN_CHANGE_REMOVE, fdx->ChildPdo[lun]);
}

void trace_lun(fdx* fdx, UCHAR lun)
{
    const pdx* p = child_of(fdx, lun);
    const PUCHAR rsr = fdx->Io.ReadStatusResult;
    TAV_TRACE(TAV_DBG_PNP,
              "For Lun%i, CardPhysicalExist %i, ReadStatusResult[9] %i, CardEjected %i, CardRemoved %i,"
              "CardLogicalExist %i,ReadStatusResult[12] %i\n",
              lun, p->CardPhysicalExist, rsr[STATUS_PRESENT], fdx->CardEjected[lun], fdx->CardRemoved[lun],
              p->CardLogicalExist, rsr[STATUS_READY]);
}

} // namespace

void tav_check_card_type_changed(fdx* fdx, UCHAR lun)
{
    pdx* p = child_of(fdx, lun);
    PUCHAR rsr = fdx->Io.ReadStatusResult;
    const Device_Parameters* paras = fdx->CurrentPara;
    // ShownCardType follows the card only with `icon` on, so without it the types could differ on
    // every pass and mean nothing.
    if (!p->CardPhysicalExist || !rsr[STATUS_READY] || !rsr[STATUS_PRESENT] ||
        p->ShownCardType == fdx->Io.CardType[lun] || !paras->mac || !paras->icon)
        return;
    if (p->CardLogicalExist) {
        TAV_TRACE(TAV_DBG_PNP, "In tav_check_card_type_changed, card replaced during sus or hib \n");
        // The bit makes the pass return TAV_CARD_REPLACED. For example, a child at 1/1 with a
        // record of 1/1 but another type gets a record of 0/0, and the decision then records a
        // removal.
        fdx->Io.CardReplaced |= lun_bit(lun);
        rsr[STATUS_READY] = 0;
        rsr[STATUS_PRESENT] = 0;
    } else {
        TAV_TRACE(TAV_DBG_PNP, "In tav_check_card_type_changed, ejected card replaced during sus or hib \n");
        // The child shows no medium here, so nothing has to be taken away first: the record stays
        // ready and the decision adds the new card at once.
        fdx->Io.CardPhysicalReplaced |= lun_bit(lun);
    }
}

void tav_check_card_id_status_changed(fdx* fdx, UCHAR lun)
{
    pdx* p = child_of(fdx, lun);
    PUCHAR rsr = fdx->Io.ReadStatusResult;
    // Both masks are tested whole, so an exchange found on an earlier LUN of the same pass skips
    // this check too. If the type check has just zeroed the record, the identity is not compared
    // again.
    if (fdx->Io.CardReplaced != 0 || fdx->Io.CardPhysicalReplaced != 0 || !fdx->CurrentPara->diffSTCAfterSuspend ||
        !p->CardPhysicalExist || !rsr[STATUS_READY] || !rsr[STATUS_PRESENT])
        return;
    const card* c = cm_locate_card(fdx->cr->cm, lun);
    UCHAR id[TAV_CARD_ID_LEN];
    UCHAR mark = 0;
    if (c == nullptr || !tav_card_identity(c, id, &mark))
        return;
    if (tav_identity_equal(fdx, lun, id, mark))
        return;
    TAV_TRACE(TAV_DBG_PNP, "In tav_check_card_id_status_changed, print cid\n");
    // A first identity is not an exchange; it is stored by the decision step when the medium is
    // added.
    if (tav_identity_stored(fdx, lun)) {
        if (p->CardLogicalExist) {
            rsr[STATUS_READY] = 0;
            rsr[STATUS_PRESENT] = 0;
            fdx->Io.CardReplaced |= lun_bit(lun);
            TAV_TRACE(TAV_DBG_PNP, "In tav_check_card_id_status_changed, detect ms card is change \n");
        }
        // If the child showed a medium, the removal that follows in this pass forgets this
        // identity again, and the later add stores it anew.
        tav_store_identity(fdx, lun, id, mark);
    }
    if (!p->CardLogicalExist) {
        TAV_TRACE(TAV_DBG_PNP, "In tav_check_card_id_status_changed, ejected card replaced \n");
        fdx->Io.CardPhysicalReplaced |= lun_bit(lun);
    }
}

void tav_detect_reset_card_status(fdx* fdx, UCHAR lun)
{
    // Without a card record no decision is made and the host marks stay, but tav_update_card_info
    // still copies the record into the child.
    card* c = cm_locate_card(fdx->cr->cm, lun);
    if (c == nullptr)
        return;
    pdx* p = child_of(fdx, lun);
    const PUCHAR rsr = fdx->Io.ReadStatusResult;
    const bool diff = fdx->CurrentPara->diffSTCAfterSuspend != 0;
    // The child is set back to an empty slot with no marks, so a ready card compares as newly
    // arrived and is added. The flag is used up by the first LUN that gets here.
    if (fdx->Io.FastStartup) {
        fdx->CardEjected[lun] = 0;
        card_clear_flag(c, CARD_EJECTED);
        fdx->CardRemoved[lun] = 0;
        p->CardPhysicalExist = 0;
        p->CardLogicalExist = 0;
        fdx->Io.FastStartup = 0;
    }
    // Only a mark of 0 is raised, so a 2 left by the card-detect thread is not turned back into an
    // unreported 1.
    if (fdx->CardEjected[lun] == 0 && card_test_flag(c, CARD_EJECTED))
        fdx->CardEjected[lun] = 1;

    // A mark of exactly 1 is a change still to be handled, so it forces the decision even when
    // medium and record agree.
    const bool unchanged = p->CardPhysicalExist == rsr[STATUS_PRESENT] && p->CardLogicalExist == rsr[STATUS_READY] &&
                           fdx->CardEjected[lun] != 1 && fdx->CardRemoved[lun] != 1;
    if (!unchanged) {
        if (p->CardLogicalExist != rsr[STATUS_READY]) {
            if (p->CardLogicalExist) {
                // The medium went; an ejected or removed child is not reported anyway.
                if (fdx->CardEjected[lun] == 0 && fdx->CardRemoved[lun] == 0) {
                    record_removal(fdx, lun);
                    if (diff)
                        tav_forget_identity(fdx, lun);
                    tav_set_cq_support(fdx, nullptr);
                }
            } else {
                TAV_TRACE(TAV_DBG_PNP, "In tav_update_carddetect_status Lun%i to add\n", lun);
                UCHAR id[TAV_CARD_ID_LEN];
                UCHAR mark = 0;
                if (diff && tav_card_identity(c, id, &mark)) {
                    TAV_TRACE(TAV_DBG_PNP, "Update sd card cid \n");
                    tav_store_identity(fdx, lun, id, mark);
                    tav_set_cq_support(fdx, c);
                }
                record(fdx, lun, LUN_CHANGE_ADD, nullptr);
            }
        } else if ((fdx->CardEjected[lun] == 1 || fdx->CardRemoved[lun] == 1) && p->CardPhysicalExist) {
            // Medium and record agree, yet the host gave the card up while it sits in the slot:
            // with 1/1 on both sides and CardEjected at 1, the child is still to go.
            record_removal(fdx, lun);
            if (diff)
                tav_forget_card(fdx, lun);
        }
        trace_lun(fdx, lun);
        // Only the physical state is taken over here. Copying CardLogicalExist as well would hide
        // the change from tav_update_card_info.
        p->CardPhysicalExist = rsr[STATUS_PRESENT];
        // The bit stands for the card class, not the LUN, because tav_update_bus_relations tests
        // it against the core's removal masks, which go by class. Class 2 gives 0x04.
        fdx->Io.CardClassChanged |= UCHAR(1u << c->class_id);
        TAV_TRACE(TAV_DBG_PNP, "CardReplaced = %#x\n", fdx->Io.CardReplaced);
        TAV_TRACE(TAV_DBG_PNP, "CardPhysicalReplaced = %#x\n", fdx->Io.CardPhysicalReplaced);
        const bool exchanged = ((fdx->Io.CardReplaced | fdx->Io.CardPhysicalReplaced) & lun_bit(lun)) != 0;
        if (exchanged && fdx->CardEjected[lun] == 1) {
            // The marks belonged to the former card. The card's own flag has to go with
            // CardEjected, or the next pass would copy it back into the mark.
            card_clear_flag(c, CARD_EJECTED);
            fdx->CardEjected[lun] = 0;
        }
        if (exchanged && fdx->CardRemoved[lun] == 1)
            fdx->CardRemoved[lun] = 0;
    }
    if (!p->CardPhysicalExist)
        tav_clear_lun_card_flags(fdx, lun);
    trace_lun(fdx, lun);
}

void tav_update_card_info(fdx* fdx, UCHAR lun)
{
    pdx* p = child_of(fdx, lun);
    const PUCHAR rsr = fdx->Io.ReadStatusResult;
    const UCHAR type = fdx->Io.CardType[lun];
    TAV_TRACE(TAV_DBG_REG, "CardLogicalExist=%d, RdStatus[12]=%d, ShownCardType=%d, CardType[%d]=%d\n",
              p->CardLogicalExist, rsr[STATUS_READY], p->ShownCardType, lun, type);
    TAV_TRACE(TAV_DBG_REG, "CardIconSettedSuccessfull=%d, AdjustFriendlyName=%d, byIconNeedUpdate=%d\n",
              p->CardIconSettedSuccessfull, p->AdjustFriendlyName, fdx->Io.byIconNeedUpdate);
    // AdjustFriendlyName and byIconNeedUpdate each force the update even if medium and type are
    // unchanged.
    if (p->CardLogicalExist == rsr[STATUS_READY] && p->ShownCardType == type && p->CardIconSettedSuccessfull &&
        !p->AdjustFriendlyName && !fdx->Io.byIconNeedUpdate)
        return;
    // While this stays 0, later passes come through here again and retry the icon.
    p->CardIconSettedSuccessfull = 0;
    p->CardLogicalExist = rsr[STATUS_READY];
    p->CardPhysicalExist = rsr[STATUS_PRESENT];
    if (fdx->CurrentPara->icon) {
        p->ShownCardType = type;
        const Device_Parameters* paras = fdx->CurrentPara;
        // With `mac`, a child that lost its medium is about to go and gets no icon; without it the
        // child stays, so its empty state is shown too.
        if ((p->CardLogicalExist || !paras->mac) && p->DeviceState == Working) {
            tav_show_icon_label(p);
            if (!paras->mac || p->AdjustFriendlyName) {
                tav_set_pdo_friendlyname(p);
                // Cleared only after the name is set, so a child that is not yet Working keeps the
                // request for a later pass.
                p->AdjustFriendlyName = 0;
            }
        }
    }
    fdx->Io.byIconNeedUpdate = 0;
}
