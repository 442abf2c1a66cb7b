// The storage adapter and device descriptors of a child, laid out byte for byte as the
// platform's STORAGE_ADAPTER_DESCRIPTOR and STORAGE_DEVICE_DESCRIPTOR with the texts behind.
#include "../core/cm.h"
#include "../io/cache.h"
#include "dispatch.h"
#include "kernel_helpers.h"
#include "storage_property.h"
#include "trace.h"

namespace {

#pragma pack(push, 1)
// Answers storage property queries sent to a child device. tav_ctrl_pdo_stor_query_property checks
// the input, reads the property and query type, and for a standard query calls the builder of that
// descriptor. Each builder fills a zeroed local copy, copies as much as the output length permits,
// and hands the copied count back through length, which becomes the IRP's Information. Adapter and
// device data come from the parent's parameters and the fixed texts here, while the write cache
// answer depends on the parent's cache and the child's LUN. The IRP is not completed here; the
// status goes back to the caller.
struct adapter_descriptor {
    ULONG Version;
    ULONG Size;
    ULONG MaximumTransferLength;
    ULONG MaximumPhysicalPages;
    ULONG AlignmentMask;
    UCHAR AdapterUsesPio, AdapterScansDown, CommandQueueing, AcceleratedTransfer;
    UCHAR BusType;
    UCHAR Reserved0;
    USHORT BusMajorVersion;
    USHORT BusMinorVersion;
    USHORT Reserved1;
};
// The fixed header, 36 raw inquiry bytes, then three terminated texts that the offset fields point
// to. Packing keeps the size at 103; natural alignment would round it up to 104. BusType is four
// bytes wide here but one byte in the adapter descriptor.
struct device_descriptor {
    ULONG Version;
    ULONG Size;
    UCHAR DeviceType;
    UCHAR DeviceTypeModifier;
    UCHAR RemovableMedia;
    UCHAR CommandQueueing;
    ULONG VendorIdOffset;
    ULONG ProductIdOffset;
    ULONG ProductRevisionOffset;
    ULONG SerialNumberOffset;
    ULONG BusType;
    ULONG RawPropertiesLength;
    UCHAR RawDeviceProperties[36];
    char Vendor[9];
    char Product[17];
    char Revision[5];
};
#pragma pack(pop)
static_assert(sizeof(adapter_descriptor) == 32, "adapter descriptor");
static_assert(offsetof(adapter_descriptor, BusType) == 24 && offsetof(adapter_descriptor, BusMajorVersion) == 26 &&
                  offsetof(adapter_descriptor, BusMinorVersion) == 28,
              "adapter descriptor");
// Callers read the reply through the platform's own structures, so a field that moved here would
// be misread there without any error.
static_assert(offsetof(adapter_descriptor, MaximumTransferLength) == offsetof(STORAGE_ADAPTER_DESCRIPTOR, MaximumTransferLength) &&
                  offsetof(adapter_descriptor, BusType) == offsetof(STORAGE_ADAPTER_DESCRIPTOR, BusType),
              "adapter descriptor follows the platform's layout");
static_assert(sizeof(device_descriptor) == 103, "device descriptor");
static_assert(offsetof(device_descriptor, VendorIdOffset) == 12 && offsetof(device_descriptor, BusType) == 28 &&
                  offsetof(device_descriptor, RawDeviceProperties) == 36 && offsetof(device_descriptor, Vendor) == 72 &&
                  offsetof(device_descriptor, Product) == 81 && offsetof(device_descriptor, Revision) == 98,
              "device descriptor");
static_assert(offsetof(device_descriptor, RawDeviceProperties) == offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties),
              "device descriptor follows the platform's layout");

// The three texts are exactly 8, 16 and 4 characters, padded with spaces where needed. The raw
// inquiry data takes them without a terminator and the text fields with one, so a change of length
// breaks both copies.
constexpr char vendor_text[] = "Quenlo  ";
constexpr char product_text[] = "PCIE Card Reader";
constexpr char revision_text[] = "1.00";
constexpr UCHAR inquiry_head[8] = {0x00, 0x8D, 0x00, 0x01, 0x1F, 0x03, 0x00, 0x00};

constexpr ULONG property_query_size = 12; // PropertyId, QueryType and the first parameter byte

