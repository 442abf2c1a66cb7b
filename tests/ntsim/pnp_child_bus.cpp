// The child bus driver of the PnP manager's tests (see pnp_child_bus.h).
#include "pnp_child_bus.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "pnp_forward.h"

namespace child_bus {

namespace {

// Both kinds of device object carry this extension. The dispatch routines branch on is_child, so
// it has to be filled in right after IoCreateDevice. A child is the bottom of its stack and leaves
// lower and pdo null.
struct Extension {
    bool is_child;
    ULONG slot;               // a child's slot
    PDEVICE_OBJECT lower;     // the bus's: the device below it
    PDEVICE_OBJECT pdo;       // the bus's: its PCI PDO
};

// Slots are file-wide state, not part of the device objects, so tests can set up a disk before the
// driver loads and read what was recorded after its devices are gone.
Slot g_slots[kSlots];
PDEVICE_OBJECT g_bus_pdo = nullptr;
std::vector<std::string> g_power_log;
std::vector<std::string> g_removal_log;
std::mutex g_tur_lock;  // tur_irqls: pushed by the disk's poll at DISPATCH_LEVEL, read by tests

// The cast holds because both IoCreateDevice calls in this driver ask for sizeof(Extension) bytes.
Extension* ext(PDEVICE_OBJECT device) { return static_cast<Extension*>(device->DeviceExtension); }

std::string who(PDEVICE_OBJECT device)
{
    return ext(device)->is_child ? "child" + std::to_string(ext(device)->slot) : std::string("bus");
}

// Surprise removal and removal of any device, cleanup and close of a child.
void note_removal(PDEVICE_OBJECT device, const IO_STACK_LOCATION& sp)
{
    // Stays null for all other requests, so callers can pass every PnP, create, cleanup and close
    // request through here and only the removal steps are logged.
    const char* what = nullptr;
    if (sp.MajorFunction == IRP_MJ_PNP && sp.MinorFunction == IRP_MN_SURPRISE_REMOVAL)
        what = "surprise";
    else if (sp.MajorFunction == IRP_MJ_PNP && sp.MinorFunction == IRP_MN_REMOVE_DEVICE)
        what = "remove";
    else if (sp.MajorFunction == IRP_MJ_CLEANUP)
        what = "cleanup";
    else if (sp.MajorFunction == IRP_MJ_CLOSE)
        what = "close";
    if (what)
        g_removal_log.push_back(who(device) + " " + what);
}

// Status comes back from the parameter, not from the IRP, because the IRP may already be freed
// once IoCompleteRequest returns.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// --- identity answers, pool the PnP manager frees ------------------------------

ULONG_PTR pool_text(const std::u16string& text, bool multi)
{
    // A multi-string ends with an empty string, hence two terminators: "GenDisk" as a list takes 7
    // + 2 = 9 characters, as a plain string 8. The memset below supplies them.
    const size_t chars = text.size() + (multi ? 2 : 1);
    auto* out = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), NT_TAG("CbId")));
    if (!out)
        return 0;
    std::memset(out, 0, chars * sizeof(WCHAR));
    std::memcpy(out, text.data(), text.size() * sizeof(WCHAR));
    return reinterpret_cast<ULONG_PTR>(out);
}

// Builds a relations block for the PnP manager, which frees it and drops the reference taken here
// on each object. An empty list still gives a block with Count 0, so a return of 0 means only that
// the allocation failed.
ULONG_PTR relations(const std::vector<PDEVICE_OBJECT>& devices)
{
    const size_t size = sizeof(DEVICE_RELATIONS) + std::max<size_t>(devices.size(), 1) * sizeof(PDEVICE_OBJECT);
    auto* rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, NT_TAG("CbRl")));
    if (!rel)
        return 0;
    rel->Count = ULONG(devices.size());
    for (size_t i = 0; i < devices.size(); i++) {
        rel->Objects[i] = devices[i];
        ObReferenceObject(devices[i]);
    }
    return reinterpret_cast<ULONG_PTR>(rel);
}

// --- the RAM disk behind each child's SRBs -----------------------------------

struct Outcome {
    UCHAR srb_status = SRB_STATUS_SUCCESS;
    UCHAR sense_key = SCSI_SENSE_NO_SENSE;
    UCHAR asc = 0;
    ULONG transferred = 0;
};

