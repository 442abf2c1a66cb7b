// The vendor diagnostic codes. Served only while uExtEnVendorDebug is set
// (off by default), to administrators (and kernel-mode callers); register
// access never reaches the DMA, ADMA-table, data-port, slot-power or clock
// registers; the record and memory dumps return a copy of the driver's state
// without kernel addresses, and the memory dump stays inside that copy.
#include "ioctl_vendor.h"

#include "general.h"
#include "../chip/general_regs.h"
#include "../power/rtd3_idle.h"
#include "../sd/sd_regs.h"

namespace {

// Byte offsets a vendor tool may not read or write: they steer DMA, move the
// engines' data, or switch the slot's power and the card clock.
struct register_range {
    // Both ends are inclusive, so a four-byte register runs from its offset to its offset + 3.
    ULONG first, last;
};
// register_allowed walks this table for reads and writes alike. One entry may span neighbouring
// registers, as the one from REG_ADMA_CTRL to the last byte of REG_ADMA_TABLE does.
constexpr register_range kProtected[] = {
    {pq::REG_DMA_ADDRESS, pq::REG_DMA_ADDRESS + 3},
    {pq::REG_PAGE_COUNT, pq::REG_PAGE_COUNT + 1},
    {pq::REG_DATA_PORT, pq::REG_DATA_PORT + 3},
    {pq::REG_ADMA_CTRL, pq::REG_ADMA_TABLE + 3},
    {pq::REG_SLOT_POWER, pq::REG_SLOT_POWER},
    {pq::REG_CARD_CLK_SELECT, pq::REG_CARD_CLK_SELECT + 1},
    {pq::REG_SLOT_OUTPUT, pq::REG_SLOT_OUTPUT},
    {pq::REG_SD_DATA_XFER_CTRL, pq::REG_SD_DATA_XFER_CTRL},
    {pq::REG_CLOCK_SHORT_DELAY, pq::REG_CLOCK_SHORT_DELAY},
};
constexpr ULONG VENDOR_REGISTER_SPACE = 0x100;

bool register_allowed(ULONG offset, ULONG width)
{
    // Subtracting from the space instead of adding to the offset rules out a wrap: offset 0xFE
    // with width 4 is refused because just 2 bytes remain.
    if (offset >= VENDOR_REGISTER_SPACE || width > VENDOR_REGISTER_SPACE - offset)
        return false;
    for (const register_range& r : kProtected)
        if (offset <= r.last && offset + width - 1 >= r.first)
            return false;
    return true;
}

// Reads a control byte, an offset byte and a four-byte value from body, so serve lets in just the
// exact request length.
NTSTATUS access_register(fdo_pdx* pdx, PUCHAR body)
{
    const UCHAR control = body[0];
    const ULONG width = control & VDR_REGISTER_WIDTH;
    const ULONG offset = body[1];
    if (width != 1 && width != 2 && width != 4)
        return STATUS_NOT_SUPPORTED;
    if (!register_allowed(offset, width) || pdx->ioaddr == nullptr) {
        ERR_RECORD(pdx);
        TRACE("FdoIoCtrl__VdrAccessRegister: %x refused, XXXXXXXXXXXXXXXX\n", offset);
        return STATUS_ACCESS_DENIED;
    }
    PUCHAR value = body + 2;
    if (control & VDR_REGISTER_READ) {
        ULONG v = width == 1 ? chip_read8(pdx->ioaddr, offset)
                  : width == 2 ? chip_read16(pdx->ioaddr, offset)
                               : chip_read32(pdx->ioaddr, offset);
        // All four bytes are returned whatever the width, with the upper ones zero: a one-byte
        // read of 0xAB gives 0x000000AB.
        RtlCopyMemory(value, &v, sizeof(v));
    } else {
        ULONG v;
        // The value is taken as four bytes and cut to the width: 0x12345678 with width 1 writes
        // 0x78. The copy also avoids an unaligned ULONG access.
        RtlCopyMemory(&v, value, sizeof(v));
        if (width == 1)
            chip_write8(pdx->ioaddr, offset, static_cast<UCHAR>(v));
        else if (width == 2)
            chip_write16(pdx->ioaddr, offset, static_cast<USHORT>(v));
        else
            chip_write32(pdx->ioaddr, offset, v);
    }
    return STATUS_SUCCESS;
}

void fill_dump(fdo_pdx* pdx, vendor_pdx_dump* d)
{
    // Clears padding as well as fields, so no stale pool bytes reach the caller with the dump.
    RtlZeroMemory(d, sizeof(*d));
    d->tag = pdx->tag;
    d->DevicePnPState = pdx->DevicePnPState;
    d->PowerState = pdx->PowerState;
    d->dev_chip_id = pdx->dev_chip_id;
    d->dev_chip_version = pdx->dev_chip_version;
    d->bAdmaEnable = pdx->bAdmaEnable;
    d->bPageCntEnable = pdx->bPageCntEnable;
    d->card_type = pdx->media_card.card_type;
    d->CardSelectShadow = pdx->CardSelectShadow;
    d->ClockSelectShadow = pdx->ClockSelectShadow;
    d->ClockDividerShadow = pdx->ClockDividerShadow;
    d->media_flags = pdx->media_card.flags;
    d->capacity = pdx->media_card.capacity;
    d->nMapRegisters = pdx->nMapRegisters;
    d->ClockMhzShadow = pdx->ClockMhzShadow;
    d->IsRemove = pdx->IsRemove;
    d->bMsiEnable = pdx->bMsiEnable;
    d->ErrRing = pdx->ErrRing;
}

// Copies [offset, offset + length) of `source` (size bytes) to the buffer,
// zeroed first; nothing when the range leaves the source.
NTSTATUS copy_confined(PUCHAR buffer, ULONG buffer_length, const void* source, ULONG size, ULONG offset,
                       ULONG length)
{
    // The first test keeps size - offset from wrapping. With a size of 100, offset 90 and length
    // 20 fail because just 10 bytes remain.
    if (offset > size || length > size - offset)
        return STATUS_INVALID_PARAMETER;
    // Wipes the request out of the shared buffer, so a copy shorter than the buffer is followed by
    // zeros. The caller must have read its parameters before this call.
    RtlZeroMemory(buffer, buffer_length);
    RtlCopyMemory(buffer, static_cast<const UCHAR*>(source) + offset, length < buffer_length ? length : buffer_length);
    return STATUS_SUCCESS;
}

NTSTATUS serve(fdo_pdx* pdx, ULONG code, PUCHAR buffer, ULONG length)
{
    // The dispatcher guarantees the header but not a single byte behind it, so each code has to
    // check length before it reads body.
    PUCHAR body = buffer + VENDOR_HEADER;
    switch (code) {
    case IOCTL_OV_VDR_ACCESS_REGISTER:
        return length == VDR_REGISTER_LENGTH ? access_register(pdx, body) : STATUS_SUCCESS;
    case IOCTL_OV_VDR_DUMP_PDX:
    case IOCTL_OV_VDR_DUMP_MEMORY: {
        auto* dump = static_cast<vendor_pdx_dump*>(alloc_pool(sizeof(vendor_pdx_dump), POOL_TAG_DEVICE));
        if (dump == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        fill_dump(pdx, dump);
        NTSTATUS status = STATUS_SUCCESS;
        if (code == IOCTL_OV_VDR_DUMP_PDX) {
            // The count is cut to the smaller of buffer and dump, so a short buffer gets the
            // beginning of the dump instead of an error.
            status = copy_confined(buffer, length, dump, sizeof(*dump), 0,
                                   length < sizeof(*dump) ? length : sizeof(*dump));
        } else if (length >= VDR_MEMORY_MIN_LENGTH) {
            // Offset and count are copied to locals because copy_confined zeroes the buffer that
            // holds them. They are relative to the dump, not addresses.
            ULONG offset, count;
            RtlCopyMemory(&offset, body, sizeof(offset));
            RtlCopyMemory(&count, body + 8, sizeof(count));
            status = copy_confined(buffer, length, dump, sizeof(*dump), offset, count);
        }
        ExFreePoolWithTag(dump, POOL_TAG_DEVICE);
        return status;
    }
    case IOCTL_OV_VDR_DUMP_TRACE_MSG:
        // Copies straight from the ring's entries, without the intermediate dump that the other
        // two codes build.
        return copy_confined(buffer, length, pdx->ErrRing.entry, sizeof(pdx->ErrRing.entry), 0,
                             length < sizeof(pdx->ErrRing.entry) ? length : sizeof(pdx->ErrRing.entry));
    case IOCTL_OV_VDR_DUMP_DBG_FLAG:
        // No part of the driver sets debug flags: they read as zero.
        RtlZeroMemory(buffer, length);
        return STATUS_SUCCESS;
    // An unknown code succeeds and leaves the buffer unchanged.
    default:
        return STATUS_SUCCESS;
    }
}

} // namespace

NTSTATUS FdoDispDeviceIoControl(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    fdo_pdx* pdx = fdo_of(Fdo);
    NTSTATUS status = acquire_removelock(&pdx->RemoveLock);
    if (!NT_SUCCESS(status))
        return CompleteRequest(Irp, status, 0);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG_PTR information = 0;
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
        status = STATUS_SUCCESS;
    } else if (!pdx->ext.uExtEnVendorDebug) {
        status = STATUS_NOT_SUPPORTED;
    } else if (!caller_is_administrator(Irp)) {
        ERR_RECORD(pdx);
        status = STATUS_ACCESS_DENIED;
    } else {
        // The registers answer only in D0: the reader leaves runtime D3 first.
        rtd3_power_up_device(pdx, TRUE);
        PUCHAR buffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
        const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
        const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
        status = STATUS_SUCCESS;
        if (buffer == nullptr) {
            ERR_RECORD(pdx);
        } else if (in == out && in >= VENDOR_HEADER) {
            const auto* request = reinterpret_cast<const vendor_request*>(buffer);
            if (request->guard == VENDOR_GUARD && request->length == in)
                status = serve(pdx, stack->Parameters.DeviceIoControl.IoControlCode, buffer, in);
        }
        // A failure reports zero bytes, so nothing is copied back to the caller.
        information = NT_SUCCESS(status) && buffer ? out : 0;
    }
    // No request is left pending on this path, so completion and lock release share one exit. The
    // lock goes last, to cover the device until the IRP is finished.
    CompleteRequest(Irp, status, information);
    release_removelock(&pdx->RemoveLock);
    return status;
}
