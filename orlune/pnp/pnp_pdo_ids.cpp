// What a child disk tells the PnP manager about itself: identifiers,
// description text and bus information.
#include "../frame/general.h"
#include "../frame/guids.h"
#include "../frame/icon.h"
#include "pnp_pdo.h"
#include "../frame/registry.h"
#include "../frame/trace.h"

namespace {

// A growing wide string in a fixed buffer: the identifiers are short.
class id_builder {
public:
    void add(char c)
    {
        // Characters past the 128th are dropped without a sign, so a long identifier is cut and
        // never written beyond the array. The cast through UCHAR prevents sign extension: byte
        // 0xE9 becomes 0x00E9, not 0xFFE9.
        if (length_ < MAX_CHARS)
            text_[length_++] = static_cast<WCHAR>(static_cast<UCHAR>(c));
    }
    void add(const char* text)
    {
        while (*text)
            add(*text++);
    }
    // An INQUIRY text field as an identifier part: a run of spaces inside the
    // text becomes one "_", trailing spaces go, a zero byte ends the field.
    // Characters an identifier cannot hold (controls, non-ASCII, "\" and ",")
    // become "_": the field may come from the registry.
    void add_field(const CHAR* field, ULONG size, bool keep_spaces)
    {
        // Spaces are only counted here and written once another character follows, which is how
        // trailing ones vanish. A leading run counts as inside: " SD  16G " becomes "_SD_16G".
        ULONG spaces = 0;
        for (ULONG i = 0; i < size && field[i]; ++i) {
            const char c = field[i];
            // With keep_spaces a space goes on to is_id_char, which rejects it, so each one
            // becomes its own "_": "1.0 " gives "1.0_", and the field keeps its width.
            if (c == ' ' && !keep_spaces) {
                ++spaces;
                continue;
            }
            if (spaces)
                add('_');
            spaces = 0;
            add(is_id_char(c) ? c : '_');
        }
    }
    // Ends one string of a multi-string.
    void end_string() { add('\0'); }

    // A pool copy of the text with a terminating zero, or null.
    PWCHAR take() const
    {
        // The terminator goes into the copy, not into text_, so all 128 characters remain usable.
        // After end_string it is the second zero in a row, the one that closes a multi-string.
        const SIZE_T size = (length_ + 1) * sizeof(WCHAR);
        PWCHAR copy = static_cast<PWCHAR>(alloc_pool(size, POOL_TAG_DEVICE));
        if (copy) {
            RtlCopyMemory(copy, text_, length_ * sizeof(WCHAR));
            copy[length_] = 0;
        }
        return copy;
    }

private:
    static bool is_id_char(char c)
    {
        const UCHAR u = static_cast<UCHAR>(c);
        return u > ' ' && u < 0x7F && c != '\\' && c != ',';
    }

