/*
 * Programs the chip's PLL, function options and interface control from the settings, the
 * firmware's setting byte and the chip flags, and asks the device stack for D3cold support.
 * pnp_identify_chip has to run first, because it sets the chip flags tested here.
 * InitChipFunOption rewrites the runtime D3 settings in pdx->ext and DeviceInitD3Cold tests one of
 * them, so that order matters too. Results that outlive the calls stay in the device extension,
 * such as InterfaceCtrlShadow, bD3ColdEnable and D3ColdInterface.
 */
#include "pnp_chip_options.h"

#include "../chip/general_regs.h"
#include "pci_config.h"
#include "../frame/trace.h"

namespace {

// A chip-function override applies only with bit 7 set; bits 6:0 then say on or off.
constexpr ULONG OVERRIDE_VALID = 0x80;
constexpr ULONG OVERRIDE_VALUE = 0x7F;

// With setting 0x81 the bit is set, with 0x80 it is cleared, and with 0x01 options comes back
// unchanged because bit 7 is clear.
UCHAR apply_override(UCHAR options, ULONG setting, UCHAR bit)
{
    if (!(setting & OVERRIDE_VALID))
        return options;
    return (setting & OVERRIDE_VALUE) ? static_cast<UCHAR>(options | bit) : static_cast<UCHAR>(options & ~bit);
}

// Sends the query to the top of the device stack and waits for its end, so it must run at
// PASSIVE_LEVEL. On success d3 holds a reference, which pnp_stop_resource drops through
// InterfaceDereference.
NTSTATUS DeviceQueryD3ColdInterface(fdo_pdx* pdx, D3COLD_SUPPORT_INTERFACE* d3)
{
    RtlZeroMemory(d3, sizeof(*d3));
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdx->Fdo);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &event, &iosb);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A Plug and Play request starts as not supported, so if no driver answers it, the query fails
    // rather than seeming to succeed with a zeroed d3.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    stack->Parameters.QueryInterface.InterfaceType = &GUID_D3COLD_SUPPORT_INTERFACE;
    stack->Parameters.QueryInterface.Size = sizeof(*d3);
    stack->Parameters.QueryInterface.Version = D3COLD_SUPPORT_INTERFACE_VERSION;
    stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(d3);
    NTSTATUS status = IoCallDriver(top, irp);
    // The event and iosb live on this stack, so the function may not return before a pending
    // request has finished with them.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    ObDereferenceObject(top);
    return status;
}

} // namespace

void PciGetBiosSetting(fdo_pdx* pdx)
{
    const ULONG offset = pq::CFG_BIOS_SETTING;
    // Shifts the wanted byte down from its place in the dword: for offset 0xEB, offset & 3 is 3
    // and the shift is 24, which leaves the top byte.
    pdx->bBiosChipSetting = static_cast<UCHAR>(PciPortRead(pdx, pdx->dev_info, offset) >> ((offset & 3) * 8));
    TRACE("PciGetBiosSetting: %x\n", pdx->bBiosChipSetting);
}

ULONG card_init_ssc_pll(fdo_pdx* pdx)
{
    // FdoPnpStartDevice sets bPllEnable for CHIP_PQ50 before this call; while it is clear no
    // register is touched. The result is 0 either way.
    if (!pdx->bPllEnable)
        return 0;
    const fdo_settings& ext = pdx->ext;
    chip_write8(pdx->ioaddr, pq::REG_PLL_UPDN_CNT_CTRL, ext.uExtPllSscEnable ? pq::PLL_UPDN_SSC : pq::PLL_UPDN_NO_SSC);
    chip_write16(pdx->ioaddr, pq::REG_PLL_UPDN_CNT_STEP_CTRL, static_cast<USHORT>(ext.uExtPllUpdnCntStepCtrl));
    if (pdx->dev_is_pq50_shuttle) {
        UCHAR pulls = chip_read8(pdx->ioaddr, pq::REG_PULLS);
        pulls = ext.uExtCardDetectPullDown ? (pulls | pq::PULL_DOWN_CARD_DETECT) : (pulls & ~pq::PULL_DOWN_CARD_DETECT);
        pulls = ext.uExtWriteProtectPullUp ? (pulls | pq::PULL_UP_WRITE_PROTECT) : (pulls & ~pq::PULL_UP_WRITE_PROTECT);
        chip_write8(pdx->ioaddr, pq::REG_PULLS, pulls);
        chip_write8(pdx->ioaddr, pq::REG_POWER_DOWN_CTRL,
                    static_cast<UCHAR>(chip_read8(pdx->ioaddr, pq::REG_POWER_DOWN_CTRL) | pq::POWER_DOWN_PLL_SETUP));
    }
    return 0;
}

