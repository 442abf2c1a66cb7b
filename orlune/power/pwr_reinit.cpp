// Card re-initialisation after power-up: the chip's set-up restored, the card
// now in the slot initialised, its identity compared with the card of the
// suspend, and the child disks kept or created again by the resume rules.
#include "../chip/card_slot.h"
#include "../chip/general_regs.h"
#include "../frame/icon.h"
#include "../ms/ms_host.h"
#include "../pnp/pnp_chip_options.h"
#include "../pnp/pnp_pdo.h"
#include "pwr.h"
#include "pwr_aspm.h"
#include "rtd3_idle.h"
#include "../sd/sd_card.h"
#include "../frame/trace.h"

namespace {

constexpr ULONG CID_BYTES = 16;

struct slot_result {
    bool present;  // a card of this kind is in the slot now
    bool init_ok;  // its initialisation succeeded
    bool is_diff;  // it is not the card of the suspend
};

void restore_chip(fdo_pdx* pdx)
{
    card_set_interface_ctrl(pdx);
    if (pdx->ext.uExtResumeReInitCheckAspm) {
        PciInitCheckAspm(pdx);
        PciPmCheckHostL1SubCap(pdx);
    }
    if (pdx->bChipCapability & pq::CHIP_CAP_BYPASS_ASPM_FUN) {
        pdx->bAspmEnabled = 1;
        PciAspmCtrl(pdx, 0);
        chip_write8(pdx->ioaddr, pq::REG_ASPM_BYPASS, pdx->AspmBypassValue);
    }
    PciSetHostAdvancedErrorReport(pdx);
    PciWriteExtendedCapability(pdx);
    card_init_ssc_pll(pdx);
    InitChipFunOption(pdx);
}

void refresh_icon(fdo_pdx* pdx, ULONG lun)
{
    if (pdx->ext.uExtEnableIcon && lun < LUN_COUNT && pdx->aPdo[lun]) {
        IconGetDriveLetter(pdx->aPdo[lun]);
        IconRegKeySet(pdx->aPdo[lun]);
    }
}

// Whether the card in the slot counts as another card than the card of the
// suspend (never with uExtResumeChkCardChange off). The host sees another
// card as new: an eject or safe removal of the old one is then forgotten.
bool card_differs(fdo_pdx* pdx, bool differs, PCSTR kind, PCSTR different, UCHAR* suspend_card_inserted)
{
    if (!pdx->ext.uExtResumeChkCardChange || !differs) {
        TRACE("%s card is the same !!!\n", kind);
        return false;
    }
    TRACE("%s card is different, ...\n", different);
    if (pdx->card_is_eject || pdx->media_card.sys_remove) {
        TRACE("MUST re-create disk for new card, ...\n");
        *suspend_card_inserted = 0;
        pdx->media_card.sys_remove = 0;
        pdx->card_is_eject = 0;
    }
    return true;
}

slot_result reinit_sd(fdo_pdx* pdx)
{
    sd_host* sd = pdx->sd;
    slot_result r = {true, false, false};
    ULONG before[4];
    RtlCopyMemory(before, sd->cid, sizeof(before));
    sd->sd_err_init_clk = 0;
    sd->uhs_off = 0;
    sd->sd_is_in_init_card = 1;
    const ULONG err = sd_init_card(sd);
    sd->sd_is_in_init_card = 0;
    if (err) {
        ERR_RECORD(pdx);
        ++pdx->SdInitFailCount;
        sd_card_is_error(sd);
    } else {
        r.init_ok = true;
    }
    refresh_icon(pdx, pdx->ext.uExtSdLun);
    r.is_diff = card_differs(pdx, RtlCompareMemory(before, sd->cid, CID_BYTES) != CID_BYTES, "sd", "sd",
                             &sd->suspend_card_inserted);
    return r;
}

// The Memory Stick's identity: a PRO-family card's system information, a
// legacy card's boot block. The card's kind is part of it: the copy of the
// other kind's identity may be older than the card of the suspend (a card
// exchanged during an earlier sleep leaves it behind).
slot_result reinit_ms(fdo_pdx* pdx)
{
    ms* m = pdx->ms;
    slot_result r = {true, false, false};
    const UCHAR kind_before = m->card_type;
    UCHAR boot_before[MS_PAGE];
    UCHAR sys_info_before[MS_SYS_INFO_SIZE];
    RtlCopyMemory(boot_before, m->boot_page, sizeof(boot_before));
    RtlCopyMemory(sys_info_before, m->sys_info, sizeof(sys_info_before));
    m->ms_is_in_init_card = 1;
    const ULONG err = ms_init_card(m);
    m->ms_is_in_init_card = 0;
    if (err) {
        ERR_RECORD(pdx);
        ++pdx->MsInitFailCount;
        ms_card_is_error(m);
    } else {
        r.init_ok = true;
    }
    refresh_icon(pdx, pdx->ext.uExtMsLun);
    bool differs = m->card_type != kind_before;
    if (m->mcard.bMsType & MS_TYPE_PRO_FAMILY)
        differs |= RtlCompareMemory(sys_info_before, m->sys_info, MS_SYS_INFO_SIZE) != MS_SYS_INFO_SIZE;
    else
        differs |= RtlCompareMemory(boot_before, m->boot_page, MS_PAGE) != MS_PAGE;
    r.is_diff = card_differs(pdx, differs, "ms", (m->mcard.bMsType & MS_TYPE_PRO_FAMILY) ? "ms pro" : "ms",
                             &m->suspend_card_inserted);
    return r;
}

// The disk decision of one card kind in RT mode: whether relations must be
// refreshed; *create_failed tells a failed child creation.
bool decide_disk(fdo_pdx* pdx, ULONG lun, UCHAR suspend_present, const slot_result& r, PCSTR kind,
                 bool* create_failed)
{
    bool refresh = false;
    if (r.present && r.init_ok) {
        TRACE("%s->suspend_card_inserted: %x, %s_is_diff: %x\n", kind, suspend_present, kind, r.is_diff);
        if (!suspend_present || r.is_diff) {
            // The card counts as new (exchanged, or the marks of the suspend
            // cleared after a fast start-up): a disk the PnP manager still has
            // stands for the card of the suspend, so it is reported gone once
            // and a fresh one replaces it (kept, its file system would trust
            // what it cached of a card the machine was "off" for).
            if (held_by_pnp(pdx, lun))
                pdx->ResumeForceRemoveOldDisk = 1;
            *create_failed = !NT_SUCCESS(create_child(pdx, lun));
            refresh = true;
        }
    } else if (suspend_present) {
        refresh = true;
    }
    if (suspend_present && r.present && r.is_diff) {
        TRACE("%s card change card during suspend, ...\n", kind);
        pdx->ResumeForceRemoveOldDisk = 1;
        refresh = true;
    }
    return refresh;
}

void mark_media_absent(fdo_pdx* pdx)
{
    pdx->media_card.flags &= ~MEDIA_CARD_PRESENT;
    pdx->media_card.capacity = 0;
    pdx->media_card.card_type = 0;
}

// D0, unless a power-down began after the re-initialisation did (`power_downs` is the
// count it began with): the reader is on its way down then, and requests that took it
// for D0 would run on a chip that loses its power. False then.
bool declare_d0(fdo_pdx* pdx, ULONG power_downs)
{
    KIRQL irql;
    KeAcquireSpinLock(&pdx->IoLock, &irql);
    const bool current = pdx->PowerDownCount == power_downs;
    if (current) {
        pdx->PowerState = PowerDeviceD0;
        KeSetEvent(&pdx->PwrOnEvent, IO_NO_INCREMENT, FALSE);
        pdx->bPowerQuery = 0;
    }
    KeReleaseSpinLock(&pdx->IoLock, irql);
    if (!current)
        TRACE("PowerUpReInitCard: a power-down began meanwhile, no D0\n");
    return current;
}

} // namespace

