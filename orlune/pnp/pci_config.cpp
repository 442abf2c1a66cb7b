/*
 * Reaches PCI configuration space in two ways and searches capability lists with them. The port
 * functions write an address to 0xCF8 and then move data through 0xCFC; the pair must stay
 * together under ConfigPortLock, which the plain variants take and the Locked ones expect to be
 * held. The request functions build a PnP IRP in send_pnp and wait for it, so they need a thread
 * that may block. The standard capability walk uses the ports, the extended one uses requests, and
 * both return 0 when nothing is found.
 */
#include "pci_config.h"

#include "../frame/general.h"
#include "../frame/trace.h"

namespace {

constexpr ULONG CONFIG_ADDRESS_PORT = 0xCF8;
constexpr ULONG CONFIG_DATA_PORT = 0xCFC;
constexpr ULONG CONFIG_ENABLE = 0x80000000;
constexpr ULONG ALL_ONES = 0xFFFFFFFF;
constexpr ULONG CAP_ID_MASK = 0xFF, CAP_NEXT_SHIFT = 8, CAP_NEXT_MASK = 0xFF;
// Bounds the capability walks against a looping list.
constexpr ULONG CAP_WALK_LIMIT = 48;

PULONG port(ULONG p) { return reinterpret_cast<PULONG>(static_cast<ULONG_PTR>(p)); }

// The offset is cut to a DWORD boundary within 256 bytes, so registers from 0x100 up cannot be
// reached this way. Bus 0, device 0x1C, function 0, offset 0x34 gives 0x8000E034.
void select(ULONG bus, ULONG device, ULONG function, ULONG offset)
{
    WRITE_PORT_ULONG(port(CONFIG_ADDRESS_PORT),
                     CONFIG_ENABLE | bus << 16 | device << 11 | function << 8 | (offset & 0xFC));
}

NTSTATUS NTAPI config_done(PDEVICE_OBJECT, PIRP, PVOID Context)
{
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    // Stops the completion here, so the IRP still belongs to send_pnp, which reads its status and
    // frees it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A synchronous PnP request of `minor` to `target`, prepared by `fill`.
template <typename Fill>
NTSTATUS send_pnp(PDEVICE_OBJECT target, UCHAR minor, Fill fill, ULONG_PTR* information)
{
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    // A PnP request starts as not supported; drivers that do not handle it leave this status, and
    // the caller then sees a failure.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_PNP;
    sp->MinorFunction = minor;
    fill(sp);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, config_done, &done, TRUE, TRUE, TRUE);
    // The event lives on this stack, so the function must not return before the completion routine
    // has run. If the call did not pend, that has already happened.
    if (IoCallDriver(target, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    if (information)
        *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return status;
}

} // namespace

ULONG PciPortReadUlongLocked(const pci_info& at, ULONG offset)
{
    // The lock is not taken here: a spin lock cannot be acquired twice, so calling
    // PciPortReadUlong while holding it would deadlock.
    select(at.bus, at.device, at.function, offset);
    return READ_PORT_ULONG(port(CONFIG_DATA_PORT));
}

void PciPortWriteUcharLocked(const pci_info& at, ULONG offset, UCHAR value)
{
    select(at.bus, at.device, at.function, offset);
    // The low two offset bits pick the byte lane that select dropped: offset 0x45 selects DWORD
    // 0x44 and writes through port 0xCFD.
    WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(CONFIG_DATA_PORT + (offset & 3))), value);
}

ULONG PciPortReadUlong(fdo_pdx* pdx, ULONG bus, ULONG device, ULONG function, ULONG offset)
{
    KIRQL irql;
    KeAcquireSpinLock(&pdx->ConfigPortLock, &irql);
    select(bus, device, function, offset);
    const ULONG value = READ_PORT_ULONG(port(CONFIG_DATA_PORT));
    KeReleaseSpinLock(&pdx->ConfigPortLock, irql);
    return value;
}

void PciPortWriteUchar(fdo_pdx* pdx, ULONG bus, ULONG device, ULONG function, ULONG offset, UCHAR value)
{
    KIRQL irql;
    KeAcquireSpinLock(&pdx->ConfigPortLock, &irql);
    select(bus, device, function, offset);
    WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(CONFIG_DATA_PORT + (offset & 3))), value);
    KeReleaseSpinLock(&pdx->ConfigPortLock, irql);
}