// SRB_STATUS_ERROR is what the callers test to report CHECK CONDITION and hand out sense data, so
// each failing command must go through this status.
Outcome check_condition(UCHAR key, UCHAR asc) { return {SRB_STATUS_ERROR, key, asc, 0}; }

// SCSI fields are big-endian whatever the host is: the bytes 00 00 01 02 give 0x102.
ULONG be32(const UCHAR* p) { return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3]; }

void put_be32(UCHAR* p, ULONG v)
{
    p[0] = UCHAR(v >> 24);
    p[1] = UCHAR(v >> 16);
    p[2] = UCHAR(v >> 8);
    p[3] = UCHAR(v);
}

// Runs a CDB against the slot's disk; `data` holds `length` bytes.
Outcome run_cdb(Slot& s, const UCHAR* cdb, UCHAR* data, ULONG length)
{
    switch (cdb[0]) {
    case SCSIOP_TEST_UNIT_READY:
        // A missing medium is tested before a changed one, so `changed` stays set while the slot
        // is empty and is reported on the first poll after the medium is back.
        if (!s.medium)
            return check_condition(SCSI_SENSE_NOT_READY, SCSI_ADSENSE_NO_MEDIA_IN_DEVICE);
        if (s.changed) {
            // Cleared as it is reported, so the next TEST UNIT READY succeeds.
            s.changed = false;
            return check_condition(SCSI_SENSE_UNIT_ATTENTION, SCSI_ADSENSE_MEDIUM_CHANGED);
        }
        return {};
    case SCSIOP_INQUIRY: {
        // Byte 1 has the removable-medium bit set, in line with RemovableMedia in the device
        // descriptor. The last value counts only the bytes that follow it, hence the total less 5.
        UCHAR inquiry[INQUIRYDATABUFFERSIZE] = {DIRECT_ACCESS_DEVICE, 0x80, 5, 2, INQUIRYDATABUFFERSIZE - 5};
        // Fixed-width fields padded with blanks and without a terminator: 8 bytes of vendor, 16 of
        // product and 4 of revision, 28 in all, starting at byte 8.
        std::memcpy(inquiry + 8, "STANDIN Disk            1.00", 28);
        const ULONG n = std::min<ULONG>(length, sizeof inquiry);
        std::memcpy(data, inquiry, n);
        // A shorter answer than asked is an underrun, reported as port drivers do.
        return {n < length ? UCHAR(SRB_STATUS_DATA_OVERRUN) : UCHAR(SRB_STATUS_SUCCESS), 0, 0, n};
    }
    case SCSIOP_READ_CAPACITY:
        if (length < 8)
            return check_condition(SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB);
        // The command returns the address of the last block, not the number of blocks: 63 for 64
        // blocks.
        put_be32(data, kBlocks - 1);
        put_be32(data + 4, kBlockSize);
        return {SRB_STATUS_SUCCESS, 0, 0, 8};
    case SCSIOP_READ:
    case SCSIOP_WRITE: {
        // In the ten-byte CDB the block address is in bytes 2 to 5 and the block count in bytes 7
        // and 8.
        const ULONG lba = be32(cdb + 2);
        const ULONG blocks = ULONG(cdb[7]) << 8 | cdb[8];
        // Comparing against what is left after lba avoids a sum that could wrap, and the first
        // test keeps kBlocks - lba from going below zero. With lba 60, 4 blocks pass and 5 are
        // refused.
        if (lba > kBlocks || blocks > kBlocks - lba)
            return check_condition(SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_BLOCK);
        if (length < blocks * kBlockSize)
            return check_condition(SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB);
        // The vector gets its size in plug(), so a slot has to be plugged before a read or write
        // reaches this line.
        UCHAR* disk = s.blocks.data() + size_t(lba) * kBlockSize;
        if (cdb[0] == SCSIOP_READ)
            std::memcpy(data, disk, blocks * kBlockSize);
        else
            std::memcpy(disk, data, blocks * kBlockSize);
        return {SRB_STATUS_SUCCESS, 0, 0, blocks * kBlockSize};
    }
    default:
        return check_condition(SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_COMMAND);
    }
}

// Fixed-format sense data for a failed command; returns the bytes written.
UCHAR write_sense(const Outcome& o, UCHAR* sense, UCHAR room)
{
    // Zeroed first, so the fields not set below read as 0. AdditionalSenseLength counts the bytes
    // after the first 8 of the structure. A small buffer gets a truncated copy, but the length
    // inside still describes the full data.
    SENSE_DATA full{};
    full.ErrorCode = 0x70;
    full.SenseKey = o.sense_key;
    full.AdditionalSenseLength = sizeof(SENSE_DATA) - 8;
    full.AdditionalSenseCode = o.asc;
    const UCHAR n = std::min<UCHAR>(room, sizeof full);
    std::memcpy(sense, &full, n);
    return n;
}

