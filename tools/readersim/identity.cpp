/*
 * Asks the child device who it is and how large it is, by two routes. Identifiers and device text
 * come from PnP requests built by hand and sent down the device stack, each waited for and its
 * string copied and freed. Vendor data and capacity come from SCSI commands run through the disk,
 * whose big-endian or padded fields are decoded here.
 */
#include "identity.h"

#include <vector>

#include <support/disk_class_stand_in.h>

namespace readersim {

namespace {

NTSTATUS NTAPI pnp_done(PDEVICE_OBJECT, PIRP, PVOID event)
{
    // The event lives on the sender's stack; the sender waits for it when the call returns
    // pending.
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    // This status stops the I/O manager's completion work, so the IRP stays with the sender, which
    // still has to read its result and free it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends one PnP query to the top of the child's stack, as the PnP manager does; the
// string the driver returned (owned by the caller) or nullptr.
PWCHAR send_query(PDEVICE_OBJECT pdo, UCHAR minor, void (*fill)(PIO_STACK_LOCATION, ULONG), ULONG what)
{
    // The call takes a reference on the top device, so both ways out must drop it.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = IoAllocateIrp(CCHAR(top->StackSize), FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return nullptr;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // A driver that does not handle the query leaves this status as it is, and the failure then
    // yields nullptr.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_PNP;
    s->MinorFunction = minor;
    fill(s, what);
    IoSetCompletionRoutine(irp, pnp_done, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(top, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // The result has to be taken before the IRP is freed.
    PWCHAR text = NT_SUCCESS(irp->IoStatus.Status) ? reinterpret_cast<PWCHAR>(irp->IoStatus.Information) : nullptr;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return text;
}

std::string narrow_and_free(PWCHAR text)
{
    std::string out;
    if (text == nullptr)
        return out;
    // Stops at the first terminator, so a list of several strings gives its first one; characters
    // outside ASCII become '?'.
    for (PWCHAR p = text; *p != 0; p++)
        out += *p < 0x80 ? char(*p) : '?';
    ExFreePool(text);
    return out;
}

std::string trimmed(const std::vector<UCHAR>& data, size_t from, size_t length)
{
    std::string s(data.begin() + from, data.begin() + from + length);
    // Fixed-width fields are padded at the end; inner spaces stay.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    return s;
}

} // namespace

std::string query_id(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type)
{
    return narrow_and_free(send_query(
        pdo, IRP_MN_QUERY_ID, [](PIO_STACK_LOCATION s, ULONG t) { s->Parameters.QueryId.IdType = BUS_QUERY_ID_TYPE(t); },
        ULONG(type)));
}

std::string query_text(PDEVICE_OBJECT pdo, DEVICE_TEXT_TYPE type)
{
    return narrow_and_free(send_query(
        pdo, IRP_MN_QUERY_DEVICE_TEXT,
        [](PIO_STACK_LOCATION s, ULONG t) {
            s->Parameters.QueryDeviceText.DeviceTextType = DEVICE_TEXT_TYPE(t);
            s->Parameters.QueryDeviceText.LocaleId = 0x409;
        },
        ULONG(type)));
}

bool inquiry(ntsim_test::StandInDisk* disk, Inquiry* out)
{
    std::vector<UCHAR> data;
    // The allocation length in the command matches the 36-byte buffer, which ends with the
    // revision at bytes 32 to 35.
    const ntsim_test::SrbResult r = disk->execute({0x12, 0, 0, 0, 36, 0}, SRB_FLAGS_DATA_IN, &data, 36);
    if (SRB_STATUS(r.srb_status) != SRB_STATUS_SUCCESS || data.size() < 36)
        return false;
    *out = {trimmed(data, 8, 8), trimmed(data, 16, 16), trimmed(data, 32, 4)};
    return true;
}

bool read_capacity(ntsim_test::StandInDisk* disk, Capacity* out)
{
    std::vector<UCHAR> data;
    ntsim_test::SrbResult r = disk->execute({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_FLAGS_DATA_IN, &data, 8);
    if (SRB_STATUS(r.srb_status) != SRB_STATUS_SUCCESS || data.size() < 8)
        return false;
    // The top byte is widened to unsigned first, since shifting it by 24 as an int could overflow.
    const uint32_t last = uint32_t(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3];
    out->block_size = uint32_t(data[4]) << 24 | data[5] << 16 | data[6] << 8 | data[7];
    // The device reports its last address, not a count: 65535 means 65536 blocks. All ones says
    // the address does not fit in 32 bits. Widening before the addition keeps the sum from
    // wrapping.
    if (last != 0xFFFFFFFF) {
        out->blocks = uint64_t(last) + 1;
        return true;
    }
    // Beyond 2 TiB: READ CAPACITY(16).
    r = disk->execute({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, SRB_FLAGS_DATA_IN, &data, 32);
    // Twelve bytes are enough: eight of last address and four of block size, which replaces the
    // earlier value.
    if (SRB_STATUS(r.srb_status) != SRB_STATUS_SUCCESS || data.size() < 12)
        return false;
    uint64_t last64 = 0;
    for (int i = 0; i < 8; i++)
        last64 = last64 << 8 | data[i];
    out->blocks = last64 + 1;
    out->block_size = uint32_t(data[8]) << 24 | data[9] << 16 | data[10] << 8 | data[11];
    return true;
}

} // namespace readersim