void PowerUpReInitCard(fdo_pdx* pdx)
{
    const fdo_settings& ext = pdx->ext;
    sd_host* sd = pdx->sd;
    ms* m = pdx->ms;
    KIRQL irql;
    KeAcquireSpinLock(&pdx->IoLock, &irql);
    const ULONG power_downs = pdx->PowerDownCount;
    KeReleaseSpinLock(&pdx->IoLock, irql);
    if (ext.uExtResumeDelayTime)
        delay_ms(ext.uExtResumeDelayTime);
    if (pdx->bRuntimeResume) {
        pdx->bRuntimeResume = 0;
        TRACE("Rtd3 resume to init card, .....\n");
    } else {
        TRACE("S3/S4 resume to init card, .....\n");
        delay_ms(ext.uExtPowerUpDelayTime);
    }
    restore_chip(pdx);

    chip_write8(pdx->ioaddr, pq::REG_CARD_DETECT_STATUS, 0);
    chip_write8(pdx->ioaddr, pq::REG_CARD_DETECT_STATUS, pq::CARD_DETECT_ENABLE);
    const UCHAR detect = chip_read8(pdx->ioaddr, pq::REG_CARD_DETECT_STATUS);
    if (detect == pq::READER_GONE) {
        ERR_RECORD(pdx);
        ++pdx->DeviceGoneCount;
        pdx->IsRemove = 1;
        if (ext.uExtSdLun < LUN_COUNT && pdx->aPdo[ext.uExtSdLun])
            IconRegKeyDel(pdx->aPdo[ext.uExtSdLun]);
        declare_d0(pdx, power_downs);
        return;
    }
    if (detect & pq::CARD_DETECT_SD) {
        sd->card_inserted = 1;
        sd->led_state = LED_CARD_INIT;
        KeSetEvent(&pdx->LedCtrlEvent, IO_NO_INCREMENT, FALSE);
    }
    if (detect & pq::CARD_DETECT_MS) {
        m->card_inserted = 1;
        m->led_state = LED_CARD_INIT;
        KeSetEvent(&pdx->LedCtrlEvent, IO_NO_INCREMENT, FALSE);
    }
    sd_reset(sd);
    ms_reset(m);
    TRACE("card_is_eject: %x, sys_remove: %x\n", pdx->card_is_eject, pdx->media_card.sys_remove);

    slot_result sd_r = {false, false, false};
    slot_result ms_r = {false, false, false};
    // A card of the suspend that has left: the host learns it from media_card.
    if (sd->card_inserted) {
        if (ext.uExtResumeChkCardChange && m->suspend_card_inserted && !m->card_inserted)
            ms_update_media_card(m);
        PciAspmCtrlByIrp(pdx, 0);
        sd_r = reinit_sd(pdx);
    } else {
        if (ext.uExtResumeChkCardChange && sd->suspend_card_inserted)
            sd_update_media_card(sd);
        if (m->card_inserted) {
            PciAspmCtrlByIrp(pdx, 0);
            ms_r = reinit_ms(pdx);
        } else if (m->suspend_card_inserted) {
            ms_update_media_card(m);
        }
    }

    if (pdx->card_is_eject) {
        TRACE("pdx->card_is_eject == 1, ...\n");
        if (ext.uExtResumeReGenDiskForEject) {
            pdx->card_is_eject = 0;
            sd->suspend_card_inserted = m->suspend_card_inserted = 0;
        }
    }
    if (pdx->media_card.sys_remove) {
        TRACE("pdx->media_card.sys_remove == 1, ...\n");
        if (ext.uExtResumeReGenDiskForSafeRmv) {
            pdx->media_card.sys_remove = 0;
            sd->suspend_card_inserted = m->suspend_card_inserted = 0;
        }
    }
    if (pdx->FastStartupShutdown) {
        TRACE("pdx->FastStartupShutdown == 1, ...\n");
        pdx->FastStartupShutdown = 0;
        if (ext.uExtResumeReGenDiskForFastStartup) {
            pdx->card_is_eject = 0;
            pdx->media_card.sys_remove = 0;
            if (sd->card_inserted)
                sd->suspend_card_inserted = 0;
            if (m->card_inserted)
                m->suspend_card_inserted = 0;
        }
    }

    const bool in_slot = sd->card_inserted || m->card_inserted;
    const bool at_suspend = sd->suspend_card_inserted || m->suspend_card_inserted;
    if (!ext.uExtResumeChkCardChange && (pdx->card_is_eject || pdx->media_card.sys_remove) && in_slot && at_suspend) {
        TRACE("pdx->uExtResumeChkCardChange == 0,\n");
        mark_media_absent(pdx);
    } else if (ext.uExtRtMode) {
        bool create_failed = false;
        bool refresh = decide_disk(pdx, ext.uExtSdLun, sd->suspend_card_inserted, sd_r, "sd", &create_failed);
        refresh |= decide_disk(pdx, ext.uExtMsLun, m->suspend_card_inserted, ms_r, "ms", &create_failed);
        if (refresh && !create_failed) {
            TRACE("change_relation, --------------------\n");
            IoInvalidateDeviceRelations(pdx->PciPdo, BusRelations);
        }
    } else {
        if (pdx->card_is_eject)
            mark_media_absent(pdx);
        refresh_icon(pdx, ext.uExtSdLun);
    }

    PciCheckLtr(pdx);
    PciPmL1SubStateCtrl(pdx, 1);
    if (ext.uExtResumeTurnOnAspm)
        PciAspmCtrlByIrp(pdx, 1);
    if (ext.uExtEnDlinkMode) {
        pdx->InterfaceCtrlShadow |= pq::INTERFACE_DLINK_MODE;
        chip_write8(pdx->ioaddr, pq::REG_INTERFACE_CTRL, pdx->InterfaceCtrlShadow);
    }
    if (declare_d0(pdx, power_downs) && !pdx->bS0IdleActive) {
        TRACE("pdx->bS0IdleActive == FALSE, .....\n");
        rtd3_start_idle_timer(pdx);
    }
}