// Runs the SRB at once and completes its IRP in the caller's context. Besides child_scsi,
// release_tur comes here with an IRP that was held back.
NTSTATUS execute_srb(Slot& s, PIRP irp, PSCSI_REQUEST_BLOCK srb)
{
    // Stays null for an SRB without data; run_cdb then gets length 0 and commands such as TEST
    // UNIT READY never look at it.
    UCHAR* data = nullptr;
    if (srb->DataTransferLength) {
        auto* system = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        // DataBuffer is an address in the MDL's original mapping and is used only to find the
        // offset. When a request is split, a later piece has the same MDL and a larger offset:
        // with the MDL at V and DataBuffer at V + 0x10000, the data is at system + 0x10000.
        const auto offset =
            ULONG(static_cast<UCHAR*>(srb->DataBuffer) - static_cast<UCHAR*>(MmGetMdlVirtualAddress(irp->MdlAddress)));
        data = system + offset;
        // Recorded before the command runs, so a rejected one is listed too, and with the length
        // asked for: DataTransferLength is overwritten below with the length moved.
        s.pieces.push_back({std::vector<UCHAR>(srb->Cdb, srb->Cdb + srb->CdbLength), offset, srb->DataTransferLength,
                            irp->MdlAddress});
    }
    const Outcome o = run_cdb(s, srb->Cdb, data, srb->DataTransferLength);
    srb->DataTransferLength = o.transferred;
    srb->SrbStatus = o.srb_status;
    srb->ScsiStatus = SCSISTAT_GOOD;
    // An underrun is not an error here: a short INQUIRY answer completes with STATUS_SUCCESS while
    // SrbStatus says SRB_STATUS_DATA_OVERRUN.
    if (o.srb_status != SRB_STATUS_ERROR)
        return complete(irp, STATUS_SUCCESS, o.transferred);
    srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    // Sense data goes out with the failure only if the sender left autosense on and gave a buffer
    // for it.
    if (!(srb->SrbFlags & SRB_FLAGS_DISABLE_AUTOSENSE) && srb->SenseInfoBuffer && srb->SenseInfoBufferLength) {
        srb->SenseInfoBufferLength =
            write_sense(o, static_cast<UCHAR*>(srb->SenseInfoBuffer), srb->SenseInfoBufferLength);
        // This is a flag added to SRB_STATUS_ERROR, so whoever reads SrbStatus has to mask it off
        // before comparing.
        srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
    }
    return complete(irp, STATUS_IO_DEVICE_ERROR, 0);
}

