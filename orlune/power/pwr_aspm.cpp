/*
 * Switches ASPM on the link between the reader and its root port, and sets the related L1
 * substates, latency tolerance (LTR) and root port error mask. PciInitCheckAspm has to come first:
 * it locates both ends and fills dev_info, host_info and HostDevice, on which the other functions
 * depend. PciAspmCtrl then changes both ends through the configuration ports under ConfigPortLock,
 * while PciAspmCtrlByIrp can send requests to the device stacks instead. bAspmEnabled records the
 * last state, letting PciAspmCtrl skip a repeated request. With dynamic ASPM, card work turns it
 * off, and the end of the work or an idle timer turns it on again.
 */
#include "pwr_aspm.h"

#include "../chip/general_regs.h"
#include "../pnp/pci_config.h"
#include "../frame/trace.h"

namespace {

constexpr ULONG LTR_VALUE_MASK = 0x3FF, LTR_SCALE_MASK = 0x7, LTR_SCALE_SHIFT = 10, LTR_REQ_SHIFT = 15;
constexpr ULONG L1SS_DWORD_LOW_BYTE_KEPT = 0xFFFFFF00;
// A setting with this value means "do not write", so all ones cannot itself be written to those
// registers.
constexpr ULONG SETTING_UNSET = 0xFFFFFFFF;

// Needs a nonzero capOff, since the register is addressed relative to it. The result is a bit set,
// so the two ends can be combined with AND.
UCHAR aspm_cap_of(fdo_pdx* pdx, const pci_info& at)
{
    const ULONG link_cap = PciPortRead(pdx, at, at.capOff + pcicfg::PCIE_LINK_CAP);
    return static_cast<UCHAR>((link_cap >> pcicfg::LINK_CAP_ASPM_SHIFT) & pcicfg::LINK_CAP_ASPM_MASK);
}

// The PCI Express values of a function whose location is known.
void fill_pcie_info(fdo_pdx* pdx, pci_info* at)
{
    // Zero means no PCI Express capability was found; the remaining fields then keep their old
    // values, and users must test capOff first.
    at->capOff = PciFindPcieCapOffset(pdx, *at);
    if (!at->capOff)
        return;
    at->aspm_cap = aspm_cap_of(pdx, *at);
    at->dev_cap_2 = PciPortRead(pdx, *at, at->capOff + pcicfg::PCIE_DEV_CAP_2);
    at->dev_ctl_2 = PciPortRead(pdx, *at, at->capOff + pcicfg::PCIE_DEV_CTL_2);
}

NTSTATUS read_location(PDEVICE_OBJECT pdo, pci_info* at)
{
    ULONG bus = 0, address = 0, length = 0;
    NTSTATUS status = IoGetDeviceProperty(pdo, DevicePropertyBusNumber, sizeof(bus), &bus, &length);
    if (NT_SUCCESS(status))
        status = IoGetDeviceProperty(pdo, DevicePropertyAddress, sizeof(address), &address, &length);
    if (!NT_SUCCESS(status))
        return status;
    // The address property of a PCI device packs the device number above the function: 0x001C0002
    // is device 28, function 2. Nothing is stored unless both properties were read.
    at->bus = bus;
    at->device = address >> 16;
    at->function = address & 0xFFFF;
    return STATUS_SUCCESS;
}

NTSTATUS PciGetDevicePciInfo(fdo_pdx* pdx)
{
    const NTSTATUS status = read_location(pdx->PciPdo, &pdx->dev_info);
    if (!NT_SUCCESS(status)) {
        ERR_RECORD(pdx);
        return status;
    }
    fill_pcie_info(pdx, &pdx->dev_info);
    return STATUS_SUCCESS;
}

// The root port: the bus extender of the PCI driver whose only child is the
// reader's function; its target relation is the root port's own device.
void PciGetHostPciInfo(fdo_pdx* pdx)
{
    // The root port is searched for once; later calls reuse its stored location and read only the
    // capability values again.
    if (pdx->HostDevice)
        return fill_pcie_info(pdx, &pdx->host_info);
    // NextDevice links the devices of one driver, so starting at the reader's PDO walks those of
    // the PCI driver.
    for (PDEVICE_OBJECT d = pdx->PciPdo->NextDevice; d; d = d->NextDevice) {
        if (d->DeviceType != FILE_DEVICE_BUS_EXTENDER)
            continue;
        PDEVICE_OBJECT child = nullptr;
        if (!NT_SUCCESS(PnpMnQueryDeviceRelations(d, BusRelations, &child)) || child != pdx->PciPdo)
            continue;
        PDEVICE_OBJECT host = nullptr;
        if (!NT_SUCCESS(PnpMnQueryDeviceRelations(d, TargetDeviceRelation, &host)) ||
            !NT_SUCCESS(read_location(host, &pdx->host_info))) {
            // The search ends here even on failure, because the bus holding the reader has already
            // been found.
            ERR_RECORD(pdx);
            return;
        }
        // Set only after the location was read, so a non-null HostDevice implies a valid bus,
        // device and function in host_info.
        pdx->HostDevice = host;
        fill_pcie_info(pdx, &pdx->host_info);
        TRACE("root port %u/%u/%u, capOff %x\n", pdx->host_info.bus, pdx->host_info.device, pdx->host_info.function,
              pdx->host_info.capOff);
        return;
    }
    TRACE("PciGetHostPciInfo: no root port found\n");
}

bool aspm_possible(fdo_pdx* pdx)
{
    // Testing the reader's aspm_cap alone is enough, as PciInitCheckAspm has reduced it to what
    // both ends support.
    return pdx->dev_info.capOff && pdx->host_info.capOff && pdx->dev_info.aspm_cap;
}

UCHAR link_value(fdo_pdx* pdx, const pci_info& at, UCHAR enable)
{
    // With aspm_cap 3 and a setting of 2, enabling gives 2; disabling gives 0 whatever the
    // setting.
    return enable ? static_cast<UCHAR>(at.aspm_cap & pdx->ext.uExtConfigDevAspm) : 0;
}

// Link Control of one end through the ports, the config-port lock held.
void write_link_control(fdo_pdx* pdx, const pci_info& at, UCHAR enable)
{
    // Only the ASPM bits of the low byte change and its other bits are written back as read. The
    // lock must cover both accesses, or another port access could come between them.
    const ULONG offset = at.capOff + pcicfg::PCIE_LINK_CTL;
    const UCHAR low = static_cast<UCHAR>(PciPortReadUlongLocked(at, offset));
    PciPortWriteUcharLocked(at, offset,
                            static_cast<UCHAR>((low & ~pcicfg::LINK_CTL_ASPM_MASK) | link_value(pdx, at, enable)));
}

// Link Control of one end through configuration requests to its stack.
void write_link_control_by_irp(fdo_pdx* pdx, PDEVICE_OBJECT device, const pci_info& at, UCHAR enable)
{
    // ConfigPortLock is not taken here: the device's stack carries out the access, not the ports.
    const ULONG offset = at.capOff + pcicfg::PCIE_LINK_CTL;
    UCHAR low = 0;
    PciReadWriteAspm(device, FALSE, offset, &low);
    low = static_cast<UCHAR>((low & ~pcicfg::LINK_CTL_ASPM_MASK) | link_value(pdx, at, enable));
    PciReadWriteAspm(device, TRUE, offset, &low);
}

void after_aspm_change(fdo_pdx* pdx, UCHAR enable)
{
    pdx->bAspmEnabled = enable;
    // The stall is in microseconds and applies only to switching off, giving the link time before
    // the caller goes on. It is a busy wait, so it also works at DISPATCH_LEVEL.
    if (!enable)
        KeStallExecutionProcessor(pdx->ext.uExtAspmOffDelayTime);
}

// The root port's L1 PM Substates Control 1.
void PciPmHostL1SubStateCtrl(fdo_pdx* pdx, UCHAR enable)
{
    if (!pdx->bL1PmSubCtrl1Value || !pdx->uHostL1SubStateRegOff)
        return;
    const ULONG offset = pdx->uHostL1SubStateRegOff + pcicfg::L1SS_CONTROL_1;
    // This step takes a whole dword, the others one byte, leaving the upper 24 bits alone. The OR
    // lets the setting's upper bits through and masks only its low byte: 0x12345678 with substates
    // 0x0A gives 0x12345608. Disabling likewise clears the full dword here but just the low byte
    // elsewhere.
    if (pdx->dev_is_pq50 && pdx->dev_chip_version == pq::PQ50_STEP_A8) {
        ULONG value = enable ? ((L1SS_DWORD_LOW_BYTE_KEPT | pdx->bL1PmSubCtrl1Value) & pdx->ext.uExtSubL12PmValue) : 0;
        PciReadWrteConfig(pdx->HostDevice, TRUE, &value, offset, sizeof(value));
    } else {
        UCHAR value = enable ? pdx->bL1PmSubCtrl1Value : 0;
        PciReadWrteConfig(pdx->HostDevice, TRUE, &value, offset, sizeof(value));
    }
}

} // namespace

