// Building a function's configuration header and capability lists, and the
// firmware's part of plugging it into a machine.
#include <stdexcept>

#include "pci_function.h"

namespace hwsim {

namespace {

// Command: I/O space, memory space, bus master, parity error response, SERR#
// enable and INTx disable are writable.
constexpr uint16_t COMMAND_WRITABLE = 0x0547;
// Status: master data parity error, signalled/received target abort, received
// master abort, signalled system error and detected parity error clear on one.
constexpr uint16_t STATUS_W1C = 0xF900;

// Builder and set-up errors surface as std::invalid_argument. The builders run in a model's
// constructor, so a bad layout stops the device from being constructed at all.
void require(bool condition, const char* what)
{
    if (!condition)
        throw std::invalid_argument(what);
}

} // namespace

// Sets masks only for registers that header types 0 and 1 share, because the final header type is
// not known yet. Registers specific to one layout get their masks from the derived constructor or
// from the builders below.
PciFunction::PciFunction()
{
    config_.set_write_mask(pci::COMMAND, 2, COMMAND_WRITABLE);
    config_.set_w1c_mask(pci::STATUS, 2, STATUS_W1C);
    config_.set_write_mask(pci::CACHE_LINE_SIZE, 1, 0xFF);
    config_.set_write_mask(pci::INTERRUPT_LINE, 1, 0xFF);
}

// Call set_header_type() first for a bridge: the header type read here decides whether the
// subsystem IDs are stored. In a type 1 header the bytes at 0x2C belong to the prefetchable
// window, so the IDs must not land there.
void PciFunction::set_identity(uint16_t vendor_id, uint16_t device_id, uint32_t class_code, uint8_t revision_id,
                               uint16_t subsystem_vendor_id, uint16_t subsystem_id)
{
    config_.store(pci::VENDOR_ID, 2, vendor_id);
    config_.store(pci::DEVICE_ID, 2, device_id);
    config_.store(pci::REVISION_ID, 1, revision_id);
    // Three bytes from 0x09 up, lowest first: 0x010802 puts 0x02 in the programming interface,
    // 0x08 in the subclass and 0x01 in the base class.
    config_.store(pci::CLASS_CODE, 3, class_code);
    if ((config_.read(pci::HEADER_TYPE, 1) & 0x7F) == pci::HEADER_TYPE_NORMAL) {
        config_.store(pci::SUBSYSTEM_VENDOR_ID, 2, subsystem_vendor_id);
        config_.store(pci::SUBSYSTEM_ID, 2, subsystem_id);
    }
}

void PciFunction::set_header_type(uint8_t type)
{
    // The multi-function flag shares this byte with the layout type, so it is carried over, and
    // bit 7 of the argument is ignored.
    const uint32_t multi = config_.read(pci::HEADER_TYPE, 1) & pci::HEADER_TYPE_MULTI_FUNCTION;
    config_.store(pci::HEADER_TYPE, 1, multi | (type & 0x7F));
}

// BAR sizing works through the write mask alone: address bits below the size stay read-only zero.
// For a 16 KiB BAR the low mask is 0xFFFFC000, so software that writes all ones reads back
// 0xFFFFC000 plus the type bits and derives the size from the lowest writable bit.
void PciFunction::add_memory_bar(unsigned bar, uint64_t size, bool is64, bool prefetchable)
{
    const bool bridge = (config_.read(pci::HEADER_TYPE, 1) & 0x7F) == pci::HEADER_TYPE_BRIDGE;
    // A type 1 header has two BARs; from 0x18 on it holds the bus numbers. A 64-bit BAR on a
    // bridge therefore fits only at index 0.
    const unsigned count = bridge ? 2 : BAR_COUNT;
    require(bar + (is64 ? 1 : 0) < count, "BAR index out of range");
    require(size >= 16 && (size & (size - 1)) == 0, "BAR size must be a power of two of at least 16");
    // At 2 GiB one address bit is still writable; at 4 GiB a 32-bit register would have none left.
    require(is64 || size <= (uint64_t(1) << 31), "32-bit BAR larger than 2 GiB");
    // An upper half has size 0, so the size test alone would take its index for a free one.
    require(bars_[bar].size == 0 && !bars_[bar].upper, "BAR already present");
    const uint16_t reg = uint16_t(pci::BAR0 + 4 * bar);
    const uint64_t address_mask = ~(size - 1);
    config_.store(reg, 4, (is64 ? pci::BAR_MEMORY_64 : 0) | (prefetchable ? pci::BAR_PREFETCHABLE : 0));
    // The low four bits hold the memory type and prefetchable flags, which software must not
    // change.
    config_.set_write_mask(reg, 4, uint32_t(address_mask) & ~0xFu);
    bars_[bar] = {size, is64, false};
    if (is64) {
        config_.store(reg + 4, 4, 0);
        // From 4 GiB up the size shows in this half: 8 GiB gives a low mask of 0 and 0xFFFFFFFE
        // here.
        config_.set_write_mask(reg + 4, 4, uint32_t(address_mask >> 32));
        bars_[bar + 1] = {0, false, true};
    }
}

void PciFunction::set_interrupt_pin(uint8_t pin)
{
    config_.store(pci::INTERRUPT_PIN, 1, pin);
}

// ---- Capabilities ----

uint8_t PciFunction::link_capability(uint8_t at, uint8_t id)
{
    // Offsets below 0x40 belong to the standard header. This also lets last_cap_ == 0 mean that
    // the list is empty.
    require(at >= 0x40 && (at & 3) == 0, "capability offset must be 4-aligned at 0x40 or above");
    // The new entry becomes the tail with a next pointer of 0. The previous tail, or the header's
    // capabilities pointer for the first entry, is then pointed at it.
    config_.store(at, 1, id);
    config_.store(at + 1, 1, 0);
    if (last_cap_)
        config_.store(last_cap_ + 1, 1, at);
    else
        config_.store(pci::CAPABILITIES_POINTER, 1, at);
    config_.store(pci::STATUS, 2, config_.read(pci::STATUS, 2) | pci::STATUS_CAPABILITY_LIST);
    last_cap_ = at;
    return at;
}

uint8_t PciFunction::add_capability(uint8_t at, uint8_t id, unsigned length)
{
    // Checked before linking, so a rejected capability leaves the list untouched. The length
    // serves only this check; the caller picks offsets that do not overlap.
    require(at + length <= 0x100, "capability runs past the header space");
    return link_capability(at, id);
}

uint8_t PciFunction::add_pm_capability(uint8_t at, uint16_t pmc)
{
    add_capability(at, pci::CAP_ID_PM, 8);
    config_.store(at + pci::PM_PMC, 2, pmc);
    const uint16_t pmcsr = at + pci::PM_PMCSR;
    config_.store(pmcsr, 2, pci::PMCSR_NO_SOFT_RESET);
    config_.set_write_mask(pmcsr, 2, pci::PMCSR_POWER_STATE | pci::PMCSR_PME_ENABLE);
    config_.set_w1c_mask(pmcsr, 2, pci::PMCSR_PME_STATUS);
    // Sticky bits survive power_on(), so software can still find out after D3cold that this
    // function signalled the wake. PowerState is not among them and returns to D0.
    config_.set_sticky_mask(pmcsr, 2, pci::PMCSR_PME_ENABLE | pci::PMCSR_PME_STATUS);
    pm_cap_ = at;
    return at;
}

uint8_t PciFunction::add_msi_capability(uint8_t at, bool address64)
{
    add_capability(at, pci::CAP_ID_MSI, address64 ? 14 : 10);
    config_.store(at + pci::MSI_CONTROL, 2, address64 ? pci::MSI_CONTROL_64BIT : 0);
    // Enable and Multiple Message Enable are writable; one message is capable.
    config_.set_write_mask(at + pci::MSI_CONTROL, 2, 0x0071);
    config_.set_write_mask(at + pci::MSI_ADDRESS, 4, 0xFFFFFFFC);
    if (address64)
        config_.set_write_mask(at + 8, 4, 0xFFFFFFFF);
    // The 64-bit form has an upper address word at +8, which moves the data register to +0x0C and
    // lengthens the capability from 10 to 14 bytes.
    config_.set_write_mask(at + (address64 ? 0x0C : 0x08), 2, 0xFFFF);
    msi_cap_ = at;
    return at;
}

uint8_t PciFunction::add_pcie_capability(uint8_t at, pci::PcieType type, uint32_t link_caps, uint32_t device_caps2)
{
    add_capability(at, pci::CAP_ID_PCIE, pci::PCIE_CAP_LENGTH);
    const bool root_port = type == pci::PcieType::RootPort;
    config_.store(at + pci::PCIE_CAPS, 2, 0x0002 | uint32_t(type) << 4);
    // Role-based error reporting, 256-byte maximum payload.
    config_.store(at + pci::PCIE_DEVICE_CAPS, 4, 0x00008001);
    // Relaxed ordering, no snoop, 512-byte read requests: the reset defaults.
    config_.store(at + pci::PCIE_DEVICE_CONTROL, 2, 0x2810);
    // Bit 15 (function-level reset / bridge retry) is not modelled: it reads 0.
    config_.set_write_mask(at + pci::PCIE_DEVICE_CONTROL, 2, 0x7FFF);
    config_.set_w1c_mask(at + pci::PCIE_DEVICE_STATUS, 2, 0x000F);
    config_.store(at + pci::PCIE_LINK_CAPS, 4, link_caps);
    // Retrain Link (bit 5) reads 0; Link Disable (bit 4) exists on root ports only.
    config_.set_write_mask(at + pci::PCIE_LINK_CONTROL, 2, root_port ? 0x0FDB : 0x0FCB);
    // Every link trains at 2.5 GT/s, x1, common reference clock; a faster one
    // needs a retrain (RootPort::retrain). A root port also reports its data
    // link layer active.
    const uint32_t speed = link_caps & 0xF ? link_caps & 0xF : 1;
    config_.store(at + pci::PCIE_LINK_STATUS, 2, 1 | 0x0010 | 0x1000 | (root_port ? pci::LINK_STATUS_DLL_ACTIVE : 0));
    config_.store(at + pci::PCIE_DEVICE_CAPS2, 4, device_caps2);
    config_.set_write_mask(at + pci::PCIE_DEVICE_CONTROL2, 2, 0x67FF);
    // Supported speeds vector, one bit per speed starting at bit 1: speed 2 gives ((1 << 2) - 1)
    // << 1 = 0x6, meaning 2.5 and 5 GT/s.
    config_.store(at + pci::PCIE_LINK_CAPS2, 4, ((1u << speed) - 1) << 1);
    // The target starts at the fastest supported speed, so link_speed_limit() is not held back
    // until software lowers it.
    config_.store(at + pci::PCIE_LINK_CONTROL2, 2, speed);
    config_.set_write_mask(at + pci::PCIE_LINK_CONTROL2, 2, 0xFFFF);
    pcie_cap_ = at;
    return at;
}

// The lower of the supported and target speeds. With a capability of 2, a target of 1 gives 1 and
// a target of 3 gives 2; a target of 0 falls back to 1. RootPort::retrain() compares this value
// from both ends of the link.
unsigned PciFunction::link_speed_limit() const
{
    if (!pcie_cap_)
        return 1;
    const unsigned caps = config_.read(pcie_cap_ + pci::PCIE_LINK_CAPS, 4) & 0xF;
    const unsigned target = config_.read(pcie_cap_ + pci::PCIE_LINK_CONTROL2, 2) & 0xF;
    const unsigned limit = caps < target ? caps : target;
    return limit ? limit : 1;
}

void PciFunction::set_link_speed(unsigned speed)
{
    if (!pcie_cap_)
        return;
    const uint16_t at = uint16_t(pcie_cap_ + pci::PCIE_LINK_STATUS);
    // Replaces only the speed field and the training bit, so width, clock and link-active bits
    // stay: 0x3011 on a root port becomes 0x3012 at speed 2.
    config_.store(at, 2, (config_.read(at, 2) & ~(0xFu | pci::LINK_STATUS_TRAINING)) | (speed & 0xF));
}

uint16_t PciFunction::add_ext_capability(uint16_t at, uint16_t id, uint8_t version, unsigned length)
{
    require((at & 3) == 0 && at + length <= pci::CONFIG_SPACE_SIZE, "extended capability out of range");
    // Software starts its walk of the extended list at 0x100, as no pointer leads there.
    require(last_ext_cap_ || at == pci::EXT_CAP_START, "the first extended capability sits at 0x100");
    // Header word: ID in bits 15:0, version in 19:16, next offset in 31:20. Next stays 0 until
    // another capability is added.
    config_.store(at, 4, uint32_t(id) | uint32_t(version & 0xF) << 16);
    // Patches the old tail's next field and keeps its ID and version: 0x00020001 followed by a
    // capability at 0x200 becomes 0x20020001.
    if (last_ext_cap_)
        config_.store(last_ext_cap_, 4, (config_.read(last_ext_cap_, 4) & 0x000FFFFF) | uint32_t(at) << 20);
    last_ext_cap_ = at;
    return at;
}

uint16_t PciFunction::add_l1ss_capability(uint16_t at, uint32_t l1ss_caps)
{
    add_ext_capability(at, pci::EXT_CAP_ID_L1SS, 1, pci::L1SS_LENGTH);
    config_.store(at + pci::L1SS_CAPS, 4, l1ss_caps);
    // Control 1: the four enables, common-mode restore time, LTR L1.2 threshold
    // value and scale. Control 2: T_PowerOn scale and value.
    config_.set_write_mask(at + pci::L1SS_CONTROL1, 4, 0xE3FFFF0F);
    config_.set_write_mask(at + pci::L1SS_CONTROL2, 4, 0x000000FB);
    return at;
}

uint16_t PciFunction::add_ltr_capability(uint16_t at)
{
    add_ext_capability(at, pci::EXT_CAP_ID_LTR, 1, pci::LTR_LENGTH);
    // Latency value (bits 9:0) and scale (bits 12:10) of each direction.
    config_.set_write_mask(at + pci::LTR_MAX_SNOOP, 2, 0x1FFF);
    config_.set_write_mask(at + pci::LTR_MAX_NO_SNOOP, 2, 0x1FFF);
    return at;
}

// ---- Firmware's part ----

void PciFunction::attach(FunctionHost& host, uint32_t bdf)
{
    require(host_ == nullptr, "PCI function attached twice");
    host_ = &host;
    bdf_ = bdf;
    // What the constructor built becomes the state that power_on() returns to. BAR addresses and
    // command bits programmed later are not part of it, so they are lost across D3cold.
    config_.capture_reset_values();
}

void PciFunction::mark_multi_function()
{
    // May run after attach(), when the reset values are already captured; a plain store would be
    // undone by the next power_on().
    config_.store_permanent(pci::HEADER_TYPE, 1, config_.read(pci::HEADER_TYPE, 1) | pci::HEADER_TYPE_MULTI_FUNCTION);
}

void PciFunction::assign_bar(unsigned bar, PhysAddr address)
{
    // The upper half of a 64-bit BAR also has size 0, so it cannot be assigned by its own index.
    if (bar >= BAR_COUNT || bars_[bar].size == 0)
        return;
    const uint16_t reg = uint16_t(pci::BAR0 + 4 * bar);
    // A masked write, unlike the stores above: type bits survive and the address is cut to the
    // BAR's alignment. For a 16 KiB BAR, 0xFE001234 becomes 0xFE000000.
    config_.write(reg, 4, uint32_t(address));
    if (bars_[bar].is64)
        config_.write(reg + 4, 4, uint32_t(address >> 32));
}

void PciFunction::enable_decoding()
{
    // ORs into the present command value, so bits such as INTx disable keep their setting.
    config_.write(pci::COMMAND, 2, command() | pci::COMMAND_MEMORY_SPACE | pci::COMMAND_BUS_MASTER);
}

void PciFunction::set_interrupt_line(unsigned line)
{
    irq_line_ = line;
    config_.store(pci::INTERRUPT_LINE, 1, line & 0xFF);
}

} // namespace hwsim