NTSTATUS child_scsi(PDEVICE_OBJECT pdo, PIRP irp)
{
    Slot& s = g_slots[ext(pdo)->slot];
    PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
    switch (srb->Function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
        if (srb->Cdb[0] == SCSIOP_TEST_UNIT_READY) {
            {
                // The lock covers only the push and is released before the IRP is held or
                // completed, so no completion routine runs under it. A poll that is held is
                // recorded as well.
                std::lock_guard<std::mutex> guard(g_tur_lock);
                s.tur_irqls.push_back(KeGetCurrentIrql());
            }
            if (s.hold_tur) {
                // The IRP is marked pending before it is stored, because release_tur may complete
                // it as soon as held_tur is set.
                IoMarkIrpPending(irp);
                s.held_tur = irp;
                return STATUS_PENDING;
            }
        }
        return execute_srb(s, irp, srb);
    case SRB_FUNCTION_CLAIM_DEVICE:
        // A claim is exclusive until it is released or the PDO is deleted. The winner gets the PDO
        // back in DataBuffer; a second claim gets SRB_STATUS_BUSY and leaves the first one as it
        // was.
        if (s.claimed) {
            srb->SrbStatus = SRB_STATUS_BUSY;
            return complete(irp, STATUS_DEVICE_BUSY, 0);
        }
        s.claimed = true;
        srb->DataBuffer = pdo;
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        return complete(irp, STATUS_SUCCESS, 0);
    case SRB_FUNCTION_RELEASE_DEVICE:
        s.claimed = false;
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        return complete(irp, STATUS_SUCCESS, 0);
    // Writes go straight into the slot's blocks, so there is no cache to empty and both succeed at
    // once.
    case SRB_FUNCTION_FLUSH:
    case SRB_FUNCTION_SHUTDOWN:
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        return complete(irp, STATUS_SUCCESS, 0);
    default:
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// IOCTL_SCSI_PASS_THROUGH (native layout): header, then data and sense at their
// offsets, all inside the one system buffer.
NTSTATUS pass_through(Slot& s, PIRP irp, ULONG in_length, ULONG out_length)
{
    // Input and output share this buffer, so it is as large as the longer of the two, and offsets
    // are checked against that size.
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    const ULONG size = std::max(in_length, out_length);
    if (in_length < sizeof(SCSI_PASS_THROUGH) || out_length < sizeof(SCSI_PASS_THROUGH))
        return complete(irp, STATUS_INVALID_PARAMETER, 0);
    auto* spt = reinterpret_cast<PSCSI_PASS_THROUGH>(buffer);
    const ULONG_PTR data_at = spt->DataBufferOffset;
    // Each offset is checked before it is subtracted, so neither test can wrap. In a buffer of 600
    // bytes, data at offset 100 may be 500 bytes long; 512 are refused. Areas of length 0 are not
    // checked, as nothing is copied there.
    if (spt->Length != sizeof(SCSI_PASS_THROUGH) || spt->CdbLength > sizeof spt->Cdb ||
        (spt->DataTransferLength && (data_at > size || spt->DataTransferLength > size - data_at)) ||
        (spt->SenseInfoLength && (spt->SenseInfoOffset > size || spt->SenseInfoLength > size - spt->SenseInfoOffset)))
        return complete(irp, STATUS_INVALID_PARAMETER, 0);
    // Goes straight to the disk, past child_scsi: nothing is added to pieces or tur_irqls, and a
    // TEST UNIT READY sent this way is answered even while hold_tur is set.
    const Outcome o = run_cdb(s, spt->Cdb, buffer + data_at, spt->DataTransferLength);
    // Information is how much of the buffer is copied back to the caller. It starts at the header,
    // which carries the results, and grows to the end of the data read or of the sense data,
    // whichever lies further.
    ULONG_PTR information = sizeof(SCSI_PASS_THROUGH);
    spt->ScsiStatus = o.srb_status == SRB_STATUS_ERROR ? SCSISTAT_CHECK_CONDITION : SCSISTAT_GOOD;
    spt->DataTransferLength = o.transferred;
    if (spt->DataIn == SCSI_IOCTL_DATA_IN && o.transferred)
        information = data_at + o.transferred;
    if (o.srb_status == SRB_STATUS_ERROR && spt->SenseInfoLength) {
        spt->SenseInfoLength = write_sense(o, buffer + spt->SenseInfoOffset, spt->SenseInfoLength);
        information = std::max<ULONG_PTR>(information, spt->SenseInfoOffset + spt->SenseInfoLength);
    } else {
        spt->SenseInfoLength = 0;
    }
    // A failed SCSI command still completes with STATUS_SUCCESS; the caller finds the failure in
    // ScsiStatus. The cap is needed because the buffer may be longer than the caller's output
    // area.
    return complete(irp, STATUS_SUCCESS, std::min<ULONG_PTR>(information, out_length));
}

// Setting max_pages to 0 lets a test play an adapter without a descriptor. A short output buffer
// gets the first bytes, with Size still giving the full length.
NTSTATUS adapter_property(const Slot& s, PIRP irp, ULONG out_length)
{
    if (s.max_pages == 0)
        return complete(irp, STATUS_NOT_SUPPORTED, 0);
    STORAGE_ADAPTER_DESCRIPTOR d{};
    d.Version = d.Size = sizeof d;
    d.MaximumTransferLength = s.max_transfer;
    d.MaximumPhysicalPages = s.max_pages;
    d.BusType = BusTypeScsi;
    const ULONG n = std::min<ULONG>(out_length, sizeof d);
    std::memcpy(irp->AssociatedIrp.SystemBuffer, &d, n);
    return complete(irp, STATUS_SUCCESS, n);
}

NTSTATUS query_property(const Slot& s, PIRP irp, ULONG in_length, ULONG out_length)
{
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    if (in_length < sizeof(STORAGE_PROPERTY_QUERY))
        return complete(irp, STATUS_INVALID_PARAMETER, 0);
    const auto* query = reinterpret_cast<const STORAGE_PROPERTY_QUERY*>(buffer);
    if (query->PropertyId == StorageAdapterProperty && query->QueryType == PropertyStandardQuery)
        return adapter_property(s, irp, out_length);
    if (query->PropertyId != StorageDeviceProperty || query->QueryType != PropertyStandardQuery)
        return complete(irp, STATUS_NOT_SUPPORTED, 0);
    // The literal is split because "\01" would be read as one octal escape. The strings start at
    // 0, 8 and 13, and sizeof counts the final terminator, 18 bytes in all.
    static const char kStrings[] = "STANDIN\0Disk\0" "1.00";
    const ULONG full = ULONG(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties) + sizeof kStrings);
    // The header is the least that is useful: its Size tells the caller how large a buffer to
    // bring for the whole descriptor.
    if (out_length < sizeof(STORAGE_DESCRIPTOR_HEADER))
        return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    STORAGE_DEVICE_DESCRIPTOR d{};
    d.Version = d.Size = full;
    d.DeviceType = DIRECT_ACCESS_DEVICE;
    d.RemovableMedia = TRUE;
    d.BusType = BusTypeScsi;
    const ULONG strings = ULONG(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
    // Offsets count from the start of the descriptor, not from the start of the strings.
    d.VendorIdOffset = strings;
    d.ProductIdOffset = strings + 8;
    d.ProductRevisionOffset = strings + 13;
    d.RawPropertiesLength = 0;
    // The query lies in this same buffer and is wiped here, so it must not be read from this point
    // on.
    std::memset(buffer, 0, out_length);
    // The answer is cut to the caller's buffer: first the fixed part, then as many bytes of the
    // strings as still fit.
    const ULONG n = std::min(out_length, full);
    std::memcpy(buffer, &d, std::min<ULONG>(n, strings));
    if (n > strings)
        std::memcpy(buffer + strings, kStrings, n - strings);
    return complete(irp, STATUS_SUCCESS, n);
}

NTSTATUS child_device_control(PDEVICE_OBJECT pdo, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const auto& p = sp->Parameters.DeviceIoControl;
    switch (p.IoControlCode) {
    case IOCTL_SCSI_PASS_THROUGH:
        return pass_through(g_slots[ext(pdo)->slot], irp, p.InputBufferLength, p.OutputBufferLength);
    case IOCTL_STORAGE_QUERY_PROPERTY:
        return query_property(g_slots[ext(pdo)->slot], irp, p.InputBufferLength, p.OutputBufferLength);
    default:
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// --- Plug and Play and power -------------------------------------------------------

NTSTATUS child_pnp(PDEVICE_OBJECT pdo, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const ULONG index = ext(pdo)->slot;
    Slot& s = g_slots[index];
    s.minors.push_back(sp->MinorFunction);
    // A request not handled below completes with the status and information it arrived with, as
    // the bus driver of a PDO must do; a default of success or failure would claim an answer that
    // was not given.
    ULONG_PTR info = irp->IoStatus.Information;
    NTSTATUS status = irp->IoStatus.Status;
    switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_EJECT:
        // The slot lets the disk go; the bus reports it missing from now on.
        s.present = false;
        // Called after present is cleared, so the enumeration it triggers no longer finds the
        // disk. The PDO itself stays until its remove request.
        IoInvalidateDeviceRelations(g_bus_pdo, BusRelations);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
        // The PDO lives while the disk is there; one that is gone is deleted.
        if (!s.present) {
            // With the pointer and the claim cleared, a disk plugged into this slot later gets a
            // new PDO that can be claimed again.
            s.pdo = nullptr;
            s.claimed = false;
            IoDeleteDevice(pdo);
        }
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_ID:
        switch (sp->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
            info = pool_text(kChildId, false);
            break;
        case BusQueryHardwareIDs:
            info = pool_text(kChildId, true);
            break;
        case BusQueryCompatibleIDs:
            info = pool_text(u"GenDisk", true);
            break;
        case BusQueryInstanceID:
            // One digit is enough for kSlots = 3: slot 2 gives "2". More than ten slots would need
            // a real number conversion.
            info = pool_text(std::u16string(1, char16_t(u'0' + index)), false);
            break;
        default:
            break;
        }
        status = info ? STATUS_SUCCESS : status;
        break;
    case IRP_MN_QUERY_DEVICE_TEXT:
        if (sp->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
            info = pool_text(u"Stand-in disk", false);
            status = info ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        }
        break;
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = sp->Parameters.DeviceCapabilities.Capabilities;
        caps->EjectSupported = s.eject_supported;
        caps->Removable = TRUE;
        caps->SurpriseRemovalOK = TRUE;
        // Declares the instance ID unique across the machine, so the PnP manager uses it without
        // adding a prefix for the parent; two slots must therefore never give the same ID.
        caps->UniqueID = TRUE;
        caps->Address = index;
        caps->UINumber = index;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        // This relation is the PDO's to answer, with itself as the single, referenced entry.
        if (sp->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            info = relations({pdo});
            status = info ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        }
        break;
    default:
        break;
    }
    return complete(irp, status, info);
}

// The enumerations have an unspecified value before S0 and D0, so subtracting the first working
// state gives the usual number: PowerSystemSleeping3 is 4, less 1 is "S3".
std::string power_text(const IO_STACK_LOCATION& sp)
{
    const bool system = sp.Parameters.Power.Type == SystemPowerState;
    const int state = system ? sp.Parameters.Power.State.SystemState - PowerSystemWorking
                             : sp.Parameters.Power.State.DeviceState - PowerDeviceD0;
    return std::string(sp.MinorFunction == IRP_MN_QUERY_POWER ? "query " : "set ") + (system ? "S" : "D") +
           std::to_string(state);
}

NTSTATUS NTAPI dispatch_power(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    Extension* x = ext(device);
    if (sp->MinorFunction == IRP_MN_QUERY_POWER || sp->MinorFunction == IRP_MN_SET_POWER)
        g_power_log.push_back(who(device) + " " + power_text(*sp));
    // Has to come before the IRP is completed or its stack location is skipped, since the call
    // works on the current location.
    PoStartNextPowerIrp(irp);
    // The child ends its stack, so it completes the request; the bus passes it on with
    // PoCallDriver.
    if (x->is_child)
        return complete(irp, STATUS_SUCCESS, 0);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(x->lower, irp);
}

NTSTATUS bus_children(PDRIVER_OBJECT driver, PIRP irp)
{
    std::vector<PDEVICE_OBJECT> reported;
    for (ULONG i = 0; i < kSlots; i++) {
        Slot& s = g_slots[i];
        // Leaving a disk out of the list is how its removal is announced; its PDO, if any, is left
        // alone until the PnP manager removes it.
        if (!s.present)
            continue;
        // A PDO is made once and reported again at each enumeration. The PnP manager knows a child
        // by this pointer, so a new one each time would look like a removal and an arrival.
        if (!s.pdo) {
            PDEVICE_OBJECT pdo;
            // If the device cannot be created, only this slot is missing from the answer, and the
            // next enumeration tries again.
            if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_DISK,
                                           FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo)))
                continue;
            *ext(pdo) = Extension{true, i, nullptr, nullptr};
            pdo->Flags |= DO_POWER_PAGABLE;
            // The I/O manager clears this flag only for devices made in DriverEntry; until it is
            // cleared, nothing can attach to or open the device.
            pdo->Flags &= ~DO_DEVICE_INITIALIZING;
            s.pdo = pdo;
        }
        reported.push_back(s.pdo);
    }
    const ULONG_PTR rel = relations(reported);
    return complete(irp, rel ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES, rel);
}