void PciInitCheckAspm(fdo_pdx* pdx)
{
    PciGetHostPciInfo(pdx);
    PciGetDevicePciInfo(pdx);
    // Assumed, not read from the link. It makes the PciAspmCtrl call below count as a change; with
    // 0 that call would return at once.
    pdx->bAspmEnabled = 1;
    pci_info& dev = pdx->dev_info;
    pci_info& host = pdx->host_info;
    if (!dev.capOff || !host.capOff) {
        ERR_RECORD(pdx);
        TRACE("PciInitCheckAspm: capOff dev %x host %x, no ASPM switching\n", dev.capOff, host.capOff);
        return;
    }
    // A mode is usable only if both ends have it: 3 and 2 leave 2.
    if (dev.aspm_cap != host.aspm_cap)
        dev.aspm_cap = host.aspm_cap = static_cast<UCHAR>(dev.aspm_cap & host.aspm_cap);
    // Narrowed in place, so from here on a nonzero setting means a mode that is both wanted and
    // supported, which is what the later tests rely on.
    pdx->ext.uExtConfigDevAspm &= dev.aspm_cap;
    if (pdx->bChipCapability & pq::CHIP_CAP_BYPASS_ASPM_FUN) {
        PciAspmCtrl(pdx, 0);
        chip_write8(pdx->ioaddr, pq::REG_ASPM_BYPASS, pdx->AspmBypassValue);
    }
}