NTSTATUS adapter_property(const fdx* f, PUCHAR out, ULONG* length)
{
    const Device_Parameters* paras = f->CurrentPara;
    adapter_descriptor d;
    RtlZeroMemory(&d, sizeof(d));
    // Size stays the full 32 even when the copy below is cut, so a caller that passes only a short
    // header buffer learns how much to allocate.
    d.Version = d.Size = sizeof(d);
    if (paras->turbo_enable) {
        TAV_TRACE(TAV_DBG_ERROR, "-><- Support turbo feature \n");
        d.MaximumTransferLength = paras->max_transfer_len;
        // Whole 4096-byte pages, but at least 256: a max_transfer_len of 0x200000 gives 512, while
        // 0x80000 gives 128 and is raised to 256.
        const ULONG pages = paras->max_transfer_len / 4096;
        d.MaximumPhysicalPages = pages > 256 ? pages : 256;
    } else {
        TAV_TRACE(TAV_DBG_ERROR, "-><- NOT Support turbo feature \n");
        d.MaximumTransferLength = 0x10000;
        // 0x10000 bytes are 16 pages, and a buffer that starts inside a page touches one more.
        d.MaximumPhysicalPages = 17;
    }
    // A mask, not a size: 7 asks for buffers aligned to 8 bytes.
    d.AlignmentMask = 7;
    d.BusType = paras->disk_bus_type;
    d.BusMajorVersion = 2;
    // A short buffer is no failure: it gets the leading bytes and STATUS_SUCCESS, and a length of
    // 0 copies nothing.
    const ULONG n = *length < sizeof(d) ? *length : sizeof(d);
    RtlCopyMemory(out, &d, n);
    *length = n;
    return STATUS_SUCCESS;
}

NTSTATUS device_property(const fdx* f, PUCHAR out, ULONG* length)
{
    TAV_TRACE(TAV_DBG_IOCTL, "DevicePropertyStandardQuery,out put len is 0x%x \n", *length);
    device_descriptor d;
    RtlZeroMemory(&d, sizeof(d));
    d.Version = 40;
    // The full 103 bytes with the texts, whatever the caller's buffer holds. SerialNumberOffset
    // stays 0 from the zeroing, which means that no serial number is offered.
    d.Size = sizeof(d);
    d.DeviceTypeModifier = 0x0D;
    d.RemovableMedia = 1;
    d.VendorIdOffset = offsetof(device_descriptor, Vendor);
    d.ProductIdOffset = offsetof(device_descriptor, Product);
    d.ProductRevisionOffset = offsetof(device_descriptor, Revision);
    d.BusType = f->CurrentPara->disk_bus_type;
    d.RawPropertiesLength = sizeof(d.RawDeviceProperties);
    // The raw part is filled without gaps: 8 head bytes, 8 vendor, 16 product and 4 revision make
    // 36.
    RtlCopyMemory(d.RawDeviceProperties, inquiry_head, sizeof(inquiry_head));
    RtlCopyMemory(d.RawDeviceProperties + 8, vendor_text, 8);
    RtlCopyMemory(d.RawDeviceProperties + 16, product_text, 16);
    RtlCopyMemory(d.RawDeviceProperties + 32, revision_text, 4);
    RtlCopyMemory(d.Vendor, vendor_text, sizeof(vendor_text));
    RtlCopyMemory(d.Product, product_text, sizeof(product_text));
    RtlCopyMemory(d.Revision, revision_text, sizeof(revision_text));

    const ULONG n = *length < sizeof(d) ? *length : sizeof(d);
    TAV_TRACE(TAV_DBG_IOCTL, "Length %d \n", n);
    // A text that does not arrive whole with its terminator is not offered.
    if (n < offsetof(device_descriptor, Vendor) + sizeof(d.Vendor)) {
        d.VendorIdOffset = 0;
    }
    // With a 90-byte buffer the vendor text, ending at 81, keeps its offset, while product (ending
    // at 98) and revision (ending at 103) get 0. This has to precede the copy to out, or the
    // caller would follow offsets past its data.
    if (n < offsetof(device_descriptor, Product) + sizeof(d.Product)) {
        d.ProductIdOffset = 0;
    }
    if (n < offsetof(device_descriptor, Revision) + sizeof(d.Revision)) {
        d.ProductRevisionOffset = 0;
    }
    RtlCopyMemory(out, &d, n);
    *length = n;
    return STATUS_SUCCESS;
}