NTSTATUS bus_pnp(PDEVICE_OBJECT fdo, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    Extension* x = ext(fdo);
    switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE:
        // The device below must be started before the bus is, so the request is completed here
        // with the result from below instead of just being passed on.
        return complete(irp, pnp_test::forward_and_wait(x->lower, irp), 0);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (sp->Parameters.QueryDeviceRelations.Type == BusRelations)
            return bus_children(fdo->DriverObject, irp);
        break;
    case IRP_MN_REMOVE_DEVICE: {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        // The request goes down while the bus is still attached. Its result is kept in a local, as
        // the IRP may be gone afterwards.
        const NTSTATUS status = IoCallDriver(x->lower, irp);
        // Children the PnP manager removed while they were still there go with their bus.
        for (Slot& s : g_slots)
            if (s.pdo) {
                IoDeleteDevice(s.pdo);
                s.pdo = nullptr;
            }
        g_bus_pdo = nullptr;
        // Both x and fdo are needed up to here, since x lies in the extension that IoDeleteDevice
        // gives up; detaching comes first.
        IoDetachDevice(x->lower);
        IoDeleteDevice(fdo);
        return status;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        // The bus agrees by setting success before passing the request down. Requests it does not
        // know go down with their status untouched.
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(x->lower, irp);
}

NTSTATUS NTAPI dispatch_pnp(PDEVICE_OBJECT device, PIRP irp)
{
    // Logged first, since a remove request may delete the device and its extension, which who()
    // reads.
    note_removal(device, *IoGetCurrentIrpStackLocation(irp));
    return ext(device)->is_child ? child_pnp(device, irp) : bus_pnp(device, irp);
}

NTSTATUS NTAPI dispatch_scsi(PDEVICE_OBJECT device, PIRP irp)
{
    if (!ext(device)->is_child)
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    return child_scsi(device, irp);
}

NTSTATUS NTAPI dispatch_device_control(PDEVICE_OBJECT device, PIRP irp)
{
    // Only children have a disk behind them; the bus refuses these requests instead of forwarding
    // them.
    if (!ext(device)->is_child)
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    return child_device_control(device, irp);
}

NTSTATUS NTAPI dispatch_open_close(PDEVICE_OBJECT device, PIRP irp)
{
    note_removal(device, *IoGetCurrentIrpStackLocation(irp));
    return complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS NTAPI add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo;
    const NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status))
        return status;
    *ext(fdo) = Extension{false, 0, IoAttachDeviceToDeviceStack(fdo, pdo), pdo};
    // IoInvalidateDeviceRelations wants the PDO the bus sits on, not the FDO made here, so this is
    // the one to keep for invalidate() and eject.
    g_bus_pdo = pdo;
    fdo->Flags |= DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Devices are deleted by their remove requests, so nothing is left to do, but a driver without an