    static constexpr ULONG MAX_CHARS = 128;
    // Not initialised: only the first length_ characters are valid.
    WCHAR text_[MAX_CHARS];
    ULONG length_ = 0;
};

// Third character of the instance ID, so a child reported for another card type looks like a
// different device to the PnP manager. Unlisted types share '0', which PdoPnpQueryId also uses
// when it leaves the card type out.
CHAR instance_card_letter(UCHAR card_type)
{
    switch (card_type) {
    case CARD_TYPE_SD:
        return 'A';
    case CARD_TYPE_SDHC:
        return 'B';
    case CARD_TYPE_SDXC:
        return 'C';
    case CARD_TYPE_MMC:
        return 'D';
    case CARD_TYPE_MS:
        return 'K';
    default:
        return '0';
    }
}

// Completes a query with a pool buffer the PnP manager frees, or fails it when
// the buffer could not be had.
NTSTATUS reply(fdo_pdx* pdx, PIRP Irp, PVOID buffer)
{
    // The null test sits here so that callers can pass an allocation unchecked; on failure
    // Information keeps its earlier value.
    if (!buffer) {
        ERR_RECORD(pdx);
        TRACE("no memory for the reply, XXXXXXXXXXXXXXXX\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(buffer);
    return STATUS_SUCCESS;
}

// Only null selects the fallback. Nested calls form a chain, such as SDHC text, then SD text, then
// the literal.
PCWSTR or_text(PCWSTR setting, PCWSTR built_in)
{
    return setting ? setting : built_in;
}

} // namespace

// The result is never null and is only borrowed: it points at a settings string or a literal, so
// it must not be freed and is copied before it goes into a reply.
PCWSTR PdoDiskText(fdo_pdx* pdx, pdo_pdx* child)
{
    const fdo_settings& ext = pdx->ext;
    const UCHAR card_type = pdx->media_card.card_type;
    if (!ext.uExtRtMode) {
        // The LUN is the index: 0 to 3 take these texts in order, and any higher LUN takes the MS
        // text.
        const PCWSTR by_lun[] = {ext.sExtDiskTextSd, ext.sExtDiskTextSdhc, ext.sExtDiskTextSdxc,
                                 ext.sExtDiskTextSdmmc};
        PCWSTR text = child->uLunNum < ARRAYSIZE(by_lun) ? by_lun[child->uLunNum] : ext.sExtDiskTextMs;
        return or_text(text, NT_TEXT("PCIE Disk"));
    }
    // Full types must be tested before the family, because they share its low bits: SDHC 0x11 &
    // 0x0F is 0x01, so it would otherwise be named as plain SD.
    switch (card_type) {
    case CARD_TYPE_SDHC:
        return or_text(ext.sExtDiskTextSdhc, or_text(ext.sExtDiskTextSd, NT_TEXT("SDHC Disk")));
    case CARD_TYPE_SDXC:
        return or_text(ext.sExtDiskTextSdxc, or_text(ext.sExtDiskTextSd, NT_TEXT("SDXC Disk")));
    case CARD_TYPE_MMC:
        return or_text(ext.sExtDiskTextSdmmc, or_text(ext.sExtDiskTextSd, NT_TEXT("MMC Disk")));
    default:
        break;
    }
    switch (card_type & CARD_FAMILY_MASK) {
    case CARD_FAMILY_SD:
        return or_text(ext.sExtDiskTextSd, NT_TEXT("SD Disk"));
    case CARD_FAMILY_MS:
        return or_text(ext.sExtDiskTextMs, NT_TEXT("MS Disk"));
    default:
        ERR_RECORD(pdx);
        TRACE("device_text: card type %x, XXXXXXXX\n", card_type);
        return NT_TEXT("PCIE Disk");
    }
}

namespace {

// A counted pool copy of the reply's text, kept in the child.
void keep_copy(UNICODE_STRING* copy, PCWSTR text)
{
    if (copy->Buffer)
        ExFreePoolWithTag(copy->Buffer, POOL_TAG_DEVICE);
    // Clearing the old pointer matters on the two early returns: the child is left with an empty
    // string, and the next call does not free the same buffer again.
    RtlZeroMemory(copy, sizeof(*copy));
    if (!text)
        return;
    size_t chars = 0;
    while (text[chars])
        ++chars;
    // Three characters give a size of 8 bytes, Length 6 and MaximumLength 8; Length leaves out the
    // terminator.
    const SIZE_T size = (chars + 1) * sizeof(WCHAR);
    copy->Buffer = static_cast<PWCHAR>(alloc_pool(size, POOL_TAG_DEVICE));
    if (!copy->Buffer)
        return;
    RtlCopyMemory(copy->Buffer, text, size);
    copy->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
    copy->MaximumLength = static_cast<USHORT>(size);
}

} // namespace

// Most ID types are assembled in the builder and leave as a pool copy; the container ID bypasses
// it. A type not handled here returns the status already in the IRP, as PnP requires.
NTSTATUS PdoPnpQueryId(PDEVICE_OBJECT Pdo, PIRP Irp)
{
    pdo_pdx* child = pdo_of(Pdo);
    fdo_pdx* pdx = parent_of(child);
    const fdo_settings& ext = pdx->ext;
    const inquiry_data& inquiry = child->InquiryData;
    id_builder id;
    switch (IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
        // Vendor "ACME    ", product "SD CARD " and revision "1.00" give
        // OVPSTOR\Disk&Ven_ACME&Prod_SD_CARD&Rev_1.00.
        id.add("OVPSTOR\\Disk&Ven_");
        id.add_field(inquiry.vendor, sizeof(inquiry.vendor), false);
        id.add("&Prod_");
        id.add_field(inquiry.product, sizeof(inquiry.product), false);
        id.add("&Rev_");
        id.add_field(inquiry.revision, sizeof(inquiry.revision), true);
        break;
    case BusQueryHardwareIDs:
        id.add("OVPSTOR\\GenDisk");
        id.end_string();
        id.add("GenDisk");
        id.end_string();
        break;
    case BusQueryCompatibleIDs:
        id.add("OVPSTOR\\Disk");
        id.end_string();
        id.add("OVPSTOR\\RAW");
        id.end_string();
        break;
    case BusQueryInstanceID:
        // Three characters: mode, LUN, card. LUN 0 with an SDHC card gives "10B" when uExtRtMode
        // is set and uExtSetFriendlyName is not; LUN 2 without uExtRtMode gives "020". The LUN is
        // a decimal digit only from 0 to 9.
        id.add(ext.uExtRtMode ? '1' : '0');
        id.add(static_cast<char>('0' + child->uLunNum));
        id.add(ext.uExtRtMode && !ext.uExtSetFriendlyName ? instance_card_letter(pdx->media_card.card_type) : '0');
        break;
    case BusQueryContainerID: {
        PWCHAR container = nullptr;
        if (!ext.uExtEnContainerID || !pdx->HwKeyPath.Buffer ||
            !NT_SUCCESS(RegGetKeyValueWString(nullptr, pdx->HwKeyPath.Buffer, NT_TEXT("ContainerID"), &container)))
            return Irp->IoStatus.Status;
        Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(container);
        return STATUS_SUCCESS;
    }
    default:
        return Irp->IoStatus.Status;
    }
    // May be null; keep_copy then empties the child's string and reply fails the request.
    PWCHAR text = id.take();
    const BUS_QUERY_ID_TYPE type = IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryId.IdType;
    // The child needs its own copy because the PnP manager frees the reply's buffer.
    if (type == BusQueryDeviceID)
        keep_copy(&child->DeviceIdCopy, text);
    if (type == BusQueryInstanceID) {
        keep_copy(&child->InstanceIdCopy, text);
        if (ext.uExtSetFriendlyName)
            SetFriendName(child);
    }
    return reply(pdx, Irp, text);
}

NTSTATUS PdoPnpQueryDeviceText(PDEVICE_OBJECT Pdo, PIRP Irp)
{
    pdo_pdx* child = pdo_of(Pdo);
    fdo_pdx* pdx = parent_of(child);
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryDeviceText.DeviceTextType != DeviceTextDescription)
        return Irp->IoStatus.Status;
    PCWSTR text = PdoDiskText(pdx, child);
    size_t chars = 0;
    while (text[chars])
        ++chars;
    // The size includes the terminator, so the one copy carries it over too.
    const SIZE_T size = (chars + 1) * sizeof(WCHAR);
    PWCHAR copy = static_cast<PWCHAR>(alloc_pool(size, POOL_TAG_DEVICE));
    if (copy)
        RtlCopyMemory(copy, text, size);
    return reply(pdx, Irp, copy);
}

NTSTATUS PdoPnpQueryBusInformation(PDEVICE_OBJECT Pdo, PIRP Irp)
{
    fdo_pdx* pdx = parent_of(pdo_of(Pdo));
    // All three fields are filled in, since the pool block's contents are not relied upon. Every
    // child gives the same answer, whatever its LUN.
    auto info = static_cast<PPNP_BUS_INFORMATION>(alloc_pool(sizeof(PNP_BUS_INFORMATION), POOL_TAG_DEVICE));
    if (info) {
        info->BusTypeGuid = GUID_ORLUNE_BUS_TYPE;
        info->LegacyBusType = PCIBus;
        info->BusNumber = 0;
    }
    return reply(pdx, Irp, info);
}