void InitChipFunOption(fdo_pdx* pdx)
{
    fdo_settings& ext = pdx->ext;
    if (!pdx->dev_is_pq50_mp && !pdx->dev_is_pq50_shuttle) {
        ext.uExtRtd3Enable = 0;
        ext.uExtRtd3WwEnable = 0;
    } else if (!ext.uExtCheckExtRtd3Setting) {
        const ULONG allowed = (pdx->bBiosChipSetting & pq::BIOS_RTD3_ALLOWED) ? 1 : 0;
        ext.uExtRtd3Enable = allowed;
        ext.uExtRtd3WwEnable = allowed;
    }
    if (pdx->dev_is_pq50_shuttle)
        ext.uExtRtd3WwEnable = 0;

    // For these chips this block has the last word on uExtRtd3WwEnable: each of its three branches
    // stores a value over the one from above.
    if (pdx->dev_is_pq50_mp) {
        UCHAR options = 0;
        UCHAR power_down = 0;
        if (!pdx->dev_is_pq50_cardstatus_to_ec) {
            ext.uExtRtd3WwEnable = 0;
        } else if (ext.uExtRtd3NewDevUseNewPolling || ext.uExtRtd3NewDevUseOldPolling) {
            // Polling finds the card: no wake by PME.
            options |= pq::FUNOPT_PME_AUTOWAKE_OFF;
            power_down = pq::POWER_DOWN_PME_AUTOWAKE_OFF;
            ext.uExtRtd3WwEnable = 0;
        } else {
            ext.uExtRtd3WwEnable = 1;
        }
        if (ext.uExtChipFunOpt_PmeCapEn)
            options |= pq::FUNOPT_PME_CAP;
        if (ext.uExtChipFunOpt_RetrainEn)
            options |= pq::FUNOPT_RETRAIN;
        if (ext.uExtChipFunOpt_LedPolarity)
            options |= pq::FUNOPT_LED_POLARITY;
        const UCHAR bios = pdx->bBiosChipSetting;
        if (bios & pq::BIOS_AUX_18V)
            options |= pq::FUNOPT_AUX_18V;
        if (bios & pq::BIOS_WP_REVERSE)
            options |= pq::FUNOPT_WP_REVERSE;
        if (bios & pq::BIOS_SD_CD_REVERSE)
            options |= pq::FUNOPT_SD_CD_REVERSE;
        if (bios & pq::BIOS_MS_CD_REVERSE)
            options |= pq::FUNOPT_MS_CD_REVERSE;
        // The overrides follow the firmware's bits so that a setting wins: BIOS_AUX_18V set with
        // uExtChipFunOpt_Aux18vEn at 0x80 ends with the bit clear.
        options = apply_override(options, ext.uExtChipFunOpt_Aux18vEn, pq::FUNOPT_AUX_18V);
        options = apply_override(options, ext.uExtChipFunOpt_WpReverseEn, pq::FUNOPT_WP_REVERSE);
        options = apply_override(options, ext.uExtChipFunOpt_MsCdReverseEn, pq::FUNOPT_MS_CD_REVERSE);
        options = apply_override(options, ext.uExtChipFunOpt_SdCdReverseEn, pq::FUNOPT_SD_CD_REVERSE);
        chip_write8(pdx->ioaddr, pq::REG_FUNCTION_OPTIONS, options);
        chip_write8(pdx->ioaddr, pq::REG_POWER_DOWN_CTRL, static_cast<UCHAR>(power_down | pq::POWER_DOWN_PLL_SETUP));
    }
    if (pdx->dev_is_pq20)
        chip_write8(pdx->ioaddr, pq::REG_POWER_DOWN_CTRL, ext.uExtPwrDownCtrl ? pq::POWER_DOWN_PME_AUTOWAKE_OFF : 0);
}

