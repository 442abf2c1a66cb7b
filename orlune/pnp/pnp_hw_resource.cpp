/*
 * Takes the reader's memory window, DMA adapter and interrupt at start, gives them back at stop,
 * and holds the interrupt routines that run in between. The start maps the window first, because
 * the chip is identified through it, and the flags found there then choose the DMA limits; the
 * interrupt is connected last. A failed start may leave some of this in place for
 * pnp_stop_resource. bMsiEnable, bInterruptConnected and InterruptConnectVersion record how the
 * interrupt was connected, and both the disconnect and sd_sync rely on them.
 */
#include "../power/pwr_aspm.h"
#include "../power/rtd3_idle.h"
#include "pnp_hw_resource.h"

#include "../chip/card_slot.h"
#include "../chip/general_regs.h"
#include "../frame/general.h"
#include "../ms/ms_host.h"
#include "pnp_chip_id.h"
#include "../sd/sd_host.h"
#include "../frame/trace.h"
#include "../scsi/worker_threads.h"

namespace {

constexpr ULONG DMA_MAX_SINGLE_PAGE = 0x1000;
// 16 MB, or 4096 pages of 0x1000 bytes.
constexpr ULONG DMA_MAX_PAGE_COUNT = 0x1000000;

// Looks at the first entry of the list alone. A later memory range overwrites an earlier one, and
// the last interrupt decides bMsiEnable, but line stays true once a line interrupt was seen. A
// null or empty list fails, since both a memory range and an interrupt are required.
NTSTATUS read_resources(fdo_pdx* pdx, PCM_RESOURCE_LIST list, PHYSICAL_ADDRESS* memory_base, bool* line)
{
    bool memory = false;
    bool interrupt = false;
    if (list && list->Count) {
        PCM_PARTIAL_RESOURCE_LIST partial = &list->List[0].PartialResourceList;
        for (ULONG i = 0; i < partial->Count; ++i) {
            PCM_PARTIAL_RESOURCE_DESCRIPTOR d = &partial->PartialDescriptors[i];
            switch (d->Type) {
            case CmResourceTypeMemory:
                *memory_base = d->u.Memory.Start;
                pdx->MemLength = d->u.Memory.Length;
                memory = true;
                TRACE("memory %x, length %x\n", static_cast<unsigned>(memory_base->LowPart),
                      static_cast<unsigned>(pdx->MemLength));
                break;
            case CmResourceTypeInterrupt:
                interrupt = true;
                if (d->Flags & CM_RESOURCE_INTERRUPT_MESSAGE) {
                    pdx->bMsiEnable = 1;
                } else {
                    pdx->bMsiEnable = 0;
                    *line = true;
                    pdx->InterruptLevel = d->u.Interrupt.Level;
                    pdx->InterruptVector = d->u.Interrupt.Vector;
                    pdx->InterruptAffinity = d->u.Interrupt.Affinity;
                    pdx->InterruptMode = (d->Flags & CM_RESOURCE_INTERRUPT_LATCHED) ? 1 : 0;
                    pdx->InterruptSharable = d->ShareDisposition == CmResourceShareShared;
                }
                TRACE("interrupt, message %u\n", pdx->bMsiEnable);
                break;
            default:
                TRACE("resource type %u\n", d->Type);
                break;
            }
        }
    }
    if (!memory || !interrupt) {
        ERR_RECORD(pdx);
        TRACE("pnp_start_hw_resource: no memory or interrupt, XXXXXXXXXXXXXXXX\n");
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    return STATUS_SUCCESS;
}

// Clears all three copies of the address, since pnp_stop_resource takes a null ioaddr to mean
// there are no registers to reach and nothing to unmap.
void unmap_window(fdo_pdx* pdx)
{
    MmUnmapIoSpace(pdx->ioaddr, pdx->MemLength);
    pdx->ioaddr = nullptr;
    pdx->sd->ioaddr = nullptr;
    pdx->ms->ioaddr = nullptr;
}

// Runs after pnp_identify_chip, which sets the ADMA and page-count flags used here, and with the
// window mapped, since a chip register may be written.
NTSTATUS get_dma_adapter(fdo_pdx* pdx, INTERFACE_TYPE bus_type)
{
    DEVICE_DESCRIPTION d;
    RtlZeroMemory(&d, sizeof(d));
    d.Version = DEVICE_DESCRIPTION_VERSION;
    d.Master = TRUE;
    d.Dma32BitAddresses = TRUE;
    d.InterfaceType = bus_type;
    d.MaximumLength = pdx->bPageCntEnable ? DMA_MAX_PAGE_COUNT : DMA_MAX_SINGLE_PAGE;
    d.ScatterGather = pdx->bAdmaEnable;
    ULONG map_registers = 0;
    pdx->DmaAdapter = IoGetDmaAdapter(pdx->PciPdo, &d, &map_registers);
    if (!pdx->DmaAdapter) {
        ERR_RECORD(pdx);
        TRACE("IoGetDmaAdapter failed, XXXXXXXXXXXXXXXX\n");
        return STATUS_UNSUCCESSFUL;
    }
    pdx->nMapRegisters = map_registers;
    // Without page counting the count is fixed at one, whatever number IoGetDmaAdapter returned.
    if (!pdx->bPageCntEnable) {
        pdx->nMapRegisters = 1;
        if (pdx->dev_is_pq20)
            chip_write8(pdx->ioaddr, pq::REG_TRANSFER_MODE, 1);
    }
    return STATUS_SUCCESS;
}

// The message-based connection routines exist from Windows Vista on; they are
// looked up, so that the driver loads on a system without them.
using io_connect_interrupt_ex_fn = NTSTATUS(NTAPI*)(PIO_CONNECT_INTERRUPT_PARAMETERS);
using io_disconnect_interrupt_ex_fn = VOID(NTAPI*)(PIO_DISCONNECT_INTERRUPT_PARAMETERS);

NTSTATUS connect_interrupt(fdo_pdx* pdx)
{
    NTSTATUS status;
    const auto connect_ex = pdx->bMsiEnable ? system_routine<io_connect_interrupt_ex_fn>(NT_TEXT("IoConnectInterruptEx"))
                                            : nullptr;
    // A message interrupt without the routine is a failure, not a reason to try a line: the line's
    // parameters may not have been given.
    if (pdx->bMsiEnable && connect_ex == nullptr) {
        TRACE("IoConnectInterruptEx not found, XXXXXXXXXXXXXXXX\n");
        status = STATUS_UNSUCCESSFUL;
    } else if (pdx->bMsiEnable) {
        IO_CONNECT_INTERRUPT_PARAMETERS p;
        RtlZeroMemory(&p, sizeof(p));
        p.Version = CONNECT_MESSAGE_BASED;
        p.MessageBased.PhysicalDeviceObject = pdx->PciPdo;
        p.MessageBased.ConnectionContext.Generic = &pdx->InterruptConnectionContext;
        p.MessageBased.MessageServiceRoutine = CardMsgIsr;
        p.MessageBased.ServiceContext = pdx;
        p.MessageBased.SynchronizeIrql = 0;
        p.MessageBased.FallBackServiceRoutine = CardIsr;
        status = connect_ex(&p);
        // IoConnectInterruptEx changes Version when it falls back to CardIsr on a line, and that
        // decides what the connection context points to. The disconnect and sd_sync need the value
        // it left.
        pdx->InterruptConnectVersion = p.Version;
    } else {
        status = IoConnectInterrupt(&pdx->InterruptObject, CardIsr, pdx, nullptr, pdx->InterruptVector,
                                    static_cast<KIRQL>(pdx->InterruptLevel), static_cast<KIRQL>(pdx->InterruptLevel),
                                    pdx->InterruptMode ? Latched : LevelSensitive, pdx->InterruptSharable,
                                    pdx->InterruptAffinity, FALSE);
    }
    if (!NT_SUCCESS(status)) {
        ERR_RECORD(pdx);
        TRACE("connect_interrupt: %x, XXXXXXXXXXXXXXXX\n", static_cast<unsigned>(status));
        return status;
    }
    pdx->bInterruptConnected = 1;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS pnp_start_hw_resource(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    fdo_pdx* pdx = fdo_of(Fdo);
    PHYSICAL_ADDRESS base;
    base.QuadPart = 0;
    bool line = false;
    NTSTATUS status = read_resources(
        pdx, IoGetCurrentIrpStackLocation(Irp)->Parameters.StartDevice.AllocatedResourcesTranslated, &base, &line);
    if (!NT_SUCCESS(status))
        return status;

    ULONG bus_type = 0;
    ULONG length = 0;
    // Asked before the window is mapped, so a failure here has nothing to undo.
    status = IoGetDeviceProperty(pdx->PciPdo, DevicePropertyLegacyBusType, sizeof(bus_type), &bus_type, &length);
    if (!NT_SUCCESS(status)) {
        ERR_RECORD(pdx);
        TRACE("DevicePropertyLegacyBusType: %x, XXXXXXXXXXXXXXXX\n", static_cast<unsigned>(status));
        return status;
    }

    pdx->ioaddr = static_cast<PUCHAR>(MmMapIoSpace(base, pdx->MemLength, MmNonCached));
    if (!pdx->ioaddr) {
        ERR_RECORD(pdx);
        TRACE("MmMapIoSpace failed, XXXXXXXXXXXXXXXX\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pdx->sd->ioaddr = pdx->ioaddr;
    pdx->ms->ioaddr = pdx->ioaddr;

    // An unknown chip leaves the window mapped until the stop that follows.
    status = pnp_identify_chip(pdx);
    if (!NT_SUCCESS(status))
        return status;

    status = get_dma_adapter(pdx, static_cast<INTERFACE_TYPE>(bus_type));
    if (!NT_SUCCESS(status)) {
        unmap_window(pdx);
        return status;
    }

    // A reader strapped without MSI and ASPM. It takes its line when the bus
    // driver gave one; given only a message-signalled interrupt there are no
    // line parameters to connect with, so it keeps the interrupt it was given.
    if (chip_read8(pdx->ioaddr, pq::REG_MSI_ASPM_SUPPORT) == 0) {
        if (line)
            pdx->bMsiEnable = 0;
        pdx->ext.uExtConfigDevAspm = 0;
        pdx->ext.uExtDynamicAspm = 0;
    }

    status = connect_interrupt(pdx);
    // The DMA adapter stays for pnp_stop_resource, which tests it apart from the window.
    if (!NT_SUCCESS(status))
        unmap_window(pdx);
    return status;
}

// Serves a stop and a removal, also one after a failed start, so it may run twice. The interrupt,
// adapter, D3cold interface and window are each tested first and cleared on release, so a removal
// after a stop does not release them again. The worker threads and the interrupt go ahead of the
// adapter and the window.
void pnp_stop_resource(PDEVICE_OBJECT Fdo)
{
    fdo_pdx* pdx = fdo_of(Fdo);
    s0idle_unregister(pdx);
    pnp_kill_worker_threads(pdx);
    if (pdx->bInterruptConnected) {
        // Cleared ahead of the disconnect, so from here sd_sync calls its routine directly rather
        // than through an interrupt object that is going away.
        pdx->bInterruptConnected = 0;
        if (pdx->bMsiEnable) {
            IO_DISCONNECT_INTERRUPT_PARAMETERS p;
            RtlZeroMemory(&p, sizeof(p));
            p.Version = pdx->InterruptConnectVersion;
            p.ConnectionContext.Generic = pdx->InterruptConnectionContext;
            // Found: the connection was made through its twin.
            system_routine<io_disconnect_interrupt_ex_fn>(NT_TEXT("IoDisconnectInterruptEx"))(&p);
        } else {
            IoDisconnectInterrupt(pdx->InterruptObject);
            pdx->InterruptObject = nullptr;
        }
    }
    if (pdx->DmaAdapter) {
        pdx->DmaAdapter->DmaOperations->PutDmaAdapter(pdx->DmaAdapter);
        pdx->DmaAdapter = nullptr;
    }
    if (pdx->D3ColdInterface.InterfaceDereference)
        pdx->D3ColdInterface.InterfaceDereference(pdx->D3ColdInterface.Context);
    // Keeps a second stop from dropping the same reference again.
    RtlZeroMemory(&pdx->D3ColdInterface, sizeof(pdx->D3ColdInterface));
    if (pdx->ioaddr) {
        AspmTimerCancel(pdx);
        PciAspmCtrl(pdx, 0);
        PciPmL1SubStateCtrl(pdx, 0);
        chip_write8(pdx->ioaddr, pq::REG_CARD_DETECT_STATUS, 0);
        Sd__Pnp_StopDevice(pdx);
        Ms__Pnp_StopDevice(pdx);
        card_set_clock(pdx, 0);
        // Unmapped last, because the shutdown before it still writes to the chip.
        unmap_window(pdx);
    }
}

// The engines' interrupt handlers. Every handler runs on each interrupt, so
// one engine claiming it never leaves the other's status pending (with
// message-signalled interrupts no new message would come for it).
BOOLEAN NTAPI CardIsr(PKINTERRUPT Interrupt, PVOID ServiceContext)
{
    UNREFERENCED_PARAMETER(Interrupt);
    fdo_pdx* pdx = static_cast<fdo_pdx*>(ServiceContext);
    BOOLEAN (*const handlers[])(fdo_pdx*) = {sdhci_irq, ms_irq};
    BOOLEAN claimed = FALSE;
    // The |= calls both handlers whatever the first returns: sdhci_irq FALSE and ms_irq TRUE give
    // TRUE. FALSE comes back only when neither claims the interrupt, which lets the system offer a
    // shared line to the next driver.
    for (auto* handler : handlers)
        claimed |= handler(pdx);
    return claimed;
}

// Runs routine under the lock of the connected interrupt object, so that object's handler cannot
// run at the same time, and returns what routine returns. routine then runs at the interrupt's
// IRQL, so it must be short and must not wait or touch pageable memory.
BOOLEAN sd_sync(fdo_pdx* pdx, PKSYNCHRONIZE_ROUTINE routine, PVOID context)
{
    PKINTERRUPT interrupt = nullptr;
    if (pdx->bInterruptConnected) {
        // A message connection's context is a table, from which the object of message 0 is taken;
        // after a fallback the context is itself the interrupt object.
        if (!pdx->bMsiEnable)
            interrupt = pdx->InterruptObject;
        else if (pdx->InterruptConnectVersion == CONNECT_MESSAGE_BASED)
            interrupt = static_cast<PIO_INTERRUPT_MESSAGE_INFO>(pdx->InterruptConnectionContext)
                            ->MessageInfo[0]
                            .InterruptObject;
        else
            interrupt = static_cast<PKINTERRUPT>(pdx->InterruptConnectionContext);
    }
    // With no interrupt connected there is no handler to keep out, so a plain call is enough.
    if (interrupt == nullptr)
        return routine(context);
    return KeSynchronizeExecution(interrupt, routine, context);
}

// The message number is not needed, because CardIsr asks both engines on every interrupt.
BOOLEAN NTAPI CardMsgIsr(PKINTERRUPT Interrupt, PVOID ServiceContext, ULONG MessageId)
{
    UNREFERENCED_PARAMETER(MessageId);
    return CardIsr(Interrupt, ServiceContext);
}