void PciAspmCtrl(fdo_pdx* pdx, UCHAR enable)
{
    // The direct comparison with bAspmEnabled expects enable to be exactly 0 or 1. Enabling with
    // no permitted mode is dropped, so the flag does not claim ASPM is on.
    if (enable == pdx->bAspmEnabled || !aspm_possible(pdx) || (enable && !pdx->ext.uExtConfigDevAspm))
        return;
    KIRQL irql;
    KeAcquireSpinLock(&pdx->ConfigPortLock, &irql);
    // Upstream end first when enabling, downstream end first when disabling.
    const pci_info* order[2] = {&pdx->host_info, &pdx->dev_info};
    // PCI Express wants this order so that the downstream end never asks for L1 while the upstream
    // end has it disabled.
    if (!enable) {
        order[0] = &pdx->dev_info;
        order[1] = &pdx->host_info;
    }
    for (const pci_info* at : order)
        write_link_control(pdx, *at, enable);
    KeReleaseSpinLock(&pdx->ConfigPortLock, irql);
    // Called after the lock is released, so other processors do not spin through the switch-off
    // delay.
    after_aspm_change(pdx, enable);
}

void PciAspmCtrlByIrp(fdo_pdx* pdx, UCHAR enable)
{
    // Storing the opposite state makes the request look like a change, so the PciAspmCtrl fallback
    // writes the registers even if the flag already matched. The link may have changed during a
    // power transition without the flag knowing.
    pdx->bAspmEnabled = enable ? 0 : 1;
    if (!pdx->ext.uExtCtrlAspmByIrpDuringSleep || !pdx->HostDevice)
        return PciAspmCtrl(pdx, enable);
    if (!aspm_possible(pdx))
        return;
    // The same end-to-end order as in PciAspmCtrl.
    if (enable) {
        write_link_control_by_irp(pdx, pdx->HostDevice, pdx->host_info, enable);
        write_link_control_by_irp(pdx, pdx->PciPdo, pdx->dev_info, enable);
    } else {
        write_link_control_by_irp(pdx, pdx->PciPdo, pdx->dev_info, enable);
        write_link_control_by_irp(pdx, pdx->HostDevice, pdx->host_info, enable);
    }
    after_aspm_change(pdx, enable);
}

