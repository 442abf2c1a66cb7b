// The reader's hardware resources: the register window from the translated resource
// list, the interrupt (message-signalled with the line as the kernel's fall-back, or the
// line alone) and the DMA adapter; and their release in reverse.
#include "io_startup.h"
#include "isr.h"

#include "config/device_parameters.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/parent_bridge.h"
#include "frame/trace.h"

namespace {

// 0x1400000 + 0x1000. In 4 KiB pages that is 5120 + 1 = 5121, the number of pages a 20 MiB buffer
// touches when it starts inside a page.
constexpr ULONG DMA_MAXIMUM_LENGTH = 0x1401000; // 20 MiB + 4 KiB

PCSTR mode_name(USHORT flags)
{
    return (flags & CM_RESOURCE_INTERRUPT_LATCHED) ? "Latched" : "LevelSensitive";
}

// Walks the partial descriptors of the first full descriptor; the last memory range wins.
NTSTATUS take_resources(fdx* fdx, PCM_RESOURCE_LIST resources)
{
    tav_io_fields& io = fdx->Io;
    // An empty list is no error here; tav_pcie_map_hw_resources then fails on the register window
    // that is still NULL.
    if (resources->Count == 0)
        return STATUS_SUCCESS;
    PCM_PARTIAL_RESOURCE_LIST list = &resources->List[0].PartialResourceList;
    for (ULONG i = 0; i < list->Count; i++) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR d = &list->PartialDescriptors[i];
        switch (d->Type) {
        case CmResourceTypePort:
            TAV_TRACE(TAV_DBG_TRANSPORT, "Mapped CSR In I/O Space: (0x%x) Length: (%d) \n",
                      d->u.Port.Start.LowPart, d->u.Port.Length);
            if (fdx->RegisterWindowMapped)
                break; // a mapped memory window stays the register window
            // A translated port address is used as it stands, without a mapping.
            // RegisterWindowMapped therefore stays 0, which keeps MmUnmapIoSpace away from it
            // later and lets a memory range found afterwards replace it.
            fdx->RegisterWindow = reinterpret_cast<PUCHAR>(ULONG_PTR(d->u.Port.Start.QuadPart));
            io.RegisterWindowLength = d->u.Port.Length;
            break;
        case CmResourceTypeInterrupt:
            if (d->Flags & CM_RESOURCE_INTERRUPT_MESSAGE) {
                // Only the presence of a message interrupt is kept: IoConnectInterruptEx finds the
                // vectors itself from the physical device object. The line branch has to save
                // level, vector, affinity and mode, because IoConnectInterrupt takes them as
                // arguments.
                io.HasMessageInterrupt = 1;
                TAV_TRACE(TAV_DBG_TRANSPORT, "MSI level: 0x%0x, Vector: 0x%0x, Affinity: 0x%x,InterruptMode %s \n",
                          d->u.MessageInterrupt.Translated.Level, d->u.MessageInterrupt.Translated.Vector,
                          ULONG(d->u.MessageInterrupt.Translated.Affinity), mode_name(d->Flags));
            } else {
                io.InterruptLevel = UCHAR(d->u.Interrupt.Level);
                io.InterruptVector = d->u.Interrupt.Vector;
                io.InterruptAffinity = d->u.Interrupt.Affinity;
                io.InterruptMode = (d->Flags & CM_RESOURCE_INTERRUPT_LATCHED) ? 1 : 0;
                io.HasLineInterrupt = 1;
                TAV_TRACE(TAV_DBG_TRANSPORT, "Interrupt level: 0x%0x, Vector: 0x%0x, Affinity: 0x%x,InterruptMode %s \n",
                          io.InterruptLevel, io.InterruptVector, ULONG(io.InterruptAffinity), mode_name(d->Flags));
            }
            break;
        case CmResourceTypeMemory: {
            TAV_TRACE(TAV_DBG_TRANSPORT, "Mapped CSR in Memory Space: (0x%x) Length: (%d) \n",
                      d->u.Memory.Start.LowPart, d->u.Memory.Length);
            // With two memory ranges the first mapping is undone before the second is made, so one
            // mapping at most exists at a time. Pointer and flag are cleared at once, so if the
            // new mapping fails, no later unmap touches the old address.
            if (fdx->RegisterWindowMapped) {
                TAV_TRACE(TAV_DBG_TRANSPORT, "UnMap last IO Space \n");
                MmUnmapIoSpace(fdx->RegisterWindow, io.RegisterWindowLength);
                fdx->RegisterWindow = nullptr;
                fdx->RegisterWindowMapped = 0;
            }
            auto* window = static_cast<PUCHAR>(MmMapIoSpace(d->u.Memory.Start, d->u.Memory.Length, MmNonCached));
            if (window == nullptr) {
                TAV_TRACE(TAV_DBG_ERROR, "MmMapIoSpace failed \n");
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            TAV_TRACE(TAV_DBG_TRANSPORT, "MmMapIoSpace success,the IoBaseAddress is 0x%p \n", window);
            fdx->RegisterWindow = window;
            fdx->RegisterWindowMapped = 1;
            // Kept because MmUnmapIoSpace must be given the same length that was mapped.
            io.RegisterWindowLength = d->u.Memory.Length;
            break;
        }
        case CmResourceTypeDma:
            TAV_TRACE(TAV_DBG_TRANSPORT, "DMA Resource found chanel is %i, port is %i \n", d->u.Dma.Channel,
                      d->u.Dma.Port);
            break;
        default:
            TAV_TRACE(TAV_DBG_TRANSPORT, "Unhandled resource type (%i) \n", d->Type);
            break;
        }
    }
    return STATUS_SUCCESS;
}

// The message road needs both the msiEnable parameter and a message resource; otherwise the line
// is used if the list held one. A failed IoConnectInterruptEx ends the start and does not go on to
// the line branch, since the kernel's own fall-back to the line is already part of that call. With
// msiEnable off and only a message resource, the result is STATUS_IO_DEVICE_ERROR.
NTSTATUS connect_interrupt(fdx* fdx)
{
    tav_io_fields& io = fdx->Io;
    if (fdx->CurrentPara->msiEnable && io.HasMessageInterrupt) {
        TAV_TRACE(TAV_DBG_TRANSPORT, "MSI interrupt mode \n");
        IO_CONNECT_INTERRUPT_PARAMETERS p;
        RtlZeroMemory(&p, sizeof(p));
        p.Version = CONNECT_MESSAGE_BASED;
        p.MessageBased.PhysicalDeviceObject = fdx->PhysicalDeviceObject;
        // The kernel writes its connection context through this pointer: a message table for
        // message interrupts, an interrupt object if it fell back to the line.
        p.MessageBased.ConnectionContext.Generic = &io.InterruptConnectionContext;
        p.MessageBased.MessageServiceRoutine = tav_pcie_driver_based_msi_isr;
        p.MessageBased.ServiceContext = fdx;
        // With no spin lock and a synchronize IRQL of 0, the kernel supplies the lock and chooses
        // the IRQL itself.
        p.MessageBased.SpinLock = nullptr;
        p.MessageBased.SynchronizeIrql = 0;
        p.MessageBased.FloatingSave = FALSE;
        p.MessageBased.FallBackServiceRoutine = tav_pcie_driver_based_isr;
        const NTSTATUS status = IoConnectInterruptEx(&p);
        if (!NT_SUCCESS(status)) {
            io.InterruptConnectionContext = nullptr;
            TAV_TRACE(TAV_DBG_ERROR, "IoConnectInterruptEx failed %x \n", status);
            return status;
        }
        // On return Version tells which kind of connection was really made, line-based after a
        // fall-back. IoDisconnectInterruptEx needs that value to read the context correctly, so it
        // is saved and not assumed to be CONNECT_MESSAGE_BASED.
        io.InterruptConnectVersion = p.Version;
        io.InterruptConnectKind = TAV_INT_CONNECT_EX;
        TAV_TRACE(TAV_DBG_TRANSPORT, "IoConnectInterruptEx Successfully \n");
        return STATUS_SUCCESS;
    }
    if (io.HasLineInterrupt) {
        TAV_TRACE(TAV_DBG_TRANSPORT, "Legacy interrupt mode \n");
        // The interrupt level serves as both IRQL and synchronize IRQL, as one vector needs no
        // higher one. TRUE shares the vector, so the ISR can also be called for interrupts of
        // other devices on the same line.
        const NTSTATUS status = IoConnectInterrupt(
            &io.InterruptObject, tav_pcie_driver_based_isr, fdx, nullptr, io.InterruptVector, io.InterruptLevel,
            io.InterruptLevel, io.InterruptMode ? Latched : LevelSensitive, TRUE, io.InterruptAffinity, FALSE);
        if (!NT_SUCCESS(status)) {
            io.InterruptObject = nullptr;
            TAV_TRACE(TAV_DBG_ERROR, "IoConnectInterrupt failed %x \n", status);
            return status;
        }
        io.InterruptConnectKind = TAV_INT_LINE;
        TAV_TRACE(TAV_DBG_TRANSPORT, "IoConnectInterrupt Successfully \n");
        return STATUS_SUCCESS;
    }
    TAV_TRACE(TAV_DBG_ERROR, "No Interrup resource found, return fail \n");
    return STATUS_IO_DEVICE_ERROR;
}

NTSTATUS get_dma_adapter(fdx* fdx)
{
    DEVICE_DESCRIPTION d;
    RtlZeroMemory(&d, sizeof(d));
    d.Version = DEVICE_DESCRIPTION_VERSION2;
    d.Master = TRUE;
    d.ScatterGather = fdx->CurrentPara->usingADMA ? TRUE : FALSE;
    if (d.ScatterGather)
        TAV_TRACE(TAV_DBG_TRANSPORT, "SG Enable \n");
    else
        TAV_TRACE(TAV_DBG_TRANSPORT, "SG disable \n");
    // The device is described as a bus master with 32-bit addresses, so for pages above 4 GiB the
    // system substitutes buffers below it through map registers.
    d.Dma32BitAddresses = TRUE;
    d.Dma64BitAddresses = FALSE;
    d.InterfaceType = PCIBus;
    d.MaximumLength = DMA_MAXIMUM_LENGTH;
    ULONG map_registers = 0;
    PDMA_ADAPTER adapter = IoGetDmaAdapter(fdx->PhysicalDeviceObject, &d, &map_registers);
    if (adapter == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "IoGetDmaAdapter failed \n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    TAV_TRACE(TAV_DBG_TRANSPORT, "IoGetDmaAdapter return 0x%p,MapRegisters Allocated %u \n", adapter, map_registers);
    fdx->Xfer.DmaAdapter = adapter;
    fdx->Xfer.NumberOfMapRegisters = map_registers;
    fdx->Xfer.DmaDevice = fdx->Self;
    return STATUS_SUCCESS;
}

// InterruptConnectKind picks the disconnect call that matches the connect call. It is reset at the
// end, so a second call takes the last branch and does nothing to the kernel's objects.
void disconnect_interrupt(fdx* fdx)
{
    tav_io_fields& io = fdx->Io;
    if (io.InterruptConnectKind == TAV_INT_CONNECT_EX && io.InterruptConnectionContext != nullptr) {
        IO_DISCONNECT_INTERRUPT_PARAMETERS p;
        RtlZeroMemory(&p, sizeof(p));
        p.Version = io.InterruptConnectVersion;
        p.ConnectionContext.Generic = io.InterruptConnectionContext;
        IoDisconnectInterruptEx(&p);
        io.InterruptConnectionContext = nullptr;
        TAV_TRACE(TAV_DBG_TRANSPORT, "IoDisconnectInterruptEx\n");
    } else if (io.InterruptConnectKind == TAV_INT_LINE && io.InterruptObject != nullptr) {
        IoDisconnectInterrupt(io.InterruptObject);
        TAV_TRACE(TAV_DBG_TRANSPORT, "IoDisconnectInterruptEx\n");
        io.InterruptObject = nullptr;
    } else {
        TAV_TRACE(TAV_DBG_TRANSPORT, "No interrupt connect, no need disconnect\n");
    }
    io.InterruptConnectKind = TAV_INT_NONE;
    // Forgotten with the connection, so that the next start judges by its own resource list and
    // not by flags of the previous one.
    io.HasLineInterrupt = io.HasMessageInterrupt = 0;
}

// Longest wait at unmap for map registers still counted as held, and its polling step.
constexpr ULONG MAP_REGISTERS_WAIT_MS = 20000;
// At most 20000 / 10 = 2000 polling rounds.
constexpr ULONG MAP_REGISTERS_POLL_MS = 10;

// Map registers still counted as held (a grant or a chunk's release on its way) would
// reach the adapter after it was put back: wait until the count is back to 0, at most
// MAP_REGISTERS_WAIT_MS, and put the adapter back all the same after that.
void wait_for_map_registers(tr_pcie_xfer* x)
{
    // Exchanging 0 for 0 changes nothing; it is an atomic read of a count that other threads or
    // the DPC may be changing.
    LONG held = InterlockedCompareExchange(&x->baseregAllocCount, 0, 0);
    if (held == 0)
        return;
    TAV_TRACE(TAV_DBG_TRANSPORT, "<-->RegBase(in unmap), baseregAllocCount %i,delay 20s\n", held);
    for (ULONG waited = 0; held != 0 && waited < MAP_REGISTERS_WAIT_MS; waited += MAP_REGISTERS_POLL_MS) {
        tav_delay_ms(MAP_REGISTERS_POLL_MS);
        held = InterlockedCompareExchange(&x->baseregAllocCount, 0, 0);
    }
    if (held != 0)
        TAV_TRACE(TAV_DBG_ERROR, "map registers still counted as held (%i) after %u ms\n", held, MAP_REGISTERS_WAIT_MS);
}

// Map registers a transfer still holds are freed at DISPATCH_LEVEL, as the adapter needs.
void release_dma_adapter(fdx* fdx)
{
    tr_pcie_xfer* x = &fdx->Xfer;
    if (x->DmaAdapter == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "DmaAdapter is NULL, do nothing with it\n");
        return;
    }
    TAV_TRACE(TAV_DBG_TRANSPORT, "Release DmaAdapter\n");
    KIRQL irql;
    // The DPC runs its transfer step under the same lock, so RegBase cannot be freed twice or
    // change between the test and the release. Acquiring it also raises to DISPATCH_LEVEL.
    KeAcquireSpinLock(&x->DpcLock, &irql);
    if (x->RegBase != nullptr) {
        const LONG left = InterlockedDecrement(&x->baseregAllocCount);
        TAV_TRACE(TAV_DBG_TRANSPORT, "<--RegBase(free1), baseregAllocCount %i,base 0x%p,vaddr 0x%p\n", left,
                  x->RegBase, x->DmaCurrentVa);
        x->DmaAdapter->DmaOperations->FreeMapRegisters(x->DmaAdapter, x->RegBase, x->DmaMapRegisterCount);
        x->RegBase = nullptr;
    }
    KeReleaseSpinLock(&x->DpcLock, irql);
    // Must follow the release of DpcLock: the DPC takes that lock, so waiting with it held would
    // block the very work that can bring the count down. PutDmaAdapter also needs PASSIVE_LEVEL.
    wait_for_map_registers(x);
    x->DmaAdapter->DmaOperations->PutDmaAdapter(x->DmaAdapter);
    x->DmaAdapter = nullptr;
}

} // namespace

