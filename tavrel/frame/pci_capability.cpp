// Capability lists: the bounded walk that the reader's and the parent bridge's searches
// share, and the search in the reader's own list.
#include "../core/cr.h"
#include "kernel_helpers.h"
#include "pci_config.h"
#include "trace.h"

namespace {

constexpr ULONG CAP_FIRST_VALID = 0x40;  // capabilities lie after the 64-byte header
constexpr ULONG CAP_MAX_ENTRIES = 48;    // (256 - 64) / 4
constexpr ULONG CFG_HEADER_BYTES = 64;
constexpr ULONG CFG_STATUS = 0x06;
constexpr USHORT STATUS_CAPABILITY_LIST = 0x10;
constexpr ULONG CFG_HEADER_TYPE = 0x0E;
constexpr ULONG CFG_CAP_POINTER = 0x34;
constexpr ULONG CFG_CARDBUS_CAP_POINTER = 0x14;
constexpr UCHAR HEADER_TYPE_CARDBUS = 2;

// The tav_cfg_reader for the reader's own list; the context is the fdx that
// tav_pci_find_capability hands to the walk. data starts at zero, so after a 2-byte read the upper
// half of *value is zero.
BOOLEAN read_through_bus_interface(PVOID context, ULONG offset, ULONG width, PULONG value)
{
    const fdx* f = static_cast<const fdx*>(context);
    ULONG data = 0;
    const ULONG got =
        f->BusInterface.GetBusData(f->BusInterface.Context, PCI_WHICHSPACE_CONFIG, &data, offset, width);
    *value = data;
    // A short answer counts as a failed read, which ends the walk with 0.
    return got == width;
}

} // namespace

ULONG tav_walk_capabilities(tav_cfg_reader read, PVOID context, ULONG first, UCHAR id)
{
    ULONG pointer = first & 0xFC;
    for (ULONG seen = 0; pointer >= CAP_FIRST_VALID && seen < CAP_MAX_ENTRIES; ++seen) {
        ULONG header = 0;
        if (!read(context, pointer, 2, &header)) {
            return 0;
        }
        if ((header & 0xFF) == id) {
            return pointer;
        }
        // The second byte of an entry is the next pointer. With a header of 0x5005 and a search
        // for id 0x10, the id 0x05 does not match and the walk goes on at 0x50; a next pointer of
        // 0 ends it.
        pointer = (header >> 8) & 0xFC;
    }
    return 0;
}

ULONG tav_pci_find_capability(cr* cr, UCHAR id)
{
    if (cr == NULL || cr->fdx == NULL || !NT_SUCCESS(tav_check_fdo_accessible(cr->fdx))) {
        return TAV_PCI_CAP_UNKNOWN;
    }
    fdx* f = cr->fdx;
    UCHAR header[CFG_HEADER_BYTES];
    RtlZeroMemory(header, sizeof(header));
    const ULONG got =
        f->BusInterface.GetBusData(f->BusInterface.Context, PCI_WHICHSPACE_CONFIG, header, 0, sizeof(header));
    const USHORT status = static_cast<USHORT>(header[CFG_STATUS] | header[CFG_STATUS + 1] << 8);
    if (got != sizeof(header) || !(status & STATUS_CAPABILITY_LIST)) {
        return TAV_PCI_CAP_UNKNOWN;
    }
    // Bit 7 is the multifunction flag and not part of the layout type, so 0x82 still counts as
    // CardBus and takes its list pointer from 0x14 instead of 0x34.
    const UCHAR type = header[CFG_HEADER_TYPE] & 0x7F;
    const ULONG first = header[type == HEADER_TYPE_CARDBUS ? CFG_CARDBUS_CAP_POINTER : CFG_CAP_POINTER];
    const ULONG offset = tav_walk_capabilities(read_through_bus_interface, f, first, id);
    if (offset != 0) {
        TAV_TRACE(TAV_DBG_REG, "tav_pci_find_capability find capabilityID for cap %#x \n", id);
        TAV_TRACE(TAV_DBG_REG, "tav_pci_find_capability capabilityOffset %#x \n", offset);
    }
    return offset;
}