void PciCheckHostAdvancedErrorReportCap(fdo_pdx* pdx)
{
    const fdo_settings& ext = pdx->ext;
    // Both are cleared first so that an earlier decision does not survive changed settings.
    pdx->uHostAdvancedErrorReportRegOff = 0;
    pdx->bHostAdvancedErrorReportModifyEn = 0;
    // The forced value wins over the polling settings, which count only with uExtRtd3Enable and
    // are chosen by the kind of reader.
    if (ext.uExtForceModifyHostAdvErrReportEn) {
        pdx->bHostAdvancedErrorReportModifyEn = 1;
        pdx->HostCorrectableErrorMask = static_cast<USHORT>(ext.uExtForceModifyHostAdvErrReportValue);
    } else if (ext.uExtRtd3Enable) {
        const bool modify = pdx->dev_is_pq50_cardstatus_to_ec
                                ? (!ext.uExtRtd3NewDevUseNewPolling && ext.uExtRtd3NewDevUseOldPolling)
                                : ext.uExtPollingModifyHostAdvErrReportEn != 0;
        if (modify) {
            pdx->bHostAdvancedErrorReportModifyEn = 1;
            pdx->HostCorrectableErrorMask = static_cast<USHORT>(ext.uExtPollingModifyHostAdvErrReportValue);
        }
    }
    if (!pdx->bHostAdvancedErrorReportModifyEn)
        return;
    // The offset is kept so that PciSetHostAdvancedErrorReport can write the mask again later
    // without a new search; an offset of zero turns that function into a no-op.
    pdx->uHostAdvancedErrorReportRegOff = PciFindExtendedCap(pdx->HostDevice, pcicfg::EXT_CAP_ID_AER);
    PciSetHostAdvancedErrorReport(pdx);
}

void PciSetHostAdvancedErrorReport(fdo_pdx* pdx)
{
    if (!pdx->bHostAdvancedErrorReportModifyEn || !pdx->uHostAdvancedErrorReportRegOff)
        return;
    USHORT mask = pdx->HostCorrectableErrorMask;
    PciReadWrteConfig(pdx->HostDevice, TRUE, &mask, pdx->uHostAdvancedErrorReportRegOff + pcicfg::AER_CORRECTABLE_MASK,
                      sizeof(mask));
}