// unload routine cannot be unloaded.
VOID NTAPI unload(PDRIVER_OBJECT) {}

} // namespace

NTSTATUS NTAPI entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverExtension->AddDevice = add_device;
    driver->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
    driver->MajorFunction[IRP_MJ_POWER] = dispatch_power;
    driver->MajorFunction[IRP_MJ_SCSI] = dispatch_scsi;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_device_control;
    driver->MajorFunction[IRP_MJ_CREATE] = dispatch_open_close;
    driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch_open_close;
    driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_open_close;
    driver->DriverUnload = unload;
    return STATUS_SUCCESS;
}

// Forgets PDO pointers without deleting the devices, so it belongs where no bus device exists and
// no disk is polling, before the driver is loaded.
void reset()
{
    for (Slot& s : g_slots)
        s = Slot{};
    g_power_log.clear();
    g_removal_log.clear();
    g_bus_pdo = nullptr;
}

// The index must be below kSlots. The reference stays good across reset(), which replaces the
// contents in place.
Slot& slot(ULONG index) { return g_slots[index]; }

// Inserts a zero-filled disk. Medium, limits and recorded requests keep their values, so a test
// may set them before or after.
void plug(ULONG index, bool eject_supported)
{
    Slot& s = g_slots[index];
    s.present = true;
    s.eject_supported = eject_supported;
    s.blocks.assign(size_t(kBlocks) * kBlockSize, 0);
}

// Only the flag changes: PDO and disk contents remain, so requests already on their way still find
// them.
void unplug(ULONG index) { g_slots[index].present = false; }

std::vector<KIRQL> tur_irqls(ULONG index)
{
    std::lock_guard<std::mutex> guard(g_tur_lock);
    return g_slots[index].tur_irqls;
}

void release_tur(ULONG index)
{
    Slot& s = g_slots[index];
    PIRP irp = s.held_tur;
    // Both are cleared before the command completes, because its completion may send the next TEST
    // UNIT READY, which must not be held. With nothing held, this only ends the holding.
    s.held_tur = nullptr;
    s.hold_tur = false;
    if (irp)
        execute_srb(s, irp, IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb);
}

// Needs a bus device: g_bus_pdo is set in add_device and null again once the bus is removed.
void invalidate() { IoInvalidateDeviceRelations(g_bus_pdo, BusRelations); }

// Refers to the live log, which grows with later requests and is emptied by reset(); copy it to
// compare two moments.
const std::vector<std::string>& power_log() { return g_power_log; }

const std::vector<std::string>& removal_log() { return g_removal_log; }

} // namespace child_bus