// The LUN's write cache as it is: write-back while the read/write cache gathers writes for
// the card behind this LUN (flushed by SRB_FUNCTION_FLUSH and SYNCHRONIZE CACHE; a write
// with forced unit access goes straight to the card), none otherwise.
NTSTATUS write_cache_property(fdx* f, UCHAR lun, PUCHAR out, ULONG* length)
{
    STORAGE_WRITE_CACHE_PROPERTY p;
    RtlZeroMemory(&p, sizeof(p));
    p.Version = sizeof(p);
    p.Size = sizeof(p);
    // The cache is asked for its card only while write-back is on. The LUN is compared as well, so
    // a child whose card is not the cached one reports no cache.
    const card* c = tav_cache_write_back_on(f) ? tav_cache_card(f) : NULL;
    if (c != NULL && c->lun == lun) {
        p.WriteCacheType = WriteCacheTypeWriteBack;
        p.WriteCacheEnabled = WriteCacheEnabled;
        p.WriteThroughSupported = WriteThroughSupported;
        p.FlushCacheSupported = TRUE;
    } else {
        // Set explicitly, because zero in these enumerations means unknown rather than none.
        // FlushCacheSupported keeps its zeroed FALSE.
        p.WriteCacheType = WriteCacheTypeNone;
        p.WriteCacheEnabled = WriteCacheDisabled;
        p.WriteThroughSupported = WriteThroughNotSupported;
    }
    p.WriteCacheChangeable = WriteCacheNotChangeable;
    const ULONG n = *length < sizeof(p) ? *length : sizeof(p);
    RtlCopyMemory(out, &p, n);
    *length = n;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS tav_ctrl_pdo_stor_query_property(PDEVICE_OBJECT child, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    // Cleared first, so the early returns, the rejected queries and the exists queries, which
    // carry only a status, report no output bytes.
    irp->IoStatus.Information = 0;
    if (stack->Parameters.DeviceIoControl.InputBufferLength < property_query_size) {
        TAV_TRACE(TAV_DBG_IOCTL, "Input bufer is too short\n");
        return STATUS_INVALID_PARAMETER;
    }
    if (buffer == NULL) {
        TAV_TRACE(TAV_DBG_IOCTL, "Input bufer is none \n");
        return STATUS_INVALID_PARAMETER;
    }
    // The parameters and the cache belong to the parent function device, so a child without one
    // can't be answered.
    PDEVICE_OBJECT parent = tav_pdx(child)->ParentFdo;
    if (parent == NULL) {
        TAV_TRACE(TAV_DBG_ERROR, "-><- tav_pdo_stor_adapter_property, Fdo is NULL, return STATUS_IO_DEVICE_ERROR \n");
        return STATUS_IO_DEVICE_ERROR;
    }
    // The caller's numbers are read as numbers: any value may arrive, not only the enumerators.
    ULONG property, type;
    // Both values are taken out before a builder runs, because the same system buffer receives the
    // reply and overwrites the query. The 12-byte minimum checked above covers both reads.
    RtlCopyMemory(&property, buffer + offsetof(STORAGE_PROPERTY_QUERY, PropertyId), sizeof(property));
    RtlCopyMemory(&type, buffer + offsetof(STORAGE_PROPERTY_QUERY, QueryType), sizeof(type));
    // Goes in as the room available and comes back from the builder as the bytes written, so
    // Information must be set after the call.
    ULONG length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    NTSTATUS status;
    switch (property) {
    case StorageDeviceProperty:
        if (type == PropertyStandardQuery) {
            TAV_TRACE(TAV_DBG_IOCTL, "Query StorageDeviceProperty,QueryType = PropertyStandardQuery\n");
            status = device_property(tav_fdx(parent), buffer, &length);
            irp->IoStatus.Information = length;
        } else if (type == PropertyExistsQuery) {
            TAV_TRACE(TAV_DBG_IOCTL, "Query StorageDeviceProperty,QueryType = PropertyExistsQuery\n");
            status = STATUS_SUCCESS;
        } else {
            TAV_TRACE(TAV_DBG_IOCTL, "Query StorageDeviceProperty,QueryType is 0x%x (incrrect)\n", type);
            status = STATUS_INVALID_PARAMETER_1;
        }
        break;
    case StorageAdapterProperty:
        if (type == PropertyStandardQuery) {
            TAV_TRACE(TAV_DBG_IOCTL, "Query StorageAdapterProperty,QueryType = PropertyStandardQuery\n");
            status = adapter_property(tav_fdx(parent), buffer, &length);
            irp->IoStatus.Information = length;
        } else {
            TAV_TRACE(TAV_DBG_IOCTL, "Unknow query 0x%x\n", type);
            status = STATUS_INVALID_PARAMETER_2;
        }
        break;
    case StorageDeviceWriteCacheProperty:
        TAV_TRACE(TAV_DBG_IOCTL, "StorageDeviceWriteCacheProperty \n");
        if (type == PropertyStandardQuery) {
            status = write_cache_property(tav_fdx(parent), tav_pdx(child)->LunNo, buffer, &length);
            irp->IoStatus.Information = length;
        } else {
            status = type == PropertyExistsQuery ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER_2;
        }
        break;
    default:
        TAV_TRACE(TAV_DBG_IOCTL, "Unknow propertyId 0x%x (incrrect)\n", property);
        status = STATUS_INVALID_PARAMETER_1;
        break;
    }
    return status;
}