void PciPmCheckHostL1SubCap(fdo_pdx* pdx)
{
    const fdo_settings& ext = pdx->ext;
    pdx->uHostL1SubStateRegOff = PciFindExtendedCap(pdx->HostDevice, pcicfg::EXT_CAP_ID_L1_SUBSTATES);
    if (!pdx->uHostL1SubStateRegOff) {
        pdx->bL1PmSubCtrl1Value = 0;
        return;
    }
    ULONG caps = 0;
    PciReadWrteConfig(pdx->HostDevice, FALSE, &caps, pdx->uHostL1SubStateRegOff + pcicfg::L1SS_CAPABILITIES,
                      sizeof(caps));
    // The capability bits have the same positions as the enable bits of Control 1, so the masked
    // value can later be written there unchanged.
    UCHAR value = static_cast<UCHAR>(caps & pcicfg::L1SS_ENABLE_MASK);
    if (ext.uExtCheckExtL1PmSubSetting) {
        // Listed in bit order, bit 0 first. With capabilities 0xF and both L1.2 settings zero,
        // bits 0 and 2 go and 0xA remains.
        const ULONG wanted[4] = {ext.uExtPciPmL12Enable, ext.uExtPciPmL11Enable, ext.uExtAspmL12Enable,
                                 ext.uExtAspmL11Enable};
        for (ULONG bit = 0; bit < 4; ++bit)
            if (!wanted[bit])
                value = static_cast<UCHAR>(value & ~(1u << bit));
    }
    pdx->bL1PmSubCtrl1Value = value;
}

void PciPmL1SubStateCtrl(fdo_pdx* pdx, UCHAR enable)
{
    if (!pdx->dev_is_pq50 || !pdx->bL1PmSubCtrl1Value)
        return;
    const bool later_step = pdx->dev_is_pq50_mp != 0;
    const ULONG offset = later_step ? pcicfg::READER_L1SS_LATER_STEPS : pcicfg::READER_L1SS_FIRST_STEP;
    // On later steps the root port is enabled before the reader and disabled after it; on the
    // first step it is not touched here.
    if (later_step && enable)
        PciPmHostL1SubStateCtrl(pdx, enable);
    UCHAR value = 0;
    PciReadWrteConfig(pdx->PciPdo, FALSE, &value, offset, 1);
    value = enable ? pdx->bL1PmSubCtrl1Value : 0;
    PciReadWrteConfig(pdx->PciPdo, TRUE, &value, offset, 1);
    // Read back so that the trace shows what the reader accepted, not what was sent.
    PciReadWrteConfig(pdx->PciPdo, FALSE, &value, offset, 1);
    TRACE("L1 PM substates of the reader: %x\n", value);
    if (later_step && !enable)
        PciPmHostL1SubStateCtrl(pdx, enable);
}

void PciCheckLtr(fdo_pdx* pdx)
{
    const pci_info& dev = pdx->dev_info;
    // Works on the Device Control 2 value saved by fill_pcie_info, so that must have run; LTR is
    // set up only where it was already enabled then.
    if (!pdx->dev_is_pq50 || !dev.capOff || !(dev.dev_ctl_2 & pcicfg::DEV_CTL_2_LTR_ENABLE))
        return;
    const fdo_settings& ext = pdx->ext;
    if (ext.uExtLtrForceOff) {
        // Writes back the saved value with just the enable bit cleared, which keeps the register's
        // other settings as they were when saved.
        PciPortWriteUlong(pdx, dev.bus, dev.device, dev.function, dev.capOff + pcicfg::PCIE_DEV_CTL_2,
                          dev.dev_ctl_2 & ~pcicfg::DEV_CTL_2_LTR_ENABLE);
        return;
    }
    // Packs one latency word: request 1, scale 2, value 100 gives 0x8000 | 0x0800 | 0x64 = 0x8864.
    // Oversized settings are masked, not clamped, so a value of 0x400 becomes 0.
    auto word = [](ULONG req, ULONG scale, ULONG value) {
        return static_cast<USHORT>((value & LTR_VALUE_MASK) | (scale & LTR_SCALE_MASK) << LTR_SCALE_SHIFT |
                                   (req & 1) << LTR_REQ_SHIFT);
    };
    const USHORT snoop = word(ext.uExtLtrSnoopReq, ext.uExtLtrSnoopScale, ext.uExtLtrSnoopValue);
    const USHORT no_snoop = word(ext.uExtLtrNoSnoopReq, ext.uExtLtrNoSnoopScale, ext.uExtLtrNoSnoopValue);
    chip_write16(pdx->ioaddr, pq::REG_LTR_SNOOP, snoop);
    chip_write16(pdx->ioaddr, pq::REG_LTR_NO_SNOOP, no_snoop);
    // Snoop takes the low half: 0x8864 with no-snoop 0x8803 gives 0x88038864.
    ULONG latency = snoop | static_cast<ULONG>(no_snoop) << 16;
    PciReadWrteConfig(pdx->PciPdo, TRUE, &latency, pcicfg::READER_LTR_LATENCY, sizeof(latency));
    // Written last, when both latency words are in place.
    chip_write8(pdx->ioaddr, pq::REG_LTR_CONTROL, pdx->dev_is_pq50_mp ? pq::LTR_CONTROL_LATER_STEPS : pq::LTR_CONTROL_FIRST_STEP);
    pdx->bLtrIsEnabled = 1;
}

