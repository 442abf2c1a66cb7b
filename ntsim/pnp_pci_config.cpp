// The PCI bus driver's use of configuration space: scanning the machine, sizing
// BARs into resource requirements, assigning raw and translated resources, and
// keeping what D3cold loses.
//
// Rules chosen:
// - BARs are sized at each requirements query with decoding turned off meanwhile.
// - With message interrupts allowed, a function with an MSI capability gets a
//   message-interrupt requirement first and its line as the alternative; the
//   function driver may filter them (FILTER_RESOURCE_REQUIREMENTS). Whatever
//   interrupt requirement comes first in the filtered list is granted: messages
//   (as many as asked, at most what the capability offers), or the line.
#include <algorithm>
#include <cstring>

#include "core.h"
#include "pnp_internal.h"
#include "pnp_pci.h"

namespace ntsim::pnp {

namespace {

// Each access here reaches a PCI function through cfg_read or cfg_write, addressed by one packed
// number. build_requirements turns the BARs, interrupt pin and MSI capability into a requirements
// list; pci_assign takes such a list, fills the raw and translated lists and records the granted
// interrupt. enable_function programs a message count into the function and turns decoding on, and
// disable_function turns both off again. save_config and restore_config carry registers across a
// loss of power and have to agree on the layout of the saved vector.
constexpr uint16_t kCommand = 0x04;
constexpr uint16_t kBar0 = 0x10;
constexpr uint16_t kInterruptLine = 0x3C;
constexpr uint16_t kCommandIo = 0x1, kCommandMemory = 0x2, kCommandBusMaster = 0x4;
constexpr uint16_t kMsiControl = 2, kMsiAddress = 4;
constexpr uint16_t kMsiEnable = 0x1, kMsi64 = 0x80;
constexpr uint32_t kMsiAddressValue = 0xFEE00000;

// A packed address holds the bus from bit 8 up, the device in bits 3 to 7 and the function in bits
// 0 to 2: 0x0A1B is bus 10, device 3, function 3.
uint8_t bus_of(uint32_t bdf) { return uint8_t(bdf >> 8); }
uint8_t dev_of(uint32_t bdf) { return uint8_t((bdf >> 3) & 0x1F); }
uint8_t fn_of(uint32_t bdf) { return uint8_t(bdf & 7); }

struct Bar {
    bool io;
    bool prefetchable;
    uint64_t base;
    uint64_t size;
};

// Writes ones to each BAR and reads back which address bits stuck. The function can't be reached
// through its BARs during the call.
std::vector<Bar> size_bars(uint32_t bdf)
{
    std::vector<Bar> bars;
    const uint32_t command = cfg_read(bdf, kCommand, 2);
    // With ones in a BAR the function would answer at a wrong address, so it must not decode while
    // it is probed.
    cfg_write(bdf, kCommand, 2, command & ~uint32_t(kCommandIo | kCommandMemory));
    for (unsigned i = 0; i < 6; i++) {
        const uint16_t at = uint16_t(kBar0 + 4 * i);
        const uint32_t value = cfg_read(bdf, at, 4);
        cfg_write(bdf, at, 4, 0xFFFFFFFF);
        const uint32_t mask = cfg_read(bdf, at, 4);
        cfg_write(bdf, at, 4, value);
        // Zero means no BAR is implemented here; all ones is what a read that nobody answers
        // returns.
        if (mask == 0 || mask == 0xFFFFFFFF)
            continue;
        Bar bar{};
        bar.io = value & 1;
        const bool wide = !bar.io && (value & 6) == 4;
        uint64_t full_mask = bar.io ? (mask & ~3u) : (mask & ~0xFu);
        bar.base = bar.io ? (value & ~3u) : (value & ~0xFu);
        // A 64-bit BAR uses the next register for its upper half. The last register has no next
        // one, so it is not paired.
        if (wide && i < 5) {
            const uint16_t hi = uint16_t(at + 4);
            const uint32_t high = cfg_read(bdf, hi, 4);
            cfg_write(bdf, hi, 4, 0xFFFFFFFF);
            const uint32_t high_mask = cfg_read(bdf, hi, 4);
            cfg_write(bdf, hi, 4, high);
            full_mask |= uint64_t(high_mask) << 32;
            bar.base |= uint64_t(high) << 32;
            i++;
        } else if (bar.io) {
            full_mask |= 0xFFFF0000u;
        } else {
            // The missing upper half counts as ones, so the complement leaves just the size:
            // 0xFFF00000 becomes 0xFFFFFFFFFFF00000, and its complement plus 1 is 0x100000, 1 MB.
            full_mask |= ~uint64_t(0xFFFFFFFF);
        }
        bar.size = ~full_mask + 1;
        bar.prefetchable = !bar.io && (value & 8);
        // A BAR at zero has no address yet, and build_requirements can only ask for the address a
        // BAR already has.
        if (bar.base != 0)
            bars.push_back(bar);
    }
    cfg_write(bdf, kCommand, 2, command);
    return bars;
}

// Zero means no MSI capability. Otherwise bits 1 to 3 of Message Control hold the base-two
// logarithm of the count, so a field of 3 gives 8 messages.
unsigned msi_capacity(uint32_t bdf)
{
    const uint8_t msi = find_capability(bdf, PCI_CAPABILITY_ID_MSI);
    if (!msi)
        return 0;
    return 1u << ((cfg_read(bdf, uint16_t(msi + kMsiControl), 2) >> 1) & 7);
}

PCM_RESOURCE_LIST new_list(size_t count)
{
    const size_t size = offsetof(CM_RESOURCE_LIST, List[0].PartialResourceList.PartialDescriptors) +
                        std::max<size_t>(count, 1) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    auto* list = static_cast<PCM_RESOURCE_LIST>(ExAllocatePoolWithTag(PagedPool, size, NT_TAG("PnpR")));
    if (!list)
        return nullptr;
    std::memset(list, 0, size);
    list->Count = 1;
    list->List[0].InterfaceType = PCIBus;
    list->List[0].PartialResourceList.Version = 1;
    list->List[0].PartialResourceList.Revision = 1;
    list->List[0].PartialResourceList.Count = ULONG(count);
    return list;
}

} // namespace

uint32_t cfg_read(uint32_t bdf, uint16_t offset, unsigned size)
{
    return hal::platform().config_read(bus_of(bdf), dev_of(bdf), fn_of(bdf), offset, size);
}

void cfg_write(uint32_t bdf, uint16_t offset, unsigned size, uint32_t value)
{
    hal::platform().config_write(bus_of(bdf), dev_of(bdf), fn_of(bdf), offset, size, value);
}

// Follows the linked list to the first capability with this id. Zero can mean not found because
// the list lies beyond the standard header.
uint8_t find_capability(uint32_t bdf, uint8_t id)
{
    if (!(cfg_read(bdf, 0x06, 2) & PCI_STATUS_CAPABILITIES_LIST))
        return 0;
    uint8_t at = uint8_t(cfg_read(bdf, 0x34, 1) & 0xFC);
    // There are 48 dword places from 0x40 to 0xFF, so a longer walk must be going in a circle.
    for (int guard = 0; at && guard < 48; guard++) {
        if (cfg_read(bdf, at, 1) == id)
            return at;
        at = uint8_t(cfg_read(bdf, uint16_t(at + 1), 1) & 0xFC);
    }
    return 0;
}

std::vector<uint32_t> pci_scan(uint8_t header_type)
{
    std::vector<uint32_t> found;
    for (unsigned bus = 0; bus < 256; bus++)
        for (unsigned dev = 0; dev < 32; dev++) {
            const uint32_t first = (bus << 8) | (dev << 3);
            // A device has to implement function 0, so when that is absent the other seven are not
            // tried.
            if ((cfg_read(first, 0, 2) & 0xFFFF) == PCI_INVALID_VENDORID)
                continue;
            // Without the multifunction bit a device may answer as function 0 at every function
            // number, which would list it up to eight times.
            const unsigned functions = (cfg_read(first, 0x0E, 1) & PCI_MULTIFUNCTION) ? 8 : 1;
            for (unsigned fn = 0; fn < functions; fn++) {
                const uint32_t bdf = first | fn;
                if ((cfg_read(bdf, 0, 2) & 0xFFFF) == PCI_INVALID_VENDORID)
                    continue;
                if ((cfg_read(bdf, 0x0E, 1) & ~PCI_MULTIFUNCTION) == header_type)
                    found.push_back(bdf);
            }
        }
    return found;
}

PIO_RESOURCE_REQUIREMENTS_LIST build_requirements(uint32_t bdf)
{
    const std::vector<Bar> bars = size_bars(bdf);
    const bool pin = cfg_read(bdf, 0x3D, 1) != 0;
    const unsigned messages = messages_allowed() ? msi_capacity(bdf) : 0;
    const size_t count = bars.size() + (pin ? 1 : 0) + (messages ? 1 : 0);
    const size_t size = offsetof(IO_RESOURCE_REQUIREMENTS_LIST, List[0].Descriptors) +
                        std::max<size_t>(count, 1) * sizeof(IO_RESOURCE_DESCRIPTOR);
    auto* list = static_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(ExAllocatePoolWithTag(PagedPool, size, NT_TAG("PnpQ")));
    if (!list)
        return nullptr;
    std::memset(list, 0, size);
    list->ListSize = ULONG(size);
    list->InterfaceType = PCIBus;
    list->BusNumber = bus_of(bdf);
    // Device in the low five bits, function in the next three, unlike the packed address: device
    // 3, function 1 gives 0x23.
    list->SlotNumber = dev_of(bdf) | (fn_of(bdf) << 5);
    list->AlternativeLists = 1;
    list->List[0].Version = 1;
    list->List[0].Revision = 1;
    list->List[0].Count = ULONG(count);
    IO_RESOURCE_DESCRIPTOR* d = list->List[0].Descriptors;
    for (const Bar& bar : bars) {
        d->Type = bar.io ? CmResourceTypePort : CmResourceTypeMemory;
        d->ShareDisposition = CmResourceShareDeviceExclusive;
        d->Flags = bar.io ? CM_RESOURCE_PORT_IO
                          : USHORT(CM_RESOURCE_MEMORY_READ_WRITE | (bar.prefetchable ? CM_RESOURCE_MEMORY_PREFETCHABLE : 0));
        d->u.Generic.Length = ULONG(bar.size);
        d->u.Generic.Alignment = ULONG(bar.size);
        // The lowest address allowed is where the BAR stands now, and pci_assign grants the
        // lowest, so an unfiltered BAR stays in place.
        d->u.Generic.MinimumAddress.QuadPart = LONGLONG(bar.base);
        d->u.Generic.MaximumAddress.QuadPart = LONGLONG(bar.base + bar.size - 1);
        d++;
    }
    if (messages) {
        d->Type = CmResourceTypeInterrupt;
        d->ShareDisposition = CmResourceShareDeviceExclusive;
        d->Flags = CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE;
        // The width of the range carries the count: 4 messages run from the token minus 3 up to
        // the token, and pci_assign gets 4 back as maximum - minimum + 1.
        d->u.Interrupt.MinimumVector = CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN - (messages - 1);
        d->u.Interrupt.MaximumVector = CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN;
        d++;
    }
    if (pin) {
        const ULONG line = cfg_read(bdf, kInterruptLine, 1);
        d->Option = messages ? IO_RESOURCE_ALTERNATIVE : 0;
        d->Type = CmResourceTypeInterrupt;
        d->ShareDisposition = CmResourceShareShared;
        d->Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
        d->u.Interrupt.MinimumVector = line;
        d->u.Interrupt.MaximumVector = line;
    }
    return list;
}

// Grants what the first alternative list asks, taking only the first of the interrupt descriptors.
// Without requirements both results are empty lists, not null; null means that the pool allocation
// for that list failed.
void pci_assign(PDEVICE_OBJECT pdo, const IO_RESOURCE_REQUIREMENTS_LIST* requirements, PCM_RESOURCE_LIST* raw,
                PCM_RESOURCE_LIST* translated)
{
    *raw = *translated = nullptr;
    const uint32_t bdf = pci_bdf(pdo);
    unsigned messages = 0, line = 0;
    bool has_line = false;
    std::vector<const IO_RESOURCE_DESCRIPTOR*> chosen;
    bool interrupt_chosen = false;
    if (requirements && requirements->AlternativeLists > 0) {
        const IO_RESOURCE_LIST& l = requirements->List[0];
        for (ULONG i = 0; i < l.Count; i++) {
            const IO_RESOURCE_DESCRIPTOR& d = l.Descriptors[i];
            if (d.Type == CmResourceTypeInterrupt) {
                if (interrupt_chosen)
                    continue;
                interrupt_chosen = true;
            }
            chosen.push_back(&d);
        }
    }
    *raw = new_list(chosen.size());
    *translated = new_list(chosen.size());
    if (*raw && *translated) {
        (*raw)->List[0].BusNumber = (*translated)->List[0].BusNumber = bus_of(bdf);
        for (size_t i = 0; i < chosen.size(); i++) {
            const IO_RESOURCE_DESCRIPTOR& d = *chosen[i];
            CM_PARTIAL_RESOURCE_DESCRIPTOR& r = (*raw)->List[0].PartialResourceList.PartialDescriptors[i];
            CM_PARTIAL_RESOURCE_DESCRIPTOR& t = (*translated)->List[0].PartialResourceList.PartialDescriptors[i];
            r.Type = t.Type = d.Type;
            r.ShareDisposition = t.ShareDisposition = d.ShareDisposition;
            r.Flags = t.Flags = d.Flags;
            if (d.Type != CmResourceTypeInterrupt) {
                // Port and memory addresses are the same on the bus and for the processor here, so
                // both lists get the same start.
                r.u.Generic.Start = t.u.Generic.Start = d.u.Generic.MinimumAddress;
                r.u.Generic.Length = t.u.Generic.Length = d.u.Generic.Length;
            } else if (d.Flags & CM_RESOURCE_INTERRUPT_MESSAGE) {
                // A filtered list may ask for more than the capability has: 8 asked with 4 offered
                // gives 4.
                messages = std::min(d.u.Interrupt.MaximumVector - d.u.Interrupt.MinimumVector + 1, msi_capacity(bdf));
                r.u.MessageInterrupt.Raw.MessageCount = USHORT(messages);
                r.u.MessageInterrupt.Raw.Vector = CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN;
                r.u.MessageInterrupt.Raw.Affinity = 1;
                t.u.MessageInterrupt.Translated.Level = hal::kMessageIrql;
                t.u.MessageInterrupt.Translated.Vector = hal::kMessageVectorBase;
                t.u.MessageInterrupt.Translated.Affinity = 1;
            } else {
                has_line = true;
                line = d.u.Interrupt.MinimumVector;
                r.u.Interrupt.Level = r.u.Interrupt.Vector = line;
                r.u.Interrupt.Affinity = 1;
                t.u.Interrupt.Level = hal::kLineIrql;
                t.u.Interrupt.Vector = hal::kLineVectorBase + line;
                t.u.Interrupt.Affinity = 1;
            }
        }
    }
    pci_update(pdo, [&](PciFunction& f) {
        f.messages = messages;
        f.has_line = has_line;
        f.line = line;
    });
}

namespace {

constexpr uint16_t kExtFirst = 0x100;
constexpr uint16_t kExtIdLtr = 0x18, kExtIdL1ss = 0x1E;
// PCI Express capability: Device Control, Link Control, Device Control 2, Link Control 2.
constexpr uint16_t kPcieControls[] = {0x08, 0x10, 0x28, 0x30};
// LTR: the maximum snoop and no-snoop latencies. L1 PM substates: Control 2 before
// Control 1, so the L1.2 threshold is in place before its enables.
constexpr uint16_t kLtrLatencies = 0x04;
constexpr uint16_t kL1ssControls[] = {0x0C, 0x08};

// Extended capabilities start at 0x100. A header has the id in its low 16 bits and the next offset
// in its top 12: 0x1401001E is id 0x1E with the next one at 0x140. A next offset of zero ends the
// walk.
uint16_t find_ext_capability(uint32_t bdf, uint16_t id)
{
    uint16_t at = kExtFirst;
    for (int guard = 0; at >= kExtFirst && guard < 64; guard++) {
        const uint32_t header = cfg_read(bdf, at, 4);
        if (header == 0 || header == 0xFFFFFFFF)
            return 0;
        if ((header & 0xFFFF) == id)
            return at;
        at = uint16_t((header >> 20) & 0xFFC);
    }
    return 0;
}

// The dwords of the link power registers the bus driver keeps, by offset.
template <typename F>
void for_each_link_register(uint32_t bdf, F f)
{
    if (const uint8_t pcie = find_capability(bdf, PCI_CAPABILITY_ID_PCI_EXPRESS))
        for (uint16_t r : kPcieControls)
            f(uint16_t(pcie + r), 2);
    if (const uint16_t ltr = find_ext_capability(bdf, kExtIdLtr))
        f(uint16_t(ltr + kLtrLatencies), 4);
    if (const uint16_t l1ss = find_ext_capability(bdf, kExtIdL1ss))
        for (uint16_t r : kL1ssControls)
            f(uint16_t(l1ss + r), 4);
}

} // namespace

// The vector is indexed by offset / 4 over all 4096 bytes, so a register at 0x208 is in element
// 130. Elements not read here stay zero; restore_config must therefore write back nothing that is
// not saved here.
std::vector<uint32_t> save_config(uint32_t bdf)
{
    std::vector<uint32_t> saved(1024, 0);
    for (uint16_t i = 0; i < 16; i++)
        saved[i] = cfg_read(bdf, uint16_t(i * 4), 4);
    if (const uint8_t msi = find_capability(bdf, PCI_CAPABILITY_ID_MSI))
        for (uint16_t i = 0; i < 4; i++)
            saved[(msi / 4) + i] = cfg_read(bdf, uint16_t(msi + i * 4), 4);
    for_each_link_register(bdf, [&](uint16_t at, unsigned size) { saved[at / 4] = cfg_read(bdf, at, size); });
    return saved;
}

// Puts addresses, messages and link settings back before Command, which may turn decoding and bus
// mastering on again. An empty vector means nothing was saved and leaves the function alone.
void restore_config(uint32_t bdf, const std::vector<uint32_t>& saved)
{
    if (saved.empty())
        return;
    for (uint16_t i = kBar0 / 4; i < 16; i++)
        cfg_write(bdf, uint16_t(i * 4), 4, saved[i]);
    cfg_write(bdf, 0x0C, 4, saved[0x0C / 4]);
    if (const uint8_t msi = find_capability(bdf, PCI_CAPABILITY_ID_MSI)) {
        for (uint16_t i = 1; i < 4; i++)
            cfg_write(bdf, uint16_t(msi + i * 4), 4, saved[(msi / 4) + i]);
        // Message Control is the upper half of the first dword; it follows the address and data
        // because it may carry the enable bit.
        cfg_write(bdf, uint16_t(msi + kMsiControl), 2, saved[msi / 4] >> 16);
    }
    for_each_link_register(bdf, [&](uint16_t at, unsigned size) { cfg_write(bdf, at, size, saved[at / 4]); });
    // Two bytes only: the other half of this dword is Status, where writing a one can clear a bit.
    cfg_write(bdf, kCommand, 2, saved[kCommand / 4] & 0xFFFF);
}

// With zero messages MSI is turned off, which leaves the function on its line; otherwise MSI is
// programmed and turned on.
void enable_function(uint32_t bdf, unsigned messages)
{
    if (const uint8_t msi = find_capability(bdf, PCI_CAPABILITY_ID_MSI)) {
        uint32_t control = cfg_read(bdf, uint16_t(msi + kMsiControl), 2);
        if (messages) {
            unsigned log2 = 0;
            // MSI counts are powers of two, so the count is rounded up: 3 messages give log2 2,
            // that is 4. The capacity is itself a power of two, so a count within it stays within
            // it.
            while ((1u << log2) < messages)
                log2++;
            cfg_write(bdf, uint16_t(msi + kMsiAddress), 4, kMsiAddressValue);
            const uint16_t data_at = uint16_t(msi + ((control & kMsi64) ? 12 : 8));
            if (control & kMsi64)
                cfg_write(bdf, uint16_t(msi + 8), 4, 0);
            cfg_write(bdf, data_at, 2, hal::kMessageVectorBase);
            control = (control & ~0x70u) | (log2 << 4) | kMsiEnable;
        } else {
            control &= ~uint32_t(kMsiEnable);
        }
        // The enable bit goes in after address and data, or a message could be sent to a stale
        // address.
        cfg_write(bdf, uint16_t(msi + kMsiControl), 2, control);
    }
    const uint32_t command = cfg_read(bdf, kCommand, 2);
    cfg_write(bdf, kCommand, 2, command | kCommandMemory | kCommandIo | kCommandBusMaster);
}

// BARs, message address and data keep their values; with bus mastering off the function can start
// neither DMA nor messages.
void disable_function(uint32_t bdf)
{
    if (const uint8_t msi = find_capability(bdf, PCI_CAPABILITY_ID_MSI)) {
        const uint32_t control = cfg_read(bdf, uint16_t(msi + kMsiControl), 2);
        cfg_write(bdf, uint16_t(msi + kMsiControl), 2, control & ~uint32_t(kMsiEnable));
    }
    const uint32_t command = cfg_read(bdf, kCommand, 2);
    cfg_write(bdf, kCommand, 2, command & ~uint32_t(kCommandIo | kCommandMemory | kCommandBusMaster));
}

} // namespace ntsim::pnp