void card_set_interface_ctrl(fdo_pdx* pdx)
{
    // Built from zero on each call, so a bit added to the shadow since, such as
    // INTERFACE_DLINK_MODE at the end of the start, is gone until it is added again.
    UCHAR shadow = 0;
    if (pdx->ext.uExtEnInterruptDelay)
        shadow |= pq::INTERFACE_INTERRUPT_DELAY;
    if (pdx->ext.uExtSignalCtrl)
        shadow |= static_cast<UCHAR>(pdx->ext.uExtSignalCtrl & pq::INTERFACE_CLKREQ_MASK);
    pdx->InterfaceCtrlShadow = shadow;
    chip_write8(pdx->ioaddr, pq::REG_INTERFACE_CTRL, shadow);
}

NTSTATUS DeviceInitD3Cold(fdo_pdx* pdx)
{
    const fdo_settings& ext = pdx->ext;
    if (!ext.uExtRtd3Enable || !ext.uExtRtd3D3ColdSupport || !RtlIsNtDdiVersionAvailable(NTDDI_WIN8))
        return STATUS_SUCCESS;
    D3COLD_SUPPORT_INTERFACE* d3 = &pdx->D3ColdInterface;
    NTSTATUS status = DeviceQueryD3ColdInterface(pdx, d3);
    if (!NT_SUCCESS(status)) {
        ERR_RECORD(pdx);
        TRACE("DeviceQueryD3ColdInterface: %x, XXXXXXXXXXXXXXXX\n", static_cast<unsigned>(status));
        return status;
    }
    BOOLEAN device = FALSE;
    BOOLEAN bus = FALSE;
    DEVICE_WAKE_DEPTH depth = DeviceWakeDepthNotWakeable;
    D3COLD_LAST_TRANSITION_STATUS last = LastDStateTransitionStatusUnknown;
    // A routine left null in the interface is skipped and its default stays, so a missing
    // GetD3ColdCapability counts as device FALSE.
    if (d3->GetD3ColdCapability && !NT_SUCCESS(status = d3->GetD3ColdCapability(d3->Context, &device)))
        return status;
    if (d3->GetBusDriverD3ColdSupport && !NT_SUCCESS(status = d3->GetBusDriverD3ColdSupport(d3->Context, &bus)))
        return status;
    if (d3->GetIdleWakeInfo && !NT_SUCCESS(status = d3->GetIdleWakeInfo(d3->Context, PowerSystemWorking, &depth)))
        return status;
    if (d3->GetLastTransitionStatus && !NT_SUCCESS(status = d3->GetLastTransitionStatus(d3->Context, &last)))
        return status;
    TRACE("D3cold: device %u, bus %u, wake depth %u, last transition %u\n", device, bus, static_cast<unsigned>(depth),
          static_cast<unsigned>(last));
    if (!d3->SetD3ColdSupport)
        return STATUS_SUCCESS;
    d3->SetD3ColdSupport(d3->Context, TRUE);
    // Without uExtForceD3ColdLdoPowerDown both answers must be true: device 1 and bus 0 give 0. A
    // chip without CHIP_CAP_D3COLD keeps bD3ColdEnable as it was.
    if (pdx->bChipCapability & pq::CHIP_CAP_D3COLD)
        pdx->bD3ColdEnable = ((device && bus) || ext.uExtForceD3ColdLdoPowerDown) ? 1 : 0;
    return STATUS_SUCCESS;
}