NTSTATUS PciWriteExtendedCapability(fdo_pdx* pdx)
{
    const struct {
        ULONG value;
        ULONG offset;
    } writes[] = {{pdx->ext.uExtEnSubL1Pm0c, pcicfg::READER_EXT_CAP_0C},
                  {pdx->ext.uExtEnSubL1Pm10, pcicfg::READER_EXT_CAP_10},
                  {pdx->ext.uExtEnSubL1Pm14, pcicfg::READER_EXT_CAP_14}};
    for (const auto& w : writes) {
        if (w.value == SETTING_UNSET)
            continue;
        ULONG value = w.value;
        // The first failure ends the loop: earlier writes stay in effect and later ones are not
        // tried.
        const NTSTATUS status = PciReadWrteConfig(pdx->PciPdo, TRUE, &value, w.offset, sizeof(value));
        if (!NT_SUCCESS(status)) {
            ERR_RECORD(pdx);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

void AspmCardWorkBegins(fdo_pdx* pdx)
{
    // Cancelled before ASPM goes off, or a timer still running could turn it on again in the
    // middle of the work. A DPC already queued is not recalled, which is why AspmDpc tests
    // uIoIsRunning itself.
    AspmTimerCancel(pdx);
    if (pdx->ext.uExtDynamicAspm && pdx->ext.uExtConfigDevAspm)
        PciAspmCtrl(pdx, 0);
}

void AspmCardWorkEnds(fdo_pdx* pdx)
{
    // Turns ASPM on at once; AspmTimerStart is the delayed way.
    if (pdx->ext.uExtDynamicAspm && pdx->ext.uExtConfigDevAspm)
        PciAspmCtrl(pdx, 1);
}

void AspmTimerStart(fdo_pdx* pdx)
{
    // An idle time of zero means no timer.
    if (!pdx->ext.uExtDynamicAspm || !pdx->ext.uExtConfigDevAspm || !pdx->ext.uExtIdleTimeToAspmOn)
        return;
    LARGE_INTEGER due;
    // Negative means relative, in units of 100 ns: 500 ms gives -5,000,000. The LL constant makes
    // the product 64 bits wide. Setting a timer that is already running restarts it, so the idle
    // time counts from the latest call.
    due.QuadPart = -10000LL * pdx->ext.uExtIdleTimeToAspmOn;
    KeSetTimer(&pdx->AspmTimer, due, &pdx->AspmTimerDpc);
}

void AspmTimerCancel(fdo_pdx* pdx) { KeCancelTimer(&pdx->AspmTimer); }

VOID NTAPI AspmDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    fdo_pdx* pdx = fdo_of(static_cast<PDEVICE_OBJECT>(DeferredContext));
    // Outside D0, or with I/O running, the tick is dropped and the timer is not set again here; a
    // later AspmTimerStart or AspmCardWorkEnds has to turn ASPM on.
    if (pdx->PowerState != PowerDeviceD0 || pdx->uIoIsRunning == 1)
        return;
    PciAspmCtrl(pdx, 1);
}