void PciPortWriteUlong(fdo_pdx* pdx, ULONG bus, ULONG device, ULONG function, ULONG offset, ULONG value)
{
    KIRQL irql;
    KeAcquireSpinLock(&pdx->ConfigPortLock, &irql);
    select(bus, device, function, offset);
    WRITE_PORT_ULONG(port(CONFIG_DATA_PORT), value);
    KeReleaseSpinLock(&pdx->ConfigPortLock, irql);
}

NTSTATUS PciReadWrteConfig(PDEVICE_OBJECT device, BOOLEAN is_write, PVOID buffer, ULONG offset, ULONG length)
{
    return send_pnp(
        device, is_write ? IRP_MN_WRITE_CONFIG : IRP_MN_READ_CONFIG,
        [&](PIO_STACK_LOCATION sp) {
            sp->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
            sp->Parameters.ReadWriteConfig.Buffer = buffer;
            sp->Parameters.ReadWriteConfig.Offset = offset;
            sp->Parameters.ReadWriteConfig.Length = length;
        },
        nullptr);
}

NTSTATUS PciReadWriteConfigStack(PDEVICE_OBJECT device, BOOLEAN is_write, PVOID buffer, ULONG offset, ULONG length)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    const NTSTATUS status = PciReadWrteConfig(top, is_write, buffer, offset, length);
    // IoGetAttachedDeviceReference took a reference on the top device, which has to be released
    // once the request is done.
    ObDereferenceObject(top);
    return status;
}

NTSTATUS PciReadWriteAspm(PDEVICE_OBJECT device, BOOLEAN is_write, ULONG offset, PUCHAR value)
{
    // Success without touching value, so a reader that may pass a null device must initialise the
    // byte beforehand.
    if (!device)
        return STATUS_SUCCESS;
    return PciReadWriteConfigStack(device, is_write, value, offset, 1);
}

NTSTATUS PnpMnQueryDeviceRelations(PDEVICE_OBJECT device, DEVICE_RELATION_TYPE type, PDEVICE_OBJECT* result)
{
    *result = nullptr;
    ULONG_PTR information = 0;
    NTSTATUS status = send_pnp(
        device, IRP_MN_QUERY_DEVICE_RELATIONS, [&](PIO_STACK_LOCATION sp) { sp->Parameters.QueryDeviceRelations.Type = type; },
        &information);
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(information);
    if (!NT_SUCCESS(status) || !relations)
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    // Zero or several related devices count as failure, and *result stays null.
    status = relations->Count == 1 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    if (relations->Count == 1)
        *result = relations->Objects[0];
    // The receiver of the relations owns a reference on each object and the list itself, so both
    // are released even when the count is wrong.
    for (ULONG i = 0; i < relations->Count; ++i)
        ObDereferenceObject(relations->Objects[i]);
    ExFreePool(relations);
    return status;
}

ULONG PciFindPcieCapOffset(fdo_pdx* pdx, const pci_info& at)
{
    ULONG value = PciPortRead(pdx, at, pcicfg::CAP_POINTER);
    // All ones is what a read returns when no device answers.
    if (value == 0 || value == ALL_ONES)
        return 0;
    ULONG offset = value & CAP_NEXT_MASK;
    for (ULONG walked = 0; offset && walked < CAP_WALK_LIMIT; ++walked) {
        value = PciPortRead(pdx, at, offset);
        if (value == ALL_ONES)
            return 0;
        if ((value & CAP_ID_MASK) == pcicfg::CAP_ID_PCIE)
            return offset;
        // The next pointer is the second byte: header 0x00035001 has ID 0x01 and continues at
        // 0x50. A zero pointer ends the loop.
        offset = (value >> CAP_NEXT_SHIFT) & CAP_NEXT_MASK;
    }
    return 0;
}

ULONG PciFindExtendedCap(PDEVICE_OBJECT device, USHORT id)
{
    if (!device)
        return 0;
    ULONG offset = pcicfg::EXT_CAP_FIRST;
    for (ULONG walked = 0; offset && walked < CAP_WALK_LIMIT; ++walked) {
        ULONG header = 0;
        if (!NT_SUCCESS(PciReadWrteConfig(device, FALSE, &header, offset, sizeof(header))) || header == ALL_ONES)
            return 0;
        if ((header & pcicfg::EXT_CAP_ID_MASK) == id)
            return offset;
        // The top 12 bits hold the next offset: header 0x14820001 has ID 0x0001 and continues at
        // 0x148. Zero ends the walk.
        offset = header >> pcicfg::EXT_CAP_NEXT_SHIFT;
    }
    return 0;
}