// Runs in order of dependence: register window, DPC, interrupt, DMA adapter. A failing step
// returns at once and leaves the earlier ones in place; their release is the work of
// tav_pcie_unmap_hw_resources, which checks for each what is really there.
NTSTATUS tav_pcie_map_hw_resources(fdx* fdx, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PCM_RESOURCE_LIST resources = stack->Parameters.StartDevice.AllocatedResourcesTranslated;
    if (resources == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "stack->Parameters.StartDevice.AllocatedResourcesTranslated is NUll, return "
                                 "STATUS_DEVICE_CONFIGURATION_ERROR \n");
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    NTSTATUS status = take_resources(fdx, resources);
    if (!NT_SUCCESS(status))
        return status;
    if (fdx->RegisterWindow == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "Cannot find mapped memory space \n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Comes before the interrupt is connected, because the ISR can run, and queue this DPC, as
    // soon as the connection exists.
    IoInitializeDpcRequest(fdx->Self, tav_pcie_driver_based_dpc_for_isr);
    status = connect_interrupt(fdx);
    if (!NT_SUCCESS(status))
        return status;
    return get_dma_adapter(fdx);
}

NTSTATUS tav_pcie_unmap_hw_resources(fdx* fdx)
{
    // The interrupt goes first: once it is disconnected the ISR can no longer run, so it cannot
    // touch the register window unmapped next or queue new work for the DMA adapter.
    disconnect_interrupt(fdx);
    if (fdx->RegisterWindowMapped) {
        TAV_TRACE(TAV_DBG_TRANSPORT, "UnMap IO Space\n");
        MmUnmapIoSpace(fdx->RegisterWindow, fdx->Io.RegisterWindowLength);
        fdx->RegisterWindowMapped = 0;
    } else {
        TAV_TRACE(TAV_DBG_TRANSPORT, "Do nothing with io space\n");
    }
    // Cleared on both roads, since a port window has no mapping to undo but must not look usable
    // to the NULL check of the next start.
    fdx->RegisterWindow = nullptr;
    release_dma_adapter(fdx);
    tav_release_parent_bridge_page(fdx);
    return STATUS_SUCCESS;
}
