// Start-up of the reader's hardware after START_DEVICE, and its clean-up in reverse.
#include "cq_engine.h"
#include "io_startup.h"

#include "bus_interfaces.h"
#include "cache.h"
#include "card_status.h"

#include <ids/kc_chips.h>

#include "config/device_parameters.h"
#include "config/extra_parameters.h"
#include "config/registry.h"
#include "core/cr.h"
#include "core/option.h"
#include "frame/device_ext.h"
#include "frame/parent_bridge.h"
#include "frame/power.h"
#include "frame/trace.h"
#include "host/chip_modules.h"

namespace {

const WCHAR BUSINFO_KEY[] = NT_TEXT("\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\TAVREL\\Businfo");

bool cache_rw_enabled(const cr* cr)
{
    return cr != nullptr && (cr->option.sd40_cache_rw_en & 0x3) != 0;
}

// The reader's PCI location from its physical device object, recorded under Businfo.
NTSTATUS record_bus_location(fdx* fdx)
{
    ULONG bus = 0, address = 0, length = 0;
    NTSTATUS status = IoGetDeviceProperty(fdx->PhysicalDeviceObject, DevicePropertyBusNumber, sizeof(bus), &bus,
                                          &length);
    if (NT_SUCCESS(status))
        status = IoGetDeviceProperty(fdx->PhysicalDeviceObject, DevicePropertyAddress, sizeof(address), &address,
                                     &length);
    if (!NT_SUCCESS(status)) {
        TAV_TRACE(TAV_DBG_ERROR, "tav_get_pci_bus_info fail with 0x%x \n", status);
        return status;
    }
    fdx->busNum = UCHAR(bus);
    fdx->devNum = UCHAR(address >> 16);
    fdx->funcNum = UCHAR(address);
    TAV_TRACE(TAV_DBG_TRANSPORT, "tav_get_pci_bus_info ok,busNum %i, devNum %i, funcNum %i\n", fdx->busNum,
              fdx->devNum, fdx->funcNum);
    tav_set_reg_dword(BUSINFO_KEY, NT_TEXT("busNum"), fdx->busNum);
    tav_set_reg_dword(BUSINFO_KEY, NT_TEXT("devNum"), fdx->devNum);
    tav_set_reg_dword(BUSINFO_KEY, NT_TEXT("funcNum"), fdx->funcNum);
    return STATUS_SUCCESS;
}

bool is_kc51(const fdx* fdx) { return fdx->DeviceID == ids::KC51_DEVICE_ID; }

} // namespace

NTSTATUS tav_dev_specific_startup(fdx* fdx, PIRP irp) { return tav_pcie_specific_startup(fdx, irp); }

NTSTATUS tav_dev_specific_cleanup(fdx* fdx) { return tav_pcie_specific_cleanup(fdx); }

NTSTATUS tav_pcie_specific_startup(fdx* fdx, PIRP irp)
{
    // Card-status passes may run again (a stop or a failed start shut their gate).
    tav_card_status_open(fdx);
    NTSTATUS status = tav_pcie_map_hw_resources(fdx, irp);
    if (!NT_SUCCESS(status)) {
        TAV_TRACE(TAV_DBG_ERROR, "tav_pcie_map_hw_resources failed: 0x%x \n", status);
        return status;
    }
    // Two attempts; the location is informative and does not stop the start.
    status = record_bus_location(fdx);
    if (NT_SUCCESS(status))
        status = tav_pcie_locate_parent_bridge(fdx);
    if (!NT_SUCCESS(status)) {
        status = record_bus_location(fdx);
        if (NT_SUCCESS(status))
            status = tav_pcie_locate_parent_bridge(fdx);
    }
    TAV_TRACE(TAV_DBG_TRANSPORT, "Get dev/host bus/dev/func No. return %#x \n", status);

    if (tav_cr_init_comm(fdx) != 0) {
        fdx->CurrentPara->pattern = 2;
        TAV_TRACE(TAV_DBG_ERROR, "Aldane init failed \n");
        return STATUS_UNSUCCESSFUL;
    }
    cr* cr = fdx->cr;
    cr->chip_word_b = 1;
    fdx->Io.ExtraParasLoaded = 1;
    tav_load_rtd3_parameters_from_bios(fdx);
    tav_config_rtd3(fdx); // the bus driver learns whether the reader may go to D3cold
    TAV_TRACE(TAV_DBG_PNP, "cq_seq_enable: %d ,cq_rand_enable: %d\n", fdx->CurrentPara->cq_seq_enable,
              fdx->CurrentPara->cq_rand_enable);
    if (tav_cq_configured(fdx))
        tav_init_cq_state(fdx);
    tav_update_pofx_setting(fdx);

    // The cache's buffers are optional: without them the cache stays off.
    if (cache_rw_enabled(cr)) {
        tav_alloc_tdma_buffer(fdx);
        tav_cache_alloc_irps(fdx);
    }
    if ((cr->option.dev_flags & DEV_FLAG_SD40_WRITE_SPEED_UP_EN) != 0 || is_kc51(fdx)) {
        if (!NT_SUCCESS(tav_alloc_4k_align_buffer(fdx))) {
            tav_free_tdma_buffer(fdx);
            cr->option.dev_flags &= ~DEV_FLAG_SD40_WRITE_SPEED_UP_EN;
            TAV_TRACE(TAV_DBG_ERROR, "tav_alloc_4k_align_buffer failed, clear SD40_WRITE_SPEED_UP_EN \n");
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS tav_pcie_specific_cleanup(fdx* fdx)
{
    // A power-up (work item or wake) resumes the chip holding the after-power-on gate:
    // hold it until the core is gone, so none is inside the core while it is freed; one
    // that comes after finds no core.
    KeWaitForSingleObject(&fdx->EveAldaneDone, Executive, KernelMode, FALSE, nullptr);
    cr* cr = fdx->cr;
    if (fdx->DeviceState == Removed) {
        // An orderly removal of a reader that is still there: prepare it for power-down.
        if (fdx->PreviousState != SurpriseRemoved && fdx->RegisterWindow != nullptr && cr != nullptr &&
            cr->pm_ops != nullptr && cr->pm_ops->before_power_down != nullptr) {
            fdx->DeviceState = Working;
            if (tav_kc61_family(fdx))
                kc61_mark_halt(cr);
            cr->pm_ops->before_power_down(cr, CR_PM_STAT_S1);
            fdx->DeviceState = Removed;
        }
        POWER_STATE state;
        state.DeviceState = PowerDeviceD3;
        PoSetPowerState(fdx->Self, DevicePowerState, state);
    }
    tav_cache_free_irps(fdx);
    tav_free_tdma_buffer(fdx);
    tav_free_4k_align_buffer(fdx);
    if (cr != nullptr)
        tav_cr_uninit_comm(fdx);
    KeSetEvent(&fdx->EveAldaneDone, IO_NO_INCREMENT, FALSE);
    return tav_pcie_unmap_hw_resources(fdx);
}
